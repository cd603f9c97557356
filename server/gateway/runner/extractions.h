#pragma once

// Background memory extractions of the runners: each answered run hands its
// user text and answer to the extraction function on a thread of the set,
// with a fresh deadline, so the extraction outlives the run that started it.
// At most kMaxRunningExtractions run at once (each is a model call); more
// wait their turn, up to kMaxWaitingExtractions, and past that a turn is not
// extracted (logged as "memory extraction dropped"): a burst of turns
// against a slow model cannot pile up a thread per turn.
// The extraction's context keeps the run context's values (the session, the
// run, the sender's persona) but not its cancellation or deadline. Destroying
// the set cancels the extractions still running and waits for them. Safe
// from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <functional>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"

namespace ostrel::gateway::runner {

// Memory extraction of one finished turn.
using ExtractionFunc =
    std::function<void(const Context& ctx, std::string_view session_key, std::string_view run_id,
                       std::string_view user_text, std::string_view assistant_text)>;

// Whether a turn of the run of `ctx` can be extracted at all now (the
// memory is ready and the run's persona may write it); a turn it turns down
// is not handed to a thread.
using ExtractionGate = std::function<bool(const Context& ctx)>;

inline constexpr const char* kExtractionPanic = "panic in memory extraction";

inline constexpr size_t kMaxRunningExtractions = 4;
inline constexpr size_t kMaxWaitingExtractions = 64;

class Extractions {
 public:
  // `fn` may be empty: Start then does nothing; so it does for a turn that
  // `gate`, when given, turns down. `timeout` bounds each extraction. A
  // panic in `fn` is logged as `panic_message` with "panic" and "run_id",
  // and "session_key" when `log_session_key`.
  Extractions(ExtractionFunc fn, std::chrono::nanoseconds timeout, log::Logger logger,
              std::string panic_message = kExtractionPanic, bool log_session_key = false,
              ExtractionGate gate = {});
  Extractions(const Extractions&) = delete;
  Extractions& operator=(const Extractions&) = delete;
  ~Extractions();

  // Starts one extraction for the run of `run_ctx`, or queues it while
  // kMaxRunningExtractions run; drops it when the queue is full.
  void Start(const Context& run_ctx, std::string session_key, std::string run_id, std::string user_text,
             std::string assistant_text);
  // Waits until no extraction is running or waiting, at most `timeout`; true
  // when none is.
  [[nodiscard]] bool WaitAll(std::chrono::nanoseconds timeout);

 private:
  struct Extraction {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };
  // One turn to extract.
  struct Job {
    Context values;  // the run's values, without its cancellation
    std::string session_key, run_id, user_text, assistant_text;
  };

  // Runs `job`, then the waiting ones, on the thread of `e`.
  void Work(Extraction& e, Job job);
  void Run(const Job& job);

  const ExtractionFunc fn_;
  const ExtractionGate gate_;
  const std::chrono::nanoseconds timeout_;
  const log::Logger log_;
  const std::string panic_message_;
  const bool log_session_key_;
  Context root_ = Context::Background();  // cancelled by the destructor
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable done_;
  std::list<Extraction> running_;  // guarded by mu_
  std::deque<Job> waiting_;        // guarded by mu_
};

}  // namespace ostrel::gateway::runner
