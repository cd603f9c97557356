/*
 * Exercises the tool registries through their public calls: a plain registry, two ways of layering
 * registries, the default tool set, and a wrapper that bounds how long a call may take. The tests
 * register small closures or build the default set, call Execute with JSON text, and read an
 * outcome holding an optional result and a separate optional error. Bad arguments show up as an
 * error result alone, while an unknown name sets both the result and the error. The time-limit
 * tests hold a tool open with a promise, which has to be fulfilled before the wrapper or its owner
 * can finish going away.
 */
#include "coder/tools/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>

#include "coder/schema/schema.h"
#include "coder/tools/tools.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A tool that answers with its name, so a test sees which layer ran.
RunFunc Answer(std::string text) {
  // The text is captured by copy, so the closure stays valid after Answer has returned and its
  // parameter is gone.
  return ResultRunFunc([text](const Context&, std::string_view, std::string_view) {
    ToolResult r;
    r.output = text;
    return r;
  });
}

// Keeps the order of the definitions, so comparing with ElementsAre checks the order of the tools
// as well as which ones are there.
std::vector<std::string> Names(const std::vector<ToolDef>& defs) {
  std::vector<std::string> names;
  for (const ToolDef& d : defs) names.push_back(d.name);
  return names;
}

TEST(ResultsTest, ErrResultfPrefixesOnce) {
  struct Case {
    std::string name, message, want;
  };
  const Case cases[] = {
      {"plain", "boom", "error: boom"},
      {"already prefixed", "error: boom", "error: boom"},
      {"empty", "", "error: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message goes in as an argument rather than as the format, so braces inside a message
    // would not be read as placeholders.
    ToolResult r = ErrResultf("{}", c.message);
    EXPECT_EQ(r.output, c.want);
    EXPECT_TRUE(r.error);
    EXPECT_TRUE(r.details.is_null());
    EXPECT_TRUE(r.image.empty());
  }
  EXPECT_EQ(ErrResultf("file exceeds {} by {}", "x", 3).output, "error: file exceeds x by 3");
}

TEST(ResultsTest, FormatSize) {
  // The unit is picked before rounding: 1048575 is one byte short of the MB step, so it is divided
  // by 1024 to 1023.999 and printed as 1024.0KB. The pairs 1023/1024 and 1048575/1048576 pin both
  // steps to the exact byte.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0B"},         {1023, "1023B"},       {1024, "1.0KB"},   {51200, "50.0KB"},
      {1048575, "1024.0KB"}, {1048576, "1.0MB"}, {5242880, "5.0MB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatSize(n), want) << n;
}

TEST(OptionsTest, ApplyDefaultsFillsOnlyUnsetFields) {
  Options o;
  // A negative number, a zero and an empty string all count as unset and are replaced, while the 7
  // stays. max_command_len is not assigned here at all, so its check shows that an untouched field
  // ends at its default too.
  o.max_read_lines = -5;
  o.shell = "";
  o.max_grep_matches = 0;
  o.max_find_results = 7;
  ApplyDefaults(o);
  EXPECT_EQ(o.max_read_lines, 2000);
  EXPECT_EQ(o.shell, "bash");
  EXPECT_EQ(o.max_grep_matches, 100);
  EXPECT_EQ(o.max_find_results, 7);
  EXPECT_EQ(o.max_command_len, 32768);
}

TEST(RegistryTest, RegisterRefusesDuplicateNames) {
  Registry reg;
  ASSERT_THAT(reg.Register({"a", "first", ""}, Answer("first")), testing::IsOk());
  Status dup = reg.Register({"a", "second", ""}, Answer("second"));
  EXPECT_THAT(dup, testing::ErrorIs(kErrDuplicateToolName));
  EXPECT_EQ(dup.error().message(), "duplicate tool name: a");
  // The refused registration must leave the first tool in place, so the call has to answer "first"
  // and not "second".
  ToolOutcome out = reg.Execute(Context::Background(), "c1", "a", "{}");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->output, "first");
  EXPECT_THAT(reg.Register({"", "", ""}, Answer("")), testing::IsOk());  // no other test is made
}

TEST(RegistryTest, UnknownToolGivesResultAndSentinel) {
  Registry reg;
  // An unknown name fills both halves of the outcome: a result with readable text, and an error
  // that code can match against the sentinel without parsing that text.
  ToolOutcome out = reg.Execute(Context::Background(), "c1", "nope", "{}");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->output, "error: tool not found: nope");
  EXPECT_TRUE(out.result->error);
  EXPECT_THAT(out.error, testing::ErrorIs(kErrToolNotFound));
}

