#pragma once

// The manager's background tasks (health monitors, pruning, ready hooks): each
// runs on a thread of its own, finished ones are joined when the next task is
// spawned, and Join waits for every one. Tasks stop by their own context;
// this class only owns and joins the threads. Internal to pgmanager.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::db::pgmanager {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  // Runs `fn` on a new thread; does nothing once Join has begun. Safe from
  // any thread, tasks included.
  void Spawn(std::function<void()> fn);
  // Refuses further tasks and waits for all of them. Requires: not called
  // from one of the tasks.
  void Join();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  bool closed_ = false;      // guarded by mu_
  std::vector<Task> tasks_;  // guarded by mu_
};

}  // namespace ostrel::db::pgmanager
