#include "server/app/wiring.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coder/tools/registry.h"
#include "lib/llm/registry.h"
#include "server/config/encryptor.h"
#include "server/config/manager.h"
#include "server/config/pg_manager.h"
#include "server/db/pool.h"
#include "server/db/prepare.h"
#include "server/events/bus.h"
#include "testing/eventually.h"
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
    if (!encryptor_) {
      Result<config::Encryptor> made = config::Encryptor::FromKey(std::string(config::Encryptor::kKeySize, 'k'));
      ASSERT_TRUE(made) << made.error().message();
      encryptor_.emplace(std::move(*made));
    }
    config_ = config::NewManager(*pool_, &*encryptor_, log::Default(), options);
    ASSERT_THAT(config_->Load(ctx_), IsOk());
    Result<std::shared_ptr<Services>> s = app::Wire(WiringInputs{.pool = *pool_,
                                                                  .config = *config_,
                                                                  .encryptor = &*encryptor_,
                                                                  .bus = bus_,
                                                                  .logger = log::Default(),
                                                                  .service_ctx = ctx_,
                                                                  .hook_ctx = ctx_});
    ASSERT_TRUE(s) << s.error().message();
    services_ = std::move(*s);
  }

  // Accepts a web chat message as ingestion would and waits for its run.
  std::optional<gateway::runstore::Outcome> RunChat(const std::string& body, gateway::domain::Metadata metadata = {},
                                                    const std::string& session_key = "agent:default:web:chat-1") {
    gateway::domain::UnifiedMessage msg;
    msg.session_key = session_key;
    msg.body = body;
    msg.channel = "web";
    msg.metadata = std::move(metadata);
    Result<std::string> run_id = services_->queue->lane_queue->Enqueue(ctx_, "main:" + msg.session_key, msg);
    EXPECT_TRUE(run_id) << run_id.error().message();
    if (!run_id) return std::nullopt;
    services_->bookkeeping->runs->SetAccepted(*run_id);
    return services_->bookkeeping->runs->Wait(ctx_, *run_id, 30s);
  }

  Context ctx_ = Context::Background();
  ostrel::testing::TempDir home_;
  std::optional<config::Encryptor> encryptor_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<config::Manager> config_;
  events::Bus bus_;
  std::shared_ptr<Services> services_;
};

TEST_F(WiringTest, WithoutAProviderRunsAreAnsweredWithoutAModel) {
  std::optional<events::Subscription> sub = bus_.Subscribe({events::kRunStarted, events::kRunCompleted});
  Wire({});
  std::shared_ptr<const RunnerGeneration> runners = services_->runners->rebuilder->Current();
  ASSERT_NE(runners, nullptr);
  EXPECT_EQ(runners->provider, ProviderEnv{});
  EXPECT_TRUE(runners->providers.empty());
  EXPECT_EQ(runners->runner, nullptr);
  ASSERT_NE(services_->runners->noop_runner, nullptr);
  // The model registry is the process's.
  EXPECT_TRUE(llm::Resolve("anthropic", "claude-sonnet-4-6").has_value());
  // The default workspace was made under the home directory.
  EXPECT_EQ(runners->workspace_dir, home_.path().string() + "/.ostrel/workspace");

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
  EXPECT_EQ(services_->runners->rebuilder->Current()->provider.provider, "openai");
  EXPECT_EQ(services_->runners->rebuilder->Current()->provider.model, "gpt-test");
  ASSERT_NE(services_->runners->rebuilder->Current()->runner, nullptr);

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
  Result<session::Session> stored = services_->bookkeeping->session_store->Load(ctx_, "agent:default:web:chat-1");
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
  ASSERT_NE(services_->runners->rebuilder->Current()->runner, nullptr);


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
  EXPECT_THAT(second.dump(), ::testing::HasSubstr(services_->runners->rebuilder->Current()->workspace_dir));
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
  EXPECT_FALSE(services_->queue->lane_queue->Enqueue(ctx_, "main:s", late));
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
  ASSERT_THAT(services_->bookkeeping->session_store->Append(ctx_, key, {message(0, "")}), IsOk());

  constexpr int kAppends = 60;
  std::thread appender([&] {
    for (int n = 1; n <= kAppends; ++n) {
      EXPECT_THAT(
          services_->bookkeeping->session_store->Append(ctx_, key, {message(n, "msg_" + std::to_string(n - 1))}),
          IsOk());
    }
  });
  const std::string params = R"({"session_key":")" + key + R"(","message_id":"msg_0"})";
  for (int i = 0; i < kAppends; ++i) {
    rpc::Reply reply = services_->methods->session_rpc->Call(ctx_, "session.navigate", params);
    EXPECT_TRUE(reply.ok()) << reply.message;
  }
  appender.join();

  Result<session::Session> stored = services_->bookkeeping->session_store->Load(ctx_, key);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->messages.size(), static_cast<size_t>(kAppends + 1));

  // Navigating moves the active message and nothing else; an unknown one is
  // refused.
  rpc::Reply moved = services_->methods->session_rpc->Call(ctx_, "session.navigate", params);
  ASSERT_TRUE(moved.ok()) << moved.message;
  EXPECT_EQ((*moved.result)["active_id"], "msg_0");
  rpc::Reply unknown = services_->methods->session_rpc->Call(
      ctx_, "session.navigate", R"({"session_key":")" + key + R"(","message_id":"msg_999"})");
  EXPECT_FALSE(unknown.ok());
}

