#pragma once

// What the chat adapters share about their life cycle: the bus event that
// announces a state an adapter entered, and StopGate, the hand-over between
// Start (which runs until the adapter stops) and Stop. Header only, for the
// adapters, which publish on the bus.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/runtime/context.h"
#include "server/channel/account.h"
#include "server/channel/channel.h"
#include "server/events/bus.h"

namespace ostrel::channel {

// Publishes "channel.connected" or "channel.disconnected" for those states,
// "channel.error" for any other, about `account_id`; nothing when `bus` is
// null.
inline void PublishState(events::Bus* bus, const std::string& account_id, std::string_view state,
                         std::string_view error) {
  if (bus == nullptr) return;
  const events::EventType type = state == kStateConnected      ? events::kChannelConnected
                                 : state == kStateDisconnected ? events::kChannelDisconnected
                                                               : events::kChannelError;
  bus->Publish(Context::Background(),
               events::Event{.type = type,
                             .payload = events::ChannelEventPayload{account_id, std::string(ChannelType(account_id)),
                                                                    std::string(state), std::string(error)}});
}

// Stop may come before Start, while it runs, or more than once: only the
// first Stop counts, and it ends Start's context whenever Start arms the
// gate. The stop also bounds the adapter's calls to its platform: each runs
// under Bound(ctx), which ends, besides with ctx, once the stop's bound has
// passed, so that a platform that no longer answers holds no stop longer
// than that bound (a call begun before the stop included). Safe from any
// thread.
class StopGate {
 public:
  // What Bound gives: the call's context, and what ends it early. Keep it
  // for as long as the context is used.
  struct Bounded {
    Context ctx;
    CancelFunc cancel;
    DoneCallback link;  // last: unregistered before the cancel runs
  };

  StopGate() { std::tie(calls_, end_calls_) = WithCancel(Context::Background()); }
  StopGate(const StopGate&) = delete;
  StopGate& operator=(const StopGate&) = delete;

  // Start's own, first thing: `cancel` ends Start's context, at once when
  // Stop came first.
  void Arm(const CancelFunc& cancel) {
    {
      std::lock_guard lock{mu_};
      cancel_ = cancel.Share();
    }
    if (stopped()) cancel();
  }
  bool stopped() const { return stopped_.load(); }
  // True for the first call only; that caller reports the stop, then calls
  // CancelStart. The calls under Bound end once `bound` has passed from now.
  [[nodiscard]] bool MarkStopped(std::chrono::nanoseconds bound) {
    if (stopped_.exchange(true)) return false;
    std::lock_guard lock{mu_};
    std::tie(deadline_, deadline_cancel_) = WithTimeout(Context::Background(), bound);
    at_deadline_ = deadline_.OnDone([end = end_calls_.Share()] { end(); });
    return true;
  }
  // `ctx`, ended also once the stop's bound has passed (at once when it has).
  Bounded Bound(const Context& ctx) const {
    auto [bounded, cancel] = WithCancel(ctx);
    DoneCallback link = calls_.OnDone([end = cancel.Share()] { end(); });
    return Bounded{std::move(bounded), std::move(cancel), std::move(link)};
  }
  // Ends Start's context, once Start has armed the gate.
  void CancelStart() {
    std::function<void()> cancel;
    {
      std::lock_guard lock{mu_};
      cancel = cancel_;
    }
    if (cancel) cancel();
  }

 private:
  std::atomic<bool> stopped_{false};
  // Ended once the stop's bound has passed; every Bound context with it.
  Context calls_ = Context::Background();
  CancelFunc end_calls_;
  std::mutex mu_;
  std::function<void()> cancel_;  // guarded by mu_
  Context deadline_ = Context::Background();  // guarded by mu_: set by the first stop
  CancelFunc deadline_cancel_;    // guarded by mu_
  DoneCallback at_deadline_;      // guarded by mu_; last: unregistered first
};

}  // namespace ostrel::channel
