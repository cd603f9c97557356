/*
 * Tests the two pure steps of a recall, fusing ranked lists and cutting the result to a token
 * budget, on hand-made results without a store or embedder. Expected scores are spelled out as
 * sums of reciprocals, so a change to the formula or to the position numbering shows up directly.
 */
#include "server/memory/retrieval/hybrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::memory::retrieval {
namespace {

RetrievalResult R(std::string id, double score, std::string content = "") {
  RetrievalResult r;
  r.memory.id = std::move(id);
  r.memory.content = std::move(content);
  r.score = score;
  return r;
}

double ScoreOf(const std::vector<RetrievalResult>& rs, const std::string& id) {
  for (const RetrievalResult& r : rs) {
    if (r.memory.id == id) return r.score;
  }
  // Reports without stopping the test; the 0 returned then fails the caller's comparison as well,
  // since a fused score is above 0.
  ADD_FAILURE() << "no result " << id;
  return 0;
}

TEST(RRFTest, SumsReciprocalRanksPerMemory) {
  const std::vector<std::vector<RetrievalResult>> lists = {
      {R("a", 0.9), R("b", 0.8)},
      {R("c", 0.3), R("d", 0.2), R("a", 0.1)},
  };
  // 0 and -3 fall back to 60, so the same expectations hold for all three values.
  for (double k : {60.0, 0.0, -3.0}) {
    SCOPED_TRACE(k);
    const std::vector<RetrievalResult> fused = RRF(lists, k);
    ASSERT_EQ(fused.size(), 4u);
    // "a" is at position 1 of one list and 3 of the other. "b" and "d" tie at 1/62, so only the
    // top place is checked by position.
    EXPECT_EQ(fused[0].memory.id, "a");
    EXPECT_DOUBLE_EQ(ScoreOf(fused, "a"), 1.0 / 61 + 1.0 / 63);
    EXPECT_DOUBLE_EQ(ScoreOf(fused, "b"), 1.0 / 62);
    EXPECT_DOUBLE_EQ(ScoreOf(fused, "c"), 1.0 / 61);
    EXPECT_DOUBLE_EQ(ScoreOf(fused, "d"), 1.0 / 62);
    for (size_t i = 1; i < fused.size(); ++i) EXPECT_GE(fused[i - 1].score, fused[i].score);
  }
  EXPECT_DOUBLE_EQ(ScoreOf(RRF(lists, 10), "a"), 1.0 / 11 + 1.0 / 13);
}

TEST(RRFTest, KeepsTheCopyWithTheHigherSearchScore) {
  RetrievalResult first = R("a", 0.2, "old copy");
  RetrievalResult second = R("a", 0.7, "new copy");
  std::vector<RetrievalResult> fused = RRF({{first}, {second}}, 60);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].memory.content, "new copy");
  // Swapping the lists gives the same copy, so the search score decides and not which list comes
  // first.
  fused = RRF({{second}, {first}}, 60);
  EXPECT_EQ(fused[0].memory.content, "new copy");
  EXPECT_TRUE(RRF({}, 60).empty());
}

TEST(PackToBudgetTest, KeepsLeadingResultsThatFit) {
  // 35 bytes estimate 10 tokens; 7 bytes estimate 2.
  const std::string ten(35, 'x'), two(7, 'y');
  struct Case {
    std::string name;
    std::vector<std::string> contents;
    int budget;
    size_t kept;
  };
  // In the third case 10 + 10 exceeds 12 and packing ends there; the last result is not taken
  // although 10 + 2 would fit. In the fourth the first result alone estimates 20 against a budget
  // of 4 and is still kept.
  const Case cases[] = {
      {"all fit", {ten, two, two}, 14, 3},
      {"exactly the budget", {ten, two}, 12, 2},
      {"stops at the first that exceeds", {ten, ten, two}, 12, 1},
      {"first alone over the budget", {ten + ten, two}, 4, 1},
      {"budget zero", {two}, 0, 0},
      {"negative budget", {two}, -5, 0},
      {"nothing to pack", {}, 4000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RetrievalResult> in;
    // Ids are the input positions, so the check below proves that the kept results are an unbroken
    // prefix in the original order.
    for (size_t i = 0; i < c.contents.size(); ++i) in.push_back(R(std::to_string(i), 1, c.contents[i]));
    const std::vector<RetrievalResult> out = PackToBudget(in, c.budget);
    ASSERT_EQ(out.size(), c.kept);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].memory.id, std::to_string(i));
  }
}

}  // namespace
}  // namespace ostrel::memory::retrieval
