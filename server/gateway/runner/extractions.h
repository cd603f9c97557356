#pragma once

// Background memory extractions of the runners: each answered run hands its
// user text and answer to the extraction function on a thread of its own,
// with a fresh deadline, so the extraction outlives the run that started it.
// Destroying the set cancels the extractions still running and waits for
// them. Safe from any thread.

#include <chrono>
#include <condition_variable>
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

class Extractions {
 public:
  // `fn` may be empty: Start then does nothing. `timeout` bounds each
  // extraction.
  Extractions(ExtractionFunc fn, std::chrono::nanoseconds timeout, log::Logger logger);
  Extractions(const Extractions&) = delete;
  Extractions& operator=(const Extractions&) = delete;
  ~Extractions();

  // Starts one extraction. A panic in the function is logged as "panic in
  // memory extraction" with the run ID.
  void Start(std::string session_key, std::string run_id, std::string user_text, std::string assistant_text);
  // Waits until no extraction is running, at most `timeout`; true when none is.
  [[nodiscard]] bool WaitAll(std::chrono::nanoseconds timeout);

 private:
  struct Extraction {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };

  const ExtractionFunc fn_;
  const std::chrono::nanoseconds timeout_;
  const log::Logger log_;
  Context root_ = Context::Background();  // cancelled by the destructor
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable done_;
  std::list<Extraction> running_;  // guarded by mu_
};

}  // namespace ostrel::gateway::runner