TEST_F(WiringTest, WorkspacePathIsCheckedBeforeItIsSaved) {
  Wire({});
  EXPECT_FALSE(config_->Set(ctx_, "paths.workspace", home_.Path("missing").string(), "test", ""));
  EXPECT_FALSE(std::filesystem::exists(home_.Path("missing")));
  EXPECT_THAT(config_->Set(ctx_, "paths.workspace", home_.path().string(), "test", ""), IsOk());
}


// Compaction settings the coding agent would refuse on every run are refused
// when they are set.
TEST_F(WiringTest, CompactionSettingsTheAgentRefusesAreNotSaved) {
  Wire({});
  struct Case {
    std::string key;
    std::string value;
    bool saved;
  };
  const Case cases[] = {
      {"compaction.reserve_tokens", "500", false},   // under the agent's minimum
      {"compaction.context_window", "8000", false},  // not above the default reserve
      {"compaction.context_window", "16384", false},
      {"compaction.context_window", "0", true},      // automatic
      {"compaction.reserve_tokens", "2048", true},
      {"compaction.context_window", "4096", true},   // above the reserve now set
      {"compaction.reserve_tokens", "4096", false},  // not under the window
      {"compaction.reserve_tokens", "0", false},     // automatic: the default reserve, not under the window
      {"compaction.context_window", "0", true},
      {"compaction.reserve_tokens", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    Status st = config_->Set(ctx_, c.key, c.value, "test", "");
    EXPECT_EQ(st.has_value(), c.saved) << (st ? "" : st.error().message());
  }
  Status refused = config_->Set(ctx_, "compaction.reserve_tokens", "500", "test", "");
  ASSERT_FALSE(refused);
  // The reason reaches the caller as a validation error.
  EXPECT_THAT(refused, ::ostrel::testing::ErrorIs(config::store::kErrValidation));
  EXPECT_THAT(refused.error().message(),
              ::testing::HasSubstr("compaction.reserve_tokens: must be 0 (automatic) or at least 1024"));
}

// Releases a stuck tool once: at Now(), or at the latest when it goes.
struct LetGo {
  std::promise<void>& release;
  bool done = false;
  void Now() {
    if (!std::exchange(done, true)) release.set_value();
  }
  ~LetGo() { Now(); }
};

// No tool call of the coding agent holds its run for good: a call that never
// returns is given up at the command time limit, a setting with a maximum,
// with a failed result, and the next call runs.
TEST_F(WiringTest, ToolCallsEndWithinTheCommandTimeLimit) {
  Wire({});
  Status refused = config_->Set(ctx_, kExecTimeoutMaxKey, "3601", "test", "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("exceeds maximum 3600"));
  ASSERT_THAT(config_->Set(ctx_, kExecTimeoutMaxKey, "1", "test", ""), IsOk());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hosted = std::make_shared<coder::tools::Registry>();
  const auto answer = [](std::string text) {
    return coder::tools::ResultRunFunc([text](const Context&, std::string_view, std::string_view) {
      return llm::tools::ToolResult{.output = text};
    });
  };
  ASSERT_THAT(hosted->Register({"hang", "Never returns.", R"({"type":"object"})"},
                               coder::tools::ResultRunFunc([released](const Context&, std::string_view, std::string_view) {
                                 released.wait();  // deaf to its context
                                 return llm::tools::ToolResult{.output = "late"};
                               })),
              IsOk());
  ASSERT_THAT(hosted->Register({"quick", "Answers.", R"({"type":"object"})"}, answer("done")), IsOk());
  RunnerExtensions extensions;
  extensions.host_tools.push_back([hosted](const BuildContext&) {
    return HostRegistry{.registry = hosted, .risk_of = [](std::string_view) { return std::optional<std::string>("low"); }};
  });
  {
    TaskRunnerSet set;
    // Lets the stuck call return before the set, which waits for it, goes.
    LetGo let_go{release};
    const BuildContext build{
        .config = config_.get(), .bus = &bus_, .workspace_dir = home_.path().string(), .logger = log::Default()};
    std::optional<coder::embed::HostToolSet> tools = BuildHostToolSet(build, nullptr, nullptr, &extensions, set);
    ASSERT_TRUE(tools);
    auto call = std::async(std::launch::async, [&] { return tools->registry->Execute(ctx_, "c1", "hang", "{}"); });
    const bool ended = call.wait_for(20s) == std::future_status::ready;
    if (!ended) let_go.Now();
    ASSERT_TRUE(ended) << "the call was not given up";
    coder::agent::ToolOutcome out = call.get();
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->error);
    EXPECT_EQ(out.result->output, "error: tool \"hang\" did not finish within 1s; it was stopped");

    coder::agent::ToolOutcome next = tools->registry->Execute(ctx_, "c2", "quick", "{}");
    ASSERT_TRUE(next.result);
    EXPECT_EQ(next.result->output, "done");
  }
}

// The coding agent is the default runner once a provider has a key: it runs
// its tools behind the judge, stores the conversation in the tree store and
// reports the run's tokens as integers.
class CoderWiringTest : public WiringTest {
 protected:
  // Configures the OpenAI provider through the configuration store, as the
  // UI does, pointing at `fake`.
  void UseProvider(const FakeOpenAI& fake) {
    ASSERT_THAT(config_->Set(ctx_, "llm.openai.model", "gpt-test", "test", ""), IsOk());
    ASSERT_THAT(config_->Set(ctx_, "llm.openai.base_url", fake.base_url(), "test", ""), IsOk());
    ASSERT_THAT(config_->Set(ctx_, "llm.openai.api_key", "sk-test", "test", ""), IsOk());
    ASSERT_TRUE(AwaitRunners([&](const RunnerGeneration& g) {
      return g.coder && g.provider.base_url == fake.base_url();
    }));
  }
  // Waits until the installed runners satisfy `done`: a change reaches the
  // rebuild on the thread that publishes it, which may be the
  // configuration's change listener rather than the caller of Set.
  ::testing::AssertionResult AwaitRunners(const std::function<bool(const RunnerGeneration&)>& done) {
    if (ostrel::testing::Eventually([&] {
          std::shared_ptr<const RunnerGeneration> g = services_->runners->rebuilder->Current();
          return g != nullptr && done(*g);
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the runners were not rebuilt";
  }
  std::string Workspace() const { return home_.path().string() + "/.ostrel/workspace"; }
  std::vector<session::Message> Stored(const std::string& key = "agent:default:web:chat-1") {
    Result<session::Session> stored = services_->bookkeeping->session_store->Load(ctx_, key);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? stored->LinearHistory() : std::vector<session::Message>{};
  }
  static FakeOpenAI::Reply Write(std::string path, std::string content = "hello") {
    nlohmann::json args{{"path", std::move(path)}, {"content", std::move(content)}};
    return FakeOpenAI::Calls({{.id = "call_0", .name = "write", .arguments = args.dump()}});
  }
};

TEST_F(CoderWiringTest, WritesThroughTheJudgedToolsAndStoresTheConversation) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  openai.Enqueue(Write("hello.txt"));
  openai.Enqueue(FakeOpenAI::Text("Wrote it", FakeOpenAI::Usage{.prompt_tokens = 30, .completion_tokens = 4}));

  std::optional<gateway::runstore::Outcome> outcome = RunChat("Write hello.txt");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "completed") << outcome->error;
  EXPECT_EQ(outcome->result["outputText"], "Wrote it");
  EXPECT_EQ(outcome->result["toolsUsed"], nlohmann::json::array({"write"}));
  // The tokens of the run's turn end, as integers.
  EXPECT_EQ(outcome->result["inputTokens"], 30);
  EXPECT_EQ(outcome->result["outputTokens"], 4);
  EXPECT_EQ(outcome->result["sessionID"], "agent:default:web:chat-1");
  EXPECT_EQ(home_.ReadFile(".ostrel/workspace/hello.txt"), "hello");

  // The coding agent's prompt, with its built-in tools on offer.
  const nlohmann::json first = openai.requests()[0].Json();
  const std::string system = first["messages"][0]["content"].get<std::string>();
  EXPECT_THAT(system, ::testing::StartsWith(std::string(kCoderIdentity)));
  EXPECT_THAT(system, ::testing::HasSubstr("- Workspace root: " + Workspace()));
  EXPECT_THAT(system, ::testing::HasSubstr("## Current Date & Time"));
  std::vector<std::string> tools;
  for (const auto& t : first["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_THAT(tools, ::testing::IsSupersetOf({"read", "write", "edit", "exec", "workspace_info"}));

  const std::vector<session::Message> stored = Stored();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_THAT(stored[1].content, ::testing::HasSubstr("tool_use"));
  EXPECT_THAT(stored[2].content, ::testing::HasSubstr("tool_result"));
  EXPECT_THAT(stored[3].content, ::testing::HasSubstr("Wrote it"));
}

TEST_F(CoderWiringTest, FailedRunKeepsTheMessageAndTheToolResults) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  openai.Enqueue(Write("kept.txt"));
  openai.Enqueue(FakeOpenAI::Refusal(400, "bad request"));

  std::optional<gateway::runstore::Outcome> outcome = RunChat("Write kept.txt");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "failed");
  EXPECT_THAT(outcome->error, ::testing::StartsWith("coder runner: "));
  EXPECT_EQ(outcome->result["toolsUsed"], nlohmann::json::array({"write"}));
  EXPECT_TRUE(outcome->result.contains("error"));
  EXPECT_EQ(home_.ReadFile(".ostrel/workspace/kept.txt"), "hello");
  // The file changed, and the conversation says why.
  const std::vector<session::Message> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_THAT(stored[0].content, ::testing::HasSubstr("Write kept.txt"));
  EXPECT_THAT(stored[1].content, ::testing::HasSubstr("kept.txt"));
  EXPECT_THAT(stored[2].content, ::testing::HasSubstr("tool_result"));
}

// A run saves only what it added: what the user or another writer did to the
// session while the model was answering stays after the run.
TEST_F(CoderWiringTest, ChangesMadeToTheSessionDuringARunStay) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  auto message = [](std::string id, std::string parent, std::string role) {
    session::Message m;
    m.id = std::move(id);
    m.parent_id = std::move(parent);
    m.role = std::move(role);
    m.content = R"([{"type":"text","text":")" + m.id + R"("}])";
    return m;
  };
  // The model's answer waits until the test has changed the session.
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> may_answer = answer.get_future().share();
  openai.SetResponder([&](const ostrel::testing::RecordedRequest&) {
    asked.set_value();
    std::shared_future<void> released = may_answer;
    released.wait();
    return FakeOpenAI::Text("answered");
  });
  auto run_while = [&](const std::string& key, const std::function<void()>& meanwhile) {
    asked = std::promise<void>();
    answer = std::promise<void>();
    may_answer = answer.get_future().share();
    std::future<void> in_request = asked.get_future();
    auto outcome = std::async(std::launch::async, [&] { return RunChat("next", {}, key); });
    ASSERT_EQ(in_request.wait_for(30s), std::future_status::ready);
    meanwhile();
    answer.set_value();
    std::optional<gateway::runstore::Outcome> done = outcome.get();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, "completed") << done->error;
  };

  const std::string kept = "agent:default:web:kept";
  ASSERT_THAT(services_->bookkeeping->session_store->Append(
                  ctx_, kept, {message("a", "", "user"), message("b", "a", "assistant")}),
              IsOk());
  run_while(kept, [&] {
    EXPECT_THAT(services_->bookkeeping->session_store->Append(ctx_, kept, {message("other", "b", "user")}), IsOk());
    rpc::Reply moved = services_->methods->session_rpc->Call(ctx_, "session.navigate",
                                                             R"({"session_key":")" + kept + R"(","message_id":"a"})");
    EXPECT_TRUE(moved.ok()) << moved.message;
  });
  Result<session::Session> stored = services_->bookkeeping->session_store->Load(ctx_, kept);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->active_id, "a") << "the navigation made during the run stays";
  std::vector<std::string> ids;
  for (const session::Message& m : stored->messages) ids.push_back(m.id);
  EXPECT_THAT(ids, ::testing::Contains("other")) << "a message appended during the run stays";
  EXPECT_EQ(stored->messages.size(), 5u);  // a, b, other and the run's question and answer
  EXPECT_THAT(stored->messages.back().content, ::testing::HasSubstr("answered"));

  const std::string gone = "agent:default:web:gone";
  ASSERT_THAT(services_->bookkeeping->session_store->Append(
                  ctx_, gone, {message("a", "", "user"), message("b", "a", "assistant")}),
              IsOk());
  run_while(gone, [&] {
    rpc::Reply deleted =
        services_->methods->session_rpc->Call(ctx_, "session.delete", R"({"session_key":")" + gone + R"("})");
    EXPECT_TRUE(deleted.ok()) << deleted.message;
  });
  EXPECT_FALSE(services_->bookkeeping->session_store->GetMetadata(ctx_, gone))
      << "a session deleted during a run stays deleted";
}

