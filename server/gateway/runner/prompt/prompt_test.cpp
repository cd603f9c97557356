#include "server/gateway/runner/prompt/prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/gateway/runner/tokens/tokens.h"
#include "testing/matchers.h"

namespace ostrel::gateway::runner::prompt {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// A text of `n` tokens under the 3.5-bytes heuristic.
std::string OfCost(int n) {
  std::string s(static_cast<size_t>(n * 3.5 + 0.5), 'x');
  EXPECT_EQ(tokens::Estimate(s), n);
  return s;
}

Message Msg(std::string role, std::string content) { return Message{.role = std::move(role), .content = std::move(content)}; }

// The contents of the history part of a build (between system and user).
std::vector<std::string> HistoryOf(const Messages& built, size_t system_messages) {
  std::vector<std::string> out;
  for (size_t i = system_messages; i + 1 < built.size(); ++i) out.push_back(built[i].content);
  return out;
}

TEST(BuilderTest, KeepsTheNewestHistoryWithinTheBudget) {
  Builder builder;
  // The user text "User message:\n\n" + "" costs 4; the system text 6.
  const std::string system = OfCost(6);
  struct Case {
    std::string name;
    std::vector<int> costs;  // oldest first
    std::vector<int> kept;   // indexes into costs
  };
  const Case cases[] = {
      {"oldest falls off", {5, 9, 1}, {1, 2}},            // 1 (11), 9 (20), 5 would make 25
      {"exactly the budget", {5, 5, 1}, {1, 2}},          // 1 (11), 5 (16), 5 would make 21
      {"first misfit ends the history", {1, 9, 5}, {2}},  // 5 (15), 9 would make 24; 1 is not tried
      {"everything fits", {1, 1, 1}, {0, 1, 2}},
      {"nothing fits", {20}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptBuildOptions options{.system_prompt = system, .user_message = "q", .max_tokens = 20};
    std::vector<std::string> texts;
    for (int cost : c.costs) {
      texts.push_back(OfCost(cost));
      options.history.push_back(Msg("user", texts.back()));
    }
    // Make each text unique so the kept ones can be told apart.
    for (size_t i = 0; i < texts.size(); ++i) {
      texts[i][0] = static_cast<char>('a' + i);
      options.history[i].content = texts[i];
    }
    Result<Messages> built = builder.Build(Context::Background(), options);
    ASSERT_THAT(built, IsOk());
    std::vector<std::string> want;
    for (int i : c.kept) want.push_back(texts[i]);
    EXPECT_EQ(HistoryOf(*built, 1), want);
    EXPECT_EQ(built->back(), Msg("user", "User message:\n\nq"));
  }
}

TEST(BuilderTest, LaysOutSystemMemoryAndUser) {
  Builder builder;
  Result<Messages> built = builder.Build(
      Context::Background(),
      {.system_prompt = "  S \n", .workspace_context = "\tW ", .memory_context = " M ", .max_tokens = 100});
  ASSERT_THAT(built, IsOk());
  // No user message for an empty user text.
  EXPECT_EQ(*built, (Messages{Msg("system", "S\n\nW"), Msg("system", " M ")}));

  built = builder.Build(Context::Background(), {.workspace_context = "W", .user_message = "hi", .max_tokens = 100});
  EXPECT_EQ(*built, (Messages{Msg("system", "W"), Msg("user", "User message:\n\nhi")}));

  built = builder.Build(Context::Background(), {.max_tokens = 100});
  EXPECT_TRUE(built->empty());
}

TEST(BuilderTest, ToolCallsCostNothingAndOrphanResultsAreDropped) {
  Builder builder;
  // Reserve 4 (empty user text); budget 6 leaves 2 tokens of history.
  Message call{.role = "assistant", .tool_calls = {{"c1", "read", R"({"path":"a-long-argument-text"})"}}};
  Message result{.role = "tool", .content = OfCost(1), .tool_call_id = "c1"};
  Message answer = Msg("assistant", OfCost(1));
  Result<Messages> built =
      builder.Build(Context::Background(), {.history = {call, result, answer}, .max_tokens = 6});
  ASSERT_THAT(built, IsOk());
  EXPECT_EQ(*built, (Messages{call, result, answer}));  // the call costs 0

  // A call with text of its own that no longer fits would leave its result
  // leading the history: the result goes too.
  Message talky_call = call;
  talky_call.content = OfCost(2);
  built = builder.Build(Context::Background(), {.history = {talky_call, result, answer}, .max_tokens = 6});
  EXPECT_EQ(*built, (Messages{answer}));
  Message second = Msg("user", OfCost(1));
  built = builder.Build(Context::Background(), {.history = {Msg("user", OfCost(3)), call, result, second},
                                                .max_tokens = 6});
  EXPECT_EQ(*built, (Messages{call, result, second}));
}

TEST(BuilderTest, StopsOnAnEndedContext) {
  Builder builder;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(builder.Build(ctx, {.user_message = "x", .max_tokens = 10}), ErrorIs(kErrCanceled));
}

}  // namespace
}  // namespace ostrel::gateway::runner::prompt
