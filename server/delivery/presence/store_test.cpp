/*
 * Runs PgStore against a migrated Postgres database and compares whole entries after writing and
 * loading them. The cases cover the single-row path, the transaction path with its rollback, and
 * the mapping of unknown states.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/db/micros.h"
#include "server/db/pg_fixture_test.h"
#include "server/delivery/presence/presence.h"
#include "testing/matchers.h"

namespace ostrel::delivery::presence {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::UnorderedElementsAre;

class PresenceStoreTest : public db::MigratedPgTest {};

TEST_F(PresenceStoreTest, FlushUpsertsAndLoadReadsBack) {
  PgStore store(*pool_);
  // Built from whole microseconds, the precision of the store, so the loaded value compares equal.
  const TimePoint t = db::FromMicros(1'700'000'000'123'456);
  const ChannelPresence a{.channel_name = "a", .state = "active", .last_inbound_at = t, .metadata = {{"k", "v"}}};
  const ChannelPresence b{.channel_name = "b", .state = "connected", .connected_since = t};
  ASSERT_THAT(store.Flush(ctx_, {a}), IsOk());
  // Two entries take the transaction path. The new "a" has no time or metadata, so the stored ones
  // must be gone afterwards.
  ASSERT_THAT(store.Flush(ctx_, {ChannelPresence{.channel_name = "a", .state = "away"}, b}), IsOk());
  Result<std::vector<ChannelPresence>> loaded = store.Load(ctx_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_THAT(*loaded, UnorderedElementsAre(ChannelPresence{.channel_name = "a", .state = "away"}, b));
}

TEST_F(PresenceStoreTest, AFailingUpsertWritesNoneOfTheList) {
  PgStore store(*pool_);
  ASSERT_THAT(store.Flush(ctx_, {ChannelPresence{.channel_name = "a", .state = "connected"}}), IsOk());
  // The first row is valid and the second is refused; "a" must still read "connected".
  EXPECT_FALSE(store.Flush(ctx_, {ChannelPresence{.channel_name = "a", .state = "active"},
                                  ChannelPresence{.channel_name = "b", .state = "not-a-state"}}));
  Result<std::vector<ChannelPresence>> loaded = store.Load(ctx_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_THAT(*loaded, UnorderedElementsAre((ChannelPresence{.channel_name = "a", .state = "connected"})));
}

TEST_F(PresenceStoreTest, AnUnknownStoredStateLoadsAsOffline) {
  // The constraint would refuse 'dozing', so it is dropped first.
  ASSERT_THAT(db().Exec("ALTER TABLE channel_presence DROP CONSTRAINT channel_presence_state_check"), IsOk());
  ASSERT_THAT(db().Exec("INSERT INTO channel_presence (channel_name, state, metadata) VALUES ('x', 'dozing', NULL)"),
              IsOk());
  PgStore store(*pool_);
  Result<std::vector<ChannelPresence>> loaded = store.Load(ctx_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_THAT(*loaded, UnorderedElementsAre((ChannelPresence{.channel_name = "x", .state = "offline"})));
}

}  // namespace
}  // namespace ostrel::delivery::presence
