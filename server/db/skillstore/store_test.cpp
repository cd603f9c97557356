/*
 * Runs the store against a migrated PostgreSQL database, so the tests cover the table's own rules,
 * its update trigger and check constraints, along with the SQL and the row conversion. Tests fill
 * the table through Put with records built by Skill, then read back through the store's own
 * methods. Only the JSON test works without a database.
 */
#include "server/db/skillstore/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/errors.h"
#include "server/db/migrate.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db::skillstore {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
using namespace std::chrono_literals;

// 2024-03-01T12:00:00.123456Z: a time well before any test runs, with
// microseconds, so that kept and renewed times are told apart.
const TimePoint kOld =
    TimePoint(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}) + 12h + 123456us;

// Builds a record whose path, description and hash derive from the name, so mixed-up columns or
// rows show in a comparison.
Record Skill(std::string dir, std::string name, std::string status = "active",
             std::string source = "workspace") {
  Record r;
  r.workspace_dir = std::move(dir);
  // Copied, not moved, because `name` is still needed for the next three fields. `dir` has been
  // moved from by now, which is why the path is built from r.workspace_dir.
  r.name = name;
  r.path = r.workspace_dir + "/.skills/" + name + ".md";
  r.description = "about " + name;
  r.content_hash = "hash-" + name;
  r.file_size = 42;
  r.status = std::move(status);
  r.source = std::move(source);
  r.discovered_at = kOld;
  r.updated_at = kOld;
  return r;
}

// Reduces a listing to its names, in order, so one ElementsAre checks both content and sorting.
std::vector<std::string> Names(const std::vector<Record>& records) {
  std::vector<std::string> names;
  for (const Record& r : records) names.push_back(r.name);
  return names;
}

class SkillStoreTest : public MigratedStoreTest<Store> {
 protected:
  // A failed ASSERT_THAT leaves only this helper; the test is marked as failed, but its body runs
  // on.
  void Put(const Record& r) { ASSERT_THAT(store_->Upsert(ctx_, r), IsOk()); }
};

TEST_F(SkillStoreTest, UpsertThenGetRoundTripsEveryColumn) {
  Record r = Skill("/ws", "deploy");
  // These three fields leave their defaults so that a column missing from the insert or the select
  // would show up as a difference.
  r.always_active = true;
  r.source = "plugin";
  r.plugin_name = "ops";
  Put(r);
  // Compares whole records through Record's operator==. The times match exactly because kOld has
  // whole microseconds, the precision the store passes to the database, and because an insert
  // keeps the given updated_at.
  EXPECT_THAT(store_->Get(ctx_, "/ws", "deploy"), IsOkAndHolds(Optional(r)));
  EXPECT_THAT(store_->Get(ctx_, "/ws", "missing"), IsOkAndHolds(std::optional<Record>()));
  EXPECT_THAT(store_->Get(ctx_, "/other", "deploy"), IsOkAndHolds(std::optional<Record>()));
}

// The key is the pair of directory and name, and a listing matches the directory exactly: skills
// stored under "" do not appear among those of "/a".
TEST_F(SkillStoreTest, OneNameInSeveralDirectoriesIsSeveralRows) {
  Put(Skill("/a", "review"));
  Put(Skill("/b", "review"));
  Put(Skill("", "review", "active", "plugin"));  // a global plugin skill
  EXPECT_THAT(store_->List(ctx_, "/a"),
              IsOkAndHolds(ElementsAre(Field(&Record::workspace_dir, "/a"))));
  EXPECT_THAT(store_->List(ctx_, "/b"),
              IsOkAndHolds(ElementsAre(Field(&Record::workspace_dir, "/b"))));
  EXPECT_THAT(store_->List(ctx_, ""), IsOkAndHolds(ElementsAre(Field(&Record::source, "plugin"))));
}

