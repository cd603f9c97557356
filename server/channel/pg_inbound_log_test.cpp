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

// With a retention of three days: answered updates older than that are
// forgotten; an unanswered one that old is still owed and taken over, and
// unanswered ones go only four retentions on, unless a live server holds
// them.
TEST_F(PgInboundLogTest, TakingOverKeepsWhatIsOwedAndDropsWhatIsLongAnswered) {
  const Context& ctx = Context::Background();
  PgInboundLog gone(*pool_, 31);
  ASSERT_NO_FATAL_FAILURE(HoldOwners({32, 33}));
  PgInboundLog live(*pool_, 33);
  struct Row {
    const char* id;
    int age_days;
    bool answered;
    PgInboundLog* owner;
  };
  const Row rows[] = {
      {"answered-old", 4, true, &gone},    {"answered-new", 2, true, &gone},
      {"owed-old", 4, false, &gone},       {"owed-ancient", 13, false, &gone},
      {"live-ancient", 13, false, &live}, {"other-ancient", 13, false, &gone},
  };
  for (const Row& r : rows) {
    const std::string channel = std::string(r.id).starts_with("other") ? "telegram:other" : kChannel;
    ASSERT_THAT(r.owner->Record(ctx, channel, r.id, r.id), IsOkAndHolds(true)) << r.id;
    if (r.answered) ASSERT_THAT(r.owner->Settle(ctx, channel, r.id), IsOk()) << r.id;
    ASSERT_THAT(db::ExecOne(ctx, *pool_,
                            "UPDATE channel_inbound SET received_at = now() - make_interval(days => $1) "
                            "WHERE update_id = $2",
                            pqxx::params{r.age_days, r.id}, ""),
                IsOk());
  }
  PgInboundLog next(*pool_, 32, InboundLogOptions{.retention = std::chrono::hours(72)});
  EXPECT_THAT(Ids(next.TakeOver(ctx, kChannel)), ElementsAre("owed-ancient=owed-ancient", "owed-old=owed-old"))
      << "taken over before anything is pruned";
  EXPECT_THAT(Ids(next.TakeOver(ctx, "telegram:other")), IsEmpty()) << "pruned by the first take-over";
  std::vector<std::string> left;
  for (const Row& r : rows) {
    const std::string channel = std::string(r.id).starts_with("other") ? "telegram:other" : kChannel;
    // A row still stored is a redelivery; a pruned one is stored anew.
    Result<bool> fresh = PgInboundLog(*pool_, 34).Record(ctx, channel, r.id, r.id);
    ASSERT_TRUE(fresh.has_value()) << r.id;
    if (!*fresh) left.push_back(r.id);
  }
  EXPECT_THAT(left, ElementsAre("answered-new", "owed-old", "owed-ancient", "live-ancient"));
}

}  // namespace
}  // namespace ostrel::channel
