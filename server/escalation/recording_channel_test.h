#pragma once

// A channel for the escalation tests that keeps every message it is asked to
// send and answers with the receipt ids "m1", "m2", ... (or fails every send
// once told to, or holds them unanswered). Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime/clock.h"
#include "server/channel/health.h"
#include "server/channel/stub.h"

namespace ostrel::escalation {

class RecordingChannel final : public channel::StubAdapter {
 public:
  struct Sent {
    std::string recipient;
    channel::OutboundMessage message;
  };

  explicit RecordingChannel(std::string_view name)
      : StubAdapter(name, "html", std::make_unique<channel::HealthTracker>(), RealClock()) {}

  Result<std::optional<channel::DeliveryReceipt>> Send(const Context&, std::string_view recipient,
                                                       const channel::OutboundMessage& message) override {
    std::unique_lock lock{mu_};
    if (hold_) {
      ++held_;
      released_.wait_for(lock, std::chrono::seconds(60), [this] { return !hold_; });  // bounded: a test that forgets
      --held_;
    }
    if (fail_) return Fail("platform unavailable");
    if (fail_next_ > 0) {
      --fail_next_;
      ++failed_;
      return Fail("platform unavailable");
    }
    sent_.push_back({std::string(recipient), message});
    return channel::DeliveryReceipt{.message_id = "m" + std::to_string(sent_.size()),
                                    .channel = Name(),
                                    .recipient = std::string(recipient)};
  }

  void FailSends() {
    std::lock_guard lock{mu_};
    fail_ = true;
  }
  // Fails the next `n` sends only.
  void FailNextSends(int n) {
    std::lock_guard lock{mu_};
    fail_next_ = n;
  }
  // Sends wait, unanswered, until ReleaseSends (a platform that hangs).
  void HoldSends() {
    std::lock_guard lock{mu_};
    hold_ = true;
  }
  void ReleaseSends() {
    {
      std::lock_guard lock{mu_};
      hold_ = false;
    }
    released_.notify_all();
  }
  // The sends waiting in HoldSends now.
  int held() const {
    std::lock_guard lock{mu_};
    return held_;
  }
  // The sends failed by FailNextSends.
  int failed() const {
    std::lock_guard lock{mu_};
    return failed_;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock{mu_};
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
  bool fail_ = false;       // guarded by mu_
  int fail_next_ = 0;       // guarded by mu_
  int failed_ = 0;          // guarded by mu_
  bool hold_ = false;       // guarded by mu_
  int held_ = 0;            // guarded by mu_
  std::condition_variable released_;
};

}  // namespace ostrel::escalation
