#include "server/app/wiring.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/llm/registry.h"
#include "server/config/encryptor.h"
#include "server/config/manager.h"
#include "server/config/pg_manager.h"
#include "server/db/pool.h"
#include "server/db/prepare.h"
#include "server/events/bus.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;

// A migrated database, a loaded configuration manager whose environment is
// `env_`, and a bus: what static start-up hands the wiring.
class WiringTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = db::NewPool(ctx_, params().ConnInfo());
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
    ASSERT_THAT(db::PrepareDatabase(ctx_, *pool_).status, IsOk());
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    services_.reset();
    if (config_) config_->Close();
    config_.reset();
    if (pool_) pool_->Close();
    PgTest::TearDown();
  }

  // Loads the manager over `env` and runs the wiring.
  void Wire(std::map<std::string, std::string> env) {
    config::PgManagerOptions options;
    options.manager.getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    config_ = config::NewManager(*pool_, nullptr, log::Default(), options);
    ASSERT_THAT(config_->Load(ctx_), IsOk());
    Result<std::shared_ptr<Services>> s = app::Wire(WiringInputs{.pool = pool_.get(),
                                                                  .config = config_.get(),
                                                                  .bus = &bus_,
                                                                  .logger = log::Default(),
                                                                  .service_ctx = ctx_,
                                                                  .hook_ctx = ctx_});
    ASSERT_TRUE(s) << s.error().message();
    services_ = std::move(*s);
  }

  // Accepts a web chat message as ingestion would and waits for its run.
  std::optional<gateway::runstore::Outcome> RunChat(const std::string& body) {
    gateway::domain::UnifiedMessage msg;
    msg.session_key = "agent:default:web:chat-1";
    msg.body = body;
    msg.channel = "web";
    Result<std::string> run_id = services_->lane_queue->Enqueue(ctx_, "main:" + msg.session_key, msg);
    EXPECT_TRUE(run_id) << run_id.error().message();
    if (!run_id) return std::nullopt;
    services_->runs->SetAccepted(*run_id);
    return services_->runs->Wait(ctx_, *run_id, 30s);
  }

  Context ctx_ = Context::Background();
  ostrel::testing::TempDir home_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<config::Manager> config_;
  events::Bus bus_;
  std::shared_ptr<Services> services_;
};

TEST_F(WiringTest, WithoutAProviderRunsAreAnsweredWithoutAModel) {
  std::optional<events::Subscription> sub = bus_.Subscribe({events::kRunStarted, events::kRunCompleted});
  Wire({});
  EXPECT_EQ(services_->provider, ProviderEnv{});
  EXPECT_TRUE(services_->providers.empty());
  EXPECT_EQ(services_->task_runner, nullptr);
  ASSERT_NE(services_->noop_runner, nullptr);
  // The model registry is the process's.
  EXPECT_TRUE(llm::Resolve("anthropic", "claude-sonnet-4-6").has_value());
  // The default workspace was made under the home directory.
  EXPECT_EQ(services_->workspace_dir, home_.path().string() + "/.ostrel/workspace");

  std::optional<gateway::runstore::Outcome> outcome = RunChat("hello");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "completed");
  EXPECT_EQ(outcome->result["outputText"], gateway::runner::kNoopOutput);
  Result<events::Event> started = sub->Receive(ctx_);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->type, events::kRunStarted);
  Result<events::Event> completed = sub->Receive(ctx_);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->type, events::kRunCompleted);
  EXPECT_EQ(completed->run_id, outcome->run_id);
}

TEST_F(WiringTest, ConfiguredProviderAnswersThroughTheSingleCompletionRunner) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.Enqueue(FakeOpenAI::Text("Hi from the model", FakeOpenAI::Usage{.prompt_tokens = 40, .completion_tokens = 5}));
  Wire({{"OPENAI_API_KEY", "sk-test"}, {"OPENAI_BASE_URL", openai.base_url()}, {"OPENAI_MODEL", "gpt-test"},
        {"OSTREL_IO_CODER", "false"}});
  EXPECT_EQ(services_->provider.provider, "openai");
  EXPECT_EQ(services_->provider.model, "gpt-test");
  ASSERT_NE(services_->task_runner, nullptr);

  std::optional<gateway::runstore::Outcome> outcome = RunChat("Say hi");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "completed") << outcome->error;
  EXPECT_EQ(outcome->result["outputText"], "Hi from the model");
  EXPECT_EQ(outcome->result["inputTokens"], 40);
  ASSERT_EQ(openai.requests().size(), 1u);
  const nlohmann::json request = openai.requests()[0].Json();
  EXPECT_EQ(request["model"], "gpt-test");
  EXPECT_THAT(request["messages"][0]["content"].get<std::string>(), ::testing::StartsWith("You are Ostrel"));
  // The conversation was stored.
  Result<session::Session> stored = services_->session_store->Load(ctx_, "agent:default:web:chat-1");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->LinearHistory().size(), 2u);
}