TEST_F(CoderWiringTest, MessageWorkspaceMustLieWithinTheRoot) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  const std::string outside = home_.Path("outside").string();
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(Workspace() + "/sub");
  std::filesystem::create_directory_symlink(outside, Workspace() + "/link");

  struct Case {
    std::string name;
    std::string workspace;
  };
  const Case refused[] = {{"the file system root", "/"},
                          {"a directory beside the root", outside},
                          {"a link leading out of the root", Workspace() + "/link"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::optional<gateway::runstore::Outcome> outcome = RunChat("Write x.txt", {{"workspace", c.workspace}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, "failed");
    EXPECT_THAT(outcome->error, ::testing::HasSubstr("is outside the workspace root"));
    EXPECT_THAT(outcome->error, ::testing::HasSubstr(Workspace()));
  }
  EXPECT_TRUE(openai.requests().empty());  // nothing ran
  EXPECT_TRUE(std::filesystem::is_empty(outside));

  // The run works there, relative paths of its tools too.
  openai.Enqueue(Write("x.txt"));
  openai.Enqueue(FakeOpenAI::Text("done"));
  std::optional<gateway::runstore::Outcome> inside = RunChat("Write x.txt", {{"workspace", Workspace() + "/sub"}});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, "completed") << inside->error;
  EXPECT_EQ(home_.ReadFile(".ostrel/workspace/sub/x.txt"), "hello");
  EXPECT_FALSE(std::filesystem::exists(Workspace() + "/x.txt"));
  EXPECT_THAT(openai.requests()[0].Json()["messages"][0]["content"].get<std::string>(),
              ::testing::HasSubstr("- Workspace root: " + Workspace() + "/sub"));
}

