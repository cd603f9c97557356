/*
 * Runs PgStore against a real Postgres database prepared by the ConfigPgTest fixture, going
 * through the store's public methods and checking with direct SQL where the store offers no view
 * of its own. Most tests write with SetValue and then read the effect back through GetValue,
 * History or the listings, so they cover the value row and its history record together. Others
 * insert definition rows by hand, watch notifications, start competing writers or pass a cancelled
 * context. Expected versions start from keys that have no stored value yet, and several checks
 * rely on the definitions already present in the database.
 */
#include "server/config/store/pg_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "server/config/pg_fixture_test.h"

namespace ostrel::config::store {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Optional;

class PgStoreTest : public ConfigPgTest {
 protected:
  // The base SetUp must run first because it provides the pool. A skip or fatal failure inside it
  // only returns to this point, so both are checked before pool() is used. GoogleTest then leaves
  // out the test body, and store() is not called on an empty optional.
  void SetUp() override {
    ConfigPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_.emplace(pool());
  }
  PgStore& store() { return *store_; }

 private:
  // An optional because the store needs the pool at construction, while the fixture object is
  // built before SetUp runs. PgStore cannot be copied or assigned, so emplace builds it in place.
  std::optional<PgStore> store_;  // made once the pool exists
};

// Follows one key from no value to version 2 and compares the returned version, the stored row and
// the history after both writes.
TEST_F(PgStoreTest, FirstAndLaterWritesCountVersionsInHistory) {
  EXPECT_THAT(store().GetValue(ctx_, "agent.max_turns"), IsOkAndHolds(::testing::Eq(std::nullopt)));
  EXPECT_THAT(store().SetValue(ctx_, "agent.max_turns", "10", "alice", "first"), IsOkAndHolds(1));
  EXPECT_THAT(store().SetValue(ctx_, "agent.max_turns", "20", "bob", ""), IsOkAndHolds(2));

  Result<std::optional<Value>> v = store().GetValue(ctx_, "agent.max_turns");
  ASSERT_THAT(v, IsOk());
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->value, "20");
  EXPECT_EQ((*v)->version, 2);
  EXPECT_EQ((*v)->updated_by, "bob");

  // A limit of 0 selects the default of 20, so both records fit. The newest comes first: index 0
  // holds version 2 and index 1 holds version 1.
  Result<std::vector<ChangeRecord>> h = store().History(ctx_, "agent.max_turns", 0);
  ASSERT_THAT(h, IsOk());
  ASSERT_EQ(h->size(), 2u);
  const ChangeRecord& second = (*h)[0];
  const ChangeRecord& first = (*h)[1];
  EXPECT_EQ(first.version, 1);
  // The first write had nothing to replace, so both old fields are absent, not "" or 0. The second
  // record must carry "10" and 1.
  EXPECT_EQ(first.old_value, std::nullopt);
  EXPECT_EQ(first.old_version, std::nullopt);
  EXPECT_EQ(first.new_value, "10");
  EXPECT_EQ(first.changed_by, "alice");
  EXPECT_EQ(first.reason, "first");
  EXPECT_EQ(first.change_source, "api");
  EXPECT_EQ(second.version, 2);
  EXPECT_THAT(second.old_value, Optional(std::string("10")));
  EXPECT_THAT(second.old_version, Optional(1));
  EXPECT_GT(second.id, first.id);

  Result<ChangeRecord> v1 = store().HistoryVersion(ctx_, "agent.max_turns", 1);
  ASSERT_THAT(v1, IsOk());
  EXPECT_EQ(v1->new_value, "10");
  // Only versions 1 and 2 exist, so 7 gives an error that names the version and the quoted key.
  Result<ChangeRecord> missing = store().HistoryVersion(ctx_, "agent.max_turns", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "configstore: version 7 not found for key \"agent.max_turns\"");
}

// The inputs are already in stored form, as SetValue expects. Redaction applies to the history
// alone; the value row keeps the exact text.
TEST_F(PgStoreTest, SensitiveHistoryIsRedactedFromTheFirstWrite) {
  ASSERT_THAT(store().SetValue(ctx_, "llm.anthropic.api_key", "enc:v1:AAAA", "u", ""), IsOk());
  ASSERT_THAT(store().SetValue(ctx_, "llm.anthropic.api_key", "enc:v1:BBBB", "u", ""), IsOk());
  Result<std::vector<ChangeRecord>> h = store().History(ctx_, "llm.anthropic.api_key", 10);
  ASSERT_THAT(h, IsOk());
  ASSERT_EQ(h->size(), 2u);
  for (const ChangeRecord& c : *h) {
    // The first record has the marker as its old value too, although no value was stored before
    // it. For a key that is not sensitive, that field would be absent.
    EXPECT_THAT(c.old_value, Optional(std::string("[REDACTED]")));
    EXPECT_EQ(c.new_value, "[REDACTED]");
  }
  Result<std::optional<Value>> v = store().GetValue(ctx_, "llm.anthropic.api_key");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)->value, "enc:v1:BBBB");
}

