#pragma once

// StreamClient, a test client of one server-sent-event stream: it reads on a
// thread of its own, keeps everything it received, and offers bounded waits
// for a text to arrive or the stream to end.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace ostrel::rpc::ui {

// A client of one stream, reading on a thread of its own.
class StreamClient {
  static constexpr auto kWait = std::chrono::seconds(10);


 public:
  StreamClient(int port, std::string path) : client_("127.0.0.1", port) {
    client_.set_keep_alive(true);  // as a browser's EventSource
    thread_ = std::thread([this, path] {
      client_.Get(
          path,
          [this](const httplib::Response& r) {
            std::lock_guard lock{mu_};
            status_ = r.status;
            headers_ = r.headers;
            cv_.notify_all();
            return true;
          },
          [this](const char* data, size_t n) {
            std::lock_guard lock{mu_};
            text_.append(data, n);
            cv_.notify_all();
            return !closing_.load();
          });
      std::lock_guard lock{mu_};
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~StreamClient() { Close(); }

  // Waits until the received text contains `part`.
  ::testing::AssertionResult WaitFor(std::string_view part) {
    std::unique_lock lock{mu_};
    if (cv_.wait_for(lock, kWait, [&] { return text_.find(part) != std::string::npos; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "never received " << part << "; got: " << text_;
  }
  ::testing::AssertionResult WaitEnded() {
    std::unique_lock lock{mu_};
    if (cv_.wait_for(lock, kWait, [&] { return ended_; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "stream still open";
  }
  int WaitStatus() {
    std::unique_lock lock{mu_};
    cv_.wait_for(lock, kWait, [&] { return status_ != 0 || ended_; });
    return status_;
  }
  std::string Header(const std::string& name) {
    std::lock_guard lock{mu_};
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  std::string AllHeaders() {
    std::lock_guard lock{mu_};
    std::string out;
    for (const auto& [k, v] : headers_) out += k + ": " + v + "\n";
    return out;
  }
  size_t HeaderCount(const std::string& name) {
    std::lock_guard lock{mu_};
    return headers_.count(name);
  }
  std::string text() {
    std::lock_guard lock{mu_};
    return text_;
  }
  void Close() {
    if (!thread_.joinable()) return;
    closing_ = true;
    client_.stop();
    thread_.join();
  }

 private:
  httplib::Client client_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;           // guarded by mu_
  httplib::Headers headers_;  // guarded by mu_
  std::string text_;         // guarded by mu_
  bool ended_ = false;       // guarded by mu_
  std::thread thread_;       // last
};

}  // namespace ostrel::rpc::ui
