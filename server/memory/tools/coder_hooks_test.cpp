#include "server/memory/tools/coder_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "server/gateway/loop/runctx/runctx.h"
#include "testing/matchers.h"

namespace ostrel::memory::tools {
namespace {

namespace runctx = gateway::loop::runctx;
using namespace std::chrono_literals;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;

// The shapes the coding agent gives the hooks.
struct FakeBeforeRunResult {
  // The hook fills `prepend_messages` only; the other two members are here so the test can check
  // that they stay empty.
  std::string system_prompt;
  std::vector<llm::Message> prepend_messages;
  std::vector<llm::Message> append_messages;
};
struct FakeLine {
  std::string kind;
  std::string content;
};

// Answers with one fixed preference, with an empty list for the query "nothing", or with an error
// while `fail` is set.
class FakeRetriever final : public Retriever {
 public:
  Result<std::vector<RetrievalResult>> Retrieve(const Context&, std::string_view query, const Filter* filter,
                                                int budget) override {
    ++calls;
    // These expectations run on every call, so each recall in the test also checks that the hook
    // passes no filter and the fixed budget.
    EXPECT_EQ(filter, nullptr);
    EXPECT_EQ(budget, 4000);
    if (fail) return Fail("search broke");
    if (query == "nothing") return std::vector<RetrievalResult>{};
    RetrievalResult r;
    r.memory.content = "Owner prefers dark mode";
    r.memory.type = "preference";
    return std::vector<RetrievalResult>{r};
  }
  bool fail = false;
  int calls = 0;
};

// Builds a background context whose persona has the given memory access; a plain background
// context stands for a run without a persona.
Context WithAccess(std::string access) {
  persona::Context p;
  p.capabilities.memory_access = std::move(access);
  return runctx::WithPersonaContext(Context::Background(), std::move(p));
}

TEST(CoderBeforeRunHookTest, PrependsRecalledMemoriesOrNothing) {
  // A null retriever yields an empty std::function, which converts to false, so a caller can test
  // for it before installing the hook.
  EXPECT_FALSE(CoderBeforeRunHook<FakeBeforeRunResult>(nullptr, log::Default()));
  FakeRetriever retriever;
  auto hook = CoderBeforeRunHook<FakeBeforeRunResult>(&retriever, log::Default());
  ASSERT_TRUE(hook);
  const Context ctx = Context::Background();

  // The hook ignores its last two arguments, so "system" and 3 must leave no trace in the result.
  Result<std::optional<FakeBeforeRunResult>> got = hook(ctx, "theme?", "system", 3);
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ((*got)->prepend_messages.size(), 1u);
  const llm::Message& m = (*got)->prepend_messages[0];
  EXPECT_EQ(m.role, "user");
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(m.content[0].type, "text");
  EXPECT_THAT(m.content[0].text, HasSubstr("1. [Preference] Owner prefers dark mode"));
  EXPECT_TRUE((*got)->system_prompt.empty());
  EXPECT_TRUE((*got)->append_messages.empty());

  // The empty prompt is turned away before the retriever is called, while "nothing" reaches it and
  // recalls no memories. Both end as a success without a value.
  for (const char* prompt : {"", "nothing"}) {
    SCOPED_TRACE(prompt);
    got = hook(ctx, prompt, "system", 0);
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->has_value());
  }
  retriever.fail = true;
  got = hook(ctx, "theme?", "system", 0);
  ASSERT_THAT(got, IsOk());  // the run goes on without memories
  EXPECT_FALSE(got->has_value());

  retriever.fail = false;
  // An unchanged call count shows that access "none" is refused before any search and not by
  // discarding its results.
  const int before = retriever.calls;
  got = hook(WithAccess("none"), "theme?", "system", 0);
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(retriever.calls, before);
  got = hook(WithAccess("read_only"), "theme?", "system", 0);
  EXPECT_TRUE(got->has_value());
}

struct Turn {
  std::string session, run, user, assistant;
  bool has_persona = false;
};

TEST(CoderTranscriptHookTest, ExtractsTheFirstUserTextAndTheJoinedAnswer) {
  // Guards `turns`, which the extraction thread appends to and the test thread reads. Both are
  // declared before `extractions`, so they outlive the threads its destructor waits for.
  std::mutex mu;
  std::vector<Turn> turns;
  CoderExtractions extractions([&](const Context& ctx, std::string_view session, std::string_view run,
                                   std::string_view user, std::string_view assistant) {
    std::lock_guard lock(mu);
    // The views are copied into strings because the record is read after the extraction has ended.
    turns.push_back({std::string(session), std::string(run), std::string(user), std::string(assistant),
                     runctx::PersonaContextFromContext(ctx) != nullptr});
  });
  struct Case {
    const char* name;
    std::vector<FakeLine> lines;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // In the first case the empty user line is passed over, "first" is taken and "second" ignored;
  // the tool lines are skipped and the answers "a" and "b" become "a\nb". The others lack one side
  // of the turn or both, so nothing is extracted.
  const Case cases[] = {
      {"user and two answers",
       {{"user_message", ""}, {"user_message", "first"}, {"tool_call", "{}"}, {"assistant_text", "a"},
        {"user_message", "second"}, {"tool_result", "out"}, {"assistant_text", "b"}},
       std::pair<std::string, std::string>{"first", "a\nb"}},
      {"no assistant text", {{"user_message", "hello"}, {"tool_result", "x"}}, std::nullopt},
      {"no user message", {{"assistant_text", "hello"}}, std::nullopt},
      {"no lines", {}, std::nullopt},
  };
  const Context run_ctx = WithAccess("read_write");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Released again before the hook runs: the extractor takes the same mutex, so holding it
      // during WaitAll would keep the extraction from finishing.
      std::lock_guard lock(mu);
      turns.clear();
    }
    auto hook = CoderTranscriptHook<FakeLine>(extractions, run_ctx, "sess", "run-1");
    ASSERT_TRUE(hook);
    hook(c.lines);
    // The hook returns before the extraction has run, so `turns` means nothing until this wait
    // succeeds.
    ASSERT_TRUE(extractions.WaitAll(30s));
    std::lock_guard lock(mu);
    if (!c.want) {
      EXPECT_TRUE(turns.empty());
      continue;
    }
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].session, "sess");
    EXPECT_EQ(turns[0].run, "run-1");
    EXPECT_EQ(turns[0].user, c.want->first);
    EXPECT_EQ(turns[0].assistant, c.want->second);
    EXPECT_TRUE(turns[0].has_persona);  // the run's values reach the extraction
  }
  // Extraction writes memories, so "read_only" gets an empty function, while a run without a
  // persona gets a working hook.
  EXPECT_FALSE(CoderTranscriptHook<FakeLine>(extractions, WithAccess("read_only"), "s", "r"));
  EXPECT_TRUE(CoderTranscriptHook<FakeLine>(extractions, Context::Background(), "s", "r"));
}

}  // namespace
}  // namespace ostrel::memory::tools
