#pragma once

// Context carries cancellation, a deadline and typed values across calls, the
// way every blocking operation in this codebase receives them. A Context is a
// cheap handle (one shared pointer); copies see the same state. Safe from any
// thread.
//
// Derived contexts inherit the parent's cancellation, deadline and values:
// cancelling a parent cancels every child; cancelling a child leaves the
// parent alone. `WithoutCancel` keeps the values and drops the rest, for work
// that must outlive the request that started it.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/runtime/error.h"

namespace ostrel {

// Returned by Err() after a cancel: "context canceled".
inline constexpr Sentinel kErrCanceled{"context canceled"};
// Returned by Err() once the deadline has passed: "context deadline exceeded".
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

using SteadyTime = std::chrono::steady_clock::time_point;

class Context;

namespace detail {
struct ContextNode;
struct CancelState;
}  // namespace detail

// The handle WithCancel, WithDeadline and WithTimeout return with their child
// context. Calling it cancels the child (the first call counts, later ones do
// nothing); destroying it, or assigning another handle over it, cancels the
// child too, so a scope that ends by any path releases the child's
// registration with its parent and its deadline. Move-only: whoever holds it
// decides when the child ends. An empty handle (default-made or moved from)
// does nothing. One thread at a time per handle; the cancel itself is safe
// from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&& other) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()() const;
  // True when it came from WithCancel, WithDeadline or WithTimeout (and was
  // not moved from), called or not.
  explicit operator bool() const noexcept;
  // A copyable function cancelling the same child, for another component or
  // thread to end it early (a Stop from outside). Destroying the copy does
  // nothing: this handle stays the owner.
  std::function<void()> Share() const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  explicit CancelFunc(std::weak_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::CancelState> state_;
};

namespace detail {

// now + d, saturating at SteadyTime::max() (and at now for negative d), so a
// caller's "forever" such as hours::max() cannot overflow.
template <typename Rep, typename Period>
SteadyTime DeadlineAfter(std::chrono::duration<Rep, Period> d) {
  using namespace std::chrono;
  const SteadyTime now = steady_clock::now();
  if (d <= duration<Rep, Period>::zero()) return now;
  if (duration<long double>(d) >= duration<long double>(SteadyTime::max() - now)) return SteadyTime::max();
  return now + duration_cast<steady_clock::duration>(d);
}
}  // namespace detail

// A typed key for context values. Identity is the key object's address, so
// declare keys as `inline const ContextKey<T> kKey;` at namespace scope.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Handle of a callback registered with Context::OnDone. Destroying it (or
// calling Reset) unregisters the callback and waits for a run in progress.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&& other) noexcept;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();
  void Reset();

 private:
  friend class Context;
  DoneCallback(std::shared_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // True once cancelled or past the deadline. Done, Err, Check and the waits
  // never run OnDone callbacks, so they may be called with any lock held.
  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once done (the first reason sticks);
  // nullopt before.
  std::optional<Error> Err() const;
  // Err() as a Status, for `if (auto s = ctx.Check(); !s) return s;`.
  Status Check() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context is done or `until` passes. True when done.
  bool WaitUntil(SteadyTime until) const;
  // WaitUntil(now + d); a huge `d` waits as long as the context lasts.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(detail::DeadlineAfter(d));
  }
  // Blocks until done. Requires: a context that can end.
  void Wait() const;

  // Runs `fn` once when the context becomes done (at once, on this thread,
  // when it already is). `fn` runs on the thread that calls the cancel
  // function, or on the process-wide deadline thread, without any context
  // lock held; it must not block for long, as it holds up other deadlines.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  // The pointer stays valid as long as any copy of this context.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  friend Context WithoutCancel(const Context& parent);
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  static Context WithValueAny(const Context& parent, const void* key, std::any value);

  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const std::any* FindValue(const void* key) const;
  const std::shared_ptr<detail::CancelState>& cancel_state() const;

  std::shared_ptr<const detail::ContextNode> node_;
};

// A child that ends when its CancelFunc is called or destroyed, or when the
// parent ends. `auto [child, cancel] = WithCancel(ctx);` ends the child with
// the scope; call `cancel()` to end it earlier.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, also ending at `deadline` (or the parent's, if earlier).
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
template <typename Rep, typename Period>
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                         std::chrono::duration<Rep, Period> timeout) {
  return WithDeadline(parent, detail::DeadlineAfter(timeout));  // a huge timeout means none
}
// A child carrying `value` under `key`; cancellation and deadline as the parent.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithValueAny(parent, &key, std::any(std::move(value)));
}
// Keeps the parent's values; never cancelled, no deadline.
Context WithoutCancel(const Context& parent);

// Sleeps for `d` unless the context ends first; then returns its error.
Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);

// How many deadlines the process-wide timer still watches. For tests: an
// entry the timer keeps for a context nobody holds shows only as memory.
size_t PendingDeadlinesForTest();

}  // namespace ostrel
