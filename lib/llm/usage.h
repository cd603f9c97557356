#pragma once

// Token usage of a call, its money cost, and per-million prices. Plain values
// and pure functions: safe from any thread.

#include <cstdint>
#include <optional>

namespace ostrel::llm {

// Prices per million tokens, in one currency.
struct CostInfo {
  double input_per_million = 0;
  double output_per_million = 0;
  double cache_read_per_million = 0;
  double cache_write_per_million = 0;
};

// The money cost of one call, in the currency of the CostInfo it came from.
struct UsageCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  double total = 0;
};

// Token counts of one call (or a sum of calls). Every producer calls
// NormalizeTokenTotal, so total_tokens is always the sum of the four counts.
struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t total_tokens = 0;
  UsageCost cost;

  // True when any of the four counts is above 0 (total and cost not looked at).
  bool HasTokens() const {
    return input_tokens > 0 || output_tokens > 0 || cache_read_tokens > 0 || cache_write_tokens > 0;
  }
};

// Sets total_tokens to the sum of the four counts.
void NormalizeTokenTotal(TokenUsage& usage);

// Recomputes the total, then fills `usage.cost` from the prices: each count
// times its price per million, and their sum; all zeros without prices.
void CalculateCost(const std::optional<CostInfo>& prices, TokenUsage& usage);

// Adds the four counts of `one` into `total` and recomputes its total; the
// total's cost is left as it was.
void AddUsage(TokenUsage& total, const TokenUsage& one);

}  // namespace ostrel::llm
