/*
 * Runs the eviction against a migrated PostgreSQL database and looks at which rows remain. One
 * test checks how the time-to-live and the interval are derived; the other fills the tables with
 * rows of different age and status, lets a fast eviction work on them and polls for the result.
 * Polling is needed because the deletions happen on the eviction's own thread.
 */
#include "server/db/idempotency/eviction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/migrate.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db::idempotency {
namespace {

using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The helpers write and read rows directly through db(), apart from the pool that the eviction
// works with.
class EvictionTest : public MigratedPgTest {
 protected:

  // A run last updated `age` ago (an insert does not fire the update trigger).
  void AddRun(const std::string& id, const std::string& status, const std::string& age) {
    ASSERT_THAT(db().Exec("INSERT INTO runs (run_id, status, updated_at) VALUES ('" + id + "', '" +
                          status + "', NOW() - INTERVAL '" + age + "')"),
                IsOk());
  }
  // The record needs no particular status: kDeleteRuns keeps a run as soon as an escalation with
  // its run_id exists.
  void AddEscalation(const std::string& id, const std::string& run_id) {
    ASSERT_THAT(db().Exec("INSERT INTO escalations (id, run_id, session_id, tool_name, reason, "
                          "expires_at) VALUES ('" +
                          id + "', '" + run_id + "', 's', 'shell', 'risky', NOW())"),
                IsOk());
  }
  // Sorted by run_id so that the result can be compared in a fixed order. A failed query gives an
  // empty list.
  std::vector<std::string> Runs() {
    std::vector<std::string> ids;
    auto rows = db().Query("SELECT run_id FROM runs ORDER BY run_id");
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r[0].value_or(""));
    }
    return ids;
  }
  // The count comes back as optional text, hence the two dereferences and the comparison with "1".
  // A failed query also gives false.
  bool HasRun(const std::string& id) {
    auto v = db().QueryValue("SELECT COUNT(*) FROM runs WHERE run_id = '" + id + "'");
    return v && *v && **v == "1";
  }

};

TEST_F(EvictionTest, IntervalIsAQuarterOfTheTimeToLiveButAtLeastAMinute) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds ttl;
    EvictionOptions options;
    std::chrono::nanoseconds want_ttl;
    std::chrono::nanoseconds want_interval;
  };
  // The two rows with 2 minutes show the minimum at work: a quarter is 30 seconds, which the
  // default raises to 1 minute but a minimum of 10 seconds leaves alone. The last row shows that a
  // given interval of 50 ms is not raised.
  const Case cases[] = {
      {"the server's 24 hours", 24h, {}, 24h, 6h},
      {"two minutes", 2min, {}, 2min, 1min},
      {"one minute", 1min, {}, 1min, 1min},
      {"zero means 24 hours", 0ns, {}, 24h, 6h},
      {"negative means 24 hours", -1h, {}, 24h, 6h},
      {"smaller minimum", 2min, {.min_interval = 10s}, 2min, 30s},
      {"given interval", 24h, {.interval = 50ms}, 24h, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop; its destructor joins the thread before the next case starts.
    Eviction eviction(*pool_, c.ttl, log::Default(), c.options);
    EXPECT_EQ(eviction.ttl(), c.want_ttl);
    EXPECT_EQ(eviction.interval(), c.want_interval);
  }
}

TEST_F(EvictionTest, DeletesOnlyOldFinishedRunsAndExpiredRecords) {
  // With a time-to-live of 24 hours, 25 hours lies just past the cut-off. The unfinished runs
  // below are 7 days old, so nothing but their status can save them.
  AddRun("old-completed", "completed", "25 hours");
  AddRun("old-failed", "failed", "3 days");
  AddRun("recent-completed", "completed", "1 hour");
  AddRun("week-running", "running", "7 days");
  AddRun("week-accepted", "accepted", "7 days");
  AddRun("week-paused", "paused_escalation", "7 days");
  // Old and finished, so it would be deleted but for the escalation added next.
  AddRun("escalated", "completed", "3 days");
  AddEscalation("esc-1", "escalated");
  ASSERT_THAT(db().Exec("INSERT INTO idempotency (key, run_id, expires_at) VALUES "
                        "('expired', 'x', NOW() - INTERVAL '1 second'), "
                        "('live', 'y', NOW() + INTERVAL '1 hour')"),
              IsOk());

  // The short interval makes passes follow quickly, while the time-to-live that decides about the
  // rows stays at 24 hours.
  auto eviction = NewEviction(*pool_, 24h, log::Default(), {.interval = 20ms});
  ASSERT_TRUE(Eventually([&] { return !HasRun("old-completed"); }));
  // Both deletions of a pass are done once the idempotency record is gone.
  ASSERT_TRUE(Eventually([&] {
    auto v = db().QueryValue("SELECT COUNT(*) FROM idempotency WHERE key = 'expired'");
    return v && *v && **v == "0";
  }));
  // Of the seven runs, the two old finished ones without an escalation are gone.
  EXPECT_THAT(Runs(), ElementsAre("escalated", "recent-completed", "week-accepted", "week-paused",
                                  "week-running"));
  EXPECT_EQ(db().QueryValue("SELECT key FROM idempotency").value(), "live");

  // The run kept for its escalation does not hold up later passes.
  AddRun("later-completed", "failed", "30 hours");
  // Added after the first pass had already met the escalated run, so its removal proves that a
  // later pass still deletes.
  EXPECT_TRUE(Eventually([&] { return !HasRun("later-completed"); }));
  EXPECT_TRUE(HasRun("escalated"));
  eviction->Close();
  eviction->Close();  // idempotent
}

}  // namespace
}  // namespace ostrel::db::idempotency
