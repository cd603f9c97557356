#include "coder/agent/compactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coder/agent/scripted_provider_for_test.h"
#include "coder/agent/tokens.h"
#include "coder/context/prompts.h"
#include "lib/llm/errors.h"
#include "lib/llm/registry.h"
#include "lib/session/content.h"
#include "testing/matchers.h"

namespace ostrel::coder::agent {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedProvider;
using testing::TextReply;

// Builds a conversation step by step on the active path.
struct Builder {
  session::Session s;
  int calls = 0;

  Builder& User(std::string text) {
    session::AddUser(s, text, {});
    return *this;
  }
  Builder& Say(std::string text) {
    session::AddAssistant(s, llm::Response{.content = {{.type = "text", .text = std::move(text)}}});
    return *this;
  }
  // A call and its result.
  Builder& Tool(std::string name, std::string path, std::string output) {
    const std::string id = "call_" + std::to_string(calls++);
    session::AddAssistant(s, llm::Response{.content = {{.type = "tool_use",
                                                          .tool_use_id = id,
                                                          .name = std::move(name),
                                                          .args = R"({"path":")" + path + R"("})"}}});
    session::AddToolResult(s, id, llm::tools::ToolResult{.output = std::move(output)});
    return *this;
  }
};

std::vector<std::string> Roles(session::Session& s) {
  std::vector<std::string> out;
  for (const session::Message& m : s.LinearHistory()) {
    bool result = session::ParseContent(m.content).front().type == "tool_result";
    out.push_back(result ? "result" : m.role);
  }
  return out;
}

int Tokens(const session::Message& m) { return CharsToTokens(EstimateChars(m)); }

CompactionOptions Options(int keep_recent_tokens, int reserve = 1000) {
  return CompactionOptions{.token_threshold = 1,
                           .keep_recent_tokens = keep_recent_tokens,
                           .reserve_tokens = reserve,
                           .summarise_role = "user"};
}

const std::string kBig(4000, 'r');

// u1 [read x] ok | u2 [edit y] [read z] done: a cut at the read of z
// (index 7) splits the second turn.
Builder SplitTurnSession() {
  Builder b;
  b.User("first task").Tool("read", "src/x.go", kBig).Say("ok");
  b.User("second task").Tool("edit", "src/y.go", kBig).Tool("read", "src/z.go", kBig).Say("finished");
  return b;
}

// keep_recent_tokens that puts the cut exactly at path[index].
int KeepFrom(session::Session& s, size_t index) {
  std::vector<session::Message> path = s.LinearHistory();
  int sum = 0;
  for (size_t i = index; i < path.size(); ++i) sum += Tokens(path[i]);
  return sum;
}

TEST(CompactTest, UnderThresholdOrDisabledChangesNothing) {
  Builder b;
  for (int i = 0; i < 5; ++i) b.User("q" + std::to_string(i)).Say("a");
  auto provider = std::make_shared<ScriptedProvider>();
  DefaultCompactor compactor(provider, "m");
  const size_t before = b.s.messages.size();
  EXPECT_THAT(compactor.Compact(Context::Background(), b.s,
                                {.token_threshold = 1'000'000, .keep_last_n_turns = 2, .summarise_role = "user"}),
              IsOk());
  EXPECT_THAT(compactor.Compact(Context::Background(), b.s, {.token_threshold = 0, .summarise_role = "bogus"}),
              IsOk());
  EXPECT_EQ(b.s.messages.size(), before);
  EXPECT_TRUE(provider->requests().empty());

  Status bad_role = compactor.Compact(Context::Background(), b.s, {.token_threshold = 1'000'000, .summarise_role = "bot"});
  ASSERT_FALSE(bad_role);
  EXPECT_EQ(bad_role.error().message(), R"(compaction: SummariseRole must be "system" or "user", got "bot")");
  DefaultCompactor no_provider(nullptr, "m");
  EXPECT_FALSE(no_provider.Compact(Context::Background(), b.s, Options(1)));
}

TEST(FindCutPointTest, NeverCutsBetweenACallAndItsResult) {
  Builder b;
  b.User("task").Tool("read", "a", kBig).Say("done");
  std::vector<session::Message> path = b.s.LinearHistory();  // user, call, result, text
  // The budget is reached inside the tool result: the cut moves on to the
  // next assistant message.
  CutPoint cut = FindCutPoint(path, 0, 4, Tokens(path[3]) + 1);
  EXPECT_EQ(cut.first_kept, 3);
  EXPECT_TRUE(cut.split_turn);
  EXPECT_EQ(cut.turn_start, 0);
  // No valid cut at or after the result: the earliest valid cut point.
  path.pop_back();
  EXPECT_EQ(FindCutPoint(path, 0, 3, 1).first_kept, 0);
  // A cut at a user message splits nothing.
  Builder two;
  two.User("one").Say("a").User("two").Say("b");
  std::vector<session::Message> p2 = two.s.LinearHistory();
  CutPoint at_user = FindCutPoint(p2, 0, 4, Tokens(p2[3]) + Tokens(p2[2]));
  EXPECT_EQ(at_user.first_kept, 2);
  EXPECT_FALSE(at_user.split_turn);
}

TEST(CompactTest, SplitTurnAddsTheTurnContextAndFileLists) {
  Builder b = SplitTurnSession();
  auto provider = std::make_shared<ScriptedProvider>();
  provider->Enqueue(TextReply("SUMMARY"));
  provider->Enqueue(TextReply("PREFIX"));
  DefaultCompactor compactor(provider, "summariser");
  // The first turn is summarised, "second task" and the edit are the turn prefix.
  ASSERT_THAT(compactor.Compact(Context::Background(), b.s, Options(KeepFrom(b.s, 7))), IsOk());

  EXPECT_THAT(Roles(b.s), ElementsAre("user", "assistant", "result", "assistant"));
  session::Message summary = b.s.LinearHistory().front();
  EXPECT_EQ(session::TextContent(summary.content),
            "SUMMARY\n\n---\n\n**Turn Context (split turn):**\n\nPREFIX"
            "\n\n<read-files>\nsrc/x.go\n</read-files>\n\n<modified-files>\nsrc/y.go\n</modified-files>");
  EXPECT_EQ(summary.meta["compacted"], true);
  EXPECT_EQ(summary.meta["originalCount"], 7);
  EXPECT_EQ(summary.meta["readFiles"], nlohmann::json::array({"src/x.go"}));
  EXPECT_EQ(summary.meta["modifiedFiles"], nlohmann::json::array({"src/y.go"}));
  EXPECT_EQ(b.s.messages.size(), 4u);

  std::vector<llm::Request> requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].model, "summariser");
  EXPECT_EQ(requests[0].system, context::kSummarizerSystemPrompt);
  const std::string& first = requests[0].messages.at(0).content.at(0).text;
  EXPECT_TRUE(first.starts_with("<conversation>\n[User]: first task\n\n[Assistant tool calls]: "
                                 "read(path=\"src/x.go\")\n\n[Tool result]: rrr"));
  EXPECT_TRUE(first.ends_with("rrr\n\n[Assistant]: ok\n</conversation>\n\n" +
                              std::string(context::kSummaryInitialInstructions)));
  const std::string& prefix = requests[1].messages.at(0).content.at(0).text;
  EXPECT_TRUE(prefix.starts_with("<conversation>\n[User]: second task\n\n[Assistant tool calls]: "
                                  "edit(path=\"src/y.go\")\n\n[Tool result]: rrr"));
  EXPECT_THAT(prefix, HasSubstr(context::kTurnPrefixInstructions));
}

