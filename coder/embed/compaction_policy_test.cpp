#include "coder/embed/compaction_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coder/agent/scripted_provider_for_test.h"
#include "coder/agent/tokens.h"
#include "lib/llm/errors.h"
#include "lib/llm/registry.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::embed {
namespace {

using agent::testing::ErrorReply;
using agent::testing::FuncRegistry;
using agent::testing::ScriptedProvider;
using agent::testing::TextReply;
using agent::testing::ToolReply;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kBig(4000, 'x');  // about 1000 tokens

// A store that counts saves and keeps the last saved session.
class CountingStore final : public agent::SessionStore {
 public:
  Status Append(const Context&, std::string_view, const std::vector<session::Message>&) override {
    return OkStatus();
  }
  Result<session::Session> Load(const Context&, std::string_view) override { return saved; }
  Status Save(const Context&, std::string_view id, const session::Session& s) override {
    ++saves;
    last_id = std::string(id);
    saved = s;
    if (fail) return std::unexpected(Error("disk full"));
    return OkStatus();
  }
  int saves = 0;
  bool fail = false;
  std::string last_id;
  session::Session saved;
};

// What each test sets up: a session with earlier turns, the provider that
// serves both the loop and the summariser, and the loop itself.
class PolicyTest : public ::testing::Test {
 protected:
  void Build(int turns) {
    for (int i = 0; i < turns; ++i) {
      session::AddUser(session_, "question " + std::to_string(i) + " " + kBig, {});
      session::AddAssistant(session_, llm::Response{.content = {{.type = "text", .text = "answer"}}});
    }
  }
  CompactionConfig Config(int policy, int window) {
    CompactionConfig c{.policy = {policy}, .llm_provider = provider_, .model = "m", .context_window = window,
                       .reserve_tokens = 100};
    c.compactor = ResolveCompactor(c);
    return c;
  }
  Status Run(const CompactionConfig& config, std::string_view text = "go") {
    agent::Loop loop(*provider_, registry_, session_, queue_, {.model = "m", .system_prompt = system_});
    session::AddUser(session_, text, {});  // the run stores its message first
    return RunLoopWithCompaction(Context::Background(), loop, config, session_, "sess", store_,
                                 [&](agent::Event e) { events_.push_back(std::move(e)); },
                                 CompactionHooks{.on_compaction_start = [&](std::string_view r, int) {
                                                   hook_calls_.push_back("start " + std::string(r));
                                                 },
                                                 .on_compaction_end = [&](const CompactionResult& r) {
                                                   hook_calls_.push_back("end " + r.reason);
                                                   throw std::runtime_error("ignored");
                                                 }});
  }
  std::vector<std::string> CompactionEvents() {
    std::vector<std::string> out;
    for (const agent::Event& e : events_) {
      if (const auto* s = std::get_if<agent::EventCompactionStart>(&e)) out.push_back("start " + s->reason);
      if (const auto* s = std::get_if<agent::EventCompactionEnd>(&e)) {
        out.push_back("end " + s->reason + (s->err ? " error" : ""));
      }
    }
    return out;
  }
  // Messages with this exact text: in the whole tree, and on the active path.
  std::pair<int, int> Count(std::string_view text) {
    int tree = 0, path = 0;
    for (const session::Message& m : session_.messages) tree += session::TextContent(m.content) == text;
    for (const session::Message& m : session_.LinearHistory()) path += session::TextContent(m.content) == text;
    return {tree, path};
  }

  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  FuncRegistry registry_;
  agent::MemQueue queue_;
  session::Session session_;
  CountingStore store_;
  std::string system_ = "system prompt";
  std::vector<agent::Event> events_;
  std::vector<std::string> hook_calls_;
};

// What the model is sent fits the window as it is known: no more answer
// asked for than a quarter of the window, no one tool result larger than half of the
// threshold; the size sent is kept for a refusal to be measured by.
TEST(FitRequestTest, AsksForAQuarterOfTheWindowAndCutsAToolResultLargerThanHalfTheThreshold) {
  const struct {
    const char* name;
    int window;
    int max_tokens;
    size_t result_bytes;
    int want_max_tokens;
    bool cut;
  } cases[] = {
      {"large window leaves both", 128000, 16384, 100'000, 16384, false},
      {"small window", 16384, 16384, 100'000, 4096, true},
      {"a result within half the threshold", 16384, 1000, 20'000, 1000, false},
      {"no answer size given", 16384, 0, 10, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionConfig config{.model = "m", .context_window = c.window, .sent = std::make_shared<SentRequest>()};
    llm::Request request{.model = "m", .system = "sys"};
    request.options.max_tokens = c.max_tokens;
    request.messages.push_back(
        {.role = "user", .content = {{.type = "tool_result", .tool_use_id = "c1", .result = std::string(c.result_bytes, 'x')}}});
    const std::optional<llm::Request> changed = FitRequestToWindow(config, request);
    EXPECT_EQ(changed.has_value(), c.max_tokens != c.want_max_tokens || c.cut);  // copied only to change it
    const llm::Request& fitted = changed ? *changed : request;
    EXPECT_EQ(fitted.options.max_tokens, c.want_max_tokens);
    const std::string& result = fitted.messages[0].content[0].result;
    const int threshold = CompactionThreshold(config);
    if (c.cut) {
      EXPECT_LE(result.size(), static_cast<size_t>(threshold) * 2 + 100);
      EXPECT_THAT(result, HasSubstr("more bytes of this result left out"));
    } else {
      EXPECT_EQ(result.size(), c.result_bytes);
    }
    EXPECT_EQ(config.sent->tokens, agent::CharsToTokens(static_cast<int64_t>(result.size() + 3)));
    EXPECT_EQ(request.messages[0].content[0].result.size(), c.result_bytes);  // the caller's copy stays whole
  }
}

TEST_F(PolicyTest, NoPolicyAndNoCompactorNeverCompacts) {
  Build(3);
  provider_->Enqueue(ErrorReply(Error("messages.2: unexpected tool_use_id found in tool_result blocks")));
  CompactionConfig config = Config(0, 1000);
  EXPECT_EQ(config.compactor, nullptr);
  EXPECT_THAT(Run(config), ErrorIs(llm::kErrToolPairing));
  EXPECT_TRUE(CompactionEvents().empty());
  EXPECT_EQ(store_.saves, 0);
}

TEST_F(PolicyTest, RefusedRequestIsCompactedAndRetriedOnce) {
  struct Case {
    std::string name;
    int policy;
    std::string refusal;
    std::string reason;
    int messages_in_tree;  // the user's message in the whole tree
  };
  const Case cases[] = {
      // The overflowed turn goes on where it stopped.
      {"overflow", kCompactOnOverflow, "prompt is too long: context length exceeded", "overflow", 1},
      // The retry answers the same stored message; none is added again.
      {"pairing without a policy bit", 0, "unexpected tool_use_id found in tool_result blocks",
       "tool_result_pairing", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = session::Session();
    provider_ = std::make_shared<ScriptedProvider>();
    events_.clear();
    hook_calls_.clear();
    store_ = CountingStore();
    Build(3);
    provider_->Enqueue(ErrorReply(Error(c.refusal)));  // the loop's first call
    provider_->Enqueue(TextReply("SUMMARY"));          // the summariser
    provider_->Enqueue(TextReply("answered"));         // the retry
    CompactionConfig config = Config(c.policy, 1000);
    if (c.policy == 0) {
      config.compactor = std::make_shared<agent::DefaultCompactor>(provider_, "m");
    }
    ASSERT_THAT(Run(config), IsOk());

    EXPECT_THAT(CompactionEvents(), ElementsAre("start " + c.reason, "end " + c.reason));
    EXPECT_THAT(hook_calls_, ElementsAre("start " + c.reason, "end " + c.reason));
    EXPECT_EQ(store_.saves, 1);
    EXPECT_EQ(store_.last_id, "sess");
    // The retry's path holds the user message once.
    EXPECT_EQ(Count("go"), std::make_pair(c.messages_in_tree, 1));
    std::vector<session::Message> path = session_.LinearHistory();
    EXPECT_EQ(session::TextContent(path.back().content), "answered");
    EXPECT_TRUE(path.front().meta.value("compacted", false));
    const std::vector<llm::Request> requests = provider_->requests();
    ASSERT_EQ(requests.size(), 3u);
    int go = 0;
    for (const llm::Message& m : requests[2].messages) go += !m.content.empty() && m.content[0].text == "go";
    EXPECT_EQ(go, 1);
  }
}

// The model counts more tokens than the estimate, so it refuses a request
// the estimate puts far under the threshold: the conversation is compacted
// all the same, and the turn goes on without making its tool call again.
TEST_F(PolicyTest, OverflowUnderTheEstimateCompactsAndGoesOnWithTheTurn) {
  Build(3);
  provider_->Enqueue(ToolReply({{.id = "c1", .name = "exec", .args = R"({"command":"make"})"}}));
  provider_->Enqueue(ErrorReply(Error("prompt is too long: context length exceeded")));
  provider_->Enqueue(TextReply("SUMMARY"));
  provider_->Enqueue(TextReply("answered"));
  ASSERT_THAT(Run(Config(kCompactOnOverflow, 1'000'000)), IsOk());

  EXPECT_THAT(CompactionEvents(), ElementsAre("start overflow", "end overflow"));
  EXPECT_EQ(registry_.calls().size(), 1u) << "the tool call is not made again";
  EXPECT_EQ(Count("go"), std::make_pair(1, 1));
  std::vector<session::Message> path = session_.LinearHistory();
  EXPECT_TRUE(path.front().meta.value("compacted", false));
  EXPECT_EQ(session::TextContent(path.back().content), "answered");
  // The request after the compaction still answers the call it made.
  const std::vector<llm::Request> requests = provider_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_LT(requests[3].messages.size(), requests[1].messages.size());
  bool answered = false;
  for (const llm::Message& m : requests[3].messages) {
    for (const llm::ContentBlock& b : m.content) answered |= b.type == llm::kBlockToolResult;
  }
  EXPECT_TRUE(answered);
}

// Many short messages stay far under the token threshold; compaction still
// runs before the path reaches the most messages a request may hold.
TEST_F(PolicyTest, ALongRunOfShortMessagesIsCompactedBeforeTheMessageLimit) {
  for (int i = 0; i < 200; ++i) {
    session::AddUser(session_, "q" + std::to_string(i), {});
    session::AddAssistant(session_, llm::Response{.content = {{.type = "text", .text = "a"}}});
  }
  provider_->Enqueue(TextReply("SUMMARY"));
  provider_->Enqueue(TextReply("answered"));
  CompactionConfig config = Config(kCompactPreRun | kCompactPostTurn, 1'000'000);
  config.max_messages = 500;
  ASSERT_THAT(Run(config), IsOk());
  EXPECT_THAT(CompactionEvents(), ElementsAre("start pre_run", "end pre_run"));
  const std::vector<llm::Request> requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LT(requests[1].messages.size(), 20u);

  // Under the limit's margin nothing happens.
  events_.clear();
  session_ = session::Session();
  Build(1);
  provider_->Enqueue(TextReply("done"));
  ASSERT_THAT(Run(config), IsOk());
  EXPECT_TRUE(CompactionEvents().empty());
}

TEST_F(PolicyTest, OverflowWithNothingBeforeTheAttemptFails) {
  provider_->Enqueue(ErrorReply(Error("context length exceeded")));
  Status s = Run(Config(kCompactOnOverflow, 1000));
  ASSERT_FALSE(s);
  EXPECT_THAT(s, ErrorIs(llm::kErrContextLength));
  EXPECT_TRUE(s.error().message().starts_with("context overflow: llm: context length exceeded"));
  EXPECT_TRUE(CompactionEvents().empty());
}

TEST_F(PolicyTest, OverflowWithoutItsBitFailsAtOnce) {
  Build(3);
  provider_->Enqueue(ErrorReply(Error("context length exceeded")));
  EXPECT_THAT(Run(Config(kCompactPreRun | kCompactPostTurn, 1'000'000)), ErrorIs(llm::kErrContextLength));
  EXPECT_TRUE(CompactionEvents().empty());
}

TEST_F(PolicyTest, PostTurnCountsTheSystemPromptAndReallyCompacts) {
  Build(3);
  provider_->Enqueue(TextReply("done"));
  provider_->Enqueue(TextReply("SUMMARY"));
  // After the turn the path alone stays just under the threshold; with the
  // system prompt it is over it, and the compactor measures the same way.
  session::Session probe = session_;
  session::AddUser(probe, "go", {});
  session::AddAssistant(probe, llm::Response{.content = {{.type = "text", .text = "done"}}});
  const int path_tokens = agent::EstimateTokens(probe.LinearHistory());
  system_ = std::string(400, 's');  // 100 tokens
  const int window = path_tokens + 50 + 100;  // threshold = path + 50 after the reserve
  ASSERT_THAT(Run(Config(kCompactPostTurn, window)), IsOk());
  EXPECT_THAT(CompactionEvents(), ElementsAre("start post_turn", "end post_turn"));
  EXPECT_TRUE(session_.LinearHistory().front().meta.value("compacted", false));
  EXPECT_EQ(store_.saves, 1);
  for (const agent::Event& e : events_) {
    if (const auto* end = std::get_if<agent::EventCompactionEnd>(&e)) {
      EXPECT_LT(end->tokens_after, end->tokens_before);
    }
  }
}

TEST_F(PolicyTest, UnderTheThresholdNothingIsReported) {
  Build(1);
  provider_->Enqueue(TextReply("done"));
  ASSERT_THAT(Run(Config(kCompactPreRun | kCompactPostTurn, 1'000'000)), IsOk());
  EXPECT_TRUE(CompactionEvents().empty());
  EXPECT_EQ(store_.saves, 0);
}

// A compaction before or after the turn that fails leaves the turn
// answered: the conversation still fits the model, the end event carries the
// error, and the next turn's compaction tries again.
TEST_F(PolicyTest, AFailedCompactionAroundTheTurnLeavesItAnswered) {
  Build(3);
  provider_->Enqueue(TextReply("done"));
  provider_->Enqueue(ErrorReply(Error("summariser down")));
  ASSERT_THAT(Run(Config(kCompactPostTurn, 1000)), IsOk());
  EXPECT_THAT(CompactionEvents(), ElementsAre("start post_turn", "end post_turn error"));
  EXPECT_EQ(session::TextContent(session_.LinearHistory().back().content), "done");
  EXPECT_EQ(store_.saves, 0);

  events_.clear();
  provider_->Enqueue(ErrorReply(Error("summariser down")));  // before the turn
  provider_->Enqueue(TextReply("still"));
  ASSERT_THAT(Run(Config(kCompactPreRun, 1000), "next"), IsOk());
  EXPECT_THAT(CompactionEvents(), ElementsAre("start pre_run", "end pre_run error"));
  EXPECT_EQ(session::TextContent(session_.LinearHistory().back().content), "still");

  events_.clear();
  provider_->Enqueue(TextReply("SUMMARY"));  // the next try
  provider_->Enqueue(TextReply("after"));
  ASSERT_THAT(Run(Config(kCompactPreRun, 1000), "last"), IsOk());
  EXPECT_THAT(CompactionEvents(), ElementsAre("start pre_run", "end pre_run"));
  EXPECT_TRUE(session_.LinearHistory().front().meta.value("compacted", false));
}

// A request the request check refuses while the conversation is at its
// limits is compacted and the turn goes on where it stopped, as after a
// refusal of the model; a refusal far from the limits fails.
TEST_F(PolicyTest, ARequestRefusedAtTheCheckLimitsIsCompactedAndTheTurnGoesOn) {
  // Messages of the user alone: every cut falls at a turn's start.
  for (int i = 0; i < 40; ++i) session::AddUser(session_, "q" + std::to_string(i), {});
  const Error refused = Error(llm::kErrInvalidRequest);
  provider_->Enqueue(ToolReply({{.id = "c1", .name = "exec", .args = R"({"command":"make"})"}}));
  provider_->Enqueue(ErrorReply(refused));
  provider_->Enqueue(TextReply("SUMMARY 1"));
  provider_->Enqueue(ToolReply({{.id = "c2", .name = "exec", .args = R"({"command":"test"})"}}));
  provider_->Enqueue(TextReply("answered"));
  CompactionConfig config = Config(kCompactOnOverflow, 1'000'000);
  config.max_messages = 40;
  ASSERT_THAT(Run(config), IsOk());
  EXPECT_THAT(CompactionEvents(), ElementsAre("start overflow", "end overflow"));
  EXPECT_EQ(registry_.calls().size(), 2u) << "no tool call is made again";
  EXPECT_LT(provider_->requests().back().messages.size(), 30u);
  EXPECT_EQ(session::TextContent(session_.LinearHistory().back().content), "answered");

  events_.clear();
  session_ = session::Session();
  Build(1);
  provider_->Enqueue(ErrorReply(refused));
  EXPECT_THAT(Run(config), ErrorIs(llm::kErrInvalidRequest));
  EXPECT_TRUE(CompactionEvents().empty());
}

// A model with a window far larger than the request check's text limit is
// compacted before the check would refuse the conversation.
TEST_F(PolicyTest, TextNearTheCheckLimitIsCompactedWhateverTheWindow) {
  Build(4);  // four questions of 4000 characters
  provider_->Enqueue(TextReply("SUMMARY"));
  provider_->Enqueue(TextReply("answered"));
  CompactionConfig config = Config(kCompactPreRun | kCompactPostTurn, 1'000'000);
  config.max_content_chars = 20'000;
  ASSERT_THAT(Run(config), IsOk());
  EXPECT_THAT(CompactionEvents(), ElementsAre("start pre_run", "end pre_run"));
  int64_t text = static_cast<int64_t>(system_.size());
  for (const llm::Message& m : provider_->requests().back().messages) {
    for (const llm::ContentBlock& b : m.content) text += b.type == llm::kBlockText ? b.text.size() : 0;
  }
  EXPECT_LT(text, 16'000);
}

TEST_F(PolicyTest, FailedSavesAndRecoveriesFailTheRun) {
  Build(3);
  // A failing save after a good compaction.
  events_.clear();
  store_.fail = true;
  provider_->Enqueue(TextReply("SUMMARY"));
  session::Session copy = session_;
  CompactionConfig config = Config(kCompactPreRun, 1000);
  Status saved = RunCompaction(Context::Background(), kReasonPreRun, config, session_, "sess", store_, "",
                               nullptr, {});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), HasSubstr("pre_run compaction save: disk full"));
  EXPECT_TRUE(session_.LinearHistory().front().meta.value("compacted", false));

  // Pairing recovery whose compaction fails.
  store_.fail = false;
  provider_->Enqueue(ErrorReply(Error("tool_use_id without tool_result")));
  provider_->Enqueue(ErrorReply(Error("summariser down")));
  session::AddUser(session_, kBig, {});
  session::AddAssistant(session_, llm::Response{.content = {{.type = "text", .text = kBig}}});
  CompactionConfig pairing_config = Config(0, 1000);
  pairing_config.compactor = std::make_shared<agent::DefaultCompactor>(provider_, "m");
  Status pairing = Run(pairing_config);
  EXPECT_EQ(pairing.error().message().rfind("tool result pairing (compaction failed): llm: tool_result", 0), 0u)
      << pairing.error().message();
}

TEST(ResolveTest, WindowCompactorAndThreshold) {
  llm::RegisterDefaultRegistry(nullptr);
  CompactionConfig none{.model = "unknown", .provider = "anthropic"};
  EXPECT_EQ(CompactionThreshold(none), 128000 - 16384);
  EXPECT_EQ(ResolveCompactor(none), nullptr);  // no policy bit

  auto registry = std::make_shared<llm::DefaultRegistry>();
  registry->RegisterModel({.id = "small", .provider = "anthropic", .context_window = 50000});
  llm::RegisterDefaultRegistry(registry);
  EXPECT_EQ(ResolveContextWindow({.model = "small", .provider = "anthropic"}), 50000);
  EXPECT_EQ(ResolveContextWindow({.model = "small", .provider = "anthropic", .context_window = 9000}), 9000);
  EXPECT_EQ(CompactionThreshold({.model = "small", .provider = "anthropic", .reserve_tokens = 1000}), 49000);
  llm::RegisterDefaultRegistry(nullptr);

  CompactionConfig no_provider{.policy = {kCompactPostTurn}, .model = "m"};
  EXPECT_EQ(ResolveCompactor(no_provider), nullptr);

  auto run_provider = std::make_shared<ScriptedProvider>();
  auto summariser = std::make_shared<ScriptedProvider>();
  CompactionConfig with{.policy = {kCompactPostTurn}, .llm_provider = run_provider, .model = "run-model"};
  auto built = std::dynamic_pointer_cast<agent::DefaultCompactor>(ResolveCompactor(with));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->model(), "run-model");
  EXPECT_EQ(built->provider(), run_provider.get());
  with.compaction_llm_provider = summariser;
  with.compaction_model = "cheap";
  with.retry_policy = llm::retry::Policy{.max_attempts = 2};
  built = std::dynamic_pointer_cast<agent::DefaultCompactor>(ResolveCompactor(with));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->model(), "cheap");
  EXPECT_NE(dynamic_cast<llm::retry::Provider*>(built->provider()), nullptr);
  auto given = std::make_shared<agent::DefaultCompactor>(nullptr, "x");
  with.compactor = given;
  EXPECT_EQ(ResolveCompactor(with), given);
}

}  // namespace
}  // namespace ostrel::coder::embed