TEST_F(PgStoreTest, HistoryLimitsAndUnknownKeys) {
  // 25 writes give versions 1 to 25. The default limit keeps the newest 20, so the list runs from
  // 25 down to 25 - 20 + 1 = 6.
  for (int i = 1; i <= 25; ++i)
    ASSERT_THAT(store().SetValue(ctx_, "agent.max_turns", std::to_string(i), "u", ""), IsOk());
  Result<std::vector<ChangeRecord>> h = store().History(ctx_, "agent.max_turns", 0);
  ASSERT_THAT(h, IsOk());
  ASSERT_EQ(h->size(), 20u);
  EXPECT_EQ(h->front().version, 25);
  EXPECT_EQ(h->back().version, 6);
  EXPECT_THAT(store().History(ctx_, "agent.max_turns", 3), IsOkAndHolds(::testing::SizeIs(3)));

  Result<Definition> unknown = store().GetDefinition(ctx_, "no.such.key");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown, ErrorIs(kErrUnknownKey));
  EXPECT_EQ(unknown.error().message(), "configstore: unknown config key");
  // A write of an unknown key fails on the foreign key and leaves nothing.
  Result<int> orphan = store().SetValue(ctx_, "no.such.key", "x", "u", "");
  ASSERT_FALSE(orphan);
  EXPECT_THAT(orphan.error().message(), ::testing::StartsWith("configstore: upsert value \"no.such.key\": "));
  // Queries the table directly, past the store, to show that the failed write left no history row.
  // The count comes back as text, hence "0".
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM config_change_history WHERE key = 'no.such.key'"),
              IsOkAndHolds(Optional(std::string("0"))));
}

// Rule columns of unexpected shape must not fail the read: a validation that is no object reads as
// no rules, and a depends_on without a usable key reads as no dependency.
TEST_F(PgStoreTest, ReadsOddRulesAndDependencies) {
  ASSERT_THAT(db().Exec(R"sql(
    INSERT INTO config_definitions (key, category, value_type, validation, depends_on) VALUES
      ('t.array_rules', 'zz', 'string', '[1, 2]', 'null'),
      ('t.empty_dep', 'zz', 'string', '{"min": 1}', '{}'),
      ('t.bad_dep', 'zz', 'string', '{}', '{"key": 5, "values": []}'),
      ('t.dep_no_values', 'zz', 'string', '{}', '{"key": "llm.provider"}'),
      ('t.dep', 'zz', 'string', '{}', '{"key": "llm.provider", "values": ["openai", "gemini"]}');
  )sql"), IsOk());
  Result<std::vector<Definition>> defs = store().ListDefinitionsByCategory(ctx_, "zz");
  ASSERT_THAT(defs, IsOk());
  // The size check comes before the lookups because operator[] would quietly add an empty
  // Definition for a key that was not returned.
  std::map<std::string, Definition> by_key;
  for (const Definition& d : *defs) by_key[d.key] = d;
  ASSERT_EQ(by_key.size(), 5u);
  EXPECT_TRUE(by_key["t.array_rules"].validation.empty());
  EXPECT_EQ(by_key["t.array_rules"].depends_on.has_value(), false);
  EXPECT_EQ(by_key["t.empty_dep"].validation.at("min"), 1);
  EXPECT_FALSE(by_key["t.empty_dep"].depends_on);
  EXPECT_FALSE(by_key["t.bad_dep"].depends_on);
  // A missing values list still makes a dependency. Its empty list means that any non-empty value
  // of llm.provider satisfies it.
  ASSERT_TRUE(by_key["t.dep_no_values"].depends_on);
  EXPECT_TRUE(by_key["t.dep_no_values"].depends_on->values.empty());
  ASSERT_TRUE(by_key["t.dep"].depends_on);
  EXPECT_EQ(by_key["t.dep"].depends_on->key, "llm.provider");
  EXPECT_THAT(by_key["t.dep"].depends_on->values, ElementsAre("openai", "gemini"));
  // The column defaults: no default value, no variable.
  EXPECT_EQ(by_key["t.dep"].default_value, std::nullopt);
  EXPECT_EQ(by_key["t.dep"].env_var, "");
}

TEST_F(PgStoreTest, ListingsAreOrderedAndChangesAreVisible) {
  Result<std::vector<Definition>> all = store().ListDefinitions(ctx_);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), 114u);
  // Compares category and sort order only, so definitions equal in both may stand in either order
  // here.
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const Definition& a, const Definition& b) {
    return std::tie(a.category, a.sort_order) < std::tie(b.category, b.sort_order);
  }));
  Result<std::vector<Definition>> llm = store().ListDefinitionsByCategory(ctx_, "llm");
  ASSERT_THAT(llm, IsOk());
  ASSERT_EQ(llm->size(), 12u);
  EXPECT_EQ(llm->front().key, "llm.provider");
  EXPECT_EQ(llm->back().key, "llm.ollama.api_key");

  Result<std::vector<std::string>> categories = store().Categories(ctx_);
  ASSERT_THAT(categories, IsOk());
  EXPECT_THAT(*categories,
              ElementsAre("agent", "channels", "coder", "compaction", "database", "delivery",
                          "general", "http", "judge", "llm", "memory", "paths", "persona",
                          "scheduler", "search", "skills", "workspace"));

  EXPECT_THAT(store().ListValues(ctx_), IsOkAndHolds(::testing::IsEmpty()));
  // The five seconds leave room for a small difference between this clock and the one that stamps
  // the rows.
  const TimePoint before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  EXPECT_THAT(store().HasChangesAfter(ctx_, before), IsOkAndHolds(false));
  // Written in reverse key order, so finding env before log.level below shows sorting by key and
  // not by time of writing.
  ASSERT_THAT(store().SetValue(ctx_, "log.level", "debug", "u", ""), IsOk());
  ASSERT_THAT(store().SetValue(ctx_, "env", "staging", "u", ""), IsOk());
  EXPECT_THAT(store().HasChangesAfter(ctx_, before), IsOkAndHolds(true));
  EXPECT_THAT(store().HasChangesAfter(ctx_, std::chrono::system_clock::now() + std::chrono::hours(1)),
              IsOkAndHolds(false));
  Result<std::vector<Value>> values = store().ListValues(ctx_);
  ASSERT_THAT(values, IsOk());
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].key, "env");
  EXPECT_EQ((*values)[1].key, "log.level");
}

