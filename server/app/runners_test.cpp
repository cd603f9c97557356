/*
 * Checks which runner and which judge a configuration produces, and the wording and order of the
 * system prompts. Runner and judge kinds are told apart with dynamic_cast on what the builders
 * return. Tests that need a model's verdict start a fake Anthropic service, point
 * ANTHROPIC_BASE_URL at it and queue its answers before the judge asks; they then inspect the
 * requests it received. Prompt tests compare strings and need no provider.
 */
#include "server/app/runners.h"

#include "server/app/coder.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/afs/policy.h"
#include "lib/llm/registry.h"
#include "server/app/mem_config_test.h"
#include "server/gateway/loop/controller.h"
#include "server/judge/judge.h"
#include "server/search/engine/capture_sink_test.h"
#include "testing/fakes/anthropic/fake_anthropic.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

using ::ostrel::app::testing::MakeConfig;
using ::testing::HasSubstr;

// GoogleTest makes a new fixture object for each test, so a directory, provider or prompt block
// added by one test does not reach the next.
class RunnersTest : public ::testing::Test {
 protected:
  // The result refers to `cfg` and to fixture members, so `cfg` must outlive whatever is built
  // from it. The provider map stays empty, which is enough because these tests build runners
  // without running them. Nothing here creates "ws"; the loop builder does that when it resolves
  // the path.
  RunnerDeps Deps(const config::Manager& cfg, ProviderEnv provider) {
    return RunnerDeps{.config = cfg,
                      .provider = std::move(provider),
                      .providers = providers_,
                      .toolkit = toolkit_.get(),
                      .workspace_dir = dir_.Path("ws").string(),
                      .logger = log::Default()};
  }

  ostrel::testing::TempDir dir_;
  ProviderMap providers_;
  std::unique_ptr<platform::Toolkit> toolkit_ = platform::NewToolkit();
};

TEST_F(RunnersTest, ConfigurationPicksTheRunner) {
  // The second field is the API key, the one value that separates this provider from the empty one
  // in the cases below.
  const ProviderEnv keyed{"openai", "sk", "gpt-test", ""};
  struct Case {
    std::string name;
    std::map<std::string, std::string> stored;
    ProviderEnv provider;
    std::string want;  // "none", "agent" or "loop"
  };
  // The second row pins the order of the checks: asking for the loop does not help when the key is
  // missing.
  const Case cases[] = {
      {"no key", {}, {}, "none"},
      {"loop without a key", {{"coder.runner", "loop"}}, {}, "none"},
      {"single completion by default", {}, keyed, "agent"},
      {"loop when asked", {{"coder.runner", "loop"}}, keyed, "loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<config::Manager> cfg = MakeConfig(c.stored);
    // The set is declared after cfg, so it is destroyed first, while the configuration it was
    // built from still exists.
    std::unique_ptr<TaskRunnerSet> set = NewTaskRunner(Deps(*cfg, c.provider));
    if (c.want == "none") {
      EXPECT_EQ(set, nullptr);
      // Skips the casts below, which would dereference the null set.
      continue;
    }
    ASSERT_NE(set, nullptr);
    // Both casts run in both remaining cases, so a runner has to be the wanted kind and also not
    // the other one.
    const bool is_loop = dynamic_cast<gateway::loop::LoopRunner*>(&set->runner()) != nullptr;
    const bool is_agent = dynamic_cast<gateway::runner::AgentRunner*>(&set->runner()) != nullptr;
    EXPECT_EQ(is_loop, c.want == "loop");
    EXPECT_EQ(is_agent, c.want == "agent");
  }
}

TEST_F(RunnersTest, LoopNeedsAUsableWorkspace) {
  // The configuration is empty because the test calls NewLoopRunner directly, past NewTaskRunner's
  // checks of the key and "coder.runner".
  std::unique_ptr<config::Manager> cfg = MakeConfig({});
  // A regular file sits where the workspace should be, so resolving fails even though the builder
  // asks for the directory to be created.
  dir_.WriteFile("a-file", "not a directory");
  RunnerDeps deps = Deps(*cfg, ProviderEnv{"openai", "sk", "m", ""});
  deps.workspace_dir = dir_.Path("a-file").string();
  EXPECT_EQ(NewLoopRunner(deps), nullptr);
  // A missing directory is made.
  deps.workspace_dir = dir_.Path("new/ws").string();
  EXPECT_NE(NewLoopRunner(deps), nullptr);
  // The temporary set is already gone here; the directory it caused to be made remains, including
  // its missing parent "new".
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path("new/ws")));
}

