#pragma once

// The desktop's asynchronous runtime: one io_context run by a small pool of
// threads, where every task of the desktop runs as a coroutine, and a
// separate pool for blocking work (the secret store, file access) so that a
// slow call never holds up the tasks. Tasks are started with `spawn` and can
// be cancelled through the handle it returns; blocking work is awaited with
// `run_blocking`. Strands (`make_strand`) serialise work that must not
// overlap across awaits. The GTK main loop is not part of this runtime: the
// host reaches it on its own thread.
//
// Thread contract: every member is safe from any thread. The destructor
// stops both pools and joins their threads; tasks still suspended are
// destroyed without resuming.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/error.h"

namespace ostrel::desktop::utils {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

struct RuntimeOptions {
  // Threads running the io_context (the tasks).
  size_t worker_threads = 2;
  // Threads of the pool for blocking calls.
  size_t blocking_threads = 2;
};

// Cancels a task started by Runtime::spawn. Dropping the handle leaves the
// task running; cancel() delivers a terminal cancellation to the operation
// the task is suspended in (a timer, a blocking call), which then ends with
// operation_aborted. Safe from any thread.
class TaskHandle {
 public:
  TaskHandle() = default;
  void cancel();

 private:
  friend class Runtime;
  // Touched only on the task's own strand.
  struct Shared {
    asio::cancellation_signal signal;
    asio::any_io_executor executor;  // the task's strand
    bool started = false;
    bool cancelled = false;
  };
  explicit TaskHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Raised inside a task's `run_blocking` await when the blocking function
// threw; the text names the cause, as a join error does.
struct BlockingTaskError {
  std::string text;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // A strand on the task pool: handlers posted through it never run at the
  // same time.
  asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(io_); }

  // Starts `task` on the task pool, on a strand of its own; nobody awaits
  // it. An exception escaping
  // the task is caught and written to standard error, never ending a
  // worker thread.
  TaskHandle spawn(Task<void> task);

  // Runs `fn` on the blocking pool and resumes the awaiting task with its
  // result on the task pool. Returns the function's value, or the text of
  // the exception it threw (the caller turns it into its own error). A
  // cancelled task resumes with operation_aborted instead of the result.
  template <typename F>
  auto run_blocking(F fn) -> Task<Result<std::invoke_result_t<F>>>;

  // Suspends the calling task for `d` without holding a thread. Returns
  // false when the wait was cancelled.
  static Task<bool> sleep(std::chrono::steady_clock::duration d);

  // Stops both pools and joins their threads. Idempotent.
  void shutdown();

 private:
  RuntimeOptions options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::jthread> workers_;  // last: started after the rest
};

template <typename F>
auto Runtime::run_blocking(F fn) -> Task<Result<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  auto on_pool = [fn = std::move(fn)]() mutable -> Task<Result<R>> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        co_return Result<R>{};
      } else {
        co_return Result<R>(fn());
      }
    } catch (const std::exception& e) {
      co_return std::unexpected(Error(std::string("blocking task panicked: ") + e.what()));
    } catch (...) {
      co_return std::unexpected(Error("blocking task panicked"));
    }
  };
  try {
    // The function can't be interrupted, so the work on the pool is not tied
    // to the task's cancellation: a cancelled frame there throws from inside
    // the pool's own coroutine code, where nothing catches it and the
    // process ends. The task learns of its cancellation once the work is
    // done.
    Result<R> result = co_await asio::co_spawn(
        blocking_.get_executor(), on_pool(), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(Error(std::string("blocking task cancelled: ") +
                                      boost::system::error_code(asio::error::operation_aborted).message()));
    }
    co_return result;
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(Error(std::string("blocking task cancelled: ") + e.code().message()));
  }
}

}  // namespace ostrel::desktop::utils
