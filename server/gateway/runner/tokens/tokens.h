#pragma once

// Token estimates for the prompt budget: a heuristic of 3.5 bytes per token,
// behind a process-wide default counter that can be swapped. Safe from any
// thread: the default is read under a read lock on each estimate.

#include <memory>
#include <string_view>

namespace ostrel::gateway::runner::tokens {

class Counter {
 public:
  virtual ~Counter() = default;
  // The token estimate of `text`. Safe from any thread.
  virtual int Count(std::string_view text) const = 0;
};

// 0 for an empty text; otherwise the length in bytes divided by 3.5,
// truncated, but at least 1 (3 bytes give 1, 7 give 2, 15 give 4).
class HeuristicCounter final : public Counter {
 public:
  int Count(std::string_view text) const override;
};

// 0 for an empty text without asking a counter; otherwise the default
// counter's Count.
int Estimate(std::string_view text);

// Makes `counter` the default; null restores the heuristic.
void SetDefaultCounter(std::shared_ptr<const Counter> counter);

}  // namespace ostrel::gateway::runner::tokens
