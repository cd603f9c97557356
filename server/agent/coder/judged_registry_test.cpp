/*
 * Puts a JudgedRegistry between a scripted judge and an inner registry that records its calls,
 * then checks which calls reach the judge, which reach the tool and what text comes back to the
 * model. The fixture wires up no escalation handler, bus or persona gate, so a call that needs
 * approval ends there as kEscalationUnavailable. The test of approved calls builds its own
 * registry with an approving handler and a tool that blocks, because it needs a call still running
 * while contexts are cancelled. The last test calls ArgsSummaryForJudge directly.
 */
#include "server/agent/coder/judged_registry.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coder/agent/scripted_provider_for_test.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "testing/deep_json.h"

namespace ostrel::agent::coder {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace runctx = gateway::loop::runctx;

// A judge that answers every review with a fixed decision and keeps the
// requests.
class FakeJudge final : public judge::Judge {
 public:
  explicit FakeJudge(std::string decision) : decision_(std::move(decision)) {}
  Result<judge::Verdict> Review(const Context&, const judge::ReviewRequest& request) override {
    // Kept before the answer, so the tests can count reviews and read what the judge was shown.
    // There is no lock: the tests read the list once the reviewed call has returned.
    requests.push_back(request);
    return judge::Verdict{.decision = decision_, .reason = "because", .confidence = 0.9};
  }
  std::string RiskFor(std::string_view tool, std::string_view risk) const override {
    // The map has no transparent comparator, so the view must become a string for the look-up.
    const auto it = overrides.find(std::string(tool));
    return it == overrides.end() ? std::string(risk) : llm::tools::MaxRisk(risk, it->second);
  }
  std::vector<judge::ReviewRequest> requests;
  std::map<std::string, std::string> overrides;  // tool to the level it is raised to

 private:
  std::string decision_;
};

// GoogleTest builds a fresh fixture for each test, so inner_ starts with no recorded calls.
// Registries made within one test share it.
class JudgedRegistryTest : public ::testing::Test {
 protected:
  // The registry holds references to `j` and inner_, so the judge must be declared in the test
  // before the registry that uses it.
  std::unique_ptr<JudgedRegistry> Registry(
      judge::Judge& j, std::map<std::string, std::string> risks = {},
      std::function<std::optional<std::string>(std::string_view)> lookup = nullptr) {
    return std::make_unique<JudgedRegistry>(
        inner_, j, nullptr, nullptr, log::Default(), nullptr, nullptr,
        JudgedRegistryOptions{.risk_map = std::move(risks), .risk_lookup = std::move(lookup)});
  }
  // An outcome without a result, as a revoked persona gives, becomes a visible mismatch instead of
  // a read of an empty optional.
  static std::string Output(const ostrel::coder::agent::ToolOutcome& out) {
    return out.result ? out.result->output : std::string("<no result>");
  }

