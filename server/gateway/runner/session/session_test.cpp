/*
 * Checks the two message conversions on their own, then the history adapter over a JSONL store in
 * a temporary directory, so that loads and appends go through a real store. Adapter tests build a
 * conversation either directly as a store session or through LoadAdding, act on it through the
 * adapter, and read it back flat, or as a tree when IDs and parents matter. How the conversation
 * was started decides where Append attaches: only LoadAdding notes a question for it.
 */
#include "server/gateway/runner/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/session/jsonl_store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::gateway::runner::session {
namespace {

namespace store = ::ostrel::session;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;

store::Message Stored(std::string role, std::string content) {
  store::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

Message Read(std::string role, std::string content) {
  store::Message m = Stored(std::move(role), std::move(content));
  return FromSessionMessage(&m);
}

TEST(ConversionTest, ToolMessagesRoundTripAsUserToolResults) {
  std::optional<store::Message> stored =
      ToSessionMessage(Message{.role = "tool", .content = "R", .tool_call_id = "T"}, "parent");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->role, "user");
  EXPECT_EQ(stored->parent_id, "parent");
  // The ID is left for the session to give when the message is added.
  EXPECT_EQ(stored->id, "");
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(stored->content),
            nlohmann::json::parse(R"([{"type":"tool_result","tool_use_id":"T","result":"R"}])"));
  EXPECT_EQ(FromSessionMessage(&*stored), (Message{.role = "tool", .content = "R", .tool_call_id = "T"}));
  EXPECT_FALSE(ToSessionMessage(Message{.content = "no role"}, "").has_value());
}

TEST(ConversionTest, AssistantCallsAndArguments) {
  // One call for each path through NormalizeToolArgs: valid JSON, empty text and text that is not
  // JSON.
  Message m{.role = "assistant",
            .content = "let me look",
            .tool_calls = {{"c1", "read", R"({"path":"a"})"}, {"c2", "ls", ""}, {"c3", "bad", "not json"}}};
  std::optional<store::Message> stored = ToSessionMessage(m, "");
  ASSERT_TRUE(stored.has_value());
  nlohmann::json blocks = nlohmann::json::parse(stored->content);
  // One text block and three calls make 4, so the call at index n is block n + 1.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], nlohmann::json::parse(R"({"type":"text","text":"let me look"})"));
  EXPECT_EQ(blocks[1]["args"], nlohmann::json::parse(R"({"path":"a"})"));
  EXPECT_EQ(blocks[2]["args"], nlohmann::json::object());
  EXPECT_EQ(blocks[3]["args"], nlohmann::json::parse(R"({"raw":"not json"})"));

  Message back = FromSessionMessage(&*stored);
  EXPECT_EQ(back.role, "assistant");
  EXPECT_EQ(back.content, "let me look");
  ASSERT_EQ(back.tool_calls.size(), 3u);
  EXPECT_EQ(back.tool_calls[0], (ToolCall{"c1", "read", R"({"path":"a"})"}));
  // Normalizing is one way: the empty text comes back as "{}".
  EXPECT_EQ(back.tool_calls[1].arguments, "{}");
  EXPECT_EQ(nlohmann::json::parse(back.tool_calls[2].arguments), nlohmann::json::parse(R"({"raw":"not json"})"));

  // Without calls an assistant message is one text block, even when empty.
  stored = ToSessionMessage(Message{.role = "assistant"}, "");
  // The empty text is left out of the written block, but the block itself remains.
  EXPECT_EQ(nlohmann::json::parse(stored->content), nlohmann::json::parse(R"([{"type":"text"}])"));
}