TEST(CompactTest, MaxTokensFollowTheReserve) {
  struct Case {
    int reserve, want_summary, want_prefix;
  };
  for (const Case& c : {Case{1000, 800, 500}, Case{300, 256, 256}, Case{0, 819, 512}}) {
    SCOPED_TRACE(c.reserve);
    Builder b = SplitTurnSession();
    auto provider = std::make_shared<ScriptedProvider>();
    provider->Enqueue(TextReply("S"));
    provider->Enqueue(TextReply("P"));
    DefaultCompactor compactor(provider, "m");
    ASSERT_THAT(compactor.Compact(Context::Background(), b.s, Options(KeepFrom(b.s, 7), c.reserve)), IsOk());
    ASSERT_EQ(provider->requests().size(), 2u);
    EXPECT_EQ(provider->requests()[0].options.max_tokens, c.want_summary);
    EXPECT_EQ(provider->requests()[1].options.max_tokens, c.want_prefix);
  }
}

TEST(CompactTest, CutAtAUserMessageGivesOneSummary) {
  Builder b;
  b.User("one").Say(kBig).User("two").Say("b");
  auto provider = std::make_shared<ScriptedProvider>();
  provider->Enqueue(TextReply("ONLY"));
  DefaultCompactor compactor(provider, "m");
  ASSERT_THAT(compactor.Compact(Context::Background(), b.s, Options(KeepFrom(b.s, 2))), IsOk());
  EXPECT_EQ(provider->requests().size(), 1u);
  EXPECT_EQ(session::TextContent(b.s.LinearHistory().front().content), "ONLY");
  EXPECT_THAT(Roles(b.s), ElementsAre("user", "user", "assistant"));
}