TEST(RegistryTest, SchemaFailuresAreResultsAndTheToolDoesNotRun) {
  Registry reg;
  int runs = 0;
  // Both tools are registered with this same schema, so a difference between their messages can
  // only come from the tool's name.
  const std::string write_schema =
      schema::Object({{"path", {"string", "", std::nullopt, {}}}, {"content", {"string", "", std::nullopt, {}}}},
                     {"path", "content"});
  // The closure counts through a reference to `runs`, and both registrations share that counter.
  // It must still be 0 after the table, which proves that validation stopped the calls before a
  // tool was entered.
  const auto counting = ResultRunFunc([&](const Context&, std::string_view, std::string_view) {
    ++runs;
    return ToolResult{"ran", nullptr, false, "", ""};
  });
  ASSERT_THAT(reg.Register({"write", "w", write_schema}, counting), testing::IsOk());
  ASSERT_THAT(reg.Register({"other", "o", write_schema}, counting), testing::IsOk());
  struct Case {
    std::string name, tool, args, want;
  };
  // Ends at the opening brace because the table compares prefixes only; the example that follows
  // the brace is checked separately at the end of the test. The same hint is expected when content
  // is present but is a number.
  const std::string hint_start = "error: missing required parameter \"content\". You must pass both \"path\" and "
                                 "\"content\" in one call. Example: {";
  const Case cases[] = {
      {"write without content gets the hint", "write", R"({"path":"a.txt"})", hint_start},
      {"write with content not a string", "write", R"({"path":"a.txt","content":3})", hint_start},
      {"write without both names the path", "write", R"({})", "error: missing required parameter \"path\""},
      {"another tool gets the plain message", "other", R"({"path":"a.txt"})",
       "error: missing required parameter \"content\""},
      {"array arguments", "other", "[1]", "error: invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutcome out = reg.Execute(Context::Background(), "c1", c.tool, c.args);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->error);
    // Unlike an unknown tool, a schema failure sets no error: the problem is told in the result
    // alone.
    EXPECT_FALSE(out.error);
    EXPECT_THAT(out.result->output, ::testing::StartsWith(c.want));
  }
  EXPECT_EQ(runs, 0);
  // The example in the hint is itself a complete, valid write call.
  ToolOutcome hinted = reg.Execute(Context::Background(), "c1", "write", R"({"path":"a.txt"})");
  // Takes everything from the first brace to the end, so this relies on the example closing the
  // message and on no brace coming before it. With text added after the example, the validation
  // below would fail.
  const std::string example = hinted.result->output.substr(hinted.result->output.find('{'));
  EXPECT_THAT(schema::ValidateArgs(write_schema, example), testing::IsOk());
}

TEST(RegistryTest, ExceptionInToolBecomesErrorResult) {
  Registry reg;
  ASSERT_THAT(reg.Register({"boom", "", ""},
                           [](const Context&, std::string_view, std::string_view) -> ToolOutcome {
                             throw std::runtime_error("kaput");
                           }),
              testing::IsOk());
  // Execute has to turn the exception into a result; if it let the exception through, the test
  // would fail here. The exception's own text must survive into the output.
  ToolOutcome out = reg.Execute(Context::Background(), "c1", "boom", "{}");
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->error);
  EXPECT_THAT(out.result->output, HasSubstr("kaput"));
}

TEST(CompositeRegistryTest, EarlierLayerWins) {
  Registry first, second;
  ASSERT_THAT(first.Register({"shared", "from first", ""}, Answer("first")), testing::IsOk());
  ASSERT_THAT(second.Register({"shared", "from second", ""}, Answer("second")), testing::IsOk());
  ASSERT_THAT(second.Register({"only_second", "", ""}, Answer("only")), testing::IsOk());
  CompositeRegistry comp;
  // The order of the Add calls is the order of precedence, so swapping these two lines would make
  // "second" answer for the shared name.
  comp.Add(first);
  comp.Add(second);
  const std::vector<ToolDef> defs = comp.Definitions();
  EXPECT_THAT(Names(defs), ElementsAre("shared", "only_second"));
  // The shared name is listed once and with the first layer's description, so what is advertised
  // and what runs come from the same layer.
  EXPECT_EQ(defs[0].description, "from first");
  EXPECT_EQ(comp.Execute(Context::Background(), "c", "shared", "{}").result->output, "first");
  EXPECT_EQ(comp.Execute(Context::Background(), "c", "only_second", "{}").result->output, "only");
  ToolOutcome missing = comp.Execute(Context::Background(), "c", "absent", "{}");
  EXPECT_EQ(missing.result->output, "error: tool not found: absent");
  EXPECT_THAT(missing.error, testing::ErrorIs(kErrToolNotFound));
}

