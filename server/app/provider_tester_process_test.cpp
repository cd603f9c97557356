// Runs the built ostrel-server as a child process, waiting for a database in
// dynamic mode, and checks a provider with llm.test against loopback fakes of
// the OpenAI and Anthropic APIs: a reasoning model answers, a key the
// service refuses gets the key hint, and an Ollama is tested with a model it
// lists.

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fakes/anthropic/fake_anthropic.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/matchers.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::ostrel::testing::FakeAnthropic;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ServerProcess;

constexpr const char* kToken = "Zr7Kq2-Wm4Xp9Lc3Vt8Bn6Hd1Jf5Gs0Ay";

class ProviderTesterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(openai_.Start(), IsOk());
    ASSERT_THAT(anthropic_.Start(), IsOk());
    std::map<std::string, std::string> env = ostrel::testing::DynamicServerEnv(dir_.path(), port_, kToken);
    env["ANTHROPIC_BASE_URL"] = anthropic_.base_url();
    server_ = ServerProcess::Start(
        {.program = OSTREL_SERVER_PATH, .env = env, .cwd = dir_.path(), .timeout = 90s});
    ASSERT_NE(server_, nullptr);
    ASSERT_FALSE(server_->NextEvent("waiting_for_db").is_null()) << server_->ErrText() << server_->out_text();
  }
  void TearDown() override {
    if (server_ == nullptr) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->out_text();
  }

  json Test(json params) { return ostrel::testing::RpcClient(port_, kToken).Call("llm.test", std::move(params)); }

  ostrel::testing::TempDir dir_;
  const int port_ = ostrel::testing::FreePort();
  FakeOpenAI openai_{FakeOpenAI::Options{.api_key = "sk-live"}};
  FakeAnthropic anthropic_{FakeAnthropic::Options{.api_key = "sk-ant-right"}};
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ProviderTesterProcessTest, ReasoningModelOfOpenAIAnswers) {
  openai_.Enqueue(FakeOpenAI::Text("Hello"));
  const json reply = Test({{"provider", "openai"}, {"model", "gpt-5-mini"}, {"api_key", "sk-live"},
                           {"base_url", openai_.base_url()}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["message"], "Hello");
  const json body = openai_.requests().back().Json();
  EXPECT_EQ(body["max_completion_tokens"], 32);
  EXPECT_FALSE(body.contains("max_tokens"));
}

TEST_F(ProviderTesterProcessTest, RefusedAnthropicKeyGetsTheKeyHint) {
  const json reply = Test({{"provider", "anthropic"}, {"model", "claude-haiku-4-5-20251001"}, {"api_key", "sk-ant-wrong"}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["ok"], false);
  const std::string error = reply["result"].value("error", "");
  EXPECT_EQ(error, "Authentication failed — check your API key") << reply.dump();
  EXPECT_FALSE(anthropic_.requests().empty());  // the fake was asked, not some other address
}

// An Ollama without the default model: the tester finds the model it has
// and reports it, so the setup can save a model that answers.
TEST_F(ProviderTesterProcessTest, OllamaWithoutTheAskedModelIsTestedWithOneItHas) {
  FakeOpenAI ollama{FakeOpenAI::Options{.reasoning_model_rules = false, .models = {"qwen3:8b"}}};
  ASSERT_THAT(ollama.Start(), IsOk());
  ollama.SetResponder([](const ostrel::testing::RecordedRequest& request) {
    return request.Json().value("model", "") == "qwen3:8b"
               ? FakeOpenAI::Text("Hello")
               : FakeOpenAI::Refusal(404, "model \"llama3.2\" not found, try pulling it first", "api_error");
  });
  const json reply = Test({{"provider", "ollama"}, {"model", "llama3.2"}, {"base_url", ollama.http().Url("")}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["model"], "qwen3:8b");
  EXPECT_EQ(reply["result"]["message"], "Hello");
  EXPECT_EQ(ollama.model_list_requests().size(), 1u);
  ASSERT_EQ(ollama.requests().size(), 1u);
  EXPECT_EQ(ollama.requests()[0].Json()["model"], "qwen3:8b");
}

}  // namespace
}  // namespace ostrel::app
