#include "server/gateway/loop/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "server/gateway/loop/errors.h"

namespace ostrel::gateway::loop {
namespace {

using nlohmann::json;

TEST(ParamsSummaryForAuditTest, SummarisesArguments) {
  struct Case {
    std::string name;
    json args;
    int max_len;
    std::string want;
  };
  const Case cases[] = {
      {"null", json(), 100, "{}"},
      {"empty object", json::object(), 100, "{}"},
      {"keys sorted, compact", json{{"b", 1}, {"a", "x"}}, 100, R"({"a":"x","b":1})"},
      {"top-level secrets by lower-cased name",
       json{{"Password", "hunter2"}, {"apiKey", "sk-1"}, {"path", "/tmp/a"}}, 100,
       R"({"Password":"[redacted]","apiKey":"[redacted]","path":"/tmp/a"})"},
      {"nested secrets are hidden too",
       json{{"config", {{"token", "t"}, {"deep", {{"AUTH", "x"}}}}}, {"list", {{{"secret", 1}}}}}, 200,
       R"({"config":{"deep":{"AUTH":"[redacted]"},"token":"[redacted]"},"list":[{"secret":"[redacted]"}]})"},
      {"whole key only", json{{"keyboard", "k"}, {"monkey", "m"}}, 100, R"({"keyboard":"k","monkey":"m"})"},
      {"cut with dots", json{{"a", "0123456789"}}, 8, R"({"a":"01...)"},
      {"no cut at zero", json{{"a", "0123456789"}}, 0, R"({"a":"0123456789"})"},
      {"html-safe escapes", json{{"q", "<&>"}}, 0, R"({"q":"\u003c\u0026\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParamsSummaryForAudit(c.args, c.max_len), c.want);
  }
}

TEST(IsRetriableToolErrorTest, FollowsTheTable) {
  struct Case {
    const Sentinel* sentinel;
    bool retried;
  };
  const Case cases[] = {
      {&kErrToolNotFound, false}, {&kErrToolNotAllowed, false},  {&kErrToolTimeout, true},
      {&kErrToolDenied, false},   {&kErrInvalidParams, false},   {&kErrPolicyBlocked, false},
      {&kErrRateLimited, true},   {&kErrBudgetExhausted, false}, {&kErrToolPanic, false},
      {&kErrToolFailed, true},    {&kErrPersonaDenied, false},   {&kErrPersonaRevoked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sentinel->text()));
    EXPECT_EQ(IsRetriableToolError(Error(*c.sentinel)), c.retried);
    // Joined with a cause, as the pipeline returns them.
    EXPECT_EQ(IsRetriableToolError(Error::Join({Error(*c.sentinel), Error("cause")})), c.retried);
  }
  EXPECT_TRUE(IsRetriableToolError(Error("disk on fire")));
  EXPECT_FALSE(IsRetriableToolError(NewEscalationRequired({.reason = "risky"})));
}

TEST(EscalationRequiredTest, CarriesTheDemand) {
  Error err = Wrap(
      NewEscalationRequired(
          {.reason = "needs a human", .confidence = 0.4, .risk_level = "high", .escalate_to_owner = true}),
      "pipeline");
  EXPECT_EQ(err.message(), "pipeline: escalation required: needs a human");
  const EscalationRequired* demand = AsEscalationRequired(err);
  ASSERT_NE(demand, nullptr);
  EXPECT_EQ(demand->reason, "needs a human");
  EXPECT_DOUBLE_EQ(demand->confidence, 0.4);
  EXPECT_EQ(demand->risk_level, "high");
  EXPECT_TRUE(demand->escalate_to_owner);
  EXPECT_EQ(AsEscalationRequired(Error("plain")), nullptr);
}

}  // namespace
}  // namespace ostrel::gateway::loop