// A workspace written with "~" is the home directory's, for the tools and
// the prompt alike.
TEST_F(CoderWiringTest, ATildeWorkspaceIsTheHomeDirectorys) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  std::filesystem::create_directories(home_.Path("proj"));
  ASSERT_THAT(config_->Set(ctx_, "paths.workspace", "~/proj", "test", ""), IsOk());
  ASSERT_TRUE(AwaitRunners([&](const RunnerGeneration& g) { return g.workspace_dir == home_.Path("proj").string(); }));
  openai.Enqueue(Write("t.txt"));
  openai.Enqueue(FakeOpenAI::Text("done"));
  std::optional<gateway::runstore::Outcome> outcome = RunChat("Write t.txt");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "completed") << outcome->error;
  EXPECT_EQ(home_.ReadFile("proj/t.txt"), "hello");
  EXPECT_THAT(openai.requests()[0].Json()["messages"][0]["content"].get<std::string>(),
              ::testing::HasSubstr("- Workspace root: " + home_.Path("proj").string() + "\n"));
}

// A tool call given up by its time limit while the tool goes on keeps its
// runner generation: the run answers, a settings change after it installs
// the next generation without waiting for the tool, and the old generation
// goes once the tool has returned.
TEST_F(CoderWiringTest, AGivenUpToolCallHoldsUpNoSettingsChange) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hosted = std::make_shared<coder::tools::Registry>();
  ASSERT_THAT(hosted->Register({"hang", "Never returns.", R"({"type":"object"})"},
                               coder::tools::ResultRunFunc([released](const Context&, std::string_view, std::string_view) {
                                 released.wait();  // deaf to its context
                                 return llm::tools::ToolResult{.output = "late"};
                               })),
              IsOk());
  services_->runners->extensions.host_tools.push_back([hosted](const BuildContext&) {
    return HostRegistry{.registry = hosted, .risk_of = [](std::string_view) { return std::optional<std::string>("low"); }};
  });
  ASSERT_THAT(config_->Set(ctx_, kExecTimeoutMaxKey, "1", "test", ""), IsOk());
  UseProvider(openai);
  LetGo let_go{release};  // the tool returns before the test's state goes, whatever fails

  openai.Enqueue(FakeOpenAI::Calls({{.id = "call_0", .name = "hang", .arguments = "{}"}}));
  openai.Enqueue(FakeOpenAI::Text("gave up"));
  std::weak_ptr<const RunnerGeneration> stuck = services_->runners->rebuilder->Current();
  std::optional<gateway::runstore::Outcome> outcome = RunChat("Call hang");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "completed") << outcome->error;
  EXPECT_EQ(outcome->result["outputText"], "gave up");

  auto changed = std::async(std::launch::async, [&] {
    return config_->Set(ctx_, "compaction.keep_turns", "5", "test", "").has_value() &&
           AwaitRunners([&](const RunnerGeneration& g) { return &g != stuck.lock().get(); });
  });
  const bool installed = changed.wait_for(20s) == std::future_status::ready;
  if (!installed) let_go.Now();
  ASSERT_TRUE(installed) << "the settings change waited for the stuck tool";
  EXPECT_TRUE(changed.get());
  EXPECT_FALSE(stuck.expired()) << "the generation went while its tool still ran";
  let_go.Now();
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return stuck.expired(); }));
}

