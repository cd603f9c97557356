#include "coder/agent/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "coder/agent/scripted_provider_for_test.h"
#include "lib/llm/errors.h"
#include "lib/session/content.h"
#include "testing/matchers.h"

namespace ostrel::coder::agent {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using testing::FuncRegistry;
using testing::ScriptedProvider;
using testing::TextReply;
using testing::ToolReply;

std::string Kind(const Event& e) {
  static const char* const kNames[] = {
      "turn_start",  "turn_end",  "text_delta",      "thinking_start",      "thinking_delta",
      "thinking_end", "call_start", "call_delta",    "call_end",            "tool_start",
      "tool_end",    "usage",     "usage_partial",   "error",               "context_transformed",
      "compaction_start", "compaction_end"};
  return kNames[e.index()];
}

std::vector<Event> Drain(EventQueue& q) {
  std::vector<Event> out;
  while (Result<Event> e = q.TryRecv()) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> Kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(Kind(e));
  return out;
}

// "role: text" per message of the active path; tool results as
// "result <id>: <output>", tool calls as "call <id> <name>".
std::vector<std::string> PathSummary(session::Session& s) {
  std::vector<std::string> out;
  for (const session::Message& m : s.LinearHistory()) {
    for (const session::ContentBlock& b : session::ParseContent(m.content)) {
      if (b.type == "tool_result") {
        out.push_back("result " + b.tool_use_id + ": " + b.result + (b.is_error ? " (error)" : ""));
      } else if (b.type == "tool_use") {
        out.push_back("call " + b.tool_use_id + " " + b.name);
      } else if (b.type == "text") {
        out.push_back(m.role + ": " + b.text);
      }
    }
  }
  return out;
}

class LoopTest : public ::testing::Test {
 protected:
  Loop MakeLoop(LoopOptions options = {}) {
    if (options.model.empty()) options.model = "m";
    if (options.events == nullptr) options.events = &events_;
    return Loop(provider_, registry_, session_, queue_, std::move(options));
  }

  ScriptedProvider provider_;
  FuncRegistry registry_;
  session::Session session_;
  MemQueue queue_;
  EventQueue events_{1000};
};

TEST_F(LoopTest, AnswersWithoutTools) {
  provider_.Enqueue(TextReply("hello"));
  Loop loop = MakeLoop({.system_prompt = "be brief"});
  ASSERT_THAT(loop.Run(Context::Background(), "hi", {}), IsOk());

  std::vector<Event> events = Drain(events_);
  EXPECT_THAT(Kinds(events),
              ElementsAre("turn_start", "text_delta", "usage_partial", "usage", "turn_end"));
  const auto& end = std::get<EventTurnEnd>(events.back());
  EXPECT_EQ(end.final_text, "hello");
  EXPECT_EQ(end.usage.input_tokens, 10);
  EXPECT_THAT(PathSummary(session_), ElementsAre("user: hi", "assistant: hello"));
  ASSERT_EQ(provider_.requests().size(), 1u);
  EXPECT_EQ(provider_.requests()[0].system, "be brief");
  EXPECT_EQ(provider_.requests()[0].tools.size(), 2u);
}

TEST_F(LoopTest, RunsCallsInOrderWithFreshIdsEachReply) {
  provider_.Enqueue(ToolReply({{"toolu_a", "read", R"({"path":"a"})"}, {"toolu_b", "exec", "{}"}}));
  provider_.Enqueue(ToolReply({{"toolu_a", "read", R"({"path":"b"})"}}));
  provider_.Enqueue(TextReply("done"));
  Loop loop = MakeLoop();
  ASSERT_THAT(loop.Run(Context::Background(), "go", {}), IsOk());

  std::vector<testing::RecordedToolCall> calls = registry_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id + calls[0].name + calls[0].args, R"(call_0read{"path":"a"})");
  EXPECT_EQ(calls[1].id + calls[1].name, "call_1exec");
  // The second reply continues the numbering instead of starting at call_0.
  EXPECT_EQ(calls[2].id, "call_2");
  EXPECT_THAT(PathSummary(session_),
              ElementsAre("user: go", "call call_0 read", "call call_1 exec", "result call_0: ok read",
                          "result call_1: ok exec", "call call_2 read", "result call_2: ok read",
                          "assistant: done"));

  std::vector<std::string> tool_events;
  for (const Event& e : Drain(events_)) {
    if (const auto* s = std::get_if<EventToolStart>(&e)) tool_events.push_back("start " + s->tool_call_id);
    if (const auto* t = std::get_if<EventToolEnd>(&e)) {
      tool_events.push_back("end " + t->tool_call_id + " " + (t->result ? t->result->output : "-"));
    }
  }
  EXPECT_THAT(tool_events, ElementsAre("start call_0", "end call_0 ok read", "start call_1",
                                       "end call_1 ok exec", "start call_2", "end call_2 ok read"));
  // The third request carries both earlier replies with their results.
  ASSERT_EQ(provider_.requests().size(), 3u);
  EXPECT_THAT(llm::ValidateToolPairing(provider_.requests()[2].messages), IsOk());
  EXPECT_EQ(provider_.requests()[2].messages.size(), 5u);
}

