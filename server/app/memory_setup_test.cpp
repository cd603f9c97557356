#include "server/app/memory_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "server/db/pg_fixture_test.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/persona/resolver.h"
#include "testing/eventually.h"
#include "testing/fakes/modelhub/fake_model_hub.h"
#include "testing/llm/scripted_completions.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
namespace runctx = gateway::loop::runctx;
using namespace std::chrono_literals;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ScriptedCompletions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The runs of the sender kinds the persona resolver produces.
struct Sender {
  const char* name;
  std::optional<persona::Context> persona;  // none: a run without a persona
  bool read, write;
};
std::vector<Sender> Senders() {
  persona::Context read_only = persona::OwnerContext("telegram", "telegram:main", "7", "7");
  read_only.capabilities.memory_access = persona::kMemoryReadOnly;
  return {
      {"no persona", std::nullopt, true, true},
      {"owner", persona::OwnerContext("web", "", "", ""), true, true},
      {"read-only persona", read_only, true, false},
      {"unknown sender", persona::UnknownContext("telegram", "telegram:main", "99", "99"), false, false},
      {"audience", persona::Context{.tier = persona::kTierAudience,
                                    .capabilities = persona::AudienceCapabilities()},
       false, false},
  };
}

Context RunOf(const Context& base, const Sender& s) {
  return s.persona ? runctx::WithPersonaContext(base, *s.persona) : base;
}

class MemorySystemTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The tiny model, installed where the server looks for it.
    const fs::path model = models_.Path("BAAI_bge-small-en-v1.5");
    fs::create_directories(model);
    for (const char* f : {"model.onnx", "tokenizer.json", "config.json"}) {
      fs::copy_file(::ostrel::testing::TinyModelDir() / f, model / f);
    }
  }

  std::unique_ptr<MemorySystem> Make(MemorySystem::Options options = {}) {
    return std::make_unique<MemorySystem>(*pool_, ctx_, log::Default(), std::move(options));
  }

  ::ostrel::testing::TempDir models_;
  ::ostrel::testing::ScopedEnv models_env_{"OSTREL_IO_MODELS_DIR", models_.path().c_str()};
};

TEST_F(MemorySystemTest, PersonaDecidesWhatARunRecallsAndWhatIsExtracted) {
  std::unique_ptr<MemorySystem> memory = Make();
  ASSERT_TRUE(memory->WaitUntilLoaded(60s));
  auto toolkit = platform::NewToolkit();
  memory->RegisterTools(*toolkit);
  EXPECT_THAT(toolkit->SystemPrompt(), HasSubstr("## Memory"));
  platform::LoopTools tools = toolkit->ForLoop();
  ASSERT_THAT(tools.funcs.at("remember")(ctx_, {{"content", "Owner prefers dark mode"}, {"type", "preference"}}),
              IsOk());

  auto provider = std::make_shared<ScriptedCompletions>();
  provider->SetResponder([](const llm::Request&) { return ScriptedCompletions::Text("[]"); });
  gateway::runner::ExtractionFunc extract = memory->ExtractionFn(provider, "gpt-test");
  gateway::runner::ContextFunc recall = memory->MemoryContextFn();
  // The coding agent's hooks follow the same rules.
  coder::embed::BeforeRun coder_recall = memory->CoderBeforeRun();
  agent::coder::TranscriptHookFn coder_extract = memory->CoderTranscript(provider, "gpt-test");
  ASSERT_TRUE(extract);
  ASSERT_TRUE(coder_recall);
  ASSERT_TRUE(coder_extract);
  EXPECT_FALSE(memory->CoderTranscript(nullptr, "gpt-test"));
  for (const Sender& s : Senders()) {
    SCOPED_TRACE(s.name);
    const Context run = RunOf(ctx_, s);
    Result<std::optional<coder::embed::BeforeRunResult>> prepended = coder_recall(run, "dark mode", "", 0);
    ASSERT_THAT(prepended, IsOk());
    ASSERT_EQ(prepended->has_value(), s.read);
    if (s.read) {
      ASSERT_EQ((*prepended)->prepend_messages.size(), 1u);
      EXPECT_THAT((*prepended)->prepend_messages[0].content.at(0).text, HasSubstr("## Recalled Memories"));
    }
    auto lines = coder_extract(run, "sess", "run");
    EXPECT_EQ(static_cast<bool>(lines), s.write);
    if (lines) {
      const size_t sent = provider->requests().size();
      lines({{.kind = "user_message", .content = "I like tabs"}, {.kind = "assistant_text", .content = "Noted."}});
      EXPECT_TRUE(::ostrel::testing::Eventually([&] { return provider->requests().size() == sent + 1; }, 30s));
    }

    Result<std::string> block = recall(run, "dark mode");
    ASSERT_THAT(block, IsOk());
    if (s.read) {
      EXPECT_THAT(*block, HasSubstr("## Recalled Memories"));
      EXPECT_THAT(*block, HasSubstr("[Preference] Owner prefers dark mode"));
    } else {
      EXPECT_EQ(*block, "");
    }
    const size_t before = provider->requests().size();
    extract(run, "sess", "run", "I like tabs", "Noted.");
    EXPECT_EQ(provider->requests().size(), before + (s.write ? 1 : 0));

    Result<std::string> recalled = tools.funcs.at("recall")(run, {{"query", "dark mode"}});
    EXPECT_EQ(recalled.has_value(), s.read);
  }
  EXPECT_THAT(recall(ctx_, ""), ::ostrel::testing::IsOkAndHolds(std::string()));
}

