#pragma once

// A lane queue seen through a gate: Enqueue goes to the queue once it is
// attached and until Detach, and fails with gateway::queue::kErrShuttingDown
// before and after. Detach waits for an Enqueue in progress (which never
// blocks). The ingest handler holds the gate, which lives as long as the
// Services, never the queue, which CloseStores destroys while requests may
// still be running; the scheduler, built before the queue exists, holds one
// that is attached once the queue is there. Safe from any thread.

#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/gateway/queue/queue.h"

namespace ostrel::app {

class LaneQueueGate final : public gateway::queue::LaneQueue {
 public:
  // `queue` (none: attached later) must stay valid until Detach.
  explicit LaneQueueGate(gateway::queue::LaneQueue* queue = nullptr) : queue_(queue) {}
  LaneQueueGate(const LaneQueueGate&) = delete;
  LaneQueueGate& operator=(const LaneQueueGate&) = delete;

  // gateway::queue::LaneQueue
  void Close() override;
  [[nodiscard]] Result<std::string> Enqueue(const Context& ctx, std::string_view queue_key,
                                            gateway::domain::UnifiedMessage message) override;

  // From now on Enqueue goes to `queue`, which must stay valid until Detach.
  void Attach(gateway::queue::LaneQueue* queue);
  // From now on nothing reaches the queue.
  void Detach();

 private:
  std::shared_mutex mu_;
  gateway::queue::LaneQueue* queue_;  // guarded by mu_; null before Attach and after Detach
};

}  // namespace ostrel::app
