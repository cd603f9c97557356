#pragma once

// Test support for the manager's tests (never linked into a program): an
// EventEmitter that records its calls and lets a test wait for one, a log
// sink that keeps records, and a listener that holds a loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/log.h"
#include "server/db/pgmanager/manager.h"

namespace ostrel::db::pgmanager {

// One recorded call: the event line's kind, then its arguments in order.
struct RecordedEvent {
  std::string type;           // "pg_ready", "pg_starting", ...
  std::vector<int64_t> ints;  // the integer arguments in order
  std::vector<std::string> texts;  // the text arguments in order

  bool operator==(const RecordedEvent&) const = default;
};

inline void PrintTo(const RecordedEvent& e, std::ostream* os) {
  *os << e.type << "(";
  for (int64_t i : e.ints) *os << i << ",";
  for (const std::string& t : e.texts) *os << ::testing::PrintToString(t) << ",";
  *os << ")";
}

class RecordingEmitter final : public EventEmitter {
 public:
  void PGPortChanged(int old_port, int new_port, int pid, std::string_view name) override {
    Add({"pg_port_changed", {old_port, new_port, pid}, {std::string(name)}});
  }
  void PGReady(int port, std::string_view socket_dir, std::string_view version, int pid) override {
    Add({"pg_ready", {port, pid}, {std::string(socket_dir), std::string(version)}});
  }
  void PGRecovery(std::string_view action, std::string_view message) override {
    Add({"pg_recovery", {}, {std::string(action), std::string(message)}});
  }
  void PGStartFailed(std::string_view code, std::string_view message) override {
    Add({"pg_start_failed", {}, {std::string(code), std::string(message)}});
  }
  void PGStarting(int port, std::string_view socket_dir) override {
    Add({"pg_starting", {port}, {std::string(socket_dir)}});
  }
  void PGStopped() override { Add({"pg_stopped", {}, {}}); }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const RecordedEvent& e : events_) out.push_back(e.type);
    return out;
  }
  size_t Count(std::string_view type) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const RecordedEvent& e : events_) n += e.type == type;
    return n;
  }
  // Waits until `count` events of `type` have been recorded.
  [[nodiscard]] ::testing::AssertionResult WaitForCount(std::string_view type, size_t count,
                                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    auto have = [&] {
      size_t n = 0;
      for (const RecordedEvent& e : events_) n += e.type == type;
      return n >= count;
    };
    if (cv_.wait_for(lock, timeout, have)) return ::testing::AssertionSuccess();
    std::string seen;
    for (const RecordedEvent& e : events_) seen += e.type + " ";
    return ::testing::AssertionFailure() << "no " << count << " x " << type << " within "
                                         << timeout.count() << " ms; seen: " << seen;
  }

 private:
  void Add(RecordedEvent e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;  // guarded by mu_
};

// Keeps every log record while installed (log::SetSink).
class CapturingSink final : public log::Sink {
 public:
  struct Record {
    log::Level level;
    std::string message;
  };
  void Write(log::Level level, std::string_view message, const log::Fields&) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(message)});
  }
  bool Has(log::Level level, std::string_view message) const {
    std::lock_guard lock(mu_);
    for (const Record& r : records_) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

// A socket listening on the loopback address of `family` at `port` (0: one
// the kernel chose); closed on destruction.
class LoopbackListener {
 public:
  explicit LoopbackListener(int family = AF_INET, int port = 0) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && ::listen(fd_, 4) == 0;
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// This process's name, as the kernel reports it to a port scan.
inline std::string SelfName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace ostrel::db::pgmanager
