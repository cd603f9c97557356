#pragma once

// A periodic loop in the manner of a ticker: RunPeriodic calls a pass once
// per interval on the caller's thread until the context ends. The first pass
// comes one interval after the start, not at the start. Ticks fall on a fixed
// grid; when a pass outlasts the interval, the one tick that fell during it
// runs as soon as the pass ends and the others are dropped.
//
// Functions only; each loop runs on the thread that calls RunPeriodic.

#include <chrono>
#include <functional>

#include "lib/runtime/context.h"

namespace ostrel {

// Runs `pass` at every tick of `interval` until `ctx` ends, then returns;
// the end of the context is seen between passes (a pass in progress sees it
// through its own use of the context). Requires: interval > 0.
void RunPeriodic(const Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& pass);

// The schedule after a pass that ended at `now`, when the tick it ran for was
// at `tick`: the next tick on the grid, and whether a tick fell during the
// pass (then a pass is due at once and `next` is the first grid tick after
// `now`).
struct NextTick {
  SteadyTime next;
  bool due_now = false;
  bool operator==(const NextTick&) const = default;
};
NextTick AfterPass(SteadyTime tick, SteadyTime now, std::chrono::nanoseconds interval);

}  // namespace ostrel