// A settings change replaces the runner generation; the old one goes as soon
// as no run uses it, so a long-running server does not grow with each change.
TEST_F(CoderWiringTest, ReplacedGenerationsGoOnceNoRunUsesThem) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> may_answer = answer.get_future().share();
  openai.SetResponder([&](const ostrel::testing::RecordedRequest&) {
    asked.set_value();
    may_answer.wait();
    return FakeOpenAI::Text("answered");
  });
  std::weak_ptr<const RunnerGeneration> in_use = services_->runners->rebuilder->Current();
  std::future<void> in_request = asked.get_future();
  auto outcome = std::async(std::launch::async, [&] { return RunChat("hello"); });
  ASSERT_EQ(in_request.wait_for(30s), std::future_status::ready);

  std::vector<std::weak_ptr<const RunnerGeneration>> replaced;
  for (int i = 0; i < 40; ++i) {
    ASSERT_THAT(config_->Set(ctx_, "compaction.keep_turns", std::to_string(3 + i % 2), "test", ""), IsOk());
    ASSERT_TRUE(ostrel::testing::Eventually([&] {
      std::shared_ptr<const RunnerGeneration> now = services_->runners->rebuilder->Current();
      return replaced.empty() || now != replaced.back().lock();
    }));
    replaced.push_back(services_->runners->rebuilder->Current());
  }
  std::shared_ptr<const RunnerGeneration> current = services_->runners->rebuilder->Current();
  EXPECT_FALSE(in_use.expired()) << "the run in progress keeps its generation";
  int alive = 0;
  for (const auto& g : replaced) alive += g.lock() != nullptr && g.lock() != current;
  EXPECT_EQ(alive, 0) << "generations no run uses are gone";

  answer.set_value();
  std::optional<gateway::runstore::Outcome> done = outcome.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "completed") << done->error;
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return in_use.expired(); })) << "and goes once the run ends";
}

