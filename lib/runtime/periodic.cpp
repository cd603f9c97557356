#include "lib/runtime/periodic.h"

namespace ostrel {

NextTick AfterPass(SteadyTime tick, SteadyTime now, std::chrono::nanoseconds interval) {
  SteadyTime next = tick + interval;
  if (next > now) return NextTick{.next = next};
  // Ticks at next, next + interval, ... up to now fell during the pass: the
  // first is due at once, the rest are dropped.
  next += ((now - next) / interval + 1) * interval;
  return NextTick{.next = next, .due_now = true};
}

void RunPeriodic(const Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& pass) {
  SteadyTime tick = std::chrono::steady_clock::now() + interval;
  for (;;) {
    // A tick already behind us (one due at once) does not wait.
    if (ctx.WaitUntil(tick)) return;
    pass();
    const NextTick after = AfterPass(tick, std::chrono::steady_clock::now(), interval);
    // A due pass serves the latest tick that fell during this one, so that a
    // due pass that outlasts the interval is measured from there.
    tick = after.due_now ? after.next - interval : after.next;
  }
}

}  // namespace ostrel
