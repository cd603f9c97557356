#pragma once

// A background loop that calls a scan once per interval until its context
// ends or it is closed. Wake() makes the loop read the interval again and start
// a fresh wait (a changed setting takes effect at once); wake-ups that come
// while one is pending fold into it. Start, Wake and Close are safe from any
// thread; the scan runs on the loop's own thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/runtime/context.h"

namespace ostrel {

class RescanLoop {
 public:
  using IntervalFunc = std::function<std::chrono::nanoseconds()>;
  using ScanFunc = std::function<void(const Context&)>;

  // `interval` is read when the loop starts and after each Wake; `scan` is
  // called with the context given to Start. Both must outlive the loop.
  RescanLoop(IntervalFunc interval, ScanFunc scan);
  RescanLoop(const RescanLoop&) = delete;
  RescanLoop& operator=(const RescanLoop&) = delete;
  ~RescanLoop();  // Close()

  // Starts the loop; the first scan comes one interval later. A second Start
  // while it runs does nothing.
  void Start(const Context& ctx);
  void Wake();
  // Stops the loop and waits for a scan in progress; safe to call twice.
  void Close();

 private:
  void Run(std::stop_token stop, Context ctx);

  const IntervalFunc interval_;
  const ScanFunc scan_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool wake_pending_ = false;  // guarded by mu_
  bool ctx_done_ = false;      // guarded by mu_
  DoneCallback on_done_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace ostrel
