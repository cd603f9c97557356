// The loop against the real Anthropic adapter and the loopback fake of the
// service, which refuses a conversation that repeats a tool_use id.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "coder/agent/loop.h"
#include "coder/agent/scripted_provider_for_test.h"
#include "coder/agent/session_store.h"
#include "lib/llm/providers/anthropic/anthropic.h"
#include "testing/fakes/anthropic/fake_anthropic.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::agent {
namespace {

using ordered_json = nlohmann::ordered_json;
using ::ostrel::testing::FakeAnthropic;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;

constexpr char kModel[] = "claude-sonnet-4-5-20250929";

// The tool_use ids of a recorded request, in order.
std::vector<std::string> ToolUseIds(const FakeAnthropic::Recorded& rec) {
  std::vector<std::string> ids;
  for (const ordered_json& m : rec.json["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const ordered_json& b : m["content"]) {
      if (b.value("type", "") == "tool_use") ids.push_back(b.value("id", ""));
    }
  }
  return ids;
}

void EnqueueToolStep(FakeAnthropic& fake, std::string_view path) {
  // The service's own ids repeat across replies here; the loop renumbers.
  fake.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message(
      {FakeAnthropic::ToolUse("toolu_same", "read", ordered_json{{"path", path}})}, "tool_use")));
}

TEST(LoopAnthropicTest, ToolCallIdsStayUniqueAcrossStepsAndReloads) {
  FakeAnthropic fake;
  ASSERT_THAT(fake.Start(), IsOk());
  llm::providers::anthropic::Client client(
      llm::providers::anthropic::MessagesClient::Options{.api_key = "sk-ant-test", .base_url = fake.base_url()});
  testing::FuncRegistry registry;
  MemQueue queue;
  ::ostrel::testing::TempDir dir;
  const std::string file = dir.Path("run.jsonl").string();
  std::unique_ptr<SessionStore> store = NewJSONLStore();

  // First run: three tool-using steps, then the answer.
  session::Session session;
  for (const char* p : {"a", "b", "c"}) EnqueueToolStep(fake, p);
  fake.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("read all three")})));
  {
    Loop loop(client, registry, session, queue, {.model = kModel});
    ASSERT_THAT(loop.Run(Context::Background(), "read a, b and c", {}), IsOk());
  }
  ASSERT_THAT(store->Save(Context::Background(), file, session), IsOk());
  std::vector<FakeAnthropic::Recorded> requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(ToolUseIds(requests[3]), ElementsAre("call_0", "call_1", "call_2"));

  // Second run on the session read back from its file continues the numbering.
  Result<session::Session> reloaded = store->Load(Context::Background(), file);
  ASSERT_THAT(reloaded, IsOk());
  EXPECT_EQ(reloaded->messages.size(), session.messages.size());
  EnqueueToolStep(fake, "d");
  fake.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("and d")})));
  {
    Loop loop(client, registry, *reloaded, queue, {.model = kModel});
    ASSERT_THAT(loop.Run(Context::Background(), "now d", {}), IsOk());
  }
  requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_THAT(ToolUseIds(requests[5]), ElementsAre("call_0", "call_1", "call_2", "call_3"));
  EXPECT_EQ(registry.calls().back().id, "call_3");
}

TEST(LoopAnthropicTest, FakeRefusesARepeatedToolUseId) {
  FakeAnthropic fake;
  ASSERT_THAT(fake.Start(), IsOk());
  llm::providers::anthropic::Client client(
      llm::providers::anthropic::MessagesClient::Options{.api_key = "sk-ant-test", .base_url = fake.base_url()});
  llm::Request req{.model = kModel};
  auto call = [](std::string id) {
    return llm::Message{.role = "assistant",
                        .content = {{.type = "tool_use", .tool_use_id = std::move(id), .name = "read", .args = "{}"}}};
  };
  auto result = [](std::string id) {
    return llm::Message{.role = "user", .content = {{.type = "tool_result", .tool_use_id = std::move(id), .result = "x"}}};
  };
  req.messages = {llm::NewTextMessage("user", "go"), call("call_0"), result("call_0"), call("call_0"),
                  result("call_0")};
  Result<llm::Response> r = client.Complete(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("ids must be unique"));
}

}  // namespace
}  // namespace ostrel::coder::agent
