#pragma once

// Early<T> is work started now on a worker thread, whose result the starter
// takes later, when it needs it: a run loads what it needs beside its own
// set-up instead of after it. The work runs under a context derived from the
// starter's; when the Early goes, it ends that context and waits for the
// work, so the work never outlives its starter (it may borrow what the
// starter borrows), nor holds it up for longer than the work takes to see
// its context end. An exception from the work is thrown again where the
// result is taken, as if the work had run there.
//
// One thread at a time: the starter's. The work runs on one of `threads`.

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "lib/runtime/channel.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/worker_threads.h"

namespace ostrel {

template <typename T>
class Early {
 public:
  // Starts `work` on one of `threads` (which must outlive this) under a
  // context derived from `ctx`. Throws when no thread can be started; the
  // work then never runs.
  Early(const Context& ctx, std::function<T(const Context&)> work, WorkerThreads& threads = SharedWorkerThreads()) {
    auto [work_ctx, cancel] = WithCancel(ctx);
    cancel_ = std::move(cancel);
    try {
      threads.Run([state = state_, work_ctx, work = std::move(work)]() mutable {
        try {
          (void)state->result.TrySend(work(work_ctx));  // room for the one result
        } catch (...) {
          state->failed = std::current_exception();  // read after the close below
        }
        work = nullptr;  // what it holds goes before the starter may end
        state->result.Close();
      });
    } catch (...) {
      // No thread was started: nothing will close the result, and the
      // destructor must not wait for it.
      state_->result.Close();
      throw;
    }
  }
  Early(const Early&) = delete;
  Early& operator=(const Early&) = delete;
  // Ends the work's context and waits for the work to end.
  ~Early() {
    cancel_();  // work not taken is not needed any more
    (void)state_->result.Recv(Context::Background());  // the result, or the close after it was taken
  }

  // The work's result, once: waits for it, or fails with `ctx`'s error
  // when `ctx` ends first. Throws what the work threw. Taken a second time,
  // fails with kErrChannelClosed.
  Result<T> Take(const Context& ctx) const {
    Result<T> got = state_->result.Recv(ctx);
    if (!got && state_->failed && Is(got.error(), kErrChannelClosed)) std::rethrow_exception(state_->failed);
    return got;
  }

 private:
  // Shared with the work, which closes `result` as its last step.
  struct State {
    Channel<T> result{1};
    std::exception_ptr failed;  // written before `result` closes
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  CancelFunc cancel_;
};

}  // namespace ostrel
