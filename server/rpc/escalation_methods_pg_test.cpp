/*
 * Runs the escalation methods against a real PostgreSQL database, with the real store and
 * escalation handler behind them. SetUp inserts six requests in two sessions and builds the chain
 * from store to handler to RPC handler; the tests then send calls through that chain and compare
 * replies, and after a late decision also the stored row. What matters most is the request past
 * its deadline but still stored as pending, which reads and decisions must treat as expired.
 */
#include "server/rpc/escalation_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/db/pg_fixture_test.h"
#include "server/escalation/store.h"
#include "server/escalation/waiter.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using ::ostrel::testing::IsOk;

// The escalation handler needs something to tell about paused runs; no run is executing in these
// tests, so the notice is dropped.
class NoRuns final : public escalation::RunPauser {
 public:
  void MarkPaused(std::string_view) override {}
};

class EscalationMethodsTest : public db::MigratedPgTest {
 protected:
  // The creation times are fixed, which makes the listing order exact, while the deadlines are
  // relative to NOW(), so e1, e3 and e5 are pending with an hour left whenever the tests run.
  void SetUp() override {
    MigratedPgTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Requests of two sessions, one minute apart: e1 oldest ... e5 newest;
    // e2 and e5 are decided, e4 expired long ago, e6 passed its expires_at 2 s
    // ago and still waits for the expirer.
    ASSERT_THAT(db().Exec(R"(
      INSERT INTO runs (run_id) VALUES ('r1');
      INSERT INTO escalations (id, run_id, session_id, tool_name, reason, status, created_at, expires_at) VALUES
        ('e1', 'r1', 's1', 'exec', 'why', 'pending', TIMESTAMPTZ '2026-01-01 10:01Z', NOW() + INTERVAL '1 hour'),
        ('e2', 'r1', 's1', 'exec', 'why', 'denied', TIMESTAMPTZ '2026-01-01 10:02Z', NOW() + INTERVAL '1 hour'),
        ('e3', 'r1', 's2', 'exec', 'why', 'pending', TIMESTAMPTZ '2026-01-01 10:03Z', NOW() + INTERVAL '1 hour'),
        ('e4', 'r1', 's1', 'exec', 'why', 'expired', TIMESTAMPTZ '2026-01-01 10:04Z', NOW() - INTERVAL '1 hour'),
        ('e5', 'r1', 's1', 'exec', 'why', 'pending', TIMESTAMPTZ '2026-01-01 10:05Z', NOW() + INTERVAL '1 hour'),
        ('e6', 'r1', 's1', 'exec', 'why', 'pending', TIMESTAMPTZ '2026-01-01 10:06Z', NOW() - INTERVAL '2 seconds');)"),
                IsOk());
    // Built in order of dependence, as each object takes a reference to the one before it.
    store_ = std::make_unique<escalation::PostgresStore>(*pool_);
    handler_ = std::make_unique<escalation::Handler>(
        escalation::Handler::Deps{.store = *store_, .waiter = waiter_, .runs = runs_}, escalation::Handler::Options{});
    rpc_ = std::make_unique<EscalationRPCHandler>(*handler_, log::Default());
  }

  // Returns the ids in the order of the reply, so comparing them checks the sorting as well as the
  // selection. A failed call is reported and gives an empty list, without reading a result that is
  // not there.
  std::vector<std::string> Ids(std::string_view params) {
    Reply r = rpc_->Call(ctx_, "escalation.list", params);
    EXPECT_TRUE(r.ok()) << r.message;
    std::vector<std::string> ids;
    if (!r.result) return ids;
    for (const auto& e : (*r.result)["escalations"]) ids.push_back(e["id"]);
    return ids;
  }

  // Members are destroyed in reverse order, so the RPC handler goes before the escalation handler,
  // and that one before the store, waiter and runs it borrows. Keep this order when adding
  // members.
  std::unique_ptr<escalation::PostgresStore> store_;
  escalation::Waiter waiter_;
  NoRuns runs_;
  std::unique_ptr<escalation::Handler> handler_;
  std::unique_ptr<EscalationRPCHandler> rpc_;
};

TEST_F(EscalationMethodsTest, ListVariants) {
  using V = std::vector<std::string>;
  // The row of e6 still says pending, but its deadline passed two seconds before the insert, so it
  // is left out.
  EXPECT_EQ(Ids(""), (V{"e1", "e3", "e5"})) << "no params: pending, oldest first; the overdue e6 is not";
  EXPECT_EQ(Ids("{}"), (V{"e1", "e3", "e5"}));
  EXPECT_EQ(Ids(R"({"status":"all"})"), (V{"e6", "e5", "e4", "e3", "e2", "e1"})) << "newest first";
  // The order turns round with a session id: the pending requests of all sessions come oldest
  // first, those of one session newest first.
  EXPECT_EQ(Ids(R"({"session_id":"s1"})"), (V{"e5", "e1"})) << "the session's pending ones, newest first";
  EXPECT_EQ(Ids(R"({"session_id":"s1","status":"all"})"), (V{"e6", "e5", "e4", "e2", "e1"}));
  EXPECT_EQ(Ids(R"({"session_id":"none"})"), V{});
  // A filter of the wrong type is refused and not taken as absent, which would have listed the
  // pending requests.
  Reply bad = rpc_->Call(ctx_, "escalation.list", R"({"status":3})");
  EXPECT_EQ(bad.code, kCodeInvalidParams);
  EXPECT_EQ(bad.message, "invalid params");

  Reply empty = rpc_->Call(ctx_, "escalation.list", R"({"session_id":"none"})");
  ASSERT_TRUE(empty.result.has_value());
  EXPECT_EQ(empty.result->dump(), R"({"escalations":[]})") << "never null";
}