TEST(MutableCompositeRegistryTest, RegisteredToolsJoinBehindEarlierLayers) {
  Registry host;
  ASSERT_THAT(host.Register({"fetch", "host", ""}, Answer("host")), testing::IsOk());
  MutableCompositeRegistry reg;
  reg.Add(host);
  // Added after the host, so tools registered later rank behind it. Register puts them in this
  // layer and not in `host`.
  reg.AddMutableLayer();
  // A name already held by an earlier layer is accepted here, but the new tool is shadowed:
  // "fetch" still answers "host". Duplicates are refused within the mutable layer, as the second
  // "made" shows.
  ASSERT_THAT(reg.Register({"fetch", "agent", ""}, Answer("agent")), testing::IsOk());
  ASSERT_THAT(reg.Register({"made", "agent", ""}, Answer("made")), testing::IsOk());
  EXPECT_THAT(reg.Register({"made", "again", ""}, Answer("x")), testing::ErrorIs(kErrDuplicateToolName));
  EXPECT_THAT(Names(reg.Definitions()), ElementsAre("fetch", "made"));
  EXPECT_EQ(reg.Execute(Context::Background(), "c", "fetch", "{}").result->output, "host");
  EXPECT_EQ(reg.Execute(Context::Background(), "c", "made", "{}").result->output, "made");
}

