/*
 * Runs the tasks of each key in order on a thread of that key's own. Enqueue takes a main-lane
 * slot where one is needed, finds or makes the partition and wakes its worker; Work pops one task
 * at a time, and RunTask puts the hooks around the runner and gives the slot back. Close empties
 * the partitions itself, while the destructor joins the workers. The queue's mu_ is taken before a
 * partition's mu, and no hook is called under either.
 */
#include "server/gateway/queue/queue.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "lib/runtime/guard.h"
#include "lib/runtime/hex.h"
#include "server/gateway/lane/lane.h"

namespace ostrel::gateway::queue {

std::string GenerateRunID() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, so each turn goes on from `filled`; an
  // interrupted call adds nothing and is repeated.
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // getrandom only fails on a kernel without it; there is no weaker
      // source worth falling back to for identifiers others may guess.
      log::ForComponent("lane-queue").Fatal("no cryptographic random source",
                                            {{"error", ErrnoText(errno)}});
    }
  }
  return HexLower(bytes);
}

SequentialQueue::SequentialQueue(TaskRunner& runner, Config config)
    : runner_(runner), config_(std::move(config)), run_ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  run_ctx_ = std::move(ctx);
  cancel_run_ctx_ = std::move(cancel);
}

SequentialQueue::~SequentialQueue() {
  Close();
  std::vector<std::unique_ptr<Partition>> parts;
  std::jthread retired;
  {
    std::lock_guard lock(mu_);
    parts = std::move(closed_parts_);
    // Joining this thread waits for the workers retired earlier too, as each joins its predecessor
    // before it ends.
    retired = std::move(last_retired_);
  }
  // Destroying a partition joins its worker, which sees the partition closed
  // and ends after its current task. No lock is held: a worker on its way to
  // retire needs mu_ to find out that it cannot.
  parts.clear();
}

std::unique_ptr<SequentialQueue> NewSequentialQueue(TaskRunner& runner, Config config) {
  return std::make_unique<SequentialQueue>(runner, std::move(config));
}

// Enqueue calls this under mu_, but workers give slots back without that lock, hence the
// compare-and-swap. A failed exchange reloads `taken`, and the limit is checked again.
bool SequentialQueue::TakeMainSlot() {
  int taken = main_taken_.load();
  while (taken < config_.max_concurrent_main) {
    if (main_taken_.compare_exchange_weak(taken, taken + 1)) return true;
  }
  return false;
}

void SequentialQueue::ReleaseMainSlot() {
  int taken = main_taken_.load();
  while (taken > 0 && !main_taken_.compare_exchange_weak(taken, taken - 1)) {
  }
}

Result<std::string> SequentialQueue::Enqueue(const Context& /*ctx*/, std::string_view queue_key,
                                             domain::UnifiedMessage message) {
  // RunTask and Close repeat this test on the task's key to decide whether to release; if the
  // three differed, slots would leak or be freed twice.
  const bool main_slot =
      config_.max_concurrent_main > 0 && lane::Of(queue_key) == lane::Name::kMain;
  // Held to the end, so that neither Close nor a retiring worker can take the partition away
  // between the lookup and the push.
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kErrShuttingDown);
  if (main_slot && !TakeMainSlot()) return Fail(kErrQueueOverloaded);

  auto it = parts_.find(std::string(queue_key));
  if (it == parts_.end()) {
    auto part = std::make_unique<Partition>(std::string(queue_key));
    Partition* raw = part.get();
    it = parts_.emplace(raw->key, std::move(part)).first;
    // The worker may find the partition still empty and try to retire; TryRetire then waits for
    // mu_, sees the task pushed below and returns null.
    raw->worker = std::jthread([this, raw] { Work(raw); });
    parts_changed_.notify_all();
  }
  Partition& p = *it->second;

  domain::Task task{.run_id = GenerateRunID(),
                    .message = std::move(message),
                    .queue_key = std::string(queue_key)};
  std::string run_id = task.run_id;
  {
    std::lock_guard plock(p.mu);
    // The running task has left the deque, so a limit of 100 allows 101 unfinished tasks per key.
    if (config_.max_depth_per_partition > 0 &&
        p.tasks.size() >= static_cast<size_t>(config_.max_depth_per_partition)) {
      if (main_slot) ReleaseMainSlot();
      return Fail(kErrQueueOverloaded);
    }
    p.tasks.push_back(std::move(task));
  }
  p.wake.notify_one();
  return run_id;
}

