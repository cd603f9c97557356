#pragma once

// A channel for the escalation tests that keeps every message it is asked to
// send and answers with the receipt ids "m1", "m2", ... (or fails every send
// once told to). Safe from any thread.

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
    std::lock_guard lock{mu_};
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
};

}  // namespace ostrel::escalation
