#pragma once

// What the chat adapters share about their life cycle: the bus event that
// announces a state an adapter entered, and StopGate, the hand-over between
// Start (which runs until the adapter stops) and Stop. Header only, for the
// adapters, which publish on the bus.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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
// gate. Safe from any thread.
class StopGate {
 public:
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
  // CancelStart.
  [[nodiscard]] bool MarkStopped() { return !stopped_.exchange(true); }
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
  std::mutex mu_;
  std::function<void()> cancel_;  // guarded by mu_
};

}  // namespace ostrel::channel