TEST(ConversionTest, ReadsOlderAndOddContent) {
  struct Case {
    std::string name;
    std::string role, content;
    Message want;
  };
  // The older result falls through to the legacy decoder, the bare string to the last fallback,
  // and the object, being neither list nor string, ends with a role only. Two blocks with text
  // join with a newline, while the skipped image adds none.
  const Case cases[] = {
      {"older tool_result_id", "user", R"([{"type":"tool_result","tool_result_id":"T9","result":"out"}])",
       {.role = "tool", .content = "out", .tool_call_id = "T9"}},
      {"bare JSON string", "user", R"("just text")", {.role = "user", .content = "just text"}},
      {"custom is system", "custom", R"([{"type":"text","text":"note"}])", {.role = "system", .content = "note"}},
      {"image skipped", "user", R"([{"type":"text","text":"look"},{"type":"image","data":"AA==","media_type":"image/png"}])",
       {.role = "user", .content = "look"}},
      {"thinking text kept", "assistant", R"([{"type":"thinking","text":"hmm"},{"type":"text","text":"yes"}])",
       {.role = "assistant", .content = "hmm\nyes"}},
      {"unreadable content", "assistant", R"({"no":"type"})", {.role = "assistant"}},
      {"empty custom", "custom", "", {.role = "system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.role, c.content), c.want);
  }
  EXPECT_EQ(FromSessionMessage(nullptr), Message{});
}

class StoreHistoryAdapterTest : public ::testing::Test {
 protected:
  ::ostrel::testing::TempDir dir_;
  // Declaration order matters: the adapter refers to the store and the store to the directory, so
  // they are built in this order and destroyed in reverse.
  store::JSONLStore store_{dir_.path().string()};
  StoreHistoryAdapter adapter_{store_};
  const Context ctx_ = Context::Background();
};

TEST_F(StoreHistoryAdapterTest, AppendChainsBelowTheActiveMessage) {
  store::Session seed;
  seed.AddMessage(Stored("user", R"([{"type":"text","text":"A"}])"));
  const std::string a = seed.active_id;
  // Saved past the adapter, so no question is noted and Append must fall back to the active
  // message.
  ASSERT_THAT(store_.Save(ctx_, "s", seed), IsOk());

  ASSERT_THAT(adapter_.Append(ctx_, "s",
                              {{.role = "user", .content = "one"},
                               {.content = "skipped: no role"},
                               {.role = "assistant", .content = "two"},
                               {.role = "user", .content = "three"}}),
              IsOk());
  // Read from the store itself, since the flat form has no IDs or parents.
  Result<store::Session> loaded = store_.Load(ctx_, "s");
  ASSERT_THAT(loaded, IsOk());
  std::vector<store::Message> path = loaded->LinearHistory();
  // The seed and the three messages with a role make 4; the one without is skipped and the chain
  // closes over it.
  ASSERT_EQ(path.size(), 4u);
  EXPECT_EQ(path[0].id, a);
  EXPECT_EQ(path[1].parent_id, a);
  EXPECT_EQ(path[2].parent_id, path[1].id);
  EXPECT_EQ(path[3].parent_id, path[2].id);
  EXPECT_EQ(loaded->active_id, path[3].id);
  EXPECT_TRUE(path[3].id.starts_with("msg_"));

  EXPECT_THAT(adapter_.Load(ctx_, "s"),
              IsOkAndHolds(Messages{{.role = "user", .content = "A"},
                                    {.role = "user", .content = "one"},
                                    {.role = "assistant", .content = "two"},
                                    {.role = "user", .content = "three"}}));
}

TEST_F(StoreHistoryAdapterTest, LoadDropsEmptySystemMessagesAndFollowsTheActiveBranch) {
  store::Session s;
  // An empty list has no blocks, so this becomes a system message without text and is dropped on
  // load.
  s.AddMessage(Stored("system", "[]"));
  s.AddMessage(Stored("custom", R"([{"type":"text","text":"kept"}])"));
  s.AddMessage(Stored("user", R"([{"type":"text","text":"left branch"}])"));
  const std::string left = s.active_id;
  // Goes back to the "custom" message, so the next one added becomes a sibling of the left branch
  // and the active end.
  s.Navigate(s.messages[1].id);
  s.AddMessage(Stored("user", R"([{"type":"text","text":"right branch"}])"));
  ASSERT_THAT(store_.Save(ctx_, "s", s), IsOk());
  EXPECT_THAT(adapter_.Load(ctx_, "s"),
              IsOkAndHolds(Messages{{.role = "system", .content = "kept"},
                                    {.role = "user", .content = "right branch"}}));
  (void)left;
}

TEST_F(StoreHistoryAdapterTest, EmptyKeysAndNewConversations) {
  EXPECT_THAT(adapter_.Load(ctx_, ""), ErrorIs(store::kErrEmptyKey));
  EXPECT_THAT(adapter_.Append(ctx_, "", {{.role = "user", .content = "x"}}), ErrorIs(store::kErrEmptyKey));
  EXPECT_THAT(adapter_.Load(ctx_, "new"), IsOkAndHolds(Messages{}));
  ASSERT_THAT(adapter_.Append(ctx_, "new", {}), IsOk());
  EXPECT_THAT(adapter_.Load(ctx_, "new"), IsOkAndHolds(Messages{}));

  // A conversation begins with its first question, stored as it loads; the
  // history before it is empty.
  EXPECT_THAT(adapter_.LoadAdding(ctx_, "", {.role = "user", .content = "x"}), ErrorIs(store::kErrEmptyKey));
  // Empty although the question is now stored: the returned branch stops before it.
  EXPECT_THAT(adapter_.LoadAdding(ctx_, "new", {.role = "user", .content = "first"}), IsOkAndHolds(Messages{}));
  Result<store::Session> loaded = store_.Load(ctx_, "new");
  ASSERT_THAT(loaded, IsOk());
  ASSERT_EQ(loaded->messages.size(), 1u);
  EXPECT_EQ(loaded->messages[0].parent_id, "");
  // The branch is now "first", then "second"; leaving off the last gives "first" alone.
  EXPECT_THAT(adapter_.LoadAdding(ctx_, "new", {.role = "user", .content = "second"}),
              IsOkAndHolds(Messages{{.role = "user", .content = "first"}}));
  EXPECT_EQ(&adapter_.UnderlyingStore(), &store_);

  // The answer of a conversation deleted since its question is not written:
  // the delete holds.
  ASSERT_THAT(store_.Delete(ctx_, "new"), IsOk());
  // The adapter still holds the ID of "second" here, but the load finds no messages, so Append
  // succeeds without writing and the conversation is not created again.
  ASSERT_THAT(adapter_.Append(ctx_, "new", {{.role = "assistant", .content = "late"}}), IsOk());
  EXPECT_THAT(adapter_.Load(ctx_, "new"), IsOkAndHolds(Messages{}));
}

}  // namespace
}  // namespace ostrel::gateway::runner::session
