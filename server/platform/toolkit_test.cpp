/*
 * Exercises the toolkit through its public methods, with a fresh kit for each scenario so that no
 * state carries over. Small helpers build definitions and canned executors; the tests then compare
 * exact error texts, the order of the checks, and what is left in the registry after a failure.
 * The two snapshots are tested by running the executors they carry, and the last test registers
 * and reads from several threads at once.
 */
#include "server/platform/toolkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::platform {
namespace {

using llm::tools::ExecutorFunc;
using llm::tools::PlatformToolDef;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Source and categories stay unset, and so does the risk unless given, which lets tests reach the
// defaults.
PlatformToolDef Def(std::string name, std::string risk = "") {
  return PlatformToolDef{
      .name = std::move(name), .description = "does things", .risk_level = std::move(risk)};
}

// The text is captured by value, so the executor can outlive this call. It ignores its context and
// arguments.
ExecutorFunc Returns(std::string text) {
  return [text](const Context&, const nlohmann::json&) -> Result<std::string> { return text; };
}

TEST(ToolkitTest, RegisterChecksExecutorThenDefinitionThenName) {
  auto kit = NewToolkit();
  // An invalid definition without executor reports the executor first.
  PlatformToolDef invalid = Def("bad name");
  // The name is invalid as well, so the message shows which check ran first.
  Status s = kit->Register(invalid, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform toolkit: tool \"bad name\": executor is nil");

  s = kit->Register(invalid, Returns("x"));
  ASSERT_FALSE(s);
  // Matches just the start, since the rest of the text comes from the definition's own validation.
  EXPECT_THAT(s.error().message(), HasSubstr("platform toolkit: platform tool def \"bad name\""));

  ASSERT_THAT(kit->Register(Def("remember", "medium"), Returns("ok")), testing::IsOk());
  s = kit->Register(Def("remember"), Returns("again"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform toolkit: duplicate tool \"remember\"");
  // One success among four attempts: the rejected ones must not leave an entry behind.
  EXPECT_EQ(kit->Len(), 1u);
}

TEST(ToolkitTest, SourceDefaultsToSubsystem) {
  auto kit = NewToolkit();
  ASSERT_THAT(kit->Register(Def("a"), Returns("")), testing::IsOk());
  PlatformToolDef given = Def("b");
  given.source = "skills";
  ASSERT_THAT(kit->Register(given, Returns("")), testing::IsOk());
  EXPECT_EQ(kit->Get("a")->source, "subsystem");
  EXPECT_EQ(kit->Get("b")->source, "skills");
  EXPECT_FALSE(kit->Get("c").has_value());
  EXPECT_THAT(kit->Names(), ElementsAre("a", "b"));
}

TEST(ToolkitTest, RegisterAllIsAllOrNothing) {
  struct Case {
    std::string name;
    std::vector<PlatformToolDef> defs;
    std::map<std::string, ExecutorFunc> executors;
    std::string want;
  };
  // Each case stops at a different check. In the first, "one" passes everything before "two" is
  // found to lack an executor, which shows that an earlier good definition is not kept.
  const Case cases[] = {
      {"second lacks executor",
       {Def("one"), Def("two")},
       {{"one", Returns("1")}},
       "platform toolkit: tool \"two\" has definition but no executor function"},
      {"nil executor", {Def("one")}, {{"one", nullptr}}, "platform toolkit: tool \"one\": executor is nil"},
      {"already registered",
       {Def("one"), Def("taken")},
       {{"one", Returns("")}, {"taken", Returns("")}},
       "platform toolkit: duplicate tool \"taken\""},
      {"twice in batch",
       {Def("one"), Def("one")},
       {{"one", Returns("")}},
       "platform toolkit: duplicate tool \"one\" in batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "taken" provides the clash for the third case and is the one name that may remain after each
    // failure.
    auto kit = NewToolkit();
    ASSERT_THAT(kit->Register(Def("taken"), Returns("")), testing::IsOk());
    Status s = kit->RegisterAll(c.defs, c.executors);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_THAT(kit->Names(), ElementsAre("taken"));
  }

  auto kit = NewToolkit();
  // "unused" has an executor but no definition, so it must not show up among the names.
  ASSERT_THAT(kit->RegisterAll({Def("x", "high"), Def("y")},
                               {{"x", Returns("X")}, {"y", Returns("Y")}, {"unused", Returns("")}}),
              testing::IsOk());
  EXPECT_THAT(kit->Names(), ElementsAre("x", "y"));
  EXPECT_EQ(kit->RiskMap(), (std::map<std::string, std::string>{{"x", "high"}, {"y", "low"}}));
}

TEST(ToolkitTest, PromptBlocks) {
  auto kit = NewToolkit();
  EXPECT_EQ(kit->SystemPrompt(), "");
  // Had this block been kept, the prompt would begin with its white space and an extra newline.
  kit->AddPromptBlock("  \n\t");
  kit->AddPromptBlock("## Memory\nuse remember");
  kit->AddPromptBlock("  ## Search  ");
  // The spaces around "## Search" survive: blocks are tested for blankness but not trimmed.
  EXPECT_EQ(kit->SystemPrompt(), "## Memory\nuse remember\n  ## Search  ");
}

TEST(ToolkitTest, ForCoderDispatchesByName) {
  auto kit = NewToolkit();
  kit->AddPromptBlock("prompt");
  // Taken before the first tool is registered: the prompt is there, the dispatcher is not.
  Result<CoderTools> empty = kit->ForCoder();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->defs.empty());
  EXPECT_FALSE(empty->dispatch);
  EXPECT_EQ(empty->system_prompt, "prompt");

  PlatformToolDef def = Def("recall");
  def.params_schema = {{"type", "object"}};
  ASSERT_THAT(kit->Register(def,
                            [](const Context&, const nlohmann::json& args) -> Result<std::string> {
                              // Lets one tool play both outcomes, chosen by the arguments: a
                              // "fail" key gives an error, otherwise "q" is echoed.
                              if (args.contains("fail")) return Fail("store down");
                              return "found " + args.value("q", std::string());
                            }),
              testing::IsOk());
  Result<CoderTools> tools = kit->ForCoder();
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->defs.size(), 1u);
  EXPECT_EQ(tools->defs[0].parameters, R"({"type":"object"})");
  ASSERT_TRUE(tools->dispatch);

  // A tool registered after the snapshot does not reach its dispatcher.
  ASSERT_THAT(kit->Register(Def("later"), Returns("late")), testing::IsOk());

  const Context ctx = Context::Background();
  // The raw text is parsed before the executor sees it, so "q" arrives as cats and the output is
  // "found cats".
  Result<llm::tools::ToolResult> r = tools->dispatch(ctx, "call_1", "recall", R"({"q":"cats"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "found cats");
  EXPECT_FALSE(r->error);

  r = tools->dispatch(ctx, "call_2", "recall", R"({"fail":true})");
  // The result itself holds a value although the executor failed; the failure travels in the error
  // flag, with its message as the output.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "store down");
  EXPECT_TRUE(r->error);

  // Malformed JSON must also come back as an error result. The wording isn't pinned here.
  r = tools->dispatch(ctx, "call_3", "recall", "{not json");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error);

  // The kit knows "later" by now, but the dispatcher searches the map copied when ForCoder ran.
  r = tools->dispatch(ctx, "call_4", "later", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "unknown platform tool: later");
  EXPECT_TRUE(r->error);
}

TEST(ToolkitTest, ForCoderReportsAnUnencodableSchema) {
  auto kit = NewToolkit();
  PlatformToolDef def = Def("bad_schema");
  // The byte 0xff never occurs in valid UTF-8, so this schema can't be written out as JSON.
  // Registration still accepts it, and the error appears when ForCoder converts the definition.
  def.params_schema = {{"description", "\xff"}};
  ASSERT_THAT(kit->Register(def, Returns("")), testing::IsOk());
  Result<CoderTools> tools = kit->ForCoder();
  ASSERT_FALSE(tools);
  EXPECT_THAT(tools.error().message(), HasSubstr("platform toolkit ForCoder: platform tool \"bad_schema\""));
}

TEST(ToolkitTest, ForLoopCopiesDefinitionsAndExecutors) {
  auto kit = NewToolkit();
  PlatformToolDef def = Def("schedule", "medium");
  def.params_schema = {{"type", "object"}};
  def.categories = {"scheduler"};
  ASSERT_THAT(kit->Register(def, Returns("scheduled")), testing::IsOk());
  LoopTools loop = kit->ForLoop();
  ASSERT_EQ(loop.defs.size(), 1u);
  EXPECT_EQ(loop.defs[0], (gateway::loop::ToolDef{.name = "schedule",
                                                  .description = "does things",
                                                  .params_schema = {{"type", "object"}},
                                                  .risk_level = "medium",
                                                  .categories = {"scheduler"}}));
  ASSERT_TRUE(loop.funcs.contains("schedule"));
  // Loop executors are called directly with parsed JSON, without a dispatcher; the star unwraps
  // the returned Result.
  EXPECT_EQ(*loop.funcs.at("schedule")(Context::Background(), nlohmann::json::object()), "scheduled");
  EXPECT_TRUE(NewToolkit()->ForLoop().defs.empty());
}

// Names run from t0_0 to t3_49 and never collide, so each of the 4 * 50 = 200 registrations should
// succeed. Their statuses are dropped because the final count shows a lost one.
TEST(ToolkitTest, ConcurrentRegistrationAndReads) {
  auto kit = NewToolkit();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  // Declared after kit, so the threads are destroyed, and thereby joined, before the kit they
  // refer to.
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&kit, t] {
      for (int i = 0; i < kPerThread; ++i) {
        (void)kit->Register(Def("t" + std::to_string(t) + "_" + std::to_string(i)), Returns(""));
        (void)kit->ForLoop();
        (void)kit->Get("t0_0");
      }
    });
  }
  // Destroying a jthread joins it, so the count below is read after the last registration has
  // finished.
  threads.clear();
  EXPECT_EQ(kit->Len(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace ostrel::platform
