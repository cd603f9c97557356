/*
 * Pins how a thinking level becomes each provider's setting, and how token usage is counted and
 * priced. The three provider tables look a model up in the built-in registry by id, run one
 * mapping on its capability and compare the fields of the answer, so a changed registry entry can
 * fail a row just as a changed mapping can. The other thinking tests use hand-built capabilities
 * or pass the model id alone. The usage tests work on plain values and share nothing with the
 * rest.
 */
#include "lib/llm/thinking.h"

#include <gtest/gtest.h>

#include "lib/llm/registry.h"
#include "lib/llm/usage.h"

namespace ostrel::llm {
namespace {

// Looks a capability up by exact id. A missing id records a failure but still returns a capability
// that cannot think, so the row carries on and may report mismatches that are only a consequence;
// read the "no built-in model" message first.
ThinkingCapability Builtin(std::string_view id) {
  for (const ModelInfo& m : BuiltinModels()) {
    if (m.id == id) return m.thinking;
  }
  ADD_FAILURE() << "no built-in model " << id;
  return {};
}

TEST(ThinkingTest, ClampAndLevels) {
  const ThinkingCapability none{};
  // Both supports_off and supports_xhigh stay false here, so this one value drives "off" up to
  // "minimal" and "xhigh" down to "high".
  const ThinkingCapability no_off{.supported = true};
  const ThinkingCapability full{.supported = true, .supports_off = true, .supports_xhigh = true};
  EXPECT_EQ(Clamp("high", none), "off");
  EXPECT_EQ(Clamp("off", no_off), "minimal");
  EXPECT_EQ(Clamp("xhigh", no_off), "high");
  EXPECT_EQ(Clamp("off", full), "off");
  EXPECT_EQ(Clamp("xhigh", full), "xhigh");
  EXPECT_EQ(Clamp("", full), "");
  EXPECT_EQ(Clamp("banana", full), "banana");
  EXPECT_EQ(none.MaxLevel(), "off");
  EXPECT_EQ(no_off.MaxLevel(), "high");
  EXPECT_EQ(full.MaxLevel(), "xhigh");
  EXPECT_FALSE(no_off.CanDisable());
  EXPECT_TRUE(full.CanDisable());
  for (std::string_view l : {"", "off", "minimal", "low", "medium", "high", "xhigh"}) EXPECT_TRUE(ValidThinkingLevel(l));
  // "max" is an effort word that the Anthropic mapping produces, not a level a request may name.
  // The next check shows that matching is case-sensitive.
  EXPECT_FALSE(ValidThinkingLevel("max"));
  EXPECT_FALSE(ValidThinkingLevel("High"));
}

TEST(ThinkingTest, AnthropicTable) {
  struct Case {
    std::string model, level, mode, effort;
    int budget;
  };
  // An empty level ends at the model's top setting: 16384 tokens on Haiku, "max" on Opus. Haiku's
  // "xhigh" gives the same 16384 because it is first lowered to "high". An unknown word keeps
  // thinking enabled but has no budget, hence 0. Budget rows leave the effort empty and adaptive
  // rows leave the budget at 0.
  const Case cases[] = {
      // Haiku 4.5: budget mechanism, off supported, no xhigh.
      {"claude-haiku-4-5-20251001", "xhigh", "enabled", "", 16384},
      {"claude-haiku-4-5-20251001", "", "enabled", "", 16384},
      {"claude-haiku-4-5-20251001", "off", "disabled", "", 0},
      {"claude-haiku-4-5-20251001", "minimal", "enabled", "", 1024},
      {"claude-haiku-4-5-20251001", "low", "enabled", "", 2048},
      {"claude-haiku-4-5-20251001", "medium", "enabled", "", 8192},
      {"claude-haiku-4-5-20251001", "banana", "enabled", "", 0},
      // Opus 4.6: adaptive with xhigh.
      {"claude-opus-4-6", "", "adaptive", "max", 0},
      {"claude-opus-4-6", "minimal", "adaptive", "low", 0},
      {"claude-opus-4-6", "medium", "adaptive", "medium", 0},
      {"claude-opus-4-6", "off", "disabled", "", 0},
      // No thinking at all.
      {"gpt-4.1", "high", "disabled", "", 0},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so the trace is what tells which model and level
    // failed.
    SCOPED_TRACE(c.model + " " + c.level);
    AnthropicThinking got = MapAnthropicThinking(c.level, Builtin(c.model));
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.effort, c.effort);
    EXPECT_EQ(got.budget_tokens, c.budget);
  }
}

TEST(ThinkingTest, OpenAITable) {
  struct Case {
    std::string model, level, want;
  };
  // An empty result has more than one cause: "banana" names no effort, gpt-5-mini cannot think,
  // and the Haiku row asks for "off". An empty level is different: it gives gpt-5.2 its highest
  // effort, "xhigh".
  const Case cases[] = {
      {"gpt-5.2", "off", "minimal"},  // no off: clamps to minimal
      {"gpt-5.2", "", "xhigh"},
      {"gpt-5.2", "xhigh", "xhigh"},
      {"gpt-5.2", "medium", "medium"},
      {"gpt-5.2", "banana", ""},
      {"gpt-5-mini", "high", ""},  // no thinking
      {"claude-haiku-4-5-20251001", "off", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.level);
    EXPECT_EQ(MapOpenAIThinking(c.level, Builtin(c.model)), c.want);
  }
}

TEST(ThinkingTest, GoogleTable) {
  struct Case {
    std::string model, level;
    bool use_level;
    std::string word;
    int budget;
  };
  // The 2.5 models answer with a budget and the 3 models with a word. The model id matters besides
  // the capability: "medium" is "HIGH" on 3-pro but "MEDIUM" on 3-flash, and "minimal" is 128
  // tokens on flash-lite but "LOW" on 3-pro. A budget of 0 is a real answer for flash with "off".
  const Case cases[] = {
      {"gemini-2.5-pro", "off", false, "", 128},  // no off: minimal
      {"gemini-2.5-pro", "", false, "", 32768},
      {"gemini-2.5-pro", "low", false, "", 2048},
      {"gemini-2.5-flash", "off", false, "", 0},
      {"gemini-2.5-flash", "", false, "", 24576},
      {"gemini-2.5-flash-lite", "minimal", false, "", 128},
      {"gemini-3-pro-preview", "medium", true, "HIGH", 0},
      {"gemini-3-pro-preview", "minimal", true, "LOW", 0},
      {"gemini-3-pro-preview", "low", true, "LOW", 0},
      {"gemini-3-pro-preview", "", true, "HIGH", 0},
      {"gemini-3-pro-preview", "off", true, "LOW", 0},  // no off: minimal, which 3-pro lifts to LOW
      {"gemini-3-flash-preview", "minimal", true, "MINIMAL", 0},
      {"gemini-3-flash-preview", "medium", true, "MEDIUM", 0},
      {"gemini-3-flash-preview", "xhigh", true, "HIGH", 0},
      {"gemini-2.0-flash", "high", false, "", 0},  // no thinking, no mechanism
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.level);
    GoogleThinking got = MapGoogleThinking(c.model, c.level, Builtin(c.model));
    EXPECT_EQ(got.use_level, c.use_level);
    EXPECT_EQ(got.level, c.word);
    EXPECT_EQ(got.budget_tokens, c.budget);
  }
}

