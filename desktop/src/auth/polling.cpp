/*
 * Hands poll triggers from any thread to one loop through a bounded queue under a single mutex.
 * trigger pushes a value and posts the wake callback to the loop's executor; the loop empties the
 * queue with take, which frees a slot for a blocked trigger. The expected order is open, attach,
 * close, and triggers sent between open and attach stay queued. The wake callback is taken out
 * under the lock but posted after its release.
 */
#include "desktop/src/auth/polling.h"

#include <boost/asio/post.hpp>

#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::auth {
namespace {

log::Logger polling_log() { return utils::logging::logger("ostrel_io_desktop_lib::auth::polling"); }

}  // namespace

std::string_view name(PollTrigger trigger) {
  switch (trigger) {
    case PollTrigger::kAppLaunch: return "AppLaunch";
    case PollTrigger::kSignIn: return "SignIn";
    case PollTrigger::kForeground: return "Foreground";
    case PollTrigger::kBackground: return "Background";
    case PollTrigger::kPageView: return "PageView";
    case PollTrigger::kUserRefresh: return "UserRefresh";
    case PollTrigger::kRelayError: return "RelayError";
    case PollTrigger::kNetworkRegained: return "NetworkRegained";
  }
  // Reached only by a value outside the enumerators.
  return "AppLaunch";
}

void ProfilePoller::trigger(PollTrigger trigger) {
  boost::asio::any_io_executor executor;
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    // With a capacity of 16, the seventeenth trigger not yet taken blocks here. Closing also ends
    // the wait, so open_ is tested again below.
    room_.wait(lock, [&] { return !open_ || queue_.size() < capacity_; });
    if (!open_) {
      polling_log().Warn("Failed to send poll trigger: channel closed");
      return;
    }
    queue_.push_back(trigger);
    if (!wake_) return;  // the loop looks at the queue once it is attached
    executor = executor_;
    wake = wake_;
  }
  // The wake runs on the loop's own executor, so it either comes before the
  // loop looks at the queue or interrupts its wait: never lost in between.
  boost::asio::post(executor, std::move(wake));
}

void ProfilePoller::open() {
  std::lock_guard lock(mu_);
  open_ = true;
}

void ProfilePoller::attach(boost::asio::any_io_executor loop_executor, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  executor_ = std::move(loop_executor);
  wake_ = std::move(wake);
}

void ProfilePoller::close() {
  boost::asio::any_io_executor executor;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    queue_.clear();
    // Every blocked trigger has to see the closed queue, while take frees a single slot and wakes
    // one.
    room_.notify_all();
    executor = std::move(executor_);
    wake = std::move(wake_);
    executor_ = {};
    wake_ = nullptr;
  }
  // The loop wakes, sees the queue closed and ends.
  if (wake) boost::asio::post(executor, std::move(wake));
}

std::optional<PollTrigger> ProfilePoller::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  PollTrigger t = queue_.front();
  queue_.pop_front();
  room_.notify_one();
  return t;
}

bool ProfilePoller::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void ProfilePoller::set_task_handle(utils::TaskHandle handle) {
  std::lock_guard lock(mu_);
  handle_ = std::move(handle);
}

std::optional<utils::TaskHandle> ProfilePoller::take_task_handle() {
  std::lock_guard lock(mu_);
  std::optional<utils::TaskHandle> h = std::move(handle_);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset a second
  // call would return that husk.
  handle_.reset();
  return h;
}

}  // namespace ostrel::desktop::auth
