#pragma once

// Waiter blocks the runs that wait for a decision on an escalation and wakes
// them when one arrives. Each escalation id being waited for has one
// one-shot signal shared by all of its waiters; Signal fires it for all of
// them at once and removes it, so later waits register afresh.
//
// A waiter registers before it first reads the record, so a decision written
// after that read cannot be missed. A wait that ends without a signal (the
// record was decided already, the time ran out, the context ended) removes
// the registration when it was the last waiter, so the table holds only ids
// somebody still waits for.
//
// Safe from any thread. The mutex is never held while a thread waits for a
// signal or reads the store.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/escalation/store.h"
#include "server/escalation/types.h"

namespace ostrel::escalation {

// Returned by Wait once the waiter is closed.
inline constexpr Sentinel kErrWaiterClosed{"escalation waiter closed"};

class Waiter {
 public:
  struct Options {
    // The budget of the re-read after a wake-up or the end of the wait; its
    // own, so an exhausted caller context does not hide a decision.
    std::chrono::nanoseconds refetch_timeout = std::chrono::seconds(3);
  };

  Waiter() : Waiter(Options{}) {}
  explicit Waiter(Options options) : options_(options) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Waits until escalation `id` leaves "pending" and returns the record
  // read then (whatever its status). Returns at once when the first read
  // finds it decided; that read's error is returned unchanged. When `ctx`
  // ends, or `timeout` passes when positive, the record is read again: still
  // pending gives the context's error (kErrDeadlineExceeded or
  // kErrCanceled), decided gives the record, so a decision at the last
  // moment still counts.
  [[nodiscard]] Result<Escalation> Wait(const Context& ctx, Store& store, std::string_view id,
                                        std::chrono::nanoseconds timeout);

  // Wakes every waiter of `id`. Nothing when nobody waits for it.
  void Signal(std::string_view id);

  // Ends every wait in progress and every later one with kErrWaiterClosed,
  // whatever the waiters' contexts allow: the server shuts down, and a run
  // must not hold up its lane until its request expires.
  void Close();

  // How many ids have a registration: tests check that finished waits leave
  // none behind, which the public API cannot show.
  size_t RegisteredForTest() const;

 private:
  struct Slot {
    std::condition_variable cv;
    bool fired = false;  // guarded by mu_
    int waiters = 0;     // guarded by mu_
  };

  std::shared_ptr<Slot> Register(const std::string& id);
  void Withdraw(const std::string& id, const std::shared_ptr<Slot>& slot);
  // True when the slot fired before `ctx` ended.
  bool Block(const Context& ctx, Slot& slot);

  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
};

}  // namespace ostrel::escalation
