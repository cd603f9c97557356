#pragma once

// The change callbacks other components register with a component, run after
// each change. Every callback runs through Guard, so one that throws is
// reported and the others still run. Safe from any thread; Run calls the
// callbacks on the caller's thread with no lock held, so a callback may
// register another.

#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "lib/runtime/error.h"
#include "lib/runtime/guard.h"

namespace ostrel {

class CallbackList {
 public:
  void Add(std::function<void()> fn) {
    std::unique_lock lock{mu_};
    fns_.push_back(std::move(fn));
  }

  // Runs the callbacks registered so far, in order; `on_error` hears each one
  // that threw, with its position.
  void Run(const std::function<void(size_t index, const Error& err)>& on_error) const {
    std::vector<std::function<void()>> copy;
    {
      std::shared_lock lock{mu_};
      copy = fns_;
    }
    for (size_t i = 0; i < copy.size(); ++i) {
      if (Status s = Guard([&] { copy[i](); }); !s) on_error(i, s.error());
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::function<void()>> fns_;  // guarded by mu_
};

}  // namespace ostrel