TEST_F(LoopTest, SteerSkipsTheRestOfTheStep) {
  FuncRegistry registry([&](std::string_view id, std::string_view, std::string_view) {
    if (id == "call_0") queue_.Steer("stop, do X");
    return ToolOutcome{.result = llm::tools::ToolResult{.output = "ran " + std::string(id)}};
  });
  provider_.Enqueue(ToolReply({{"x", "read", "{}"}, {"y", "read", "{}"}, {"z", "read", "{}"}}));
  provider_.Enqueue(TextReply("ok"));
  Loop loop(provider_, registry, session_, queue_, {.model = "m", .events = &events_});
  ASSERT_THAT(loop.Run(Context::Background(), "go", {}), IsOk());

  EXPECT_EQ(registry.calls().size(), 1u);
  EXPECT_THAT(PathSummary(session_),
              ElementsAre("user: go", "call call_0 read", "call call_1 read", "call call_2 read",
                          "result call_0: ran call_0", "result call_1: Skipped (user steer). (error)",
                          "result call_2: Skipped (user steer). (error)", "user: stop, do X",
                          "assistant: ok"));
  int tool_starts = 0;
  for (const Event& e : Drain(events_)) tool_starts += std::holds_alternative<EventToolStart>(e);
  EXPECT_EQ(tool_starts, 1);
  // The next call sees the skipped results and the steering text.
  const llm::Request second = provider_.requests().at(1);
  EXPECT_EQ(second.messages.back().content.at(0).text, "stop, do X");
}

TEST_F(LoopTest, FollowUpWaitsForTheStepAndContinuesTheRun) {
  FuncRegistry registry([&](std::string_view id, std::string_view, std::string_view) {
    if (id == "call_0") queue_.FollowUp("and then Y");
    if (id == "call_1") queue_.Steer("too late to interrupt");  // the follow-up holds the slot
    return ToolOutcome{.result = llm::tools::ToolResult{.output = "fine"}};
  });
  provider_.Enqueue(ToolReply({{"x", "read", "{}"}, {"y", "read", "{}"}}));
  provider_.Enqueue(TextReply("first answer"));
  provider_.Enqueue(TextReply("second answer"));
  Loop loop(provider_, registry, session_, queue_, {.model = "m"});
  ASSERT_THAT(loop.Run(Context::Background(), "go", {}), IsOk());

  EXPECT_EQ(registry.calls().size(), 2u);
  EXPECT_THAT(PathSummary(session_),
              ElementsAre("user: go", "call call_0 read", "call call_1 read", "result call_0: fine",
                          "result call_1: fine", "user: and then Y", "assistant: first answer",
                          "user: too late to interrupt", "assistant: second answer"));
}

TEST_F(LoopTest, MaxStepsStopsAfterTheLastAllowedCallsRan) {
  provider_.Enqueue(ToolReply({{"x", "read", "{}"}}));
  Loop loop = MakeLoop({.max_steps = 1});
  Status s = loop.Run(Context::Background(), "go", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "max steps exceeded (1)");
  EXPECT_EQ(registry_.calls().size(), 1u);
  EXPECT_EQ(PathSummary(session_).back(), "result call_0: ok read");
  EXPECT_EQ(Kind(Drain(events_).back()), "error");
}

