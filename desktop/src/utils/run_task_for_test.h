#pragma once

// run_task_for_test runs one task on a Runtime and waits for its result on
// the calling thread. Tests drive coroutine APIs with it; the application
// never blocks a thread on a task, so nothing outside tests uses it.

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop::utils {

template <typename T>
T run_task_for_test(Runtime& runtime, Task<T> task,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  runtime.spawn([](Task<T> t, std::promise<T> p) -> Task<void> {
    p.set_value(co_await std::move(t));
  }(std::move(task), std::move(promise)));
  if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return result.get();
}

inline void run_task_for_test(Runtime& runtime, Task<void> task,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::promise<void> promise;
  std::future<void> result = promise.get_future();
  runtime.spawn([](Task<void> t, std::promise<void> p) -> Task<void> {
    co_await std::move(t);
    p.set_value();
  }(std::move(task), std::move(promise)));
  if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
  result.get();
}

}  // namespace ostrel::desktop::utils
