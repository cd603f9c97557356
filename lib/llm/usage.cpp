/*
 * Derives the token total from the four counts, prices them and sums records; pricing and adding
 * both go through NormalizeTokenTotal, so a stale total is overwritten.
 */
#include "lib/llm/usage.h"

namespace ostrel::llm {

void NormalizeTokenTotal(TokenUsage& usage) {
  usage.total_tokens =
      usage.input_tokens + usage.output_tokens + usage.cache_read_tokens + usage.cache_write_tokens;
}

void CalculateCost(const std::optional<CostInfo>& prices, TokenUsage& usage) {
  NormalizeTokenTotal(usage);
  if (!prices) {
    // Clears any cost left from an earlier call, so missing prices read as zero.
    usage.cost = UsageCost{};
    return;
  }
  auto part = [](int64_t tokens, double per_million) {
    // For example, 2000 tokens at 3.0 per million cost 2000 * 0.000003 = 0.006.
    return static_cast<double>(tokens) * (per_million / 1'000'000.0);
  };
  UsageCost& c = usage.cost;
  c.input = part(usage.input_tokens, prices->input_per_million);
  c.output = part(usage.output_tokens, prices->output_per_million);
  c.cache_read = part(usage.cache_read_tokens, prices->cache_read_per_million);
  c.cache_write = part(usage.cache_write_tokens, prices->cache_write_per_million);
  c.total = c.input + c.output + c.cache_read + c.cache_write;
}

void AddUsage(TokenUsage& total, const TokenUsage& one) {
  total.input_tokens += one.input_tokens;
  total.output_tokens += one.output_tokens;
  total.cache_read_tokens += one.cache_read_tokens;
  total.cache_write_tokens += one.cache_write_tokens;
  NormalizeTokenTotal(total);
}

}  // namespace ostrel::llm
