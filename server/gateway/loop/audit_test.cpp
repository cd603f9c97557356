/*
 * Checks the audit and approval summaries, then the retry rule for tool errors and the escalation
 * error. The audit table compares complete output, while the approval table looks for substrings
 * and holds every result to its byte budget, so the exact cut length is left open. The error tests
 * try errors both bare and joined or wrapped with others, since the sentinel or demand must still
 * be found inside.
 */
#include "server/gateway/loop/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

#include "server/gateway/loop/errors.h"

namespace ostrel::gateway::loop {
namespace {

using nlohmann::json;

// No redactor is passed, so the only values hidden are those under sensitive keys.
TEST(ParamsSummaryForAuditTest, SummarisesArguments) {
  struct Case {
    std::string name;
    json args;
    int max_len;
    std::string want;
  };
  // Key order in the expected texts is byte order, not the order written in the row. In "cut with
  // dots" the first 8 bytes are {"a":"01 and the dots follow, so the result is no longer valid
  // JSON and is longer than max_len. The secret in the list is a number, which shows that a hidden
  // value need not be a text.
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

TEST(ArgsSummaryForApprovalTest, ShowsEveryArgumentAndPathsWhole) {
  // The path is 12 + 300 + 10 = 322 bytes: it fits whole in the budget of 3000, but can never fit
  // in the 200 of the last row.
  const std::string path = "/work/space/" + std::string(300, 'd') + "/notes.txt";
  struct Case {
    std::string name;
    json args;
    size_t budget;
    std::vector<std::string> contains;  // every one must be in the summary
    std::vector<std::string> lacks;     // none may be
  };
  // In the last row even the shortest cut leaves the path whole, so the end of the summary goes,
  // and "notes.txt" with it. The row of '<' is measured in escaped form, where each one takes four
  // bytes as "&lt;", so fewer than 250 of the 2000 can stay within 1000.
  const Case cases[] = {
      {"what fits is whole", json{{"path", "/w/a.txt"}, {"content", std::string(1024, 'x')}}, 3000,
       {R"({"content":")" + std::string(1024, 'x') + R"(","path":"/w/a.txt"})"}, {"bytes)"}},
      {"a long text is cut with its size, the path stays whole",
       json{{"path", path}, {"content", std::string(5000, 'x')}}, 3000,
       {R"("path":")" + path + R"(")", "... (5000 bytes)", R"({"content":"xxx)"}, {}},
      {"the long ones are cut alike, a short one stays",
       json{{"a", std::string(4000, 'a')}, {"b", std::string(4000, 'b')}, {"mode", "append"}}, 1000,
       {R"("mode":"append")", "a... (4000 bytes)", "b... (4000 bytes)"}, {}},
      {"path keys by name", json{{"file_path", std::string(900, 'p')}, {"cwd", std::string(900, 'c')},
                                 {"text", std::string(900, 't')}}, 2000,
       {std::string(900, 'p'), std::string(900, 'c'), "... (900 bytes)"}, {}},
      {"nested texts and secrets", json{{"opts", {{"token", "sk-1"}, {"body", std::string(3000, 'n')}}}}, 500,
       {R"("token":"[redacted]")", "... (3000 bytes)"}, {"sk-1"}},
      {"the escaped size counts", json{{"q", std::string(2000, '<')}}, 1000, {"... (2000 bytes)"}, {}},
      {"shell characters as written", json{{"command", "echo yes > a.txt && sort < b.txt"}}, 3000,
       {R"({"command":"echo yes > a.txt && sort < b.txt"})"}, {"\\u003e", "\\u0026", "\\u003c"}},
      {"a path beyond the budget: the end goes", json{{"path", path}, {"x", 1}}, 200, {"/work/space/ddd"},
       {"notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ArgsSummaryForApproval(c.args, c.budget);
    // The budget applies to the escaped form, so measuring `got` itself would let a summary full
    // of quotes or '<' pass while too long.
    EXPECT_LE(EscapeHTMLString(got).size(), c.budget) << got;
    for (const std::string& want : c.contains) EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
    for (const std::string& bad : c.lacks) EXPECT_EQ(got.find(bad), std::string::npos) << bad << "\n" << got;
  }
  // Null arguments return before the budget is looked at.
  EXPECT_EQ(ArgsSummaryForApproval(json(), 100), "{}");
  // A cut never splits a character.
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "\u00e9";
  // `accents` is 40 bytes, above the shortest cut of 16, so both texts are cut. Together with
  // their size marks they still exceed 60 bytes, which forces the cut at the end of the summary as
  // well.
  const std::string cut = ArgsSummaryForApproval(json{{"t", std::string(3000, 'a') + accents}, {"u", accents}}, 60);
  EXPECT_TRUE(utf8::Valid(cut)) << cut;
}

TEST(IsRetriableToolErrorTest, FollowsTheTable) {
  struct Case {
    const Sentinel* sentinel;
    bool retried;
  };
  // Timeout, rate limit and plain tool failure are the sentinels expected to be retried; the rest
  // are final.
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
  // An error that carries none of the sentinels counts as retriable, whereas a demand for
  // escalation does not.
  EXPECT_TRUE(IsRetriableToolError(Error("disk on fire")));
  EXPECT_FALSE(IsRetriableToolError(NewEscalationRequired({.reason = "risky"})));
}

TEST(EscalationRequiredTest, CarriesTheDemand) {
  // Wrapped once more so that AsEscalationRequired has to find the demand below an outer error;
  // the message shows the outer text first.
  Error err = Wrap(
      NewEscalationRequired(
          {.reason = "needs a human", .confidence = 0.4, .risk_level = "high", .escalate_to_owner = true}),
      "pipeline");
  EXPECT_EQ(err.message(), "pipeline: escalation required: needs a human");
  const EscalationRequired* demand = AsEscalationRequired(err);
  // ASSERT ends the test here on null, before the lines below read through the pointer.
  ASSERT_NE(demand, nullptr);
  EXPECT_EQ(demand->reason, "needs a human");
  EXPECT_DOUBLE_EQ(demand->confidence, 0.4);
  EXPECT_EQ(demand->risk_level, "high");
  EXPECT_TRUE(demand->escalate_to_owner);
  EXPECT_EQ(AsEscalationRequired(Error("plain")), nullptr);
}

}  // namespace
}  // namespace ostrel::gateway::loop
