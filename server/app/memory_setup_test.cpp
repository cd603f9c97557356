#include "server/app/memory_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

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