  ostrel::coder::agent::testing::FuncRegistry inner_{
      [](std::string_view, std::string_view name, std::string_view) -> ostrel::coder::agent::ToolOutcome {
        return {.result = llm::tools::ToolResult{.output = "ran " + std::string(name)}};
      }};
  // The session ID matters because the memory of decisions is kept per session.
  Context ctx_ = runctx::WithSessionID(Context::Background(), "s1");
};


TEST_F(JudgedRegistryTest, RiskDecidesWhoReviews) {
  FakeJudge approve("approve");
  approve.overrides = {{"ls", "critical"}};
  // The look-up answers for tools that come and go (a plugin's).
  auto registry = Registry(approve, {{"remember", "low"}, {"write", "low"}},
                           [](std::string_view name) -> std::optional<std::string> {
                             // "write" is given "low" here and in the configured map, and still
                             // has to be reviewed, since the built-in map wins over both.
                             if (name == "p__echo" || name == "write") return "low";
                             if (name == "p__odd") return "whatever";
                             return std::nullopt;
                           });
  struct Case {
    std::string name;
    std::string tool;
    std::string want;
    // A running total over the cases, because they share one judge: 0, 0, 1, 2, 3, 3, 4, 5. Moving
    // or adding a case changes the numbers after it.
    size_t reviews;  // judge requests after the call
  };
  const Case cases[] = {
      {"low risk runs unreviewed", "read", "ran read", 0},
      {"a configured low risk", "remember", "ran remember", 0},
      {"the built-in map wins over the configured one", "write", "ran write", 1},
      {"critical is escalated although approved", "exec", std::string(kEscalationUnavailable), 2},
      {"an unknown tool counts as critical", "mystery", std::string(kEscalationUnavailable), 3},
      {"a looked-up low risk", "p__echo", "ran p__echo", 3},
      {"an invalid looked-up risk counts as critical", "p__odd", std::string(kEscalationUnavailable), 4},
      {"the judge's override raises a built-in tool", "ls", std::string(kEscalationUnavailable), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Output(registry->Execute(ctx_, "c", c.tool, "{}")), c.want);
    EXPECT_EQ(approve.requests.size(), c.reviews);
  }
  // Eight calls less the four refused ones leaves read, remember, write and p__echo.
  EXPECT_EQ(inner_.calls().size(), 4u);  // exec, mystery, p__odd and ls never ran
}

TEST_F(JudgedRegistryTest, DenialsAreFailedResults) {
  FakeJudge deny("deny");
  FakeJudge odd("maybe");
  // The registry is a temporary that lives until the end of this statement; the outcome is held by
  // value and stays valid after it.
  ostrel::coder::agent::ToolOutcome denied = Registry(deny)->Execute(ctx_, "c", "edit", "{}");
  EXPECT_EQ(Output(denied), "Tool call denied by safety review: because");
  EXPECT_TRUE(denied.result->error);
  // The refusal is a result the model can read and react to, not an error of the run.
  EXPECT_FALSE(denied.error);
  EXPECT_EQ(Output(Registry(odd)->Execute(ctx_, "c", "edit", "{}")), "Tool call denied: unknown judge decision");
  EXPECT_TRUE(inner_.calls().empty());
}

TEST_F(JudgedRegistryTest, JudgeSeesEveryKeyRedactedAndTheLastTenDecisions) {
  FakeJudge approve("approve");
  auto registry = Registry(approve);
  // One value far beyond the cut of 200, one short value that must stay whole and one under a key
  // that counts as secret.
  const nlohmann::json args{{"content", std::string(10240, 'x')}, {"path", "notes.txt"}, {"token", "secret-1"}};
  (void)registry->Execute(ctx_, "c", "write", args.dump());
  ASSERT_EQ(approve.requests.size(), 1u);
  const judge::ReviewRequest& first = approve.requests[0];
  EXPECT_THAT(first.args_redacted, HasSubstr(R"("path":"notes.txt")"));
  EXPECT_THAT(first.args_redacted, ::testing::Not(HasSubstr("secret-1")));
  // The 200 characters kept of "content", the three keys and the short values fit well below 400,
  // so the bound fails if the long text gets through.
  EXPECT_LT(first.args_redacted.size(), 400u);
  // The cache sees the whole arguments, so a change past the cut counts.
  EXPECT_GT(first.args_cache_text.size(), 10240u);
  EXPECT_THAT(first.args_cache_text, ::testing::Not(HasSubstr("secret-1")));

  for (int i = 0; i < 11; ++i) (void)registry->Execute(ctx_, "c", "write", "{}");
  // The last request is the twelfth of this session, so eleven decisions came before it;
  // max_decisions_per_session defaults to 10 and the oldest has dropped out.
  EXPECT_EQ(approve.requests.back().prior_decisions.size(), 10u);
  // Another session starts with none.
  (void)registry->Execute(runctx::WithSessionID(Context::Background(), "s2"), "c", "write", "{}");
  EXPECT_TRUE(approve.requests.back().prior_decisions.empty());
}

// Arguments nested 200,000 levels deep are never built as a value: the judge
// sees them as text cut like any other that is no JSON object.
TEST_F(JudgedRegistryTest, DeepArgumentsReachTheJudgeAsText) {
  FakeJudge approve("approve");
  auto registry = Registry(approve);
  const std::string deep =
      R"({"path": "notes.txt", "content": )" +
      ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}";
  EXPECT_EQ(Output(registry->Execute(ctx_, "c", "write", deep)), "ran write");
  ASSERT_EQ(approve.requests.size(), 1u);
  // The cut counts from the start of the raw text, so the path is still seen although nothing was
  // parsed.
  EXPECT_EQ(approve.requests[0].args_redacted, deep.substr(0, 200) + "...");
  // Arguments that could not be read as an object leave the cache text empty.
  EXPECT_EQ(approve.requests[0].args_cache_text, "");
}

