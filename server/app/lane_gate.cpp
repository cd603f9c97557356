/*
 * Forwards calls to the queue under a shared lock, so they can overlap, while Attach and Detach
 * change the pointer under an exclusive one.
 */
#include "server/app/lane_gate.h"

#include <mutex>
#include <utility>

namespace ostrel::app {

void LaneQueueGate::Close() {
  std::shared_lock lock{mu_};
  // Leaves queue_ set, so a later Enqueue still reaches the closed queue until Detach.
  if (queue_ != nullptr) queue_->Close();
}

Result<std::string> LaneQueueGate::Enqueue(const Context& ctx, std::string_view queue_key,
                                           gateway::domain::UnifiedMessage message) {
  std::shared_lock lock{mu_};
  if (queue_ == nullptr) return Fail(gateway::queue::kErrShuttingDown);
  // The lock spans this call, so Detach cannot return while it runs.
  return queue_->Enqueue(ctx, queue_key, std::move(message));
}

void LaneQueueGate::Attach(gateway::queue::LaneQueue* queue) {
  std::unique_lock lock{mu_};
  queue_ = queue;
}

void LaneQueueGate::Detach() {
  std::unique_lock lock{mu_};
  queue_ = nullptr;
}

}  // namespace ostrel::app
