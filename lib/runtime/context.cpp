#include "lib/runtime/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {
namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                       // guarded by mu
  std::optional<Error> err;                // guarded by mu
  bool fired = false;                      // guarded by mu: callbacks taken to run
  std::optional<SteadyTime> deadline;      // constant after construction
  uint64_t timer_id = 0;                   // guarded by mu; 0 = no timer entry
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                    // guarded by mu
  bool running = false;                    // guarded by mu: callbacks being run
  std::thread::id running_thread;          // guarded by mu
  DoneCallback parent_registration;        // set once right after construction

  // Takes its entry off the deadline timer: a context dropped before its
  // deadline, and never cancelled, would otherwise leave the entry (and this
  // state's memory, which the entry's weak pointer holds) until the deadline.
  ~CancelState();
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or self); may be null
};

namespace {

void CancelWith(const std::shared_ptr<CancelState>& state, const Error& err);

// One process-wide thread fires deadlines. Never destroyed, so it can serve
// contexts until the very end of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(SteadyTime when, const std::shared_ptr<CancelState>& state) {
    std::lock_guard lock{mu_};
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, state);
    cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    std::lock_guard lock{mu_};
    entries_.erase(Key{when, id});
  }

  size_t Pending() {
    std::lock_guard lock{mu_};
    return entries_.size();
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;

  DeadlineTimer() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock lock{mu_};
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      SteadyTime when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<CancelState> weak = first->second;
      entries_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) CancelWith(state, Error(kErrDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> entries_;  // guarded by mu_
  uint64_t next_id_ = 1;                               // guarded by mu_
  std::thread thread_;
};

// Ends the context (the first reason sticks) and runs its callbacks, unless
// they have run already. A context can be done before its callbacks run: a
// deadline noticed by Done() or Err() only marks it (MarkDeadline), and the
// timer thread runs the callbacks.
void CancelWith(const std::shared_ptr<CancelState>& state, const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock{state->mu};
    if (state->fired) return;
    if (!state->done) {
      state->done = true;
      state->err = err;
    }
    state->fired = true;
    callbacks.swap(state->callbacks);
    state->running = true;
    state->running_thread = std::this_thread::get_id();
    timer_id = state->timer_id;
  }
  state->cv.notify_all();
  if (timer_id != 0) {
    DeadlineTimer::Get().Remove(*state->deadline, timer_id);
    std::lock_guard lock{state->mu};
    state->timer_id = 0;
  }
  for (auto& [id, fn] : callbacks) {
    try {
      fn();
    } catch (...) {
      // A done callback must not take the canceller down with it.
    }
  }
  {
    std::lock_guard lock{state->mu};
    state->running = false;
  }
  state->cv.notify_all();
  // Release the registration with the parent; safe even when the parent's
  // own cancellation is what is running us (Reset does not wait on itself).
  state->parent_registration.Reset();
}

// Marks the context done when its deadline has passed and the timer has not
// got to it yet. Runs no callbacks: Done(), Err() and the waits call this, and
// their callers may hold locks that the callbacks take. The timer entry
// stays, so the timer thread still runs the callbacks.
void CheckDeadline(const std::shared_ptr<CancelState>& state) {
  if (!state->deadline || std::chrono::steady_clock::now() < *state->deadline) return;
  {
    std::lock_guard lock{state->mu};
    if (state->done) return;
    state->done = true;
    state->err = Error(kErrDeadlineExceeded);
  }
  state->cv.notify_all();
}

}  // namespace

CancelState::~CancelState() {
  // No other owner is left, and the timer holds no strong one while it locks.
  if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline, timer_id);
}

}  // namespace detail

size_t PendingDeadlinesForTest() { return detail::DeadlineTimer::Get().Pending(); }

using detail::CancelState;
using detail::ContextNode;

DoneCallback::DoneCallback(DoneCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

DoneCallback::~DoneCallback() { Reset(); }

void DoneCallback::Reset() {
  if (!state_) return;
  std::shared_ptr<CancelState> state = std::move(state_);
  state_.reset();
  std::unique_lock lock{state->mu};
  state->callbacks.erase(id_);
  if (state->running && state->running_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->running; });
  }
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<const ContextNode>* root =
      new std::shared_ptr<const ContextNode>(std::make_shared<ContextNode>());
  return Context(*root);
}