// A first start without the model: recall finds memories by their words,
// remember stores them without an embedding, and once a later attempt
// opens the embedder (no restart) those memories get one.
TEST_F(MemorySystemTest, WithoutEmbedderRecallUsesWordsUntilALaterAttemptLoadsIt) {
  std::atomic<bool> offline = true;
  std::atomic<int> attempts = 0;
  std::unique_ptr<MemorySystem> memory = Make(MemorySystem::Options{
      .load = [&](const Context& ctx, const log::Logger& logger) -> Result<LoadedEmbedder> {
        ++attempts;
        if (offline) return Fail("ensure embedding model: download model BAAI/bge-small-en-v1.5: no network");
        return NewEmbedder(ctx, logger);
      },
      .load_retry_min = 5ms,
      .load_retry_max = 20ms});
  EXPECT_FALSE(memory->WaitUntilLoaded(60s));
  auto toolkit = platform::NewToolkit();
  memory->RegisterTools(*toolkit);
  platform::LoopTools tools = toolkit->ForLoop();

  ASSERT_THAT(tools.funcs.at("remember")(ctx_, {{"content", "The user drinks green tea"}}), IsOk());
  Result<std::vector<memory::Memory>> all = memory->store().List(ctx_, nullptr);
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_THAT((*all)[0].embedding, IsEmpty());

  Result<std::string> recalled = tools.funcs.at("recall")(ctx_, {{"query", "tea"}});
  ASSERT_THAT(recalled, IsOk());
  EXPECT_THAT(*recalled, HasSubstr("The user drinks green tea"));
  Result<std::string> block = memory->MemoryContextFn()(ctx_, "green tea");
  ASSERT_THAT(block, IsOk());
  EXPECT_THAT(*block, HasSubstr("The user drinks green tea"));
  auto provider = std::make_shared<ScriptedCompletions>();
  memory->ExtractionFn(provider, "m")(ctx_, "s", "r", "u", "a");
  EXPECT_THAT(provider->requests(), IsEmpty());
  EXPECT_FALSE(memory->ExtractionFn(nullptr, "m"));

  ASSERT_TRUE(::ostrel::testing::Eventually([&] { return attempts >= 3; }, 60s));  // tried again, and again
  EXPECT_FALSE(memory->EmbedderReady());
  offline = false;
  ASSERT_TRUE(::ostrel::testing::Eventually([&] { return memory->EmbedderReady(); }, 60s));
  ASSERT_TRUE(::ostrel::testing::Eventually([&] {
    Result<std::vector<memory::Memory>> now = memory->store().List(ctx_, nullptr);
    return now && now->size() == 1 && (*now)[0].embedding.size() == memory::embedding::kDimensions;
  }, 60s));
}