TEST_F(SkillStoreTest, UpsertOfExistingKeyReplacesFieldsAndKeepsDiscoveredAt) {
  Put(Skill("/ws", "deploy"));
  // Same key as the row above. Its updated_at is still kOld, so a recent time read back later can
  // only come from the database. The check allows an hour, which leaves room for clocks that
  // differ between test and server.
  Record changed = Skill("/ws", "deploy", "pending");
  changed.path = "/ws/.skills/deploy-v2.md";
  changed.description = "new";
  changed.content_hash = "hash2";
  changed.file_size = 7;
  changed.always_active = true;
  changed.discovered_at = kOld + 24h;  // used only on insert
  Put(changed);

  auto got = store_->Get(ctx_, "/ws", "deploy");
  // Stops the test unless there is a record, since the next line dereferences twice: first the
  // Result, then the optional inside it. `r` refers into `got`.
  ASSERT_THAT(got, IsOkAndHolds(Optional(::testing::_)));
  const Record& r = **got;
  EXPECT_EQ(r.path, "/ws/.skills/deploy-v2.md");
  EXPECT_EQ(r.description, "new");
  EXPECT_EQ(r.content_hash, "hash2");
  EXPECT_EQ(r.file_size, 7);
  EXPECT_TRUE(r.always_active);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.discovered_at, kOld);
  // The trigger moved updated_at to the time of the update.
  EXPECT_GT(r.updated_at, std::chrono::system_clock::now() - 1h);
}

TEST_F(SkillStoreTest, ListsFilterAndSortByName) {
  // Inserted out of name order, so that a sorted result cannot come from insertion order. "aaa" in
  // the other directory would come first if the directory filter failed.
  Put(Skill("/ws", "zeta"));
  Put(Skill("/ws", "alpha", "removed"));
  Put(Skill("/ws", "mid", "pending"));
  Put(Skill("/ws", "beta", "active", "plugin"));
  Put(Skill("/ws", "gamma", "removed", "plugin"));
  Put(Skill("/elsewhere", "aaa"));

  auto all = store_->List(ctx_, "/ws");
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(Names(*all), ElementsAre("alpha", "beta", "gamma", "mid", "zeta"));

  auto removed = store_->ListByStatus(ctx_, "/ws", "removed");
  ASSERT_THAT(removed, IsOk());
  EXPECT_THAT(Names(*removed), ElementsAre("alpha", "gamma"));

  auto plugin = store_->ListBySource(ctx_, "/ws", "plugin");
  ASSERT_THAT(plugin, IsOk());
  EXPECT_THAT(Names(*plugin), ElementsAre("beta"));  // gamma is removed

  // Of the three skills from this source, alpha is removed and drops out; mid stays although it is
  // pending, because only removed skills are left out.
  auto workspace = store_->ListBySource(ctx_, "/ws", "workspace");
  ASSERT_THAT(workspace, IsOk());
  EXPECT_THAT(Names(*workspace), ElementsAre("mid", "zeta"));

  EXPECT_THAT(store_->List(ctx_, "/nothing"), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(store_->ListByStatus(ctx_, "/ws", "disabled"), IsOkAndHolds(IsEmpty()));
}

TEST_F(SkillStoreTest, SetStatusChangesOneRowAndReportsMissingOnes) {
  Put(Skill("/ws", "deploy"));
  // The same name in a second directory shows that the update matches on both parts of the key.
  Put(Skill("/other", "deploy"));
  ASSERT_THAT(store_->SetStatus(ctx_, "/ws", "deploy", "disabled"), IsOk());
  EXPECT_THAT(store_->Get(ctx_, "/ws", "deploy"),
              IsOkAndHolds(Optional(Field(&Record::status, "disabled"))));
  EXPECT_THAT(store_->Get(ctx_, "/other", "deploy"),
              IsOkAndHolds(Optional(Field(&Record::status, "active"))));

  // The error matches the sentinel, while its text names the skill that was asked for.
  Status missing = store_->SetStatus(ctx_, "/ws", "nope", "active");
  EXPECT_THAT(missing, ErrorIs(kErrNotFound));
  EXPECT_EQ(missing.error().message(), "skillstore: skill \"nope\" not found");
}

TEST_F(SkillStoreTest, StatusOutsideTheAllowedFourIsRefusedByTheTable) {
  Put(Skill("/ws", "deploy"));
  Status bad = store_->SetStatus(ctx_, "/ws", "deploy", "bogus");
  ASSERT_FALSE(bad.has_value());
  // The row exists, so the update reaches the table's check constraint and fails there rather than
  // as a missing skill.
  EXPECT_FALSE(Is(bad.error(), kErrNotFound));
  EXPECT_EQ(SqlState(bad.error()), kSqlStateCheckViolation);
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("skillstore: set status \"deploy\" to \"bogus\": "));

  // The status is valid here and the source is not, which shows that the table restricts the
  // source as well.
  Status upsert = store_->Upsert(ctx_, Skill("/ws", "x", "active", "elsewhere"));
  ASSERT_FALSE(upsert.has_value());
  EXPECT_EQ(SqlState(upsert.error()), kSqlStateCheckViolation);
  EXPECT_THAT(upsert.error().message(), ::testing::StartsWith("skillstore: upsert \"x\": "));
}