// A compaction provider other than the main one summarises with its own
// model when no compaction model is set, not with the main model's name.
TEST_F(CoderWiringTest, ACompactionProviderWithoutAModelUsesItsOwn) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  ASSERT_THAT(config_->Set(ctx_, "llm.provider", "openai", "test", ""), IsOk());
  ASSERT_THAT(config_->Set(ctx_, "llm.anthropic.api_key", "sk-ant-test", "test", ""), IsOk());
  ASSERT_THAT(config_->Set(ctx_, "llm.anthropic.model", "claude-test", "test", ""), IsOk());
  ASSERT_THAT(config_->Set(ctx_, "compaction.provider", "anthropic", "test", ""), IsOk());
  ASSERT_TRUE(AwaitRunners([&](const RunnerGeneration& g) {
    return g.providers.contains("anthropic") && g.provider.provider == "openai";
  }));
  std::shared_ptr<const RunnerGeneration> g = services_->runners->rebuilder->Current();
  const BuildContext build{.config = config_.get(), .provider = g->provider, .providers = &g->providers,
                           .logger = log::Default()};
  std::optional<agent::coder::CompactionConfig> compaction = BuildCompactionConfig(build);
  ASSERT_TRUE(compaction);
  EXPECT_NE(compaction->llm_provider, nullptr);
  EXPECT_EQ(compaction->model, "claude-test");
}

TEST_F(CoderWiringTest, CriticalToolsWaitForTheUsersApproval) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  // A secret among the arguments never reaches the request's record or its
  // event.
  openai.Enqueue(FakeOpenAI::Calls(
      {{.id = "call_0", .name = "exec", .arguments = R"({"command":"touch ran","env":{"api_key":"sk-x"}})"}}));
  openai.Enqueue(FakeOpenAI::Text("ok"));
  std::optional<events::Subscription> created = bus_.Subscribe({events::kEscalationCreated});

  auto outcome = std::async(std::launch::async, [&] { return RunChat("Run it"); });
  rpc::ServiceGroup group = RPCServiceGroup(services_);
  ASSERT_NE(group.escalation, nullptr);
  std::string id;
  ASSERT_TRUE(::ostrel::testing::Eventually([&] {
    rpc::Reply listed = group.escalation->Call(ctx_, "escalation.list", "");
    if (!listed.ok() || (*listed.result)["escalations"].empty()) return false;
    id = (*listed.result)["escalations"][0]["id"];
    return true;
  }));
  EXPECT_FALSE(std::filesystem::exists(Workspace() + "/ran")) << "nothing runs before the decision";
  Result<events::Event> event = created->Receive(ctx_);
  ASSERT_TRUE(event.has_value());
  const std::string summary = std::get<events::EscalationCreatedPayload>(event->payload).args_summary;
  EXPECT_THAT(summary, ::testing::HasSubstr("[redacted]"));
  EXPECT_THAT(summary, ::testing::Not(::testing::HasSubstr("sk-x")));
  rpc::Reply got = group.escalation->Call(ctx_, "escalation.get", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(got.result->dump(), ::testing::Not(::testing::HasSubstr("sk-x")));
  rpc::Reply resolved =
      group.escalation->Call(ctx_, "escalation.resolve", R"({"id":")" + id + R"(","decision":"approved"})");
  ASSERT_TRUE(resolved.ok()) << resolved.message;

  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  std::optional<gateway::runstore::Outcome> done = outcome.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "completed") << done->error;
  EXPECT_TRUE(std::filesystem::exists(Workspace() + "/ran"));
}

