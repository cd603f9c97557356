/*
 * Checks the message queue's order and its behaviour under two producer threads, the character and
 * token estimates, the independence of copied messages, and a save, append and load through the
 * JSONL store. The estimate cases spell their expected values as sums, so a failure shows which
 * part of the formula moved. The store test works on real files below a temporary directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "coder/agent/message_queue.h"
#include "coder/agent/session_store.h"
#include "coder/agent/tokens.h"
#include "lib/session/content.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::agent {
namespace {

using ::ostrel::testing::IsOk;

// Takes one message off the queue and joins mode and text, as in "steer:b", so a single comparison
// checks both.
std::optional<std::string> Next(MemQueue& q) {
  std::optional<QueuedMessage> m = q.Drain();
  if (!m) return std::nullopt;
  return m->mode + ":" + m->text;
}

TEST(MemQueueTest, DrainOrderIsHandBackThenSteerThenFollowUp) {
  MemQueue q;
  EXPECT_EQ(Next(q), std::nullopt);
  q.FollowUp("a");
  q.Steer("b");
  q.FollowUp("c");
  EXPECT_EQ(Next(q), "steer:b");
  // No steering message waits at this point, so this takes "a", the older follow-up, and leaves
  // "c" queued.
  std::optional<QueuedMessage> a = q.Drain();
  q.Steer("d");
  q.PutBack(a);  // handed back: comes before the waiting steer
  EXPECT_EQ(Next(q), "follow_up:a");
  EXPECT_EQ(Next(q), "steer:d");
  q.PutBack(QueuedMessage{"x", "steer"});
  q.PutBack(QueuedMessage{"y", "follow_up"});  // replaces x
  q.PutBack(std::nullopt);                     // ignored
  EXPECT_EQ(Next(q), "follow_up:y");
  EXPECT_EQ(Next(q), "follow_up:c");
  EXPECT_EQ(Next(q), std::nullopt);
}

TEST(MemQueueTest, ConcurrentProducersLoseNothing) {
  MemQueue q;
  constexpr int kEach = 2000;
  {
    // A jthread joins in its destructor, so the end of the enclosing block waits for both
    // producers. Counting earlier could meet an empty queue while messages were still to come, and
    // stop short.
    std::jthread steer([&] {
      for (int i = 0; i < kEach; ++i) q.Steer("s");
    });
    std::jthread follow([&] {
      for (int i = 0; i < kEach; ++i) q.FollowUp("f");
    });
  }
  int n = 0;
  while (q.Drain()) ++n;
  EXPECT_EQ(n, 2 * kEach);
}

// The null default for meta adds nothing to an estimate, since only an object's entries are
// counted; id and parent_id stay empty and add nothing either.
session::Message Msg(std::string role, std::string content, nlohmann::json meta = nullptr) {
  return session::Message{.role = std::move(role), .content = std::move(content), .meta = std::move(meta)};
}

TEST(EstimateTokensTest, CountsBlocksByType) {
  struct Case {
    std::string name;
    session::Message message;
    int64_t want_chars;
  };
  // Each sum is content, then role (4 for "user", 9 for "assistant"), then the fixed 20. For the
  // tool use, "read" gives 4 and {"path":"a"} gives 12. In the metadata case the boolean adds only
  // its key and 20, while "xy" also adds its 2 bytes.
  const Case cases[] = {
      {"one text block", Msg("user", R"([{"type":"text","text":"abc"}])"), 3 + 4 + 20},
      {"empty list counts raw bytes", Msg("user", "[]"), 2 + 4 + 20},
      {"unparsable counts raw bytes", Msg("user", "not json"), 8 + 4 + 20},
      {"image is 4800 whatever its size",
       Msg("user", R"([{"type":"image","data":")" + std::string(100000, 'A') + R"(","media_type":"image/png"}])"),
       4800 + 4 + 20},
      {"thinking falls back to text",
       Msg("assistant", R"([{"type":"thinking","thinking":"hmm"},{"type":"thinking","text":"ab"}])"),
       5 + 9 + 20},
      {"tool use counts name and raw args",
       Msg("assistant", R"([{"type":"tool_use","name":"read","args":{"path":"a"}}])"),
       4 + 12 + 9 + 20},
      {"tool result counts the result", Msg("user", R"([{"type":"tool_result","result":"12345"}])"),
       5 + 4 + 20},
      {"metadata keys and string values",
       Msg("user", R"([{"type":"text","text":""}])", {{"compacted", true}, {"note", "xy"}}),
       0 + 4 + 20 + (9 + 20) + (4 + 20 + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EstimateChars(c.message), c.want_chars);
  }
  session::Message with_ids = Msg("user", R"([{"type":"text","text":"abc"}])");
  with_ids.id = "msg_1";
  with_ids.parent_id = "msg_0";
  // 27 is 3 + 4 + 20 as in the first case; the two ids add 5 bytes each.
  EXPECT_EQ(EstimateChars(with_ids), 27 + 10);

  // 27 characters round up: (27 + 3) / 4 = 7.
  EXPECT_EQ(EstimateTokens({Msg("user", R"([{"type":"text","text":"abc"}])")}), 7);
  EXPECT_EQ(EstimateTokens({}), 0);
  EXPECT_EQ(EstimateTokensWithSystem({}, "12345"), 2);
}

TEST(DeepCopyMessagesTest, CopyIsIndependent) {
  std::vector<llm::Message> src = {
      {.role = "assistant", .content = {{.type = "tool_use", .tool_use_id = "call_0", .args = R"({"a":1})"}}}};
  std::vector<llm::Message> copy = DeepCopyMessages(src);
  copy[0].content[0].args = R"({"a":2})";
  EXPECT_EQ(src[0].content[0].args, R"({"a":1})");
}

TEST(JSONLSessionStoreTest, PathIsTheIdentifier) {
  ::ostrel::testing::TempDir dir;
  std::unique_ptr<SessionStore> store = NewJSONLStore();
  session::Session s;
  session::AddUser(s, "hi", {});
  const std::string path = dir.Path("nested/s.jsonl").string();
  ASSERT_THAT(store->Save(Context::Background(), path, s), IsOk());
  EXPECT_TRUE(std::filesystem::exists(path));
  // The parent is the saved session's active message, so "again" continues the conversation below
  // "hi".
  session::Message more{.id = "msg_x", .parent_id = s.active_id, .role = "user",
                        .content = session::ContentFromUser("again", {})};
  ASSERT_THAT(store->Append(Context::Background(), path, {more}), IsOk());
  Result<session::Session> loaded = store->Load(Context::Background(), path);
  // An assertion that ends the test on failure, because the next line dereferences the result,
  // which holds no session after an error.
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->messages.size(), 2u);
  // Nothing stored yet: an empty session.
  Result<session::Session> none = store->Load(Context::Background(), dir.Path("none.jsonl").string());
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->messages.empty());
}

}  // namespace
}  // namespace ostrel::coder::agent
