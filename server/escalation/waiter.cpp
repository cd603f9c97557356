#include "server/escalation/waiter.h"

#include <utility>

#include "lib/runtime/scope_exit.h"

namespace ostrel::escalation {

std::shared_ptr<Waiter::Slot> Waiter::Register(const std::string& id) {
  std::lock_guard lock{mu_};
  if (closed_) return nullptr;
  std::shared_ptr<Slot>& slot = slots_[id];
  if (!slot) slot = std::make_shared<Slot>();
  ++slot->waiters;
  return slot;
}

void Waiter::Withdraw(const std::string& id, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock{mu_};
  --slot->waiters;
  // A fired slot has left the table already; an unfired one leaves with its
  // last waiter.
  if (slot->waiters == 0 && !slot->fired) {
    auto it = slots_.find(id);
    if (it != slots_.end() && it->second == slot) slots_.erase(it);
  }
}

bool Waiter::Block(const Context& ctx, Slot& slot) {
  // Declared before the lock, so it is unregistered after the lock is
  // released: the callback takes mu_.
  DoneCallback on_done = ctx.OnDone([this, &slot] {
    std::lock_guard lock{mu_};
    slot.cv.notify_all();
  });
  std::unique_lock lock{mu_};
  slot.cv.wait(lock, [&] { return slot.fired || closed_ || ctx.Done(); });
  return slot.fired;
}

Result<Escalation> Waiter::Wait(const Context& ctx, Store& store, std::string_view id,
                                std::chrono::nanoseconds timeout) {
  const std::string key(id);
  std::shared_ptr<Slot> slot = Register(key);
  if (slot == nullptr) return Fail(kErrWaiterClosed);
  ScopeExit leave{[&] { Withdraw(key, slot); }};

  Result<Escalation> first = store.Get(ctx, id);
  if (!first) return Fail(first.error());
  if (first->IsResolved()) return first;

  Context bounded = ctx;
  CancelFunc cancel;
  if (timeout > std::chrono::nanoseconds::zero()) std::tie(bounded, cancel) = WithTimeout(ctx, timeout);
  const bool woken = Block(bounded, *slot);
  const std::optional<Error> ended = bounded.Err();
  if (!woken && !ended) return Fail(kErrWaiterClosed);

  // The re-read has a budget of its own, whatever is left of the caller's.
  auto [refetch_ctx, cancel_refetch] = WithTimeout(WithoutCancel(ctx), options_.refetch_timeout);
  Result<Escalation> again = store.Get(refetch_ctx, id);
  if (woken) {
    if (!again) return Fail(Error::WithCause("escalation resolved but re-fetch failed: " + again.error().message(),
                                             again.error()));
    return again;
  }
  const Error cause = ended.value_or(Error(kErrCanceled));
  if (!again) {
    return Fail(Error::WithCause(
        "escalation wait: " + cause.message() + " (re-fetch failed: " + again.error().message() + ")", cause));
  }
  if (!again->IsResolved()) return Fail(cause);
  return again;
}

void Waiter::Signal(std::string_view id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock{mu_};
    auto it = slots_.find(std::string(id));
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
    slot->fired = true;
  }
  // The waiters re-check `fired` under mu_, so a notify after the unlock is
  // never missed.
  slot->cv.notify_all();
}

void Waiter::Close() {
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock{mu_};
    closed_ = true;
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots) slot->cv.notify_all();
}

size_t Waiter::RegisteredForTest() const {
  std::lock_guard lock{mu_};
  return slots_.size();
}

}  // namespace ostrel::escalation
