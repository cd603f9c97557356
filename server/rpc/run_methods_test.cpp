/*
 * Runs HandleRunStatus and HandleRunWait against an in-memory store holding a single run, and
 * checks the reply text, the error codes and the time-out that reaches the store. The fake keeps
 * the last time-out it was given, so the waiting rules are tested without any real waiting. The
 * error cases go through both handlers in one loop, because the two must refuse bad input alike.
 */
#include "server/rpc/run_methods.h"

#include <mutex>

#include <gtest/gtest.h>

#include "lib/runtime/json.h"

namespace ostrel::rpc {
namespace {

using std::chrono::milliseconds;

// A run store whose Wait reports the time-out it was given and answers a
// set outcome.
class FakeRuns final : public gateway::runstore::Store {
 public:
  // Any id but "r1" gives nullopt, which the handlers answer as "run not found", or as "database
  // unreachable" when the probe says the database is away.
  std::optional<gateway::runstore::Outcome> Get(std::string_view id) override {
    if (id != "r1") return std::nullopt;
    return outcome;
  }
  void SetAccepted(std::string_view) override {}
  void SetOutcome(std::string_view, std::string_view, const nlohmann::json&, std::string_view) override {}
  void SetRunning(std::string_view) override {}
  std::optional<gateway::runstore::Outcome> Wait(const Context&, std::string_view id,
                                                 std::chrono::nanoseconds timeout) override {
    // Returning at once lets the one-hour cap be tested without sleeping; the recorded value is
    // what WaitTimeouts compares.
    last_timeout = timeout;
    return Get(id);
  }
  gateway::runstore::Outcome outcome{.run_id = "r1", .status = "running"};
  std::chrono::nanoseconds last_timeout{0};
};

// One string stands for either outcome, so an unexpected failure shows its message in the
// comparison instead of dereferencing a missing result.
std::string ReplyText(const Reply& r) { return r.ok() ? ostrel::json::MarshalOrdered(*r.result) : r.message; }

TEST(RunMethodsTest, StatusAndErrors) {
  FakeRuns runs;
  const log::Logger log;
  const Context ctx = Context::Background();
  // A run with no result and no error leaves both members out of the reply; the failed run below
  // carries both.
  EXPECT_EQ(ReplyText(HandleRunStatus(ctx, log, &runs, R"({"runId":"r1"})")), R"({"runId":"r1","status":"running"})");
  runs.outcome = {.run_id = "r1", .status = "failed", .result = {{"outputText", "x"}}, .error = "boom"};
  EXPECT_EQ(ReplyText(HandleRunStatus(ctx, log, &runs, R"({"runId":"r1"})")),
            R"({"runId":"r1","status":"failed","result":{"outputText":"x"},"error":"boom"})");

  struct Case {
    std::string params;
    int code;
    std::string message;
  };
  // The text "null" decodes as params without members and so gets as far as the runId check, while
  // empty text does not decode at all.
  for (const Case& c : {Case{"", kCodeInvalidParams, "invalid params"},
                        Case{R"({"runId":1})", kCodeInvalidParams, "invalid params"},
                        Case{R"({"runId":""})", kCodeInvalidParams, "runId is required"},
                        Case{"null", kCodeInvalidParams, "runId is required"},
                        Case{R"({"runId":"nope"})", kCodeApplication, "run not found"}}) {
    SCOPED_TRACE(c.params);
    for (auto* fn : {&HandleRunStatus, &HandleRunWait}) {
      // The probe is passed explicitly because default arguments do not apply to a call through a
      // function pointer.
      Reply r = fn(ctx, log, &runs, c.params, {});
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.message, c.message);
    }
  }
  // A run that could not be read while the database is away is not called
  // missing.
  const DatabaseProbe away = [](const Context&) { return false; };
  for (auto* fn : {&HandleRunStatus, &HandleRunWait}) {
    Reply r = fn(ctx, log, &runs, R"({"runId":"nope"})", away);
    EXPECT_EQ(r.code, kCodeApplication);
    EXPECT_EQ(r.message, "database unreachable");
  }
  Reply none = HandleRunWait(ctx, log, nullptr, R"({"runId":"r1"})");
  EXPECT_EQ(none.code, kCodeApplication);
  EXPECT_EQ(none.message, "run store not configured");
}

TEST(RunMethodsTest, WaitTimeouts) {
  FakeRuns runs;
  struct Case {
    std::string params;
    milliseconds want;
  };
  // 7200000 ms is two hours and comes back as the one-hour cap. The largest int64 must be capped
  // before it becomes nanoseconds, since multiplying it by a million would overflow.
  for (const Case& c : {Case{R"({"runId":"r1"})", milliseconds(300000)},
                        Case{R"({"runId":"r1","timeoutMs":0})", milliseconds(300000)},
                        Case{R"({"runId":"r1","timeoutMs":-5})", milliseconds(300000)},
                        Case{R"({"runId":"r1","timeoutMs":250})", milliseconds(250)},
                        Case{R"({"runId":"r1","timeoutMs":7200000})", milliseconds(3600000)},
                        Case{R"({"runId":"r1","timeoutMs":9223372036854775807})", milliseconds(3600000)}}) {
    SCOPED_TRACE(c.params);
    Reply r = HandleRunWait(Context::Background(), log::Logger(), &runs, c.params);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(runs.last_timeout, c.want);
  }
  // A fractional time-out is refused, not rounded.
  EXPECT_EQ(HandleRunWait(Context::Background(), log::Logger(), &runs, R"({"runId":"r1","timeoutMs":1.5})").code,
            kCodeInvalidParams);
}

}  // namespace
}  // namespace ostrel::rpc
