#include "server/gateway/domain/domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/gotext.h"
#include "testing/matchers.h"

namespace ostrel::gateway::domain {
namespace {

TEST(IngestParamsTest, MessageBodyPrefersMessage) {
  EXPECT_EQ((IngestParams{.message = "m", .body = "b"}).MessageBody(), "m");
  EXPECT_EQ((IngestParams{.body = "b"}).MessageBody(), "b");
  EXPECT_EQ(IngestParams{}.MessageBody(), "");
}

TEST(UnifiedMessageTest, JsonLeavesOutEmptyOptionalKeys) {
  UnifiedMessage m{.body = "hi", .channel = "web", .timestamp = *ParseRFC3339("2025-03-01T13:05:00.5Z")};
  EXPECT_EQ(ToJson(m).dump(),
            R"({"body":"hi","channel":"web","timestamp":"2025-03-01T13:05:00.5Z"})");

  m.session_key = "s";
  m.idempotency_key = "k";
  m.metadata = {{"origin_sender_id", "42"}};
  EXPECT_EQ(ToJson(m).dump(),
            R"({"session_key":"s","body":"hi","channel":"web","timestamp":"2025-03-01T13:05:00.5Z",)"
            R"("idempotency_key":"k","metadata":{"origin_sender_id":"42"}})");
  EXPECT_THAT(UnifiedMessageFromJson(nlohmann::json::parse(ToJson(m).dump())),
              testing::IsOkAndHolds(m));
}

// Every reader of a message's way back (the answer's delivery, an approval's
// recipient) goes through one address: its fallbacks are pinned here.
TEST(ReplyAddressTest, TheMetadataNamesWhereAnswersAndQuestionsGo) {
  struct Case {
    std::string name;
    Metadata metadata;
    ReplyAddress want;
    std::string answer_to, ask_to;
  };
  const Case cases[] = {
      {"nothing named", {}, {}, "", ""},
      {"a chat and its sender",
       {{"origin_chat_id", "C1"}, {"origin_sender_id", "U1"}},
       {.chat_id = "C1", .sender_id = "U1"},
       "C1",
       "U1"},
      {"a sender only", {{"origin_sender_id", "U1"}}, {.sender_id = "U1"}, "U1", "U1"},
      {"a chat only", {{"origin_chat_id", "C1"}}, {.chat_id = "C1"}, "C1", "C1"},
      {"a thread by either name, thread_id first",
       {{"origin_chat_id", "C1"}, {"thread_id", "9"}, {"thread_ts", "1700000000.1"}},
       {.chat_id = "C1", .thread_id = "9"},
       "C1",
       "C1"},
      {"a Slack thread", {{"origin_chat_id", "C1"}, {"thread_ts", "1700000000.1"}},
       {.chat_id = "C1", .thread_id = "1700000000.1"}, "C1", "C1"},
      {"other keys are not an address", {{"chat_id", "C1"}, {"origin_recipient_id", "B1"}}, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplyAddress got = UnifiedMessage{.metadata = c.metadata}.Reply();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.AnswerTo(), c.answer_to);
    EXPECT_EQ(got.AskTo(), c.ask_to);
  }
}

TEST(IngestParamsTest, JsonRoundTripAndDecodeErrors) {
  IngestParams p{.session_key = "s", .message = "m", .channel = "web", .metadata = {{"a", "b"}}};
  EXPECT_EQ(ToJson(p).dump(), R"({"session_key":"s","message":"m","channel":"web","metadata":{"a":"b"}})");
  EXPECT_THAT(IngestParamsFromJson(nlohmann::json::parse(ToJson(p).dump())), testing::IsOkAndHolds(p));

  for (const char* bad : {R"([1])", R"({"message":1})", R"({"metadata":{"a":1}})", R"({"metadata":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IngestParamsFromJson(nlohmann::json::parse(bad)).has_value());
  }
  EXPECT_FALSE(UnifiedMessageFromJson(nlohmann::json::parse(R"({"timestamp":"yesterday"})")).has_value());
}

// The run's status shows exactly the keys a runner set, under their wire
// names; a task no runner answered shows no result at all.
TEST(RunOutputTest, JsonHoldsTheKeysThatAreSet) {
  using std::chrono::sys_days;
  const RunOutput full{.output_text = "done",
                       .input_tokens = 30,
                       .output_tokens = 4,
                       .cost = 0.25,
                       .error = "coder: budget",
                       .steps = 2,
                       .terminate = "max_steps",
                       .tools_used = std::vector<std::string>{"read", "write"},
                       .session_id = "agent:default:web:a",
                       .run_id = "r1",
                       .completed_at = sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::milliseconds(1500)};
  EXPECT_EQ(ToJson(full), (nlohmann::json{{"outputText", "done"},
                                          {"inputTokens", 30},
                                          {"outputTokens", 4},
                                          {"cost", 0.25},
                                          {"error", "coder: budget"},
                                          {"steps", 2},
                                          {"terminate", "max_steps"},
                                          {"toolsUsed", {"read", "write"}},
                                          {"sessionID", "agent:default:web:a"},
                                          {"runID", "r1"},
                                          {"completedAt", "2025-03-14T00:00:01Z"}}));
  EXPECT_EQ(ToJson(RunOutput{}), (nlohmann::json{{"outputText", ""}}));

  Task task;
  EXPECT_TRUE(ResultJson(task).is_null());
  EXPECT_EQ(task.OutputText(), "");
  task.output = RunOutput{.output_text = "hi", .tools_used = std::vector<std::string>{}};
  EXPECT_EQ(ResultJson(task), (nlohmann::json{{"outputText", "hi"}, {"toolsUsed", nlohmann::json::array()}}));
  EXPECT_EQ(task.OutputText(), "hi");
}

}  // namespace
}  // namespace ostrel::gateway::domain