TEST_F(WiringTest, LoopRunnerRunsToolsThroughThePipeline) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.Enqueue(FakeOpenAI::Calls({{.id = "call_a", .name = "workspace_info", .arguments = "{}"}}));
  openai.Enqueue(FakeOpenAI::Text("All done"));
  std::optional<events::Subscription> tools = bus_.Subscribe({events::kToolStart, events::kToolEnd});
  Wire({{"OPENAI_API_KEY", "sk-test"}, {"OPENAI_BASE_URL", openai.base_url()}, {"OPENAI_MODEL", "gpt-test"},
        {"OSTREL_IO_CODER", "false"}, {"OSTREL_IO_RUNNER", "loop"}});
  ASSERT_NE(services_->task_runner, nullptr);


  std::optional<gateway::runstore::Outcome> outcome = RunChat("Where am I?");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "completed") << outcome->error;
  EXPECT_EQ(outcome->result["outputText"], "All done");
  EXPECT_EQ(outcome->result["steps"], 2);
  ASSERT_EQ(openai.requests().size(), 2u);
  const nlohmann::json first = openai.requests()[0].Json();
  EXPECT_THAT(first["messages"][0]["content"].get<std::string>(), ::testing::HasSubstr("## Path Resolution"));
  bool offered = false;
  for (const auto& t : first["tools"]) offered = offered || t["function"]["name"] == "workspace_info";
  EXPECT_TRUE(offered);
  // The tool's answer went back to the model, and the call was announced.
  const nlohmann::json second = openai.requests()[1].Json();
  EXPECT_THAT(second.dump(), ::testing::HasSubstr(services_->workspace_dir));
  Result<events::Event> start = tools->Receive(ctx_);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->type, events::kToolStart);
  Result<events::Event> end = tools->Receive(ctx_);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, events::kToolEnd);
}

TEST_F(WiringTest, ClosingLeavesNothingOnThePool) {
  Wire({});
  ASSERT_TRUE(RunChat("hello"));
  services_->CloseLaneQueue();
  gateway::domain::UnifiedMessage late;
  late.body = "too late";
  late.channel = "web";
  EXPECT_FALSE(services_->lane_queue->Enqueue(ctx_, "main:s", late));
  services_->CloseStores();
  config_->Close();  // the manager's own change listener
  const db::PoolStats stats = pool_->Stats();
  EXPECT_EQ(stats.listener_conns, 0);
  EXPECT_EQ(stats.acquired_conns, 0);
}

TEST_F(WiringTest, AbandonedWiringStopsItsLoops) {
  Wire({});
  // Dropping the services without the ordered stops, as a failed boot does.
  services_.reset();
  config_->Close();  // the manager's own change listener
  const db::PoolStats stats = pool_->Stats();
  EXPECT_EQ(stats.listener_conns, 0);
  EXPECT_EQ(stats.acquired_conns, 0);
}

// session.navigate moves the active message only: messages a running turn
// appends while the user navigates are all kept.
TEST_F(WiringTest, NavigateKeepsMessagesAppendedMeanwhile) {
  Wire({});
  const std::string key = "agent:default:web:navigate";
  auto message = [](int n, std::string parent) {
    session::Message m;
    m.id = "msg_" + std::to_string(n);
    m.parent_id = std::move(parent);
    m.role = n % 2 == 0 ? "user" : "assistant";
    m.content = R"([{"type":"text","text":"m)" + std::to_string(n) + R"("}])";
    return m;
  };
  ASSERT_THAT(services_->session_store->Append(ctx_, key, {message(0, "")}), IsOk());

  constexpr int kAppends = 60;
  std::thread appender([&] {
    for (int n = 1; n <= kAppends; ++n) {
      EXPECT_THAT(services_->session_store->Append(ctx_, key, {message(n, "msg_" + std::to_string(n - 1))}),
                  IsOk());
    }
  });
  const std::string params = R"({"session_key":")" + key + R"(","message_id":"msg_0"})";
  for (int i = 0; i < kAppends; ++i) {
    rpc::Reply reply = services_->session_rpc->Call(ctx_, "session.navigate", params);
    EXPECT_TRUE(reply.ok()) << reply.message;
  }
  appender.join();

  Result<session::Session> stored = services_->session_store->Load(ctx_, key);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->messages.size(), static_cast<size_t>(kAppends + 1));

  // Navigating moves the active message and nothing else; an unknown one is
  // refused.
  rpc::Reply moved = services_->session_rpc->Call(ctx_, "session.navigate", params);
  ASSERT_TRUE(moved.ok()) << moved.message;
  EXPECT_EQ((*moved.result)["active_id"], "msg_0");
  rpc::Reply unknown = services_->session_rpc->Call(
      ctx_, "session.navigate", R"({"session_key":")" + key + R"(","message_id":"msg_999"})");
  EXPECT_FALSE(unknown.ok());
}

TEST_F(WiringTest, WorkspacePathIsCheckedBeforeItIsSaved) {
  Wire({});
  EXPECT_FALSE(config_->Set(ctx_, "paths.workspace", home_.Path("missing").string(), "test", ""));
  EXPECT_FALSE(std::filesystem::exists(home_.Path("missing")));
  EXPECT_THAT(config_->Set(ctx_, "paths.workspace", home_.path().string(), "test", ""), IsOk());
}

}  // namespace
}  // namespace ostrel::app