TEST_F(LoopTest, ThreeFailedStepsInARowFail) {
  const std::string long_failure = "error: " + std::string(193, 'x');  // 200 bytes
  struct Case {
    std::string name;
    std::string failure;
    std::string want;
  };
  const Case cases[] = {
      {"long failure text is cut", long_failure,
       "repeated tool failures (e.g. " + long_failure.substr(0, 117) + "...)"},
      {"short text kept", "error: nope", "repeated tool failures (e.g. error: nope)"},
      {"no failure text", "", "repeated tool failures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider provider;
    session::Session session;
    FuncRegistry registry([&](std::string_view, std::string_view, std::string_view) {
      return ToolOutcome{.result = llm::tools::ToolResult{.output = c.failure, .error = true}};
    });
    for (int i = 0; i < 3; ++i) provider.Enqueue(ToolReply({{"x", "exec", "{}"}}));
    Loop loop(provider, registry, session, queue_, {.model = "m"});
    Status s = loop.Run(Context::Background(), "go", {});
    ASSERT_FALSE(s);
    EXPECT_THAT(s, ErrorIs(kErrRepeatedToolFailures));
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(registry.calls().size(), 3u);
  }
}

TEST_F(LoopTest, FailureCountRestartsAfterASuccessAndIgnoresSteeredSteps) {
  // Steps: fail, fail, success, fail, fail (steered), fail, fail -> the error
  // comes after the seventh step's results, not the fourth.
  int call = 0;
  FuncRegistry registry([&](std::string_view, std::string_view, std::string_view) {
    ++call;
    if (call == 5) queue_.Steer("steer");
    // A registry error is a failed call too; its text is the failure.
    if (call == 3) return ToolOutcome{.result = llm::tools::ToolResult{.output = "fine"}};
    if (call % 2 == 0) return ToolOutcome{.error = Error("boom")};
    return ToolOutcome{};  // neither result nor error: counts as a failed step, no text
  });
  for (int i = 0; i < 7; ++i) provider_.Enqueue(ToolReply({{"x", "exec", "{}"}}));
  Loop loop(provider_, registry, session_, queue_, {.model = "m", .events = &events_});
  Status s = loop.Run(Context::Background(), "go", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(call, 7);
  // The seventh step had no failure text of its own (the sixth's "boom" does
  // not carry over).
  EXPECT_EQ(s.error().message(), "repeated tool failures");
  bool saw_absent_result = false;
  for (const Event& e : Drain(events_)) {
    if (const auto* t = std::get_if<EventToolEnd>(&e)) saw_absent_result |= !t->result.has_value();
  }
  EXPECT_TRUE(saw_absent_result);
  // The history stays well-paired even with the call that had no result.
  EXPECT_THAT(llm::ValidateToolPairing(llm::MergeToolResultMessages(
                  session::ToLLMMessages(session_.LinearHistory(), false, true))),
              IsOk());
}

TEST_F(LoopTest, ThrowingToolBecomesAnErrorResult) {
  FuncRegistry registry([](std::string_view, std::string_view, std::string_view) -> ToolOutcome {
    throw std::runtime_error("kaboom");
  });
  provider_.Enqueue(ToolReply({{"x", "exec", "{}"}}));
  provider_.Enqueue(TextReply("recovered"));
  Loop loop(provider_, registry, session_, queue_, {.model = "m"});
  ASSERT_THAT(loop.Run(Context::Background(), "go", {}), IsOk());
  EXPECT_THAT(PathSummary(session_).at(2), ::testing::HasSubstr("kaboom (error)"));
}

TEST_F(LoopTest, CancellationMidStreamEndsTheRun) {
  testing::ScriptedReply stalled;
  stalled.events.push_back({.type = "text_delta", .delta = "partial"});
  stalled.stall = true;
  provider_.Enqueue(stalled);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    // Cancel once the stream has produced its first event.
    for (;;) {
      Result<Event> e = events_.Recv(Context::Background());
      if (!e || std::holds_alternative<EventTextDelta>(*e)) break;
    }
    cancel();
  });
  Loop loop = MakeLoop();
  Status s = loop.Run(ctx, "go", {});
  EXPECT_THAT(s, ErrorIs(kErrCanceled));
}

TEST_F(LoopTest, ProviderErrorsAreMappedToKinds) {
  provider_.Enqueue(testing::ErrorReply(Error("prompt is too long: context length exceeded")));
  Loop loop = MakeLoop();
  Status s = loop.Run(Context::Background(), "go", {});
  EXPECT_THAT(s, ErrorIs(llm::kErrContextLength));
  std::vector<Event> events = Drain(events_);
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(std::get<EventError>(events.back()).err, ErrorIs(llm::kErrContextLength));
}