// An embedder load that waits until the test lets it go (or the system
// closes), then opens the installed model.
class HeldLoad {
 public:
  MemorySystem::Options Options(std::chrono::nanoseconds consolidation_interval = std::chrono::hours(24)) {
    return MemorySystem::Options{
        .consolidation_interval = consolidation_interval,
        .load = [this](const Context& ctx, const log::Logger& logger) -> Result<LoadedEmbedder> {
          while (!released_ && !ctx.WaitFor(5ms)) {
          }
          return NewEmbedder(ctx, logger);
        }};
  }
  void Release() { released_ = true; }

 private:
  std::atomic<bool> released_ = false;
};

// What a provider the test does not hold saw: the models of its requests,
// how many are pending, and whether it was destroyed, also while one was.
struct ProviderLog {
  std::mutex mu;
  std::vector<std::string> models;
  int pending = 0;
  bool destroyed = false;
  bool destroyed_while_pending = false;

  std::vector<std::string> Models() {
    std::lock_guard lock(mu);
    return models;
  }
  int Pending() {
    std::lock_guard lock(mu);
    return pending;
  }
};

// Each request stays pending until its context ends, and then fails.
class PendingProvider final : public llm::Provider {
 public:
  explicit PendingProvider(std::shared_ptr<ProviderLog> log) : log_(std::move(log)) {}
  ~PendingProvider() override {
    std::lock_guard lock(log_->mu);
    log_->destroyed = true;
    if (log_->pending > 0) log_->destroyed_while_pending = true;
  }

  Result<llm::Response> Complete(const Context& ctx, const llm::Request& request) override {
    // Only this copy is used once the request is pending: the log outlives
    // a provider destroyed meanwhile.
    std::shared_ptr<ProviderLog> log = log_;
    {
      std::lock_guard lock(log->mu);
      log->models.push_back(request.model);
      ++log->pending;
    }
    while (!ctx.WaitFor(5ms)) {
    }
    std::lock_guard lock(log->mu);
    --log->pending;
    return Fail("request cancelled");
  }
  Result<std::unique_ptr<llm::StreamIterator>> Stream(const Context&, const llm::Request&) override {
    return Fail("not streamed");
  }

 private:
  const std::shared_ptr<ProviderLog> log_;
};

// Consolidation asks the provider and model of the latest change: one made
// while the embedder is still loading, and one made while a pass waits for
// the old provider, whose job ends before that provider goes.
TEST_F(MemorySystemTest, ConsolidationAsksTheLatestProviderOnly) {
  HeldLoad load;
  std::unique_ptr<MemorySystem> memory = Make(load.Options(/*consolidation_interval=*/20ms));
  // Two memories close enough to be merged, so every pass asks the provider.
  for (const char* content : {"The user drinks green tea", "The user likes green tea"}) {
    memory::Memory m{.content = content, .type = "fact", .embedding = memory::Embedding(memory::embedding::kDimensions, 0.05f)};
    ASSERT_THAT(memory->store().Create(ctx_, m), IsOk());
  }
  auto before = std::make_shared<ProviderLog>();
  auto changed = std::make_shared<ProviderLog>();
  memory->RestartConsolidation(std::make_shared<PendingProvider>(before), "model-before");
  memory->RestartConsolidation(std::make_shared<PendingProvider>(changed), "model-changed");
  load.Release();
  ASSERT_TRUE(::ostrel::testing::Eventually([&] { return changed->Pending() == 1; }, 60s));
  EXPECT_THAT(before->Models(), IsEmpty());
  EXPECT_EQ(changed->Models().front(), "model-changed");

  auto latest = std::make_shared<ProviderLog>();
  memory->RestartConsolidation(std::make_shared<PendingProvider>(latest), "model-latest");
  {
    std::lock_guard lock(changed->mu);
    EXPECT_FALSE(changed->destroyed_while_pending);
    EXPECT_TRUE(changed->destroyed);  // released once its job ended
  }
  ASSERT_TRUE(::ostrel::testing::Eventually([&] { return !latest->Models().empty(); }, 60s));
  EXPECT_EQ(latest->Models().front(), "model-latest");
}

