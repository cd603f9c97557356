#pragma once

// ScopeExit runs a function when it goes out of scope, however the scope ends
// (return, break, exception), for the clean-up that no owning type covers:
//
//   ScopeExit restore{[&] { busy_ = false; }};
//
// Dismiss() gives the clean-up up. Neither copyable nor movable: it belongs to
// the scope that made it. One thread at a time; the function runs on the
// thread that leaves the scope and must not throw.

#include <utility>

namespace ostrel {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace ostrel