TEST(ThinkingTest, GoogleLevelOffGivesEmptyWord) {
  // No table row has use_level set with an empty word, so the capability is built by hand. A
  // caller therefore cannot take use_level alone as proof that there is a word to send.
  const ThinkingCapability level_with_off{.supported = true, .supports_off = true, .mechanism = "level"};
  GoogleThinking got = MapGoogleThinking("gemini-3-flash-preview", "off", level_with_off);
  EXPECT_TRUE(got.use_level);
  EXPECT_EQ(got.level, "");
}

TEST(ThinkingTest, GoogleBudgetTable) {
  EXPECT_EQ(GetGoogleBudget("gemini-2.5-pro", ""), 32768);
  // This function gets no capability, so for the pro family "off" itself yields 128.
  EXPECT_EQ(GetGoogleBudget("gemini-2.5-pro", "off"), 128);
  // The family is recognised inside a longer id: neither the "models/" prefix nor the "-lite"
  // suffix prevents the match.
  EXPECT_EQ(GetGoogleBudget("models/gemini-2.5-flash-lite", "high"), 24576);
  EXPECT_EQ(GetGoogleBudget("gemini-2.5-flash", "medium"), 8192);
  EXPECT_EQ(GetGoogleBudget("gemini-2.5-flash", "banana"), 0);
  // Outside the two families the answer is -1, which stays distinct from the 0 given for an
  // unknown word.
  EXPECT_EQ(GetGoogleBudget("gemini-3-pro-preview", "high"), -1);
}