// Approves every request at once.
class ApprovingEscalation final : public gateway::loop::EscalationHandler {
 public:
  Result<std::string> Escalate(const Context&, const gateway::loop::EscalateRequest&) override { return "esc-1"; }
  Result<bool> WaitForResolution(const Context&, const std::string&, std::chrono::nanoseconds) override {
    return true;
  }
};

// An approved call outlives its run's cancellation, but not the server's
// stop: a long approved command is cancelled at shutdown.
TEST_F(JudgedRegistryTest, ApprovedCallsEndWithTheServer) {
  FakeJudge approve("approve");
  ApprovingEscalation escalation;
  std::atomic<bool> started{false};
  // Stands in for a long command: it reports that it has begun, then waits on the context it was
  // handed, which shows whose end reaches it.
  struct Blocking final : ostrel::coder::agent::ToolRegistry {
    std::atomic<bool>* started;
    std::vector<llm::tools::ToolDef> Definitions() const override { return {{.name = "exec"}}; }
    ostrel::coder::agent::ToolOutcome Execute(const Context& ctx, std::string_view, std::string_view,
                                              std::string_view) override {
      // Told first, so the test cancels the run only after approval, while the tool is working.
      started->store(true);
      // A command that runs until it is stopped (bounded, so a failing test
      // still ends).
      const bool stopped = ctx.WaitFor(20s);
      // WaitFor gives true when the context ended and false when the 20 seconds ran out, and the
      // output tells the two apart.
      return {.result = llm::tools::ToolResult{.output = stopped ? "stopped" : "ran to its end", .error = true}};
    }
  } blocking;
  blocking.started = &started;
  auto [shutdown, stop] = WithCancel(Context::Background());
  // No gate, bus or look-up is needed; "exec" is critical, so the call goes through the approving
  // handler even though the judge approves.
  JudgedRegistry registry(blocking, approve, &escalation, nullptr, log::Default(), nullptr, nullptr,
                          JudgedRegistryOptions{.shutdown = shutdown});
  auto [run_ctx, cancel_run] = WithCancel(ctx_);
  // A thread of its own, since Execute blocks until the tool returns and this thread has to do the
  // cancelling.
  auto call = std::async(std::launch::async, [&] { return registry.Execute(run_ctx, "c", "exec", "{}"); });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  cancel_run();
  EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout) << "the run's end does not stop an approved call";
  stop();
  // Ten seconds is shorter than the tool's own 20, so a call that is ready by then was stopped and
  // did not simply run out.
  EXPECT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Output(call.get()), "stopped");
}

TEST(ArgsSummaryForJudgeTest, NonObjectsAreCutAsText) {
  EXPECT_EQ(ArgsSummaryForJudge(""), "{}");
  // Valid JSON, but an array, so it is passed on as raw text; it is short enough to stay uncut.
  EXPECT_EQ(ArgsSummaryForJudge("[1,2]"), "[1,2]");
  EXPECT_EQ(ArgsSummaryForJudge(std::string(300, 'a')), std::string(200, 'a') + "...");
}

}  // namespace
}  // namespace ostrel::agent::coder