// A remember whose write lands after the embedder opened and after the
// memories stored without an embedding were looked for still gets one.
TEST_F(MemorySystemTest, AMemoryStoredWhileTheEmbedderOpensGetsAnEmbedding) {
  HeldLoad load;
  std::unique_ptr<MemorySystem> memory = Make(load.Options());
  auto toolkit = platform::NewToolkit();
  memory->RegisterTools(*toolkit);
  platform::LoopTools tools = toolkit->ForLoop();

  // Writes to the table wait while another session holds it; reads go on.
  // (The remember is declared first, so a failed assertion releases the
  // table before it waits for the remember.)
  Result<std::string> remembered;
  std::jthread remember;
  pqxx::connection holder(params().ConnInfo());
  pqxx::connection watcher(params().ConnInfo());
  auto hold = std::make_unique<pqxx::work>(holder);
  hold->exec("LOCK TABLE memories IN SHARE MODE");
  remember = std::jthread(
      [&] { remembered = tools.funcs.at("remember")(ctx_, {{"content", "The user drinks green tea"}}); });
  auto count = [&](const std::string& sql) {
    pqxx::nontransaction w(watcher);
    return w.query_value<int>(sql);
  };
  // The remember found no embedder and its write is waiting.
  ASSERT_TRUE(::ostrel::testing::Eventually(
      [&] { return count("SELECT count(*) FROM pg_locks WHERE relation = 'memories'::regclass AND NOT granted") == 1; },
      60s));
  const std::string released_at = pqxx::nontransaction(watcher).query_value<std::string>("SELECT clock_timestamp()");
  load.Release();
  ASSERT_TRUE(::ostrel::testing::Eventually([&] { return memory->EmbedderReady(); }, 60s));
  // The only work of the system's connections after the load is the look
  // for memories without an embedding: one of them went idle after it.
  ASSERT_TRUE(::ostrel::testing::Eventually(
      [&] {
        return count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND pid <> pg_backend_pid() AND state = 'idle' AND state_change > '" +
                     released_at + "'::timestamptz") >= 1;
      },
      60s));
  hold->abort();
  remember.join();
  ASSERT_THAT(remembered, IsOk());
  EXPECT_THAT(*remembered, HasSubstr("Memory stored successfully."));
  Result<std::vector<memory::Memory>> all = memory->store().List(ctx_, nullptr);
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].embedding.size(), memory::embedding::kDimensions);
}

TEST_F(MemorySystemTest, ModelsDirectoryFollowsTheEnvironment) {
  EXPECT_THAT(ModelsDir(), ::ostrel::testing::IsOkAndHolds(models_.path()));
  ::ostrel::testing::ScopedEnv unset("OSTREL_IO_MODELS_DIR", "");
  ::ostrel::testing::ScopedEnv home("HOME", "/home/dana");
  EXPECT_THAT(ModelsDir(), ::ostrel::testing::IsOkAndHolds(fs::path("/home/dana/.ostrel/models")));
  ::ostrel::testing::ScopedEnv no_home("HOME", nullptr);
  Result<fs::path> none = ModelsDir();
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message(), ::testing::StartsWith("resolve home directory for model storage: "));
}

}  // namespace
}  // namespace ostrel::app