TEST_F(LoopTest, ThinkingBlocksOpenAndCloseWithBoundedContent) {
  struct Case {
    std::string name;
    std::vector<size_t> pieces;  // thinking deltas of these sizes
    size_t want_content;
    bool want_truncated;
  };
  const Case cases[] = {
      {"small", {3, 4}, 7, false},
      {"exactly the content limit", {kThinkingContentMax}, kThinkingContentMax, false},
      {"over the content limit", {kThinkingContentMax, 1}, kThinkingContentMax, true},
      {"over the buffer limit", {kThinkingBufferMax, 10, 10}, kThinkingContentMax, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider provider;
    session::Session session;
    EventQueue events(10000);
    testing::ScriptedReply r = TextReply("answer");
    std::vector<llm::StreamEvent> thinking;
    for (size_t n : c.pieces) thinking.push_back({.type = "thinking_delta", .thinking = std::string(n, 't')});
    thinking.push_back({.type = "thinking_delta", .delta = ""});  // empty: ignored
    r.events.insert(r.events.begin(), thinking.begin(), thinking.end());
    provider.Enqueue(r);
    Loop loop(provider, registry_, session, queue_, {.model = "m", .events = &events});
    ASSERT_THAT(loop.Run(Context::Background(), "think", {}), IsOk());
    std::vector<Event> got = Drain(events);
    std::vector<std::string> kinds = Kinds(got);
    std::vector<std::string> want = {"turn_start", "thinking_start"};
    want.insert(want.end(), c.pieces.size(), "thinking_delta");
    want.insert(want.end(), {"thinking_end", "text_delta", "usage_partial", "usage", "turn_end"});
    EXPECT_EQ(kinds, want);
    const auto& end = std::get<EventThinkingEnd>(got[2 + c.pieces.size()]);
    EXPECT_EQ(end.content.size(), c.want_content);
    EXPECT_EQ(end.truncated, c.want_truncated);
  }
}

TEST_F(LoopTest, ANeverReadEventQueueNeverHoldsTheLoopBack) {
  EventQueue tiny(1);
  testing::ScriptedReply r = TextReply("end");
  for (int i = 0; i < 500; ++i) r.events.insert(r.events.begin(), {.type = "text_delta", .delta = "x"});
  provider_.Enqueue(ToolReply({{"x", "read", "{}"}}));
  provider_.Enqueue(r);
  Loop loop = MakeLoop({.events = &tiny});
  ASSERT_THAT(loop.Run(Context::Background(), "go", {}), IsOk());
  EXPECT_EQ(tiny.size(), 1u);  // the first event; every later one was dropped
  EXPECT_EQ(Kind(*tiny.TryRecv()), "turn_start");
}

TEST_F(LoopTest, UsageFallsBackToTheLastStreamReport) {
  testing::ScriptedReply r = TextReply("a", {.input_tokens = 3, .output_tokens = 4});
  r.response.usage = {};
  provider_.Enqueue(r);
  Loop loop = MakeLoop();
  ASSERT_THAT(loop.Run(Context::Background(), "go", {}), IsOk());
  std::vector<Event> events = Drain(events_);
  EXPECT_EQ(std::get<EventTurnEnd>(events.back()).usage.output_tokens, 4);
}

TEST_F(LoopTest, TransformHooksRewriteOrFail) {
  provider_.Enqueue(TextReply("a"));
  Loop rewriting = MakeLoop({.transform_context = [](const Context&, std::vector<llm::Message> m)
                                 -> Result<std::optional<std::vector<llm::Message>>> {
    m.push_back(llm::NewTextMessage("user", "extra"));
    return m;
  }});
  ASSERT_THAT(rewriting.Run(Context::Background(), "go", {}), IsOk());
  EXPECT_EQ(provider_.requests().at(0).messages.size(), 2u);
  bool transformed = false;
  for (const Event& e : Drain(events_)) {
    if (const auto* t = std::get_if<EventContextTransformed>(&e)) {
      transformed = t->original_count == 1 && t->transformed_count == 2;
    }
  }
  EXPECT_TRUE(transformed);

  constexpr Sentinel kHookBroke{"hook broke"};
  Loop crashing = MakeLoop({.transform_context = [&](const Context&, std::vector<llm::Message>)
                                -> Result<std::optional<std::vector<llm::Message>>> {
    throw Error(kHookBroke);
  }});
  Status s = crashing.Run(Context::Background(), "again", {});
  EXPECT_THAT(s, ErrorIs(kHookBroke));
  EXPECT_EQ(s.error().message(), "TransformContext panic: hook broke");
}

class RecordingLogger final : public Logger {
 public:
  void Log(std::string_view message, const log::Fields& fields) override {
    std::string line(message);
    for (const log::Field& f : fields) line += " " + f.key;
    lines.push_back(std::move(line));
  }
  std::vector<std::string> lines;
};

TEST_F(LoopTest, LogsEachStageOfAStep) {
  RecordingLogger logger;
  provider_.Enqueue(ToolReply({{"x", "read", "{}"}}));
  provider_.Enqueue(TextReply("done"));
  Loop loop = MakeLoop({.logger = &logger});
  ASSERT_THAT(loop.Run(Context::Background(), "go", {}), IsOk());
  const std::vector<std::string> step = {"llm_call model step", "linear_history_start", "linear_history_ok turns",
                                         "messages_ok count", "build_request_ok", "stream_call_start model"};
  std::vector<std::string> want = {"turn_start model"};
  want.insert(want.end(), step.begin(), step.end());
  want.push_back("tool_end tool duration_ms");
  want.insert(want.end(), step.begin(), step.end());
  want.push_back("turn_end input_tokens output_tokens");
  EXPECT_EQ(logger.lines, want);
}

}  // namespace
}  // namespace ostrel::coder::agent
