// Web search in the running server: ostrel-server as a child process on a
// database of the test cluster, the search engines' base addresses pointed
// at loopback fakes through the environment, the keys and the budget set
// through config.set, and a scripted OpenAI-compatible model that answers
// every chat with a web_search call. The tool's result is what the model is
// sent back: rendered for the chat's channel, and refused once the budget is
// spent, also after the search system is rebuilt and after a restart.

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fakes/brave/fake_brave.h"
#include "testing/fakes/google/fake_google.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/perplexity/fake_perplexity.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::ostrel::testing::FakeBrave;
using ::ostrel::testing::FakeGoogle;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::FakePerplexity;
using ::ostrel::testing::FreePort;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
constexpr const char* kBraveKey = "brave-e2e-key-5b1f";
constexpr const char* kModelKey = "sk-e2e";

// The text of a chat message's content, whichever form it takes.
std::string ContentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const json& part : content) text += part.value("text", "");
  }
  return text;
}

class SearchServerTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(brave_.Start(), IsOk());
    ASSERT_THAT(google_.Start(), IsOk());
    ASSERT_THAT(perplexity_.Start(), IsOk());
    ASSERT_THAT(model_.Start(), IsOk());
    // The model searches for the user's words, then ends its turn once it
    // has the tool's result.
    model_.SetResponder([](const ostrel::testing::RecordedRequest& r) {
      const json messages = r.Json()["messages"];
      const json& last = messages.back();
      if (last.value("role", "") == "tool") return FakeOpenAI::Text("done");
      // The runner sends the user's words as the last line of the message.
      const std::string text = ContentText(last["content"]);
      const json args = {{"query", text.substr(text.rfind('\n') + 1)}};
      return FakeOpenAI::Calls({{.id = "call_search", .name = "web_search", .arguments = args.dump()}});
    });
  }

  std::map<std::string, std::string> Env() const {
    return ostrel::testing::StaticServerEnv(params(), dir_.path(), port_, kToken,
                                            {{"OSTREL_IO_BRAVE_SEARCH_URL", brave_.base_url()},
                                             {"OSTREL_IO_GOOGLE_SEARCH_URL", google_.base_url()},
                                             {"OSTREL_IO_PERPLEXITY_URL", perplexity_.base_url()}});
  }

  std::unique_ptr<ServerProcess> StartReady() {
    auto p = ServerProcess::Start({.program = OSTREL_SERVER_PATH, .env = Env(), .cwd = dir_.path(), .timeout = 90s});
    EXPECT_NE(p, nullptr);
    if (p) {
      ::testing::AssertionResult ready = p->WaitForEvent("ready");
      EXPECT_TRUE(ready) << p->out_text();
    }
    return p;
  }

  void Set(const std::string& key, const std::string& value) {
    const json r = api_.Call("config.set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(r.contains("result")) << key << ": " << r.dump();
  }

  // Sends `body` on `channel`, waits for the run, and returns what the
  // web_search call gave the model.
  std::string SearchThroughChat(const std::string& body, const std::string& channel) {
    const size_t before = model_.requests().size();
    const json sent = api_.Call("chat.send", {{"body", body}, {"channel", channel}});
    const std::string run_id = sent["result"].value("runId", "");
    EXPECT_FALSE(run_id.empty()) << sent.dump();
    if (run_id.empty()) return "";
    const json waited = api_.Call("run.wait", {{"runId", run_id}, {"timeoutMs", 60000}});
    EXPECT_EQ(waited["result"]["status"], "completed") << waited.dump();
    const std::vector<ostrel::testing::RecordedRequest> requests = model_.requests();
    for (size_t i = requests.size(); i > before; --i) {
      const json messages = requests[i - 1].Json()["messages"];
      if (messages.back().value("role", "") == "tool") return ContentText(messages.back()["content"]);
    }
    ADD_FAILURE() << "no tool result reached the model";
    return "";
  }

  ostrel::testing::TempDir dir_;
  const int port_ = FreePort();
  ostrel::testing::RpcClient api_{port_, kToken};
  FakeBrave brave_{{.api_key = kBraveKey}};
  FakeGoogle google_;
  FakePerplexity perplexity_;
  FakeOpenAI model_{FakeOpenAI::Options{.api_key = kModelKey, .reasoning_model_rules = false}};
};

TEST_F(SearchServerTest, ChatsSearchForTheirChannelAndASpentBudgetStaysSpent) {
  auto server = StartReady();
  ASSERT_TRUE(server);
  // The model, the loop runner, the Brave key and a budget that holds two
  // Brave searches (0.005 each) but not a third: every search first
  // reserves 0.05.
  Set("llm.provider", "openai");
  Set("llm.openai.api_key", kModelKey);
  Set("llm.openai.base_url", model_.base_url());
  Set("llm.openai.model", "gpt-e2e");
  Set("coder.runner", "loop");
  Set("search.brave.api_key", kBraveKey);
  Set("search.max_budget_usd", "0.059");
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();

  server = StartReady();
  ASSERT_TRUE(server);
  EXPECT_THAT(SearchThroughChat("rust async runtimes", "web"), StartsWith("## Search: rust async runtimes\n\n"));
  EXPECT_THAT(SearchThroughChat("tokio tutorial", "cli"), StartsWith("Search: tokio tutorial\n─"));
  ASSERT_EQ(brave_.requests().size(), 2u);
  EXPECT_EQ(brave_.requests()[0].params.at("q"), "rust async runtimes");
  EXPECT_EQ(brave_.requests()[0].headers.at("X-Subscription-Token"), kBraveKey);

  EXPECT_THAT(SearchThroughChat("async std", "web"), HasSubstr("search failed: search budget exhausted"));
  EXPECT_EQ(brave_.requests().size(), 2u);

  // A changed search setting rebuilds the search system and leaves the spend
  // as it is.
  Set("search.cache.enabled", "false");
  EXPECT_THAT(SearchThroughChat("smol executor", "web"), HasSubstr("search failed: search budget exhausted"));

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  EXPECT_THAT(server->out_text(), ::testing::Not(HasSubstr(kBraveKey)));
  // The setting change built the search system a second time.
  const std::string out = server->out_text();
  size_t builds = 0;
  for (size_t at = out.find("Search system initialized"); at != std::string::npos;
       at = out.find("Search system initialized", at + 1)) {
    ++builds;
  }
  EXPECT_EQ(builds, 2u) << out;

  // After a restart the spend is read back from the database.
  server = StartReady();
  ASSERT_TRUE(server);
  EXPECT_THAT(SearchThroughChat("glommio", "cli"), HasSubstr("search failed: search budget exhausted"));
  EXPECT_EQ(brave_.requests().size(), 2u);
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
}

}  // namespace
}  // namespace ostrel::app
