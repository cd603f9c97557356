#include "server/channel/pg_inbound_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "server/db/statement.h"
#include "testing/matchers.h"

namespace ostrel::channel {
namespace {

using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

constexpr const char* kChannel = "telegram:main";

class PgInboundLogTest : public db::PreparedPgTest {
 protected:
  // Live servers' owner locks, held by a connection of the test.
  void HoldOwners(std::initializer_list<int32_t> instances) {
    owner_ = std::make_unique<pqxx::connection>(params().ConnInfo());
    pqxx::nontransaction tx{*owner_};
    for (int32_t instance : instances) {
      ASSERT_TRUE(tx.exec("SELECT claim_run_owner($1)", pqxx::params{instance}).one_row()[0].as<bool>());
    }
  }
  std::vector<std::string> Ids(const Result<std::vector<InboundUpdate>>& taken) {
    std::vector<std::string> out;
    if (taken) {
      for (const InboundUpdate& u : *taken) out.push_back(u.update_id + "=" + u.body);
    }
    return out;
  }

  std::unique_ptr<pqxx::connection> owner_;
};

TEST_F(PgInboundLogTest, ARedeliveryOfAStoredUpdateIsNotOwnedAgain) {
  PgInboundLog log(*pool_, 11);
  const Context& ctx = Context::Background();
  EXPECT_THAT(log.Record(ctx, kChannel, "1", "{\"update_id\":1}"), IsOkAndHolds(true));
  EXPECT_THAT(log.Record(ctx, kChannel, "1", "{\"update_id\":1}"), IsOkAndHolds(false)) << "in our own hands";
  EXPECT_THAT(log.Record(ctx, "telegram:other", "1", "{}"), IsOkAndHolds(true)) << "ids are per channel";
  ASSERT_THAT(log.Settle(ctx, kChannel, "1"), IsOk());
  // Answered: a later server takes it for a redelivery too.
  PgInboundLog next(*pool_, 12);
  EXPECT_THAT(next.Record(ctx, kChannel, "1", "{}"), IsOkAndHolds(false));
  // A refused update is delivered again as new.
  EXPECT_THAT(log.Record(ctx, kChannel, "2", "{}"), IsOkAndHolds(true));
  ASSERT_THAT(log.Forget(ctx, kChannel, "2"), IsOk());
  EXPECT_THAT(log.Record(ctx, kChannel, "2", "{}"), IsOkAndHolds(true));
}

TEST_F(PgInboundLogTest, OnlyTheUnansweredUpdatesOfAGoneServerAreTakenOver) {
  const Context& ctx = Context::Background();
  PgInboundLog gone(*pool_, 21);
  PgInboundLog live(*pool_, 22);
  ASSERT_NO_FATAL_FAILURE(HoldOwners({22, 23}));
  ASSERT_THAT(gone.Record(ctx, kChannel, "5", "five"), IsOkAndHolds(true));
  ASSERT_THAT(gone.Record(ctx, kChannel, "3", "three"), IsOkAndHolds(true));
  ASSERT_THAT(gone.Record(ctx, kChannel, "4", "four"), IsOkAndHolds(true));
  ASSERT_THAT(gone.Settle(ctx, kChannel, "4"), IsOk());
  ASSERT_THAT(live.Record(ctx, kChannel, "6", "six"), IsOkAndHolds(true));
  ASSERT_THAT(gone.Record(ctx, "telegram:other", "7", "seven"), IsOkAndHolds(true));

  PgInboundLog next(*pool_, 23);
  EXPECT_THAT(Ids(next.TakeOver(ctx, kChannel)), ElementsAre("5=five", "3=three")) << "oldest first";
  EXPECT_THAT(Ids(next.TakeOver(ctx, kChannel)), IsEmpty()) << "ours now, and we are running";
  // The redelivery of an update a gone server held changes hands instead.
  EXPECT_THAT(next.Record(ctx, "telegram:other", "7", "seven"), IsOkAndHolds(true));
  EXPECT_THAT(next.Record(ctx, kChannel, "6", "six"), IsOkAndHolds(false)) << "a live server's";
  // Given up by the live server as it stops an adapter: its own next one
  // takes it over.
  ASSERT_THAT(live.Release(ctx, kChannel, "6"), IsOk());
  EXPECT_THAT(Ids(live.TakeOver(ctx, kChannel)), ElementsAre("6=six"));
}

TEST_F(PgInboundLogTest, TakingOverDropsUpdatesPastTheRetention) {
  const Context& ctx = Context::Background();
  PgInboundLog log(*pool_, 31);
  ASSERT_THAT(log.Record(ctx, kChannel, "1", "old"), IsOkAndHolds(true));
  ASSERT_THAT(log.Record(ctx, kChannel, "2", "new"), IsOkAndHolds(true));
  ASSERT_THAT(db::ExecOne(ctx, *pool_,
                          "UPDATE channel_inbound SET received_at = now() - interval '4 days' WHERE update_id = '1'",
                          {}, ""),
              IsOk());
  EXPECT_THAT(Ids(PgInboundLog(*pool_, 32).TakeOver(ctx, kChannel)), ElementsAre("2=new"));
  EXPECT_THAT(log.Record(ctx, kChannel, "1", "old"), IsOkAndHolds(true)) << "forgotten with the row";
}

}  // namespace
}  // namespace ostrel::channel