TEST_F(CoderWiringTest, ConfigurationChangesRebuildTheRunner) {
  FakeOpenAI first(FakeOpenAI::Options{.api_key = "sk-test"});
  FakeOpenAI second(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(first.Start(), IsOk());
  ASSERT_THAT(second.Start(), IsOk());
  Wire({});
  EXPECT_EQ(services_->runners->rebuilder->Current()->runner, nullptr);  // no provider yet: the no-LLM runner
  UseProvider(first);

  // A run in progress keeps its runner while the address changes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  first.SetResponder([released](const ostrel::testing::RecordedRequest&) {
    released.wait();
    return FakeOpenAI::Text("from the first");
  });
  std::optional<gateway::runstore::Outcome> slow;
  std::thread chat([&] { slow = RunChat("first", {}, "agent:default:web:slow"); });
  ASSERT_TRUE(first.WaitForRequests(1, 30s));
  ASSERT_THAT(config_->Set(ctx_, "llm.openai.base_url", second.base_url(), "test", ""), IsOk());
  ASSERT_TRUE(AwaitRunners([&](const RunnerGeneration& g) { return g.provider.base_url == second.base_url(); }));
  release.set_value();
  chat.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->result["outputText"], "from the first");

  second.Enqueue(FakeOpenAI::Text("from the second"));
  std::optional<gateway::runstore::Outcome> next = RunChat("second");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->result["outputText"], "from the second");
  EXPECT_EQ(first.requests().size(), 1u);

  // Without a key there is no provider: the no-LLM runner answers.
  ASSERT_THAT(config_->Set(ctx_, "llm.openai.api_key", "", "test", ""), IsOk());
  ASSERT_TRUE(AwaitRunners([](const RunnerGeneration& g) { return g.runner == nullptr; }));
  std::optional<gateway::runstore::Outcome> noop = RunChat("third");
  ASSERT_TRUE(noop);
  EXPECT_EQ(noop->result["outputText"], gateway::runner::kNoopOutput);
  EXPECT_EQ(second.requests().size(), 1u);
}

// Memory joins every generation: its tools and prompt block are in each new
// toolkit, and a change of its settings builds a new generation.
TEST_F(CoderWiringTest, MemoryJoinsEveryGenerationAndItsSettingsRebuild) {
  FakeOpenAI fake(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(fake.Start(), IsOk());
  Wire({});
  const auto has_memory = [](const RunnerGeneration& g) {
    return g.toolkit != nullptr && g.toolkit->SystemPrompt().find("## Memory") != std::string::npos &&
           g.toolkit->ForLoop().funcs.contains("remember");
  };
  EXPECT_TRUE(has_memory(*services_->runners->rebuilder->Current()));
  UseProvider(fake);
  std::shared_ptr<const RunnerGeneration> before = services_->runners->rebuilder->Current();
  EXPECT_TRUE(has_memory(*before));

  ASSERT_THAT(config_->Set(ctx_, "memory.consolidation_model", "gpt-small", "test", ""), IsOk());
  ASSERT_TRUE(AwaitRunners([&](const RunnerGeneration& g) { return &g != before.get(); }));
  EXPECT_TRUE(services_->runners->rebuilder->Current()->coder);
  EXPECT_TRUE(has_memory(*services_->runners->rebuilder->Current()));
}

TEST_F(CoderWiringTest, JudgeOnTheFakeSeesEveryKeyAndReviewsChangedCalls) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  FakeOpenAI judge(FakeOpenAI::Options{.api_key = "sk-judge"});
  ASSERT_THAT(openai.Start(), IsOk());
  ASSERT_THAT(judge.Start(), IsOk());
  judge.SetResponder([](const ostrel::testing::RecordedRequest&) {
    return FakeOpenAI::Text(R"({"decision":"approve","reason":"fine","confidence":0.95})");
  });
  Wire({});
  ASSERT_THAT(config_->Set(ctx_, "judge.provider", "openai", "test", ""), IsOk());
  ASSERT_THAT(config_->Set(ctx_, "judge.base_url", judge.base_url(), "test", ""), IsOk());
  ASSERT_THAT(config_->Set(ctx_, "judge.api_key", "sk-judge", "test", ""), IsOk());
  UseProvider(openai);

  // Two writes that differ only after byte 200 of their content, then the
  // first one again.
  const std::string big(10240, 'a');
  auto write = [&](std::string id, std::string tail) {
    nlohmann::json args{{"content", big + tail}, {"path", "notes.txt"}};
    return FakeOpenAI::Calls({{.id = std::move(id), .name = "write", .arguments = args.dump()}});
  };
  openai.Enqueue(write("call_0", "1"));
  openai.Enqueue(write("call_1", "2"));
  openai.Enqueue(write("call_2", "1"));
  openai.Enqueue(FakeOpenAI::Text("written"));
  std::optional<gateway::runstore::Outcome> outcome = RunChat("Write notes.txt three times");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "completed") << outcome->error;

  ASSERT_EQ(judge.requests().size(), 2u);  // the repeat was answered from the cache
  std::string reviewed;
  const nlohmann::json review = judge.requests()[0].Json();
  for (const auto& m : review["messages"]) reviewed += m["content"].get<std::string>();
  EXPECT_THAT(reviewed, ::testing::HasSubstr(R"(\"path\":\"notes.txt\")"));  // quoted as a JSON string
  EXPECT_THAT(reviewed, ::testing::Not(::testing::HasSubstr(big)));
  EXPECT_EQ(home_.ReadFile(".ostrel/workspace/notes.txt"), big + "1");
}

