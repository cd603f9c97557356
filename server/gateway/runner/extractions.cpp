/*
 * Runs extractions on a few threads that are reused while jobs wait: Start launches a thread or
 * queues the job, and Work drains the queue before marking its entry done. mu_ covers the list,
 * the queue and the done flags, while the extraction function runs unlocked. Cancelling root_ ends
 * the running contexts and stops the draining.
 */
#include "server/gateway/runner/extractions.h"

#include <utility>

#include "lib/runtime/guard.h"

namespace ostrel::gateway::runner {

Extractions::Extractions(ExtractionFunc fn, std::chrono::nanoseconds timeout, log::Logger logger,
                         std::string panic_message, bool log_session_key, ExtractionGate gate)
    : fn_(std::move(fn)),
      gate_(std::move(gate)),
      timeout_(timeout),
      log_(std::move(logger)),
      panic_message_(std::move(panic_message)),
      log_session_key_(log_session_key) {
  std::tie(root_, cancel_) = WithCancel(Context::Background());
}

Extractions::~Extractions() {
  cancel_();
  std::list<Extraction> running;
  {
    std::lock_guard lock(mu_);
    // Moving a list keeps its nodes in place, so the reference held by each Work stays valid. The
    // join must come after unlocking, since Work needs mu_ to finish.
    running = std::move(running_);
  }
  running.clear();  // joins; each ends once its context reports the cancel
}

void Extractions::Start(const Context& run_ctx, std::string session_key, std::string run_id,
                        std::string user_text, std::string assistant_text) {
  if (!fn_ || (gate_ && !gate_(run_ctx))) return;
  Job job{.values = WithoutCancel(run_ctx),
          .session_key = std::move(session_key),
          .run_id = std::move(run_id),
          .user_text = std::move(user_text),
          .assistant_text = std::move(assistant_text)};
  std::lock_guard lock(mu_);
  // Finished extractions have left their body; joining them is immediate.
  running_.remove_if([](const Extraction& e) { return e.done; });
  // Each entry left after the sweep has yet to check the queue under mu_, so it will see a job
  // queued here. With limits of 4 and 64, a burst of 73 blocked turns runs 4, queues 64 and drops
  // 5.
  if (running_.size() >= kMaxRunningExtractions) {
    if (waiting_.size() >= kMaxWaitingExtractions) {
      log_.Warn("memory extraction dropped: too many turns waiting",
                {{"run_id", job.run_id}, {"waiting", static_cast<int64_t>(waiting_.size())}});
      return;
    }
    waiting_.push_back(std::move(job));
    return;
  }
  Extraction& e = running_.emplace_back();
  // The new thread cannot mark e done before e.thread is assigned, as that takes mu_, held here.
  e.thread = std::jthread([this, &e, job = std::move(job)]() mutable { Work(e, std::move(job)); });
}

void Extractions::Work(Extraction& e, Job job) {
  for (;;) {
    Run(job);
    std::lock_guard lock(mu_);
    // Checking the queue and setting done under one lock leaves no gap in which Start could queue
    // a job that no thread takes. After a cancel the waiting jobs are abandoned.
    if (waiting_.empty() || root_.Err()) {
      e.done = true;
      done_.notify_all();
      return;
    }
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void Extractions::Run(const Job& job) {
  // A fresh deadline, not the run's: the extraction outlives the run. It
  // still ends with the set.
  auto [ctx, cancel] = WithTimeout(job.values, timeout_);
  // job.values carries no cancellation, so this callback is what links the job's context to root_.
  DoneCallback stop = root_.OnDone([&cancel] { cancel(); });
  Status s = Guard([&] { fn_(ctx, job.session_key, job.run_id, job.user_text, job.assistant_text); });
  stop.Reset();
  if (!s) {
    const PanicDetail* panic = s.error().As<PanicDetail>();
    log::Fields fields{{"panic", panic != nullptr ? panic->value : s.error().message()}};
    if (log_session_key_) fields.emplace_back("session_key", job.session_key);
    fields.emplace_back("run_id", job.run_id);
    log_.Error(panic_message_, std::move(fields));
  }
}

bool Extractions::WaitAll(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, timeout, [&] {
    if (!waiting_.empty()) return false;
    // Done entries stay listed until the next Start, so the flags count, not the list's size.
    for (const Extraction& e : running_) {
      if (!e.done) return false;
    }
    return true;
  });
}

}  // namespace ostrel::gateway::runner
