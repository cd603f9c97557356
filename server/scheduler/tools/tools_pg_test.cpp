/*
 * Runs the executors from AllFuncs against a real Manager and a PostgreSQL store, and checks their
 * JSON answers, their error messages and the rows they leave behind. The fixture builds the
 * Manager on the store and pool of its base class. Tests then call tools by name, with a context
 * that carries a persona or, when it has none, acts as the owner.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/gotext.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/scheduler/pg_fixture_test.h"
#include "server/scheduler/postgres_store.h"
#include "server/scheduler/tools/tools.h"
#include "testing/matchers.h"

namespace ostrel::scheduler::tools {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;

class ToolsPgTest : public SchedulerPgTest {
 protected:
  void SetUp() override {
    SchedulerPgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself before it uses store_ and pool_.
    if (IsSkipped() || HasFatalFailure()) return;
    manager_ = std::make_unique<Manager>(ManagerConfig{.store = store_.get(), .pool = pool_.get()});
    funcs_ = AllFuncs(*manager_);
  }

  // For calls expected to succeed. A failure is recorded and gives a null JSON value, so the test
  // goes on; tests that expect an error call funcs_ directly.
  nlohmann::json Call(const std::string& tool, const nlohmann::json& args, const Context& ctx) {
    Result<std::string> out = funcs_.at(tool)(ctx, args);
    EXPECT_THAT(out, IsOk());
    return out ? nlohmann::json::parse(*out) : nlohmann::json();
  }

  // Declared before funcs_ and so destroyed after it, because the executors hold a reference to
  // this Manager.
  std::unique_ptr<Manager> manager_;
  std::map<std::string, llm::tools::ExecutorFunc> funcs_;
};

TEST_F(ToolsPgTest, ScheduleCreatesTasksOfEachKind) {
  // The spaces around "10m" exercise the trimming. The string "3" is not a JSON number and is
  // ignored, so the one-time task reports a max_runs of 1.
  nlohmann::json delay = Call("schedule", {{"prompt", "p"}, {"schedule", " 10m "}, {"max_runs", "3"}}, ctx_);
  EXPECT_EQ(delay["cron_expr"], "");
  EXPECT_EQ(delay["max_runs"], 1);
  EXPECT_EQ(delay["name"], "One-time task");
  EXPECT_EQ(delay["status"], "active");
  auto due = ParseRFC3339(delay["next_run_at"].get<std::string>());
  ASSERT_THAT(due, IsOk());
  // Ten minutes are 600 seconds; the margin of 30 covers the time the call takes and the fraction
  // lost in a timestamp written to the second.
  EXPECT_NEAR(std::chrono::duration<double>(*due - std::chrono::system_clock::now()).count(), 600, 30);

  nlohmann::json at = Call("schedule", {{"prompt", "p"}, {"schedule", "2030-03-21T14:00:00Z"}}, ctx_);
  EXPECT_EQ(at["next_run_at"], "2030-03-21T14:00:00Z");
  nlohmann::json cron = Call("schedule", {{"prompt", "p"}, {"schedule", "0 9 * * *"}, {"timezone", "Europe/Berlin"},
                                          {"name", "Daily"}, {"max_runs", 5}},
                             ctx_);
  EXPECT_EQ(cron["cron_expr"], "0 9 * * *");
  EXPECT_EQ(cron["timezone"], "Europe/Berlin");
  EXPECT_EQ(cron["max_runs"], 5);
  EXPECT_EQ(Call("schedule", {{"prompt", "p"}, {"schedule", "@every 5m"}}, ctx_)["cron_expr"], "@every 5m");
  // Keys in alphabetical order.
  EXPECT_EQ(cron.dump().substr(0, 14), "{\"cron_expr\":\"");

  // The first text has five words, but its first begins with a letter, so it is not cron. The
  // second has no zone, so it is not RFC 3339. Both end up as natural language, which this Manager
  // refuses.
  for (std::string text : {"every day at nine please", "2030-03-21T14:00:00"}) {
    Result<std::string> nl = funcs_.at("schedule")(ctx_, {{"prompt", "p"}, {"schedule", text}});
    ASSERT_FALSE(nl.has_value());
    EXPECT_EQ(nl.error().message(),
              "create schedule: invalid schedule definition: natural language parsing not available");
    EXPECT_TRUE(Is(nl.error(), kErrInvalidDefinition));
  }

  nlohmann::json all = Call("list_schedules", nlohmann::json::object(), ctx_);
  // Four calls succeeded above; the two refused ones stored nothing.
  EXPECT_EQ(all["total"], 4);
  ASSERT_EQ(all["schedules"].size(), 4u);
  EXPECT_EQ(all["schedules"][0]["cron_expr"], "@every 5m");  // newest first
  EXPECT_EQ(all["schedules"][0]["last_run_at"], "");
}

TEST_F(ToolsPgTest, ScheduledTaskKeepsTheCreatorsPersona) {
  persona::Context op;
  op.tier = "operator";
  op.persona_id = "11111111-2222-3333-4444-555555555555";
  const Context as_operator = gateway::loop::runctx::WithPersonaContext(ctx_, op);
  nlohmann::json t = Call("schedule", {{"prompt", "p"}, {"schedule", "1h"}}, as_operator);
  // The tool's answer leaves the persona out, so it is read back from the store.
  auto stored = store_->Get(ctx_, t["id"].get<std::string>());
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->payload.persona_id, op.persona_id);
  EXPECT_EQ(stored->payload.persona_tier, "operator");
  // The queued job carries the tier as well. The query names no task, so it has to run while this
  // task's job is the only one, before the owner's task is created.
  EXPECT_EQ(Value("SELECT args->>'persona_tier' FROM jobqueue_jobs"), "operator");

  nlohmann::json owner = Call("schedule", {{"prompt", "p"}, {"schedule", "2h"}}, ctx_);
  // The owner's task has an empty persona id, which is why an empty id must not be used as a
  // filter.
  EXPECT_EQ(store_->Get(ctx_, owner["id"].get<std::string>())->payload.persona_id, "");
}

TEST_F(ToolsPgTest, ListFiltersAndCancelReportsTerminalTasks) {
  nlohmann::json a = Call("schedule", {{"prompt", "p"}, {"schedule", "1h"}}, ctx_);
  // This second task stays active, so the status filter below has something to leave out.
  Call("schedule", {{"prompt", "p"}, {"schedule", "0 9 * * *"}}, ctx_);
  const std::string id = a["id"];
  nlohmann::json cancelled = Call("cancel_schedule", {{"id", id}}, ctx_);
  // Comparing the whole text also pins the order of the keys.
  EXPECT_EQ(cancelled.dump(), "{\"id\":\"" + id + "\",\"message\":\"Schedule cancelled successfully\",\"status\":\"cancelled\"}");
  nlohmann::json listed = Call("list_schedules", {{"status", "cancelled"}}, ctx_);
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["schedules"][0]["id"], id);
  // Cancelled is a terminal state, so a second cancel is an error and not a repeated success.
  Result<std::string> again = funcs_.at("cancel_schedule")(ctx_, {{"id", id}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "cancel schedule: task is in a terminal state");
}

TEST_F(ToolsPgTest, APersonaListsAndCancelsOnlyItsOwnSchedules) {
  auto as = [&](std::string tier, std::string id) {
    persona::Context who;
    who.tier = std::move(tier);
    who.persona_id = std::move(id);
    return gateway::loop::runctx::WithPersonaContext(ctx_, who);
  };
  const Context op1 = as("operator", "11111111-1111-1111-1111-111111111111");
  const Context op2 = as("operator", "22222222-2222-2222-2222-222222222222");
  // The three tasks share the same delay and differ in who made them, so only the persona can
  // decide the results below.
  const std::string owners = Call("schedule", {{"prompt", "owner's"}, {"schedule", "1h"}}, ctx_)["id"];
  const std::string mine = Call("schedule", {{"prompt", "op1's"}, {"schedule", "1h"}}, op1)["id"];
  const std::string theirs = Call("schedule", {{"prompt", "op2's"}, {"schedule", "1h"}}, op2)["id"];

  nlohmann::json listed = Call("list_schedules", nlohmann::json::object(), op1);
  EXPECT_EQ(listed["total"], 1);
  ASSERT_EQ(listed["schedules"].size(), 1u);
  EXPECT_EQ(listed["schedules"][0]["id"], mine);
  // The owner's task exists with an empty persona id, yet an operator with no id must not see it.
  EXPECT_EQ(Call("list_schedules", nlohmann::json::object(), as("operator", ""))["total"], 0);

  for (const std::string& other : {owners, theirs}) {
    Result<std::string> refused = funcs_.at("cancel_schedule")(op1, {{"id", other}});
    ASSERT_FALSE(refused.has_value());
    // The message speaks of a task that does not exist, so the operator does not learn that the id
    // belongs to someone else.
    EXPECT_EQ(refused.error().message(), "cancel schedule: scheduled task not found");
  }
  // Counted in the table before op1 cancels its own task, which shows that the refused calls
  // changed nothing.
  EXPECT_EQ(Value("SELECT count(*) FROM scheduled_tasks WHERE status = 'active'"), "3");
  EXPECT_EQ(Call("cancel_schedule", {{"id", mine}}, op1)["status"], "cancelled");

  // The owner, with or without a persona context, sees and cancels everything.
  EXPECT_EQ(Call("list_schedules", nlohmann::json::object(), ctx_)["total"], 3);
  // The tier decides here, not the empty id. The total is still three because a cancelled task
  // stays in an unfiltered listing.
  EXPECT_EQ(Call("list_schedules", nlohmann::json::object(), as("owner", ""))["total"], 3);
  EXPECT_EQ(Call("cancel_schedule", {{"id", theirs}}, as("owner", ""))["status"], "cancelled");
}

}  // namespace
}  // namespace ostrel::scheduler::tools
