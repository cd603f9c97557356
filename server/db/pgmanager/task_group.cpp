/*
 * Runs each task on its own thread beside a shared flag that is set when the task returns, which
 * lets a later spawn pick out the threads it can join without waiting long.
 */
#include "server/db/pgmanager/task_group.h"

#include <utility>

namespace ostrel::db::pgmanager {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<Task> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // A task that calls Spawn still has its own flag unset, so it can't end up joining itself.
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
  }
  // `finished` goes out of scope here: joining threads that have returned.
}

void TaskGroup::Join() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Task& t : tasks) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

}  // namespace ostrel::db::pgmanager