// The definitions the model sees are fixed texts; any change to them shows
// up here. Regenerate with OSTREL_UPDATE_GOLDEN=1 after a deliberate change.
TEST(NewDefaultRegistryTest, DefinitionsMatchGoldenFile) {
  testing::TempDir dir;
  afs::Policy policy(dir.path().string());
  Result<std::unique_ptr<Registry>> reg = NewDefaultRegistry(policy, Options{});
  ASSERT_THAT(reg, testing::IsOk());
  std::string got;
  // Name, description and parameters go in as they are, followed by a blank line, so a changed
  // space or a different order of tools is enough to fail the comparison.
  for (const ToolDef& d : (*reg)->Definitions()) got += d.name + "\n" + d.description + "\n" + d.parameters + "\n\n";
  const std::string golden_path = std::string(OSTREL_TOOLS_TESTDATA) + "/default_definitions.golden";
  if (std::getenv("OSTREL_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened again below. In such a run the comparison therefore reads back the
    // text just written; binary mode keeps line ends unchanged in both directions.
    std::ofstream(golden_path, std::ios::binary) << got;
  }
  std::ifstream in(golden_path, std::ios::binary);
  ASSERT_TRUE(in) << golden_path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
  // Spelled out here as well, so regenerating the golden file does not by itself accept a tool
  // that was added, dropped or moved.
  EXPECT_THAT(Names((*reg)->Definitions()),
              ElementsAre("read", "write", "edit", "exec", "grep", "find", "ls", "truncate", "workspace_info"));
}

TEST(NewDefaultRegistryTest, ValidationRunsBeforeTheTools) {
  testing::TempDir dir;
  afs::Policy policy(dir.path().string());
  auto reg = NewDefaultRegistry(policy, Options{});
  ASSERT_THAT(reg, testing::IsOk());
  struct Case {
    std::string name, tool, args, want;
  };
  // The first two rows get past the schema check and are refused by the tool itself: 1.5 fails
  // when the limit is decoded, and a null path counts as no path. The third row succeeds, which is
  // why the loop does not look at the error flag.
  const Case cases[] = {
      {"fractional limit passes the schema, not the tool", "read", R"({"path":"a","limit":1.5})",
       "error: invalid args: "},
      {"null path passes the schema, not the tool", "read", R"({"path":null})", "error: path is required"},
      {"workspace_info takes anything", "workspace_info", R"({"x":1})", "Current environment:\n{\n  \"home_dir\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutcome out = (*reg)->Execute(Context::Background(), "c", c.tool, c.args);
    ASSERT_TRUE(out.result);
    EXPECT_THAT(out.result->output, ::testing::StartsWith(c.want));
  }
  ToolOutcome info = (*reg)->Execute(Context::Background(), "c", "workspace_info", "{}");
  // The output is a heading followed by JSON, so parsing starts at the first brace. Parsing also
  // fails if other text follows the object.
  const nlohmann::json body = nlohmann::json::parse(info.result->output.substr(info.result->output.find('{')));
  EXPECT_EQ(body["platform"], std::string(afs::PlatformName()));
  EXPECT_EQ(body["workspace_root"], policy.WorkspaceRoot());
  EXPECT_FALSE(info.result->error);
}

// A tool deaf to its context: it answers "late" once `released` is ready.
RunFunc Deaf(std::shared_future<void> released) {
  // The shared future is copied into the closure, so several calls can wait for the same release,
  // and a call still running does not depend on the caller's variable.
  return ResultRunFunc([released](const Context&, std::string_view, std::string_view) {
    released.wait();
    ToolResult r;
    r.output = "late";
    return r;
  });
}

// A call within its time: the inner outcome. A tool that stops at its
// context's end: its own outcome at the limit. One deaf to its context: given
// up once the grace is over. The caller's context ending ends the wait too.
TEST(TimeLimitRegistryTest, EveryCallEndsWithinItsBound) {
  using namespace std::chrono_literals;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Registry inner;
  ASSERT_THAT(inner.Register(ToolDef{"quick", "", ""}, Answer("done")), ostrel::testing::IsOk());
  ASSERT_THAT(inner.Register(ToolDef{"patient", "", ""},
                             ResultRunFunc([](const Context& ctx, std::string_view, std::string_view) {
                               // 60s is far beyond the 5s checked below, so a pass means the wait
                               // ended with the context and not by itself.
                               ctx.WaitFor(60s);
                               ToolResult r;
                               r.output = "stopped: " + (ctx.Err() ? ctx.Err()->message() : std::string("-"));
                               return r;
                             })),
              ostrel::testing::IsOk());
  ASSERT_THAT(inner.Register(ToolDef{"deaf", "", ""}, Deaf(released)), ostrel::testing::IsOk());
  // Cancelled before the call is made, so the context has already ended when Execute starts. The
  // deaf tool is used with it because that tool will not return by itself, so only the wrapper can
  // end the wait.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    std::string name, tool;
    Context ctx;
    std::string want;
    bool error;
  };
  const Case cases[] = {
      {"within its time", "quick", Context::Background(), "done", false},
      {"stops at its context's end", "patient", Context::Background(), "stopped: context deadline exceeded", false},
      {"deaf to its context", "deaf", Context::Background(),
       "error: tool \"deaf\" did not finish within 200ms; it was stopped", true},
      {"the caller's context ended", "deaf", cancelled, "error: context canceled", true},
  };
  {
    // 200ms for the limit and 200ms for the grace let the deaf call end after about 400ms, well
    // inside the 5s check even on a slow machine.
    TimeLimitRegistry bounded(inner, 200ms, 200ms);
    EXPECT_THAT(Names(bounded.Definitions()), ElementsAre("quick", "patient", "deaf"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto started = std::chrono::steady_clock::now();
      ToolOutcome out = bounded.Execute(c.ctx, "c", c.tool, "{}");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      ASSERT_TRUE(out.result);
      EXPECT_EQ(out.result->output, c.want);
      EXPECT_EQ(out.result->error, c.error);
    }
    // Two deaf calls have been given up by now and their tools still wait on this promise. It must
    // be fulfilled before the closing brace, or the wrapper's destructor would wait for them
    // without end.
    release.set_value();
  }  // waits for the given-up calls' threads
}

// A call given up while its tool goes on holds the registry's owner: the
// last other reference to the owner goes without waiting for the tool, and
// the owner (the registry with it) goes once the tool has returned.
TEST(TimeLimitRegistryTest, AGivenUpCallKeepsItsOwnerAndHoldsUpNoOne) {
  using namespace std::chrono_literals;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> gone;
  std::future<void> owner_gone = gone.get_future();
  // Holds a registry together with the wrapper that borrows it, and reports its own destruction
  // through a promise that lives outside it.
  struct Owner {
    explicit Owner(std::promise<void>& gone) : gone_(gone) {}
    ~Owner() {
      // Resetting by hand puts the end of the wrapper ahead of the signal on gone_; left to the
      // members' own destruction, it would come after the signal.
      limited.reset();  // before the registry it borrows
      gone_.set_value();
    }
    std::promise<void>& gone_;
    Registry inner;
    std::unique_ptr<TimeLimitRegistry> limited;
  };
  auto owner = std::make_shared<Owner>(gone);
  ASSERT_THAT(owner->inner.Register(ToolDef{"deaf", "", ""}, Deaf(released)), ostrel::testing::IsOk());
  // The wrapper is handed the owner that holds it. A lasting strong reference there would form a
  // cycle and the owner would never go, which the last expectation would catch.
  owner->limited = std::make_unique<TimeLimitRegistry>(owner->inner, 20ms, 20ms, owner);
  ToolOutcome out = owner->limited->Execute(Context::Background(), "c", "deaf", "{}");
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->error);

  // Dropped on another thread, so a release that blocks shows up as a timeout below instead of
  // hanging the test.
  auto dropped = std::async(std::launch::async, [&owner] { owner.reset(); });
  const bool dropped_at_once = dropped.wait_for(5s) == std::future_status::ready;
  // An EXPECT and not an ASSERT, so a failure still reaches the release below; otherwise the deaf
  // tool would go on waiting.
  EXPECT_TRUE(dropped_at_once) << "dropping the owner waited for the given-up call";
  // A wait of 0s only polls. A timeout means the destructor has not signalled, so the given-up
  // call still keeps the owner alive.
  EXPECT_EQ(owner_gone.wait_for(0s), std::future_status::timeout) << "the owner went while its call ran";
  release.set_value();
  EXPECT_EQ(owner_gone.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace ostrel::coder::tools