TEST_F(SkillStoreTest, MarkRemovedChangesOnlyNamedSkillsNotYetRemoved) {
  Put(Skill("/ws", "a"));
  Put(Skill("/ws", "b", "removed"));
  Put(Skill("/ws", "c"));
  Put(Skill("/other", "a"));
  // Kept for its updated_at. The trigger renews that time on an update, so an unchanged value
  // proves that the statement passed over b and did not just write "removed" again.
  auto before = store_->Get(ctx_, "/ws", "b");
  ASSERT_THAT(before, IsOkAndHolds(Optional(::testing::_)));

  // A name with a quote shows that names are bound, not spliced into the SQL.
  ASSERT_THAT(store_->MarkRemoved(ctx_, "/ws", {"a", "b", "no'such"}), IsOk());
  auto all = store_->List(ctx_, "/ws");
  ASSERT_THAT(all, IsOk());
  // Guards the indexing below, where sorting by name puts a, b and c at 0, 1 and 2.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].status, "removed");
  EXPECT_EQ((*all)[1].status, "removed");
  EXPECT_EQ((*all)[1].updated_at, (*before)->updated_at);  // b was left alone
  EXPECT_EQ((*all)[2].status, "active");
  EXPECT_THAT(store_->Get(ctx_, "/other", "a"),
              IsOkAndHolds(Optional(Field(&Record::status, "active"))));

  EXPECT_THAT(store_->MarkRemoved(ctx_, "/ws", {}), IsOk());
}

TEST_F(SkillStoreTest, FailuresCarryTheOperationPrefix) {
  // Canceling before the first call makes the operations fail without a broken database. The label
  // must come first in the message, and ErrorIs must still find the cause behind it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto listed = store_->List(ctx, "/ws");
  EXPECT_THAT(listed, ErrorIs(kErrCanceled));
  EXPECT_THAT(listed.error().message(), ::testing::StartsWith("skillstore: list: "));
  auto got = store_->Get(ctx, "/ws", "x");
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("skillstore: get \"x\": "));
  Status removed = store_->MarkRemoved(ctx, "/ws", {"x"});
  EXPECT_THAT(removed.error().message(), ::testing::StartsWith("skillstore: mark removed: "));
}

TEST(SkillRecordTest, JSONKeysInRecordOrder) {
  Record r = Skill("/ws", "deploy");
  // Compares the dumped text, so key order counts too. The fraction 123456 microseconds prints as
  // six digits, not padded to nine.
  EXPECT_EQ(
      ToJSON(r).dump(),
      R"({"workspace_dir":"/ws","name":"deploy","path":"/ws/.skills/deploy.md",)"
      R"("description":"about deploy","content_hash":"hash-deploy","file_size":42,)"
      R"("always_active":false,"status":"active","source":"workspace","plugin_name":"",)"
      R"("discovered_at":"2024-03-01T12:00:00.123456Z","updated_at":"2024-03-01T12:00:00.123456Z"})");
}

}  // namespace
}  // namespace ostrel::db::skillstore