TEST_F(RunnersTest, JudgeIsAnLLMOnlyWithAKey) {
  TaskRunnerSet set;
  std::unique_ptr<config::Manager> none = MakeConfig({});
  // The main provider has no key in this test, which shows that the choice of judge depends on
  // "judge.api_key" and not on the runner's provider.
  EXPECT_NE(dynamic_cast<judge::AllowAll*>(BuildLoopJudge(Deps(*none, {}), set)), nullptr);

  for (const std::string& provider : {"anthropic", "openai"}) {
    SCOPED_TRACE(provider);
    std::unique_ptr<config::Manager> keyed = MakeConfig(
        {{"judge.api_key", "jk"}, {"judge.provider", provider}, {"judge.risk_overrides", "exec:bogus"}});
    // Overrides that do not parse are ignored; the judge is still the model's.
    EXPECT_NE(dynamic_cast<judge::LLMJudge*>(BuildLoopJudge(Deps(*keyed, {}), set)), nullptr);
  }
}

TEST_F(RunnersTest, JudgeWithoutAModelAsksAnExistingOne) {
  // A judge key and no "judge.model": the judge's calls name a model the
  // service knows (one of the registry's).
  ostrel::testing::FakeAnthropic fake;
  // The service has to be running before its address goes into the environment, and the variable
  // must be set before a judge is built. ScopedEnv limits the change to this test.
  ASSERT_THAT(fake.Start(), ostrel::testing::IsOk());
  ostrel::testing::ScopedEnv base_url("ANTHROPIC_BASE_URL", fake.base_url().c_str());
  fake.Enqueue(ostrel::testing::FakeAnthropic::Answer(ostrel::testing::FakeAnthropic::Message(
      {ostrel::testing::FakeAnthropic::Text(R"({"decision":"approve","reason":"ok","confidence":0.9})")})));
  std::unique_ptr<config::Manager> keyed = MakeConfig({{"judge.api_key", "jk"}});
  // The loop and the coding agent reach their judge through different functions, so both are held
  // to the same default model.
  for (bool coder : {false, true}) {
    SCOPED_TRACE(coder ? "the coding agent's judge" : "the loop's judge");
    fake.Enqueue(ostrel::testing::FakeAnthropic::Answer(ostrel::testing::FakeAnthropic::Message(
        {ostrel::testing::FakeAnthropic::Text(R"({"decision":"approve","reason":"ok","confidence":0.9})")})));
    TaskRunnerSet set;
    judge::Judge* j = coder ? BuildJudgeForCoder(keyed.get(), nullptr, log::Default(), set)
                            : BuildLoopJudge(Deps(*keyed, {}), set);
    ASSERT_NE(dynamic_cast<judge::LLMJudge*>(j), nullptr);
    // The risk is "high" because a low-risk call can be approved without asking the model, which
    // would leave no request to examine.
    Result<judge::Verdict> v = j->Review(
        Context::Background(), judge::ReviewRequest{.session_id = "s", .tool_name = "exec", .risk_level = "high"});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->decision, "approve");
    // Stops the test before back() is called on an empty list, which would be undefined.
    ASSERT_FALSE(fake.requests().empty());
    const std::string model = fake.requests().back().json["model"].get<std::string>();
    EXPECT_EQ(model, "claude-haiku-4-5-20251001");
    bool known = false;
    // The comparison above pins the default's name; this scan separately requires the registry to
    // list it. Changing the default therefore means updating the literal here and having a
    // registry entry for the new model.
    for (const llm::ModelInfo& m : llm::BuiltinModels()) known = known || m.id == model;
    EXPECT_TRUE(known) << model;
  }
}