const std::shared_ptr<CancelState>& Context::cancel_state() const { return node_->cancel; }

bool Context::Done() const {
  const auto& state = cancel_state();
  if (!state) return false;
  detail::CheckDeadline(state);
  std::lock_guard lock{state->mu};
  return state->done;
}

std::optional<Error> Context::Err() const {
  const auto& state = cancel_state();
  if (!state) return std::nullopt;
  detail::CheckDeadline(state);
  std::lock_guard lock{state->mu};
  return state->err;
}

Status Context::Check() const {
  if (auto err = Err()) return Fail(*err);
  return OkStatus();
}

std::optional<SteadyTime> Context::Deadline() const {
  const auto& state = cancel_state();
  if (!state) return std::nullopt;
  return state->deadline;
}

bool Context::WaitUntil(SteadyTime until) const {
  const auto& state = cancel_state();
  if (!state) {
    std::this_thread::sleep_until(until);
    return false;
  }
  SteadyTime limit = until;
  if (state->deadline && *state->deadline < limit) limit = *state->deadline;
  {
    std::unique_lock lock{state->mu};
    if (state->cv.wait_until(lock, limit, [&] { return state->done; })) return true;
  }
  detail::CheckDeadline(state);
  std::lock_guard lock{state->mu};
  return state->done;
}

void Context::Wait() const {
  const auto& state = cancel_state();
  if (!state) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(24))) {
  }
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  const auto& state = cancel_state();
  if (!state) return DoneCallback();
  detail::CheckDeadline(state);
  std::unique_lock lock{state->mu};
  if (state->done) {
    lock.unlock();
    fn();
    return DoneCallback();
  }
  uint64_t id = state->next_id++;
  state->callbacks.emplace(id, std::move(fn));
  return DoneCallback(state, id);
}

const std::any* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithValueAny(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  node->cancel = parent.node_->cancel;
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, SteadyTime::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto state = std::make_shared<CancelState>();
  const auto& parent_state = parent.node_->cancel;
  std::optional<SteadyTime> effective;
  if (deadline != SteadyTime::max()) effective = deadline;
  if (parent_state && parent_state->deadline &&
      (!effective || *parent_state->deadline < *effective)) {
    effective = parent_state->deadline;
  }
  state->deadline = effective;

  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->cancel = state;
  Context child{std::shared_ptr<const ContextNode>(node)};

  if (parent_state) {
    std::weak_ptr<CancelState> weak_child = state;
    std::weak_ptr<CancelState> weak_parent = parent_state;
    DoneCallback reg = parent.OnDone([weak_child, weak_parent] {
      auto child_state = weak_child.lock();
      auto p = weak_parent.lock();
      if (!child_state || !p) return;
      Error err{kErrCanceled};
      {
        std::lock_guard lock{p->mu};
        if (p->err) err = *p->err;
      }
      detail::CancelWith(child_state, err);
    });
    std::lock_guard lock{state->mu};
    if (!state->done) state->parent_registration = std::move(reg);
  }
  if (effective) {
    // Registered last, so a deadline firing at once sees a complete state.
    std::lock_guard lock{state->mu};
    if (!state->done) state->timer_id = detail::DeadlineTimer::Get().Add(*effective, state);
  }
  return {std::move(child), CancelFunc(std::weak_ptr<CancelState>(state))};
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

CancelFunc::operator bool() const noexcept {
  // A weak pointer cannot be asked whether it is empty; an empty one orders
  // equal to a default-made one.
  const std::weak_ptr<CancelState> none;
  return state_.owner_before(none) || none.owner_before(state_);
}

std::function<void()> CancelFunc::Share() const {
  return [state = state_] {
    if (auto s = state.lock()) detail::CancelWith(s, Error(kErrCanceled));
  };
}

void CancelFunc::operator()() const {
  if (auto s = state_.lock()) detail::CancelWith(s, Error(kErrCanceled));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  return Context(std::shared_ptr<const ContextNode>(std::move(node)));
}

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return OkStatus();
}

}  // namespace ostrel