// A conversation larger than the summariser's own bound (one huge tool
// result among others) is summarised in parts, each request within the
// bound, each part updating the summary so far; the huge result is cut to
// fit. Without a bound it all goes in one request.
TEST(CompactTest, WhatTheSummariserIsGivenStaysWithinItsBound) {
  auto build = [] {
    Builder b;
    b.User("read it").Tool("read", "big.txt", std::string(200'000, 'w')).Say("read");
    for (int i = 0; i < 6; ++i) b.User("more " + std::to_string(i)).Say(kBig);
    b.User("last").Say("b");
    return b;
  };
  constexpr int kBound = 8000;  // tokens
  Builder bounded = build();
  auto provider = std::make_shared<ScriptedProvider>();
  for (int i = 0; i < 40; ++i) provider->Enqueue(TextReply("SUMMARY " + std::to_string(i)));
  DefaultCompactor compactor(provider, "m");
  CompactionOptions options = Options(KeepFrom(bounded.s, bounded.s.LinearHistory().size() - 2));
  options.max_input_tokens = kBound;
  ASSERT_THAT(compactor.Compact(Context::Background(), bounded.s, options), IsOk());
  const std::vector<llm::Request> requests = provider->requests();
  ASSERT_GT(requests.size(), 1u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& prompt = requests[i].messages.at(0).content.at(0).text;
    EXPECT_LE(prompt.size(), static_cast<size_t>(kBound) * 4);
    // Every part after the first carries the summary of those before it.
    if (i > 0) EXPECT_THAT(prompt, HasSubstr("SUMMARY " + std::to_string(i - 1)));
  }
  bool cut = false;
  for (const llm::Request& r : requests) cut |= r.messages[0].content[0].text.find("bytes of this message left out") != std::string::npos;
  EXPECT_TRUE(cut);
  EXPECT_EQ(session::TextContent(bounded.s.LinearHistory().front().content).rfind("SUMMARY " + std::to_string(requests.size() - 1), 0), 0u);

  Builder unbounded = build();
  auto one = std::make_shared<ScriptedProvider>();
  one->Enqueue(TextReply("ALL"));
  DefaultCompactor whole(one, "m");
  ASSERT_THAT(whole.Compact(Context::Background(), unbounded.s,
                            Options(KeepFrom(unbounded.s, unbounded.s.LinearHistory().size() - 2))),
              IsOk());
  ASSERT_EQ(one->requests().size(), 1u);
  EXPECT_GT(one->requests()[0].messages[0].content[0].text.size(), 200'000u);
}

// A summariser on a model whose window holds `limit` bytes of prompt: it
// refuses a longer request as too long, as a local model's server does.
class SmallWindowSummariser final : public llm::Provider {
 public:
  explicit SmallWindowSummariser(size_t limit) : limit_(limit) {}
  Result<llm::Response> Complete(const Context&, const llm::Request& request) override {
    const size_t size = request.messages.at(0).content.at(0).text.size();
    sizes.push_back(size);
    if (size > limit_) {
      return Fail(llm::KindError(llm::kErrContextLength, "maximum context length is exceeded"));
    }
    llm::Response out;
    out.content.push_back({.type = "text", .text = "SUMMARY " + std::to_string(sizes.size())});
    return out;
  }
  Result<std::unique_ptr<llm::StreamIterator>> Stream(const Context&, const llm::Request&) override {
    return Fail(Error("not streamed"));
  }
  std::vector<size_t> sizes;

 private:
  const size_t limit_;
};

// A summariser that refuses what it is given as too long is given smaller
// parts until they fit; a refusal at the floor of the parts is the
// compaction's error. With the provider's registry name, the refusal lowers
// the summarising model's window for later compactions.
TEST(CompactTest, ARefusedSummaryIsMadeAgainInSmallerParts) {
  auto build = [] {
    Builder b;
    b.User("read it").Tool("read", "big.txt", std::string(200'000, 'w')).Say("read");
    b.User("last").Say("b");
    return b;
  };
  const struct {
    const char* name;
    size_t limit;
    bool ok;
  } cases[] = {{"fits once halved", 70'000, true}, {"fits at the floor", 20'000, true}, {"never fits", 1'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b = build();
    auto provider = std::make_shared<SmallWindowSummariser>(c.limit);
    DefaultCompactor compactor(provider, "small-summariser", "", "ollama");
    const Status compacted =
        compactor.Compact(Context::Background(), b.s, Options(KeepFrom(b.s, b.s.LinearHistory().size() - 2)));
    ASSERT_FALSE(provider->sizes.empty());
    EXPECT_GT(provider->sizes.front(), c.limit);  // one part at first: no bound was given
    const nlohmann::json first = b.s.LinearHistory().front().meta;
    const bool summarised = first.is_object() && first.value("compacted", false);
    if (c.ok) {
      EXPECT_THAT(compacted, IsOk());
      EXPECT_LE(provider->sizes.back(), c.limit);
      EXPECT_TRUE(summarised);
    } else {
      EXPECT_THAT(compacted, ::ostrel::testing::ErrorIs(llm::kErrContextLength));
      EXPECT_FALSE(summarised);
      EXPECT_LT(provider->sizes.size(), 12u);  // halved each time, down to the floor
    }
  }
  EXPECT_GT(llm::LearnedContextWindow("ollama", "small-summariser"), 0);
}

TEST(CompactTest, SecondCompactionUpdatesThePreviousSummary) {
  Builder b;
  b.User("one").Tool("read", "a.txt", kBig).Tool("edit", "b.txt", kBig).User("two").Say("b");
  auto provider = std::make_shared<ScriptedProvider>();
  DefaultCompactor compactor(provider, "m");
  CompactionOptions first = Options(KeepFrom(b.s, 5));
  first.on_before_compact = [](const CompactionPreparation& prep) {
    EXPECT_EQ(prep.first_kept_index, 5);
    EXPECT_THAT(prep.read_files, ElementsAre("a.txt"));
    EXPECT_THAT(prep.modified_files, ElementsAre("b.txt"));
    EXPECT_FALSE(prep.is_split_turn);
    return CompactionDecision{.summary = "FIRST"};
  };
  ASSERT_THAT(compactor.Compact(Context::Background(), b.s, first), IsOk());
  EXPECT_TRUE(provider->requests().empty());  // the hook's text, no model call

  b.Tool("read", "b.txt", kBig).Tool("write", "c.txt", kBig).User("three").Say("c");
  provider->Enqueue(TextReply("SECOND"));
  CompactionOptions second = Options(KeepFrom(b.s, b.s.LinearHistory().size() - 2));
  second.custom_instructions = "mention tests";
  ASSERT_THAT(compactor.Compact(Context::Background(), b.s, second), IsOk());

  ASSERT_EQ(provider->requests().size(), 1u);
  const std::string prompt = provider->requests()[0].messages.at(0).content.at(0).text;
  EXPECT_THAT(prompt, HasSubstr("<previous-summary>\nFIRST\n\n<read-files>\na.txt\n</read-files>"));
  EXPECT_THAT(prompt, HasSubstr(context::kSummaryUpdateInstructions));
  EXPECT_TRUE(prompt.ends_with("\n\n**Additional instructions:** mention tests"));
  // The earlier summary is not rendered as a message of the conversation.
  EXPECT_THAT(prompt, Not(HasSubstr("[User]: FIRST")));
  session::Message summary = b.s.LinearHistory().front();
  EXPECT_EQ(summary.meta["readFiles"], nlohmann::json::array({"a.txt"}));
  EXPECT_EQ(summary.meta["modifiedFiles"], nlohmann::json::array({"b.txt", "c.txt"}));
  EXPECT_THAT(Roles(b.s), ElementsAre("user", "user", "assistant"));
}

TEST(CompactTest, HookCancelsOrFailsAndSummariserFailureLeavesTheSession) {
  struct Case {
    std::string name;
    CompactionBeforeHook hook;
    bool queue_failure;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"hook cancels", [](const CompactionPreparation&) { return CompactionDecision{.cancel = true}; }, false, ""},
      {"hook throws",
       [](const CompactionPreparation&) -> CompactionDecision { throw std::runtime_error("bad hook"); }, false,
       "compaction: OnBeforeCompact panic: bad hook"},
      {"summariser fails", nullptr, true, "compaction summarise: provider down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.User("one").Say(kBig).User("two").Say("b");
    const std::vector<session::Message> before = b.s.messages;
    const std::string active = b.s.active_id;
    auto provider = std::make_shared<ScriptedProvider>();
    if (c.queue_failure) provider->Enqueue(testing::ErrorReply(Error("provider down")));
    DefaultCompactor compactor(provider, "m");
    CompactionOptions options = Options(KeepFrom(b.s, 2));
    options.on_before_compact = c.hook;
    Status s = compactor.Compact(Context::Background(), b.s, options);
    if (c.want_error.empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want_error);
    }
    EXPECT_EQ(b.s.messages.size(), before.size());
    EXPECT_EQ(b.s.active_id, active);
  }
}

TEST(CompactTest, OnlyAnEarlierSummaryBeforeTheCutIsLeftAlone) {
  Builder b;
  b.User("one").Say(kBig).User("two").Say("b");
  auto provider = std::make_shared<ScriptedProvider>();
  DefaultCompactor compactor(provider, "m");
  CompactionOptions options = Options(KeepFrom(b.s, 2));
  options.on_before_compact = [](const CompactionPreparation&) { return CompactionDecision{.summary = "S"}; };
  ASSERT_THAT(compactor.Compact(Context::Background(), b.s, options), IsOk());
  const size_t size = b.s.messages.size();
  ASSERT_THAT(compactor.Compact(Context::Background(), b.s, Options(KeepFrom(b.s, 1))), IsOk());
  EXPECT_EQ(b.s.messages.size(), size);
  EXPECT_TRUE(provider->requests().empty());
}

TEST(SerializeConversationTest, RendersRolesCallsAndSkipsMarkers) {
  session::Session s;
  session::AddUser(s, "hello", {});
  session::AddAssistant(s, llm::Response{.content = {{.type = "thinking", .text = "hmm"},
                                                     {.type = "text", .text = "sure"},
                                                     {.type = "tool_use", .tool_use_id = "c", .name = "grep",
                                                      .args = R"({"pattern":"a<b","limit":3,"glob":"*.go"})"},
                                                     {.type = "tool_use", .tool_use_id = "d", .name = "ls",
                                                      .args = "[1]"}}});
  session::AddToolResult(s, "c", llm::tools::ToolResult{.output = "match", .error = true});
  const std::string marker = s.Branch(s.active_id);
  ASSERT_FALSE(marker.empty());
  session::AddSystem(s, "");
  EXPECT_EQ(SerializeConversation(s.LinearHistory()),
            "[User]: hello\n\n[Assistant thinking]: hmm\n[Assistant]: sure\n"
            "[Assistant tool calls]: grep(glob=\"*.go\", limit=3, pattern=\"a\\u003cb\"); ls(?)\n\n"
            "[Tool result]: match");
}

}  // namespace
}  // namespace ostrel::coder::agent