TEST(UsageTest, CalculateCost) {
  TokenUsage u{.input_tokens = 1'000'000, .output_tokens = 2'000};
  // Prices are per million tokens, in the order input, output, cache read, cache write. Here
  // 1,000,000 input tokens cost 3 and 2,000 output tokens cost 2,000 * 15 / 1,000,000 = 0.03, so
  // the total is 3.03.
  CalculateCost(CostInfo{3, 15, 0.3, 3.75}, u);
  EXPECT_DOUBLE_EQ(u.cost.input, 3);
  EXPECT_DOUBLE_EQ(u.cost.output, 0.03);
  EXPECT_DOUBLE_EQ(u.cost.cache_read, 0);
  EXPECT_DOUBLE_EQ(u.cost.total, 3.03);
  EXPECT_EQ(u.total_tokens, 1'002'000);

  TokenUsage cached{.input_tokens = 10, .cache_read_tokens = 1'000'000, .cache_write_tokens = 2'000'000};
  CalculateCost(CostInfo{3, 15, 0.3, 3.75}, cached);
  EXPECT_DOUBLE_EQ(cached.cost.cache_read, 0.3);
  EXPECT_DOUBLE_EQ(cached.cost.cache_write, 7.5);

  // The costs start at a stale 9 to show that a missing price resets them to zero, while the
  // tokens are still added up: 5 + 7 = 12.
  TokenUsage unpriced{.input_tokens = 5, .output_tokens = 7, .cost = {.input = 9, .total = 9}};
  CalculateCost(std::nullopt, unpriced);
  EXPECT_EQ(unpriced.total_tokens, 12);
  EXPECT_DOUBLE_EQ(unpriced.cost.input, 0);
  EXPECT_DOUBLE_EQ(unpriced.cost.total, 0);
}

TEST(UsageTest, AddUsageSumsCountsNotCosts) {
  TokenUsage total{.input_tokens = 10, .cost = {.total = 1}};
  // Neither side sets total_tokens, so the expected 20 must come from the summed parts: 15 input,
  // 3 output and 2 cache write. The cost stays 1, not 8.
  AddUsage(total, TokenUsage{.input_tokens = 5, .output_tokens = 3, .cache_write_tokens = 2, .cost = {.total = 7}});
  EXPECT_EQ(total.input_tokens, 15);
  EXPECT_EQ(total.total_tokens, 20);
  EXPECT_DOUBLE_EQ(total.cost.total, 1);
  EXPECT_TRUE(total.HasTokens());
  // HasTokens looks at the separate counts; a total on its own does not make it true.
  EXPECT_FALSE(TokenUsage{.total_tokens = 4}.HasTokens());
}

}  // namespace
}  // namespace ostrel::llm