void SequentialQueue::Close() {
  std::vector<domain::Task> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [key, part] : parts_) {
      {
        std::lock_guard plock(part->mu);
        // Closing and draining share one hold of the lock, so a task goes either to the worker or
        // to `dropped`, never to both.
        part->closed = true;
        for (domain::Task& t : part->tasks) dropped.push_back(std::move(t));
        part->tasks.clear();
      }
      part->wake.notify_all();
      // Kept for the destructor: destroying it here would join a worker that may be in a long run
      // or waiting for mu_.
      closed_parts_.push_back(std::move(part));
    }
    parts_.clear();
    parts_changed_.notify_all();
  }
  // Outside the lock: cancellation runs the callbacks runs registered, and
  // the done hooks may take their time.
  cancel_run_ctx_();
  const Error shutting_down(kErrShuttingDown);
  for (const domain::Task& task : dropped) {
    Finish(task, shutting_down);
    if (config_.max_concurrent_main > 0 && lane::Of(task.queue_key) == lane::Name::kMain) {
      ReleaseMainSlot();
    }
  }
}

void SequentialQueue::Work(Partition* p) {
  for (;;) {
    domain::Task task;
    {
      std::unique_lock lock(p->mu);
      auto ready = [p] { return p->closed || !p->tasks.empty(); };
      bool woken = true;
      if (!ready()) {
        // Waiting idle takes one of the idle places; without a free one the
        // worker retires as if its idle time were over.
        const bool bounded = config_.max_idle_workers > 0;
        // fetch_add returns the count before this worker: with a bound of 16, the one that reads
        // 16 is the seventeenth and does not wait. The add is undone below on either path.
        if (bounded && idle_workers_.fetch_add(1) >= config_.max_idle_workers) {
          woken = false;
        } else if (config_.idle_retire > std::chrono::nanoseconds::zero()) {
          woken = p->wake.wait_for(lock, config_.idle_retire, ready);
        } else {
          p->wake.wait(lock, ready);
        }
        if (bounded) idle_workers_.fetch_sub(1);
      }
      if (p->closed) return;
      if (!woken) {
        // TryRetire locks mu_ and then p->mu, so p->mu must be free before the call.
        lock.unlock();
        std::jthread previous;  // joined last, once nothing here is touched
        std::unique_ptr<Partition> self = TryRetire(p, previous);
        if (self != nullptr) return;  // `self` goes first, then `previous` is joined
        // A task or Close came in while the lock was open; look again.
        continue;
      }
      task = std::move(p->tasks.front());
      p->tasks.pop_front();
    }
    RunTask(task);
  }
}

std::unique_ptr<SequentialQueue::Partition> SequentialQueue::TryRetire(Partition* p,
                                                                       std::jthread& previous) {
  std::lock_guard lock(mu_);
  std::lock_guard plock(p->mu);
  if (p->closed || !p->tasks.empty()) return nullptr;
  // Open partitions are always in the table under their key.
  auto it = parts_.find(p->key);
  std::unique_ptr<Partition> self = std::move(it->second);
  parts_.erase(it);
  // The thread handle must leave the partition before `self` is destroyed, or the worker would
  // join itself.
  previous = std::exchange(last_retired_, std::move(self->worker));
  parts_changed_.notify_all();
  return self;
}

void SequentialQueue::RunTask(domain::Task& task) {
  if (config_.on_task_start) {
    Status s = Guard([&] { config_.on_task_start(task); }, "start hook panic");
    if (!s) {
      config_.logger.Error("run start hook failed",
                           {{"run_id", task.run_id}, {"error", s.error()}});
    }
  }
  Status run = Guard([&] { return runner_.Run(run_ctx_, task); });
  std::optional<Error> err;
  if (!run) err = run.error();
  // The done hook comes before the slot release, so a task already reported as done may still hold
  // its slot for a moment.
  Finish(task, err);
  if (config_.max_concurrent_main > 0 && lane::Of(task.queue_key) == lane::Name::kMain) {
    ReleaseMainSlot();
  }
}

void SequentialQueue::Finish(const domain::Task& task, const std::optional<Error>& err) {
  if (!config_.on_task_done) return;
  Status s = Guard([&] { config_.on_task_done(task, err); }, "done hook panic");
  if (!s) {
    config_.logger.Error("run done hook failed", {{"run_id", task.run_id}, {"error", s.error()}});
  }
}

size_t SequentialQueue::PartitionCount() const {
  std::lock_guard lock(mu_);
  return parts_.size();
}

bool SequentialQueue::WaitForPartitionCount(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count must equal `n` when the waiter looks; a value it only passes through can be missed.
  return parts_changed_.wait_for(lock, timeout, [&] { return parts_.size() == n; });
}

}  // namespace ostrel::gateway::queue
