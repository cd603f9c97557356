/*
 * Runs the stages directly on hand-built calls, with no pipeline around them, and checks both the
 * returned Status and what is left on the CallContext. The tests that publish subscribe to a real
 * bus first and then read the event back. Because no executor is present, a test that needs a
 * failed call sets call.error itself. The expected texts are exact, so rewording an error, a
 * truncation note or a marker in the stages breaks them.
 */
#include "server/gateway/pipeline/stages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "server/events/bus.h"
#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/schema/schema.h"
#include "testing/matchers.h"

namespace ostrel::gateway::pipeline {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a call with fixed ids; "read_file" gets the call id "read_file-1". The session "sess"
// also ends up in the limiter keys, which the policy tests rely on. started_at is not set here, so
// tests that check the audit event fill it in first.
CallContext StageCall(std::string tool, json args = nullptr) {
  CallContext call;
  call.tool_name = tool;
  call.tool_def.name = tool;
  call.args = std::move(args);
  call.session_id = "sess";
  call.run_id = "run";
  call.call_id = tool + "-1";
  return call;
}

TEST(ValidateStageTest, ChecksTheSchemaAndSummarises) {
  ValidateStage stage;
  const Context ctx = Context::Background();

  CallContext no_schema = StageCall("echo");
  ASSERT_THAT(stage.Execute(ctx, no_schema), testing::IsOk());
  // Null arguments still give a summary, and it reads as an empty object.
  EXPECT_EQ(no_schema.redacted_args, "{}");

  CallContext ok = StageCall("login", {{"user", "me"}, {"password", "pw"}});
  ok.tool_def.params_schema = {{"type", "object"}, {"required", {"user"}}};
  ASSERT_THAT(stage.Execute(ctx, ok), testing::IsOk());
  // The keys come out in alphabetical order because nlohmann::json sorts object members, so
  // "password" precedes "user" although it was written second.
  EXPECT_EQ(ok.redacted_args, R"({"password":"[redacted]","user":"me"})");

  // An empty object, not null: the type matches the schema, and only the required "user" is
  // absent.
  CallContext missing = StageCall("login", json::object());
  missing.tool_def.params_schema = {{"type", "object"}, {"required", {"user"}}};
  Status s = stage.Execute(ctx, missing);
  EXPECT_THAT(s, testing::ErrorIs(loop::kErrInvalidParams));
  // Two sentinels share this name in different namespaces, the gateway's and the schema checker's.
  // Both must be found in the one joined error.
  EXPECT_THAT(s, testing::ErrorIs(loop::schema::kErrInvalidParams));
  EXPECT_THAT(s.error().message(), StartsWith("tool parameters invalid against schema\ninvalid params: "));
  // Still empty, because the stage returned before reaching the summary.
  EXPECT_EQ(missing.redacted_args, "");

  CallContext long_args = StageCall("echo", {{"message", std::string(300, 'x')}});
  ASSERT_THAT(stage.Execute(ctx, long_args), testing::IsOk());
  // The 300 letters push the summary past kRedactedArgsMaxLen; 200 bytes are kept and the cut adds
  // three more.
  EXPECT_EQ(long_args.redacted_args.size(), 203u);
}

TEST(PolicyCheckerTest, ListsAndLimits) {
  RateLimiter limiter;
  PolicyConfig config;
  // "both" stands on the two lists at once, to pin down which one wins.
  config.blocked_tools = {"rm", "both"};
  // "limited" has to be listed here, or it would fail with kErrPolicyBlocked before its rate was
  // ever looked at.
  config.allowed_tools = {"read", "both", "limited"};
  config.rate_limits = {{"limited", Rate{.count = 2, .window = std::chrono::minutes(1)}}};
  PolicyChecker policy(config, limiter);
  const Context ctx = Context::Background();

  struct Case {
    std::string name, tool;
    const Sentinel* want;  // null: passes
  };
  const Case cases[] = {
      {"blocked", "rm", &loop::kErrPolicyBlocked},
      {"blocked wins over allowed", "both", &loop::kErrPolicyBlocked},
      {"not in allow list", "write", &loop::kErrPolicyBlocked},
      {"allowed", "read", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallContext call = StageCall(c.tool);
    Status s = policy.Execute(ctx, call);
    if (c.want == nullptr) {
      EXPECT_THAT(s, testing::IsOk());
    } else {
      EXPECT_THAT(s, testing::ErrorIs(*c.want));
    }
  }

  // Two per minute per session: the third in one session is refused, another
  // session has its own count.
  CallContext limited = StageCall("limited");
  // Reusing one CallContext is fine here: the count hangs on the key "limited:sess", not on the
  // call id.
  EXPECT_THAT(policy.Execute(ctx, limited), testing::IsOk());
  EXPECT_THAT(policy.Execute(ctx, limited), testing::IsOk());
  EXPECT_THAT(policy.Execute(ctx, limited), testing::ErrorIs(loop::kErrRateLimited));
  CallContext elsewhere = StageCall("limited");
  elsewhere.session_id = "other";
  EXPECT_THAT(policy.Execute(ctx, elsewhere), testing::IsOk());
}

TEST(PolicyCheckerTest, EmptyAllowListAndSessionLimit) {
  RateLimiter limiter;
  PolicyConfig config;
  // With no allow list set, both "a" and "b" may run; only "a" has a limit of its own.
  config.rate_limits = {{"a", Rate{.count = 5, .window = std::chrono::minutes(1)}}};
  config.session_limit = Rate{.count = 2, .window = std::chrono::minutes(1)};
  PolicyChecker policy(config, limiter);
  const Context ctx = Context::Background();
  CallContext a = StageCall("a");
  CallContext b = StageCall("b");
  EXPECT_THAT(policy.Execute(ctx, a), testing::IsOk());
  EXPECT_THAT(policy.Execute(ctx, b), testing::IsOk());
  // "a" and "b" have used the session's two calls between them, so this third one is refused
  // although "a" stands well below its own five.
  EXPECT_THAT(policy.Execute(ctx, a), testing::ErrorIs(loop::kErrRateLimited));
  // The refused call passed its tool's limit and stays counted there: two of
  // five are used, three remain.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("a:sess", 5, std::chrono::minutes(1)));
  // The limiter is asked directly with the key and rate the stage uses. Two counts came from the
  // stage and three from the loop, so this sixth request is over the limit of five.
  EXPECT_FALSE(limiter.Allow("a:sess", 5, std::chrono::minutes(1)));
}

// Puts the tool name in its answer, so a test can tell that the call landed here. "explode"
// throws, to show that a crash in the fallback is contained just like one in a function.
class FallbackExecutor final : public loop::ToolExecutor {
 public:
  Result<std::string> Execute(const Context&, const std::string& name, const json&) override {
    if (name == "explode") throw std::runtime_error("fallback blew up");
    return "fallback ran " + name;
  }
};

TEST(ExecuteStageTest, RunsFunctionsAndFallback) {
  FallbackExecutor fallback;
  std::map<std::string, llm::tools::ExecutorFunc> funcs = {
      {"echo", [](const Context&, const json& args) -> Result<std::string> { return args.value("m", ""); }},
      {"half", [](const Context&, const json&) -> Result<std::string> { return Fail("half failed"); }},
      {"deadline",
       [](const Context& ctx, const json&) -> Result<std::string> {
         // The tool reports on the context it was handed, since the stage's derived context can't
         // be seen from outside.
         return ctx.Deadline().has_value() ? "has deadline" : "no deadline";
       }},
  };
  // The background context has no deadline, so one seen by a tool must come from the stage.
  const Context ctx = Context::Background();

  ExecuteStage with_fallback(funcs, &fallback, std::chrono::seconds(5));
  CallContext echo = StageCall("echo", {{"m", "hi"}});
  ASSERT_THAT(with_fallback.Execute(ctx, echo), testing::IsOk());
  EXPECT_EQ(echo.result, "hi");

  CallContext deadline = StageCall("deadline");
  ASSERT_THAT(with_fallback.Execute(ctx, deadline), testing::IsOk());
  EXPECT_EQ(deadline.result, "has deadline");

  CallContext other = StageCall("plugin_tool");
  ASSERT_THAT(with_fallback.Execute(ctx, other), testing::IsOk());
  EXPECT_EQ(other.result, "fallback ran plugin_tool");

  CallContext failed = StageCall("half");
  // A value set beforehand shows that a tool's error leaves the result alone, which an empty
  // string could not prove.
  failed.result = "before";
  Status s = with_fallback.Execute(ctx, failed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "half failed");
  EXPECT_EQ(failed.result, "before");

  // Covers both "off" settings at once: without a fallback an unknown name fails, and a zero
  // timeout adds no deadline.
  ExecuteStage no_fallback(funcs, nullptr, std::chrono::nanoseconds(0));
  CallContext unknown = StageCall("plugin_tool");
  EXPECT_THAT(no_fallback.Execute(ctx, unknown), testing::ErrorIs(loop::kErrToolNotFound));
  CallContext no_deadline = StageCall("deadline");
  ASSERT_THAT(no_fallback.Execute(ctx, no_deadline), testing::IsOk());
  EXPECT_EQ(no_deadline.result, "no deadline");
}

TEST(ExecuteStageTest, ContainsACrash) {
  FallbackExecutor fallback;
  // One function throws a standard exception and the other a bare std::string, so the crash text
  // must be recovered from types outside std::exception as well.
  std::map<std::string, llm::tools::ExecutorFunc> funcs = {
      {"throws",
       [](const Context&, const json&) -> Result<std::string> { throw std::runtime_error("boom"); }},
      {"throws_text", [](const Context&, const json&) -> Result<std::string> { throw std::string("odd"); }},
  };
  ExecuteStage stage(funcs, &fallback, std::chrono::nanoseconds(0));
  const Context ctx = Context::Background();
  struct Case {
    std::string tool, want;
  };
  const Case cases[] = {
      {"throws", "tool execution panicked\nboom"},
      {"throws_text", "tool execution panicked\nodd"},
      {"explode", "tool execution panicked\nfallback blew up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    CallContext call = StageCall(c.tool);
    Status s = stage.Execute(ctx, call);
    EXPECT_THAT(s, testing::ErrorIs(loop::kErrToolPanic));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    // A crash must not be classed as retriable, whatever text is joined to the sentinel.
    EXPECT_FALSE(loop::IsRetriableToolError(s.error()));
  }
}

TEST(PostProcessStageTest, StripsAndTruncates) {
  const Context ctx = Context::Background();
  struct Case {
    std::string name, input;
    PostProcessConfig config;
    std::string want;
  };
  const std::string exact(30000, 'a');
  // Byte 30000 (0-based 29999..30000) is inside a two-byte character.
  const std::string split = std::string(29999, 'a') + "\xc3\xa9";
  // In the split case byte 30001 completes the last character, so the cut backs up to 29999 bytes
  // while the note still names the limit, 30000, and the full 30001. In the last case 15 bytes
  // come in, the five-byte colour sequence goes, and the ten left equal the limit, so no note
  // appears. Cutting before stripping would have added one.
  const Case cases[] = {
      {"colours and cursor", "\x1b[31mred\x1b[0m \x1b[2Kline", {.strip_ansi = true}, "red line"},
      {"osc and charset", "\x1b]0;title\x07text\x1b(B", {.strip_ansi = true}, "text"},
      {"escapes kept when off", "\x1b[31mx", {}, "\x1b[31mx"},
      {"exact limit kept", exact, {.max_output_bytes = 30000}, exact},
      {"cut before a split character",
       split,
       {.max_output_bytes = 30000},
       std::string(29999, 'a') + "\n... [truncated, showing first 30000 of 30001 bytes]"},
      {"length after stripping",
       "\x1b[31m" + std::string(10, 'b'),
       {.max_output_bytes = 10, .strip_ansi = true},
       std::string(10, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is fixed at construction, so each case needs its own stage.
    PostProcessStage stage(c.config);
    CallContext call = StageCall("t");
    call.result = c.input;
    ASSERT_THAT(stage.Execute(ctx, call), testing::IsOk());
    EXPECT_EQ(call.result, c.want);
  }
}

TEST(AuditStageTest, PublishesToolEndWithTheOutputCut) {
  events::Bus bus;
  // Subscribed before the stage runs, so that the event has a receiver when it is published.
  auto sub = bus.Subscribe({events::kToolEnd});
  ASSERT_TRUE(sub);
  AuditStage stage(&bus);
  CallContext call = StageCall("read_file");
  // The duration is measured from this point, so it is set just before the stage runs.
  call.started_at = std::chrono::steady_clock::now();
  call.result = std::string(5000, 'r');
  ASSERT_THAT(stage.Execute(Context::Background(), call), testing::IsOk());

  std::optional<events::Event> e = sub->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session_id, "sess");
  EXPECT_EQ(e->run_id, "run");
  // std::get throws if the event carries another payload type, which fails the test as well.
  const auto& payload = std::get<events::ToolEndPayload>(e->payload);
  EXPECT_EQ(payload.tool_name, "read_file");
  EXPECT_EQ(payload.call_id, "read_file-1");
  EXPECT_TRUE(payload.success);
  EXPECT_EQ(payload.output, std::string(4096, 'r') + "... (truncated)");
  EXPECT_EQ(call.result.size(), 5000u);  // the call's own result is untouched

  AuditStage silent(nullptr);
  EXPECT_THAT(silent.Execute(Context::Background(), call), testing::IsOk());
  // The first event was already taken above, so one found here could only come from the stage
  // without a bus.
  EXPECT_FALSE(sub->TryReceive());
}

TEST(RecordCallTest, FailedCallEndsWithItsError) {
  events::Bus bus;
  auto sub = bus.Subscribe({events::kToolEnd});
  ASSERT_TRUE(sub);
  CallContext call = StageCall("write_file");
  call.started_at = std::chrono::steady_clock::now();
  // Set by hand, as no stage runs here. The result stays empty, so the published text can only
  // come from this error, whose joined parts are separated by a newline.
  call.error = Error::Join({Error(loop::kErrPolicyBlocked), Error("because")});
  RecordCall(Context::Background(), &bus, call);
  std::optional<events::Event> e = sub->TryReceive();
  ASSERT_TRUE(e);
  const auto& payload = std::get<events::ToolEndPayload>(e->payload);
  EXPECT_FALSE(payload.success);
  EXPECT_EQ(payload.output, "tool blocked by policy\nbecause");
}

}  // namespace
}  // namespace ostrel::gateway::pipeline
