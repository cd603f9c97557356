/*
 * Checks the heuristic's rounding at its edges and that swapping the default counter changes what
 * Estimate returns.
 */
#include "server/gateway/runner/tokens/tokens.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::gateway::runner::tokens {
namespace {

TEST(TokensTest, HeuristicIsBytesOverThreeAndAHalf) {
  HeuristicCounter h;
  for (auto [bytes, want] : {std::pair{0, 0}, {1, 1}, {3, 1}, {7, 2}, {10, 2}, {15, 4}}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(h.Count(std::string(bytes, 'x')), want);
    EXPECT_EQ(Estimate(std::string(bytes, 'x')), want);
  }
  EXPECT_EQ(Estimate("\xC3\xA9\xC3\xA9"), 1);  // bytes, not characters: 4 bytes
}

TEST(TokensTest, DefaultCounterCanBeSwapped) {
  class Fixed final : public Counter {
   public:
    int Count(std::string_view) const override { return 100; }
  };
  SetDefaultCounter(std::make_shared<Fixed>());
  EXPECT_EQ(Estimate("x"), 100);
  EXPECT_EQ(Estimate(""), 0);  // empty texts never reach the counter
  // The default outlives this test, so the heuristic is put back for whatever runs later in the
  // process; one byte then gives 1 again, raised from a truncated 0.
  SetDefaultCounter(nullptr);
  EXPECT_EQ(Estimate("x"), 1);
}

}  // namespace
}  // namespace ostrel::gateway::runner::tokens