TEST_F(CoderWiringTest, WorkspaceReloadMovesTheToolsAndServerInfo) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  Wire({});
  UseProvider(openai);
  const std::string moved = home_.Path("moved").string();
  std::filesystem::create_directories(moved);
  ASSERT_THAT(config_->Set(ctx_, "paths.workspace", moved, "test", ""), IsOk());
  ASSERT_TRUE(AwaitRunners([&](const RunnerGeneration& g) { return g.workspace_dir == moved; }));
  EXPECT_EQ(services_->runners->server_info->WorkspaceDir(), moved);

  openai.Enqueue(Write("here.txt"));
  openai.Enqueue(FakeOpenAI::Text("done"));
  std::optional<gateway::runstore::Outcome> outcome = RunChat("Write here.txt");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "completed") << outcome->error;
  EXPECT_EQ(home_.ReadFile("moved/here.txt"), "hello");
}

}  // namespace
}  // namespace ostrel::app

namespace ostrel::app {
namespace {

// The text of a chat-completions message ("content" as a string or parts).
std::string ContentText(const nlohmann::json& message) {
  const nlohmann::json& c = message.value("content", nlohmann::json());
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array()) {
    for (const nlohmann::json& part : c) out += part.value("text", "");
  }
  return out;
}

// SOUL.md is the coding agent's identity and the skills follow its tool
// block; both follow a new workspace directory.
TEST_F(CoderWiringTest, TheWorkspaceGivesTheCoderItsIdentityAndSkills) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  home_.WriteFile(".ostrel/workspace/SOUL.md", "You are Wren.\n");
  home_.WriteFile(".ostrel/workspace/.skills/tips.md", "---\ndescription: Short tips\n---\nBe brief.\n");
  Wire({});
  // The files are accepted at once from the next scan on; the skill is
  // enabled by the owner.
  ASSERT_THAT(config_->Set(ctx_, "workspace.mode", "auto-accept", "test", ""), IsOk());
  ASSERT_THAT(services_->runners->workspace_skills->workspace().Scan(ctx_), IsOk());
  ASSERT_THAT(services_->runners->workspace_skills->skills().Enable(ctx_, "tips"), IsOk());
  UseProvider(openai);
  const auto system_prompt = [&] {
    openai.Enqueue(FakeOpenAI::Text("hi"));
    std::optional<gateway::runstore::Outcome> outcome = RunChat("hello");
    EXPECT_TRUE(outcome && outcome->status == "completed");
    return ContentText(openai.requests().back().Json()["messages"][0]);
  };
  std::string prompt = system_prompt();
  EXPECT_THAT(prompt, ::testing::StartsWith("You are Wren.\n\n\n" + std::string(kCoderBestPractice)));
  EXPECT_THAT(prompt, ::testing::HasSubstr(std::string(kCoderToolBlock) + "\n\n## Available Skills\n"));
  EXPECT_THAT(prompt, ::testing::HasSubstr("| tips | Short tips |"));

  const std::string moved = home_.Path("moved").string();
  home_.WriteFile("moved/SOUL.md", "You are Finch.\n");
  ASSERT_THAT(config_->Set(ctx_, "paths.workspace", moved, "test", ""), IsOk());
  // The move rebuilds more than once (files, skills, directory), on the
  // thread the change reaches; the last build has neither old text.
  ASSERT_TRUE(ostrel::testing::Eventually([&] {
    prompt = system_prompt();
    return prompt.starts_with("You are Finch.\n") && prompt.find("| tips |") == std::string::npos;
  })) << prompt;
}

}  // namespace
}  // namespace ostrel::app