TEST_F(RunnersTest, EmptyRiskOverridesMeanNone) {
  // Overrides only raise risks: a "read" at "low" is approved without the
  // model unless an override lifts it. An empty value and an empty JSON
  // object (the seeded "{}") are no overrides, never an error.
  ostrel::testing::FakeAnthropic fake;
  ASSERT_THAT(fake.Start(), ostrel::testing::IsOk());
  ostrel::testing::ScopedEnv base_url("ANTHROPIC_BASE_URL", fake.base_url().c_str());
  struct Case {
    std::string name;
    std::string overrides;
    bool asks_the_model;
  };
  // The first three rows are different spellings of "no overrides", including one with spaces and
  // a newline. The last lifts "read" from "low" to "high", which is what makes the judge turn to
  // the model.
  const Case cases[] = {{"empty", "", false},
                        {"the seeded empty object", "{}", false},
                        {"an empty object with spaces", " { }\n", false},
                        {"a raise", "read:high", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the cases and its request list keeps growing, so each case measures
    // the difference: 0, 0, 0 and then 1.
    const size_t before = fake.requests().size();
    if (c.asks_the_model) {
      fake.Enqueue(ostrel::testing::FakeAnthropic::Answer(ostrel::testing::FakeAnthropic::Message(
          {ostrel::testing::FakeAnthropic::Text(R"({"decision":"approve","reason":"ok","confidence":0.9})")})));
    }
    TaskRunnerSet set;
    std::unique_ptr<config::Manager> cfg = MakeConfig({{"judge.api_key", "jk"}, {"judge.risk_overrides", c.overrides}});
    judge::Judge* j = BuildJudgeForCoder(cfg.get(), nullptr, log::Default(), set);
    Result<judge::Verdict> v = j->Review(
        Context::Background(), judge::ReviewRequest{.session_id = "s", .tool_name = "read", .risk_level = "low"});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->decision, "approve");
    // The verdict is "approve" in all four cases, so the request count is what tells a local
    // approval from one given by the model.
    EXPECT_EQ(fake.requests().size() - before, c.asks_the_model ? 1u : 0u);
  }
}

TEST_F(RunnersTest, SystemPromptsNameThePlatformAndWorkspace) {
  const std::string agent = AgentSystemPrompt("/work/space", WorkspacePrompt{}, log::Default());
  // With no blocks and no memory sentence, a single newline separates the identity from the
  // environment block.
  EXPECT_THAT(agent, ::testing::StartsWith(std::string(kAgentIdentity) + "\n## Environment\n"));
  EXPECT_THAT(agent, HasSubstr("- Workspace root: /work/space\n"));
  EXPECT_THAT(agent, HasSubstr("- Platform: " + std::string(afs::PlatformName())));

  toolkit_->AddPromptBlock("## Platform Tools\nuse them");
  const std::string loop = LoopSystemPrompt("/work/space", WorkspacePrompt{}, toolkit_.get(), log::Default());
  EXPECT_THAT(loop, ::testing::StartsWith(std::string(kLoopIdentity) + "\n\n## Path Resolution\n\n- "));
  EXPECT_THAT(loop, HasSubstr("workspace_info"));
  EXPECT_THAT(loop, HasSubstr("- Workspace root: /work/space\n"));
  // Matching the end of the prompt proves that the toolkit's text follows the environment block
  // and that nothing comes after it.
  EXPECT_THAT(loop, ::testing::EndsWith("\n## Platform Tools\nuse them"));
}

