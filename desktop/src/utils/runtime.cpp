#include "desktop/src/utils/runtime.h"

#include <cstdio>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>

namespace ostrel::desktop::utils {

void TaskHandle::cancel() {
  if (!shared_) return;
  // The signal is not thread-safe: it is emitted on the task's strand. A
  // task that has not started yet is told by the flag and never runs.
  asio::post(shared_->executor, [shared = shared_] {
    shared->cancelled = true;
    if (shared->started) shared->signal.emit(asio::cancellation_type::terminal);
  });
}

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      io_(static_cast<int>(options.worker_threads)),
      work_(asio::make_work_guard(io_)),
      blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
  const size_t n = options_.worker_threads == 0 ? 1 : options_.worker_threads;
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "desktop runtime: handler failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "desktop runtime: handler failed\n");
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

TaskHandle Runtime::spawn(Task<void> task) {
  auto shared = std::make_shared<TaskHandle::Shared>();
  shared->executor = asio::make_strand(io_);
  auto guarded = [](Task<void> inner, TaskHandle::Shared* state) -> Task<void> {
    state->started = true;
    if (state->cancelled) co_return;
    try {
      co_await std::move(inner);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) {
        std::fprintf(stderr, "desktop runtime: task failed: %s\n", e.what());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "desktop runtime: task failed: %s\n", e.what());
    }
  };
  // The signal's slot holds the task's cancellation state until co_spawn has
  // completely finished, which is after the completion handler ran: the
  // handler keeps the signal and lets it go in a later handler.
  auto done = [keep = shared](std::exception_ptr) mutable {
    auto executor = keep->executor;
    asio::post(executor, [last = std::move(keep)] {});
  };
  asio::co_spawn(shared->executor, guarded(std::move(task), shared.get()), asio::bind_cancellation_slot(shared->signal.slot(), std::move(done)));
  return TaskHandle(std::move(shared));
}

Task<bool> Runtime::sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace ostrel::desktop::utils