TEST_F(PgStoreTest, OneNotificationPerCommittedWrite) {
  // Must exist before the first write, since Postgres delivers a notification only to sessions
  // already listening when it is committed.
  ChangeListener listener(*this);
  ASSERT_THAT(store().SetValue(ctx_, "log.level", "debug", "u", ""), IsOk());  // insert
  ASSERT_THAT(store().SetValue(ctx_, "log.level", "warn", "u", ""), IsOk());   // update
  EXPECT_FALSE(store().SetValue(ctx_, "no.such.key", "x", "u", ""));         // rolled back
  ASSERT_THAT(store().SetValue(ctx_, "env", "staging", "u", ""), IsOk());
  // Two commits on log.level give two entries, and the rolled-back write gives none. The order is
  // that of the commits.
  EXPECT_THAT(listener.Collect(), ElementsAre("log.level", "log.level", "env"));
}

// Covers the case where no value row exists yet for the writers to lock. Repeating it over five
// keys gives a race more chances to show.
TEST_F(PgStoreTest, SimultaneousFirstWritesGetOneVersionEach) {
  constexpr int kWriters = 8;
  {
    // Open the connections first, so that the writers start together.
    std::vector<db::Lease> warm;
    // Holding all eight leases at once makes the pool hand out eight separate connections. They go
    // back when the block ends, ready for the writers.
    for (int i = 0; i < kWriters; ++i) {
      Result<db::Lease> lease = ConfigPgTest::pool().Acquire(ctx_);
      ASSERT_THAT(lease, IsOk());
      warm.push_back(std::move(*lease));
    }
  }
  const std::vector<std::string> keys = {"delivery.max_retries", "delivery.rate_limit_hour",
                                         "delivery.rate_limit_day", "delivery.batch_threshold",
                                         "scheduler.max_active_per_user"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::vector<int> versions(kWriters, 0);
    std::latch start(kWriters);
    {
      // The jthreads join at the end of this block, so versions is complete and no longer shared
      // when it is sorted. Each writer fills only its own element, and i is captured by copy
      // because the loop changes it.
      std::vector<std::jthread> writers;
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
          start.arrive_and_wait();
          Result<int> v = store().SetValue(ctx_, key, std::to_string(i + 1), "w", "");
          EXPECT_THAT(v, IsOk());
          if (v) versions[static_cast<size_t>(i)] = *v;
        });
      }
    }
    // Arrival order is free, but the sorted results must be exactly 1 to 8. A duplicate, a gap or
    // a failed write, which leaves 0, breaks the match.
    std::sort(versions.begin(), versions.end());
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(versions[static_cast<size_t>(i)], i + 1);

    Result<std::vector<ChangeRecord>> h = store().History(ctx_, key, 100);
    ASSERT_THAT(h, IsOk());
    ASSERT_EQ(h->size(), static_cast<size_t>(kWriters));
    // Each record must name its direct predecessor, for example 4 for version 5, which shows that
    // every writer saw the previous commit.
    for (const ChangeRecord& c : *h) {
      if (c.version == 1) {
        EXPECT_EQ(c.old_version, std::nullopt);
      } else {
        EXPECT_THAT(c.old_version, Optional(c.version - 1));
      }
    }
  }
}

TEST_F(PgStoreTest, CancelledContextFailsWithItsError) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_THAT(store().ListDefinitions(cancelled), ErrorIs(kErrCanceled));
  EXPECT_THAT(store().SetValue(cancelled, "log.level", "debug", "u", ""), ErrorIs(kErrCanceled));
  // Reads with the parent context, which is still live, to show that the cancelled write stored
  // nothing.
  EXPECT_THAT(store().GetValue(ctx_, "log.level"), IsOkAndHolds(::testing::Eq(std::nullopt)));
}

}  // namespace
}  // namespace ostrel::config::store
