#pragma once

// ProfilePoller is the trigger side of the profile poll loop: a bounded
// queue (16) of PollTrigger values that wakes the loop, and the handle of
// the loop's task. The loop itself, which polls on every trigger and every
// tick, belongs to the account manager. A trigger while no loop runs is
// logged and dropped; one while the queue is full waits for a free slot.
//
// Thread contract: safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop::auth {

enum class PollTrigger { kAppLaunch, kSignIn, kForeground, kBackground, kPageView, kUserRefresh, kRelayError, kNetworkRegained };

// "AppLaunch", "SignIn", ...
std::string_view name(PollTrigger trigger);

class ProfilePoller {
 public:
  explicit ProfilePoller(size_t capacity = 16) : capacity_(capacity) {}

  // Queues one poll and wakes the loop; while the queue is full it waits
  // until the loop takes one or the queue closes (then it is dropped).
  // Requires: not called from the poll loop's own task.
  void trigger(PollTrigger trigger);

  // The loop's side. `open` makes the queue accept triggers (they wait for
  // the loop); `attach` names how the running loop is woken (`wake` runs on
  // `loop_executor`); `close` stops accepting them and drops what is queued.
  void open();
  void attach(boost::asio::any_io_executor loop_executor, std::function<void()> wake);
  void close();
  std::optional<PollTrigger> take();
  bool is_open() const;
  // The running loop's task (replacing an earlier handle without stopping
  // its task), and taking it out for an abort.
  void set_task_handle(utils::TaskHandle handle);
  std::optional<utils::TaskHandle> take_task_handle();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;                     // a slot freed, or the queue closed
  std::deque<PollTrigger> queue_;                    // guarded by mu_
  bool open_ = false;                                // guarded by mu_
  boost::asio::any_io_executor executor_;            // guarded by mu_
  std::function<void()> wake_;                       // guarded by mu_
  std::optional<utils::TaskHandle> handle_;          // guarded by mu_
};

}  // namespace ostrel::desktop::auth
