#include "server/gateway/runner/extractions.h"

#include <utility>

#include "lib/runtime/guard.h"

namespace ostrel::gateway::runner {

Extractions::Extractions(ExtractionFunc fn, std::chrono::nanoseconds timeout, log::Logger logger)
    : fn_(std::move(fn)), timeout_(timeout), log_(std::move(logger)) {
  std::tie(root_, cancel_) = WithCancel(Context::Background());
}

Extractions::~Extractions() {
  cancel_();
  std::list<Extraction> running;
  {
    std::lock_guard lock(mu_);
    running = std::move(running_);
  }
  running.clear();  // joins; each ends once its context reports the cancel
}

void Extractions::Start(std::string session_key, std::string run_id, std::string user_text,
                        std::string assistant_text) {
  if (!fn_) return;
  std::lock_guard lock(mu_);
  // Finished extractions have left their body; joining them is immediate.
  running_.remove_if([](const Extraction& e) { return e.done; });
  Extraction& e = running_.emplace_back();
  e.thread = std::jthread([this, &e, session_key = std::move(session_key), run_id = std::move(run_id),
                           user_text = std::move(user_text), assistant_text = std::move(assistant_text)] {
    // A fresh deadline, not the run's: the extraction outlives the run.
    auto [ctx, cancel] = WithTimeout(root_, timeout_);
    Status s = Guard([&] { fn_(ctx, session_key, run_id, user_text, assistant_text); });
    cancel();
    if (!s) {
      const PanicDetail* panic = s.error().As<PanicDetail>();
      log_.Error("panic in memory extraction",
                 {{"panic", panic != nullptr ? panic->value : s.error().message()}, {"run_id", run_id}});
    }
    std::lock_guard done_lock(mu_);
    e.done = true;
    done_.notify_all();
  });
}

bool Extractions::WaitAll(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, timeout, [&] {
    for (const Extraction& e : running_) {
      if (!e.done) return false;
    }
    return true;
  });
}

}  // namespace ostrel::gateway::runner