TEST_F(EscalationMethodsTest, GetAndItsErrors) {
  // The row of e2 was inserted as denied without a resolution time or a notice id, so it shows how
  // unset columns are rendered.
  Reply got = rpc_->Call(ctx_, "escalation.get", R"({"id":"e2"})");
  ASSERT_TRUE(got.ok()) << got.message;
  const auto& e = (*got.result)["escalation"];
  EXPECT_EQ(e["status"], "denied");
  EXPECT_EQ(e["created_at"], "2026-01-01T10:02:00Z");
  EXPECT_FALSE(e.contains("resolved_at")) << "absent members are left out";
  EXPECT_FALSE(e.contains("notify_msg_id"));
  Reply overdue = rpc_->Call(ctx_, "escalation.get", R"({"id":"e6"})");
  ASSERT_TRUE(overdue.ok()) << overdue.message;
  EXPECT_EQ((*overdue.result)["escalation"]["status"], "expired") << "past expires_at, before the expirer's pass";

  struct Case {
    std::string name, params;
    int code;
    std::string message;
  };
  // The first three have no usable id and share one message; only the last depends on what the
  // table holds.
  const Case cases[] = {
      {"no params", "", kCodeInvalidParams, "id is required"},
      {"empty id", R"({"id":""})", kCodeInvalidParams, "id is required"},
      {"not an object", "[1]", kCodeInvalidParams, "id is required"},
      {"unknown", R"({"id":"nope"})", kCodeApplication, "escalation not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = rpc_->Call(ctx_, "escalation.get", c.params);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(EscalationMethodsTest, ResolveAndItsErrors) {
  struct Case {
    std::string name, params;
    int code;
    std::string message;
  };
  // Covers the refusals from decoding through to the stored state. The last two reach the same
  // message by different routes: e4 is already stored as expired, while e6 is stored as pending
  // with its deadline gone.
  const Case cases[] = {
      {"no params", "", kCodeInvalidParams, "invalid params"},
      {"empty id", R"({"decision":"approved"})", kCodeInvalidParams, "id is required"},
      {"a bare verb", R"({"id":"e1","decision":"approve"})", kCodeInvalidParams,
       "decision must be 'approved' or 'denied'"},
      {"unknown", R"({"id":"nope","decision":"approved"})", kCodeApplication, "escalation not found"},
      {"decided", R"({"id":"e2","decision":"approved"})", kCodeApplication, "escalation already resolved"},
      {"expired", R"({"id":"e4","decision":"approved"})", kCodeApplication, "escalation expired"},
      {"after expires_at", R"({"id":"e6","decision":"approved"})", kCodeApplication, "escalation expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = rpc_->Call(ctx_, "escalation.resolve", c.params);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }

  // Looks at what the last case above left behind. Reading through the store is not enough, since
  // it would report e6 as expired even if the row still said pending; the plain query that follows
  // sees the column itself.
  Result<escalation::Escalation> late = store_->Get(ctx_, "e6");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, "expired");
  EXPECT_EQ(late->resolved_by, "") << "the late decision is not recorded";
  EXPECT_EQ(db().QueryValue("SELECT status FROM escalations WHERE id = 'e6'").value_or(std::nullopt),
            std::optional<std::string>("expired"))
      << "the refused decision expired the row itself";

  // e1 is pending with time left, so this decision goes through and fills the resolver, the reason
  // and the resolution time.
  Reply ok = rpc_->Call(ctx_, "escalation.resolve", R"({"id":"e1","decision":"approved","reason":"fine"})");
  ASSERT_TRUE(ok.ok()) << ok.message;
  const auto& e = (*ok.result)["escalation"];
  EXPECT_EQ(e["status"], "approved");
  EXPECT_EQ(e["resolved_by"], "ui");
  EXPECT_EQ(e["resolution_reason"], "fine");
  EXPECT_TRUE(e.contains("resolved_at"));
  // The opposite decision on the same request: the first one stands, and the second is refused.
  Reply twice = rpc_->Call(ctx_, "escalation.resolve", R"({"id":"e1","decision":"denied"})");
  EXPECT_EQ(twice.code, kCodeApplication);
  EXPECT_EQ(twice.message, "escalation already resolved");
}

}  // namespace
}  // namespace ostrel::rpc