// SOUL.md replaces each runner's own identity and the workspace's blocks
// follow the runner's fixed text, before the environment; an empty SOUL.md
// keeps the default identity and the blocks still follow.
TEST_F(RunnersTest, SystemPromptsTakeTheWorkspaceIdentityAndBlocks) {
  const WorkspacePrompt soul{.identity = "I am the owner's helper.",
                             .total_files = 2,
                             .blocks = {"## Project Context\n\nctx\n", "## Available Skills\n\nrows\n"}};
  // The blocks end in a newline of their own and the join adds two more, so three newlines stand
  // between "ctx" and "## Available Skills".
  const std::string blocks = "\n\n## Project Context\n\nctx\n\n\n## Available Skills\n\nrows\n";
  const std::string agent = AgentSystemPrompt("/w", soul, log::Default());
  EXPECT_THAT(agent, ::testing::StartsWith(soul.identity + blocks + "\n## Environment\n"));
  // A null toolkit is accepted and contributes no text.
  const std::string loop = LoopSystemPrompt("/w", soul, nullptr, log::Default());
  EXPECT_THAT(loop, ::testing::StartsWith(soul.identity + "\n\n" + std::string(kPathResolutionBlock) + blocks +
                                          "\n## Environment\n"));

  RunnerExtensions ext;
  // The callback captures `soul` by reference, which works because `soul` is declared before `ext`
  // and outlives it.
  ext.coder_identity.push_back([&] { return soul; });
  ext.coder_prompt_blocks.push_back([] { return std::string("## Project Context\n\nctx\n"); });
  // The coding agent's prompt is checked at its two ends: identity and best practice first, then
  // the tool block followed by the workspace's block.
  EXPECT_THAT(CoderSystemPrompt(&ext, log::Default()),
              ::testing::StartsWith(soul.identity + "\n\n" + std::string(kCoderBestPractice)));
  EXPECT_THAT(CoderSystemPrompt(&ext, log::Default()),
              ::testing::EndsWith(std::string(kCoderToolBlock) + "\n\n## Project Context\n\nctx\n"));

  // The identity is left empty although a context file is counted, so the default identity applies
  // while the block is still included.
  const WorkspacePrompt no_soul{.total_files = 1, .blocks = {"## Project Context\n\nctx\n"}};
  EXPECT_THAT(AgentSystemPrompt("/w", no_soul, log::Default()),
              ::testing::StartsWith(std::string(kAgentIdentity) + "\n\n## Project Context\n\nctx\n\n## Environment"));
  // With memories in the requests, the sentence that says so comes after the
  // blocks and before the environment.
  EXPECT_THAT(AgentSystemPrompt("/w", no_soul, log::Default(), /*with_memory=*/true),
              ::testing::StartsWith(std::string(kAgentIdentity) +
                                    "\n\n## Project Context\n\nctx\n\n\nRelevant memories from past conversations "
                                    "are automatically provided. Use this information naturally in your responses "
                                    "without mentioning that you recalled it.\n## Environment"));
}

// Without a SOUL.md the coding agent's warning says whether the workspace
// had other context files.
TEST_F(RunnersTest, TheCoderSaysWhyItUsesTheDefaultIdentity) {
  struct Case {
    std::string name;
    size_t total_files;
    std::string want;
  };
  const Case cases[] = {
      {"other files", 3, "Workspace files loaded but SOUL.md not found; using default identity total_files=3"},
      {"no files", 0, "No workspace context files available; using default identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each case keeps the previous case's line out of the comparison. It is
    // installed before CoderSystemPrompt logs.
    auto sink = std::make_shared<search::engine::CaptureSink>();
    log::SetSink(sink);
    RunnerExtensions ext;
    ext.coder_identity.push_back([&] { return WorkspacePrompt{.total_files = c.total_files}; });
    EXPECT_THAT(CoderSystemPrompt(&ext, log::Default()), ::testing::StartsWith(std::string(kCoderIdentity)));
    // ElementsAre with one element demands exactly one logged line. The count appears as a
    // trailing field, "total_files=3", in the first case and is absent from the second.
    EXPECT_THAT(sink->Lines(), ::testing::ElementsAre(c.want));
  }
}

}  // namespace
}  // namespace ostrel::app
