/*
 * Runs DigestProcessor against a migrated Postgres database with the real outbox store and router,
 * while preferences, timers and the channel are fakes. Each test inserts held rows, calls Process
 * directly instead of starting the loop, and reads the resulting states back with SQL. Together
 * they cover the threshold, a repeated pass after an interrupted one, and the route of a digest
 * from quiet hours through the worker to a channel.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/channel/registry.h"
#include "server/db/pg_fixture_test.h"
#include "server/delivery/digest/digest.h"
#include "server/delivery/fakes_test.h"
#include "server/delivery/outbox/outbox.h"
#include "server/delivery/ratelimit/rate_limiter.h"
#include "server/delivery/router/router.h"
#include "server/delivery/worker/worker.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::delivery::digest {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::testing::SizeIs;

class DigestProcessTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before pool_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    outbox_ = std::make_unique<outbox::OutboxStore>(*pool_);
    // The router keeps to the same outbox the processor uses, so the store must be created first.
    // It is also declared first, which means the router is destroyed before it.
    router_ = std::make_unique<router::Router>(router::Router::Deps{
        .tracker = &tracker_, .preferences = &prefs_, .limiter = &limiter_, .outbox = outbox_.get(), .clock = &clock_});
    ASSERT_THAT(registry_.Register(telegram_), IsOk());
  }

  // Writes the row straight into the held state, without having to exhaust a rate limit first.
  // Each row gets its own key, as keys are unique in the outbox.
  void Held(const std::string& category, const std::string& body) {
    ASSERT_THAT(outbox_->InsertHeldForDigest(
                    ctx_, OutboundDelivery{.id = NewID(), .idempotency_key = NewID(), .category = category,
                                           .urgency = "low", .body = body}),
                IsOk());
  }

  // Noon UTC; the tests that need quiet hours set a window around it.
  FakeClock clock_{sys_days{year{2025} / 3 / 10} + 12h};
  // Members initialise in declaration order: the timers need clock_, and the tracker needs both,
  // so keep this sequence.
  testfakes::FakeTimers timers_{clock_};
  presence::Tracker tracker_{{.clock = &clock_, .timers = &timers_}};
  testfakes::MemoryPreferences prefs_;
  ratelimit::RateLimiter limiter_{20, 100, clock_};
  std::unique_ptr<outbox::OutboxStore> outbox_;
  std::unique_ptr<router::Router> router_;
  channel::Registry registry_;
  std::shared_ptr<testfakes::RecordingChannel> telegram_ = std::make_shared<testfakes::RecordingChannel>("tg:main");
};

TEST_F(DigestProcessTest, SmallGroupsAreReleasedLargeOnesFoldedIntoOneDigest) {
  Held("reminder", "r1");
  Held("reminder", "r2");
  Held("proactive", "p1");
  Held("proactive", "p2");
  Held("proactive", std::string(98, 'x') + "\xC3\xA9\xC3\xA9");  // 102 bytes, a cut inside the second é
  // Empty options mean a threshold of 3, so two reminders fall below it and three proactive rows
  // just reach it.
  DigestProcessor processor({}, *outbox_, *router_, log::Default());
  ASSERT_THAT(processor.Process(ctx_), IsOk());

  // The ORDER BY inside string_agg makes the joined text independent of the order in which the
  // rows are read.
  EXPECT_EQ(Value("SELECT string_agg(category || ':' || state, ',' ORDER BY category, state) FROM notification_outbox "
                  "WHERE category <> 'digest'"),
            "proactive:delivered_via_digest,proactive:delivered_via_digest,proactive:delivered_via_digest,"
            "reminder:pending,reminder:pending");
  EXPECT_EQ(Value("SELECT title FROM notification_outbox WHERE category = 'digest'"), "Proactive Digest (3 items)");
  // 98 single bytes and one two-byte character fill the 100-byte limit exactly, so the third line
  // keeps one é before the dots.
  EXPECT_EQ(Value("SELECT body FROM notification_outbox WHERE category = 'digest'"),
            "**Proactive Digest** (3 items)\n\n1. p1\n2. p2\n3. " + std::string(98, 'x') + "\xC3\xA9...");
}

// A crash after the digest was queued and before its rows were marked: the
// next pass marks the rows the digest holds and queues no second digest; a
// row held since waits for a digest of its own.
TEST_F(DigestProcessTest, ADigestSubmittedBeforeACrashIsNotSentAgain) {
  for (int i = 0; i < 3; ++i) Held("proactive", "p" + std::to_string(i));
  DigestProcessor processor({}, *outbox_, *router_, log::Default());
  ASSERT_THAT(processor.Process(ctx_), IsOk());
  // Puts the three rows back to held but leaves the digest row in place, which is the state such a
  // crash leaves behind.
  ASSERT_THAT(db().Exec("UPDATE notification_outbox SET state = 'held_for_digest' WHERE category = 'proactive'"),
              IsOk());
  // The group now has four rows, but p0 is still the oldest, so the second pass builds the same
  // key and its insert is refused as a duplicate.
  Held("proactive", "later");
  ASSERT_THAT(processor.Process(ctx_), IsOk());
  EXPECT_EQ(Value("SELECT count(*)::text FROM notification_outbox WHERE category = 'digest'"), "1");
  // The stored digest names only p0 to p2, so "later" is neither marked nor released.
  EXPECT_EQ(Value("SELECT string_agg(body || ':' || state, ',' ORDER BY body) FROM notification_outbox WHERE "
                  "category = 'proactive'"),
            "later:held_for_digest,p0:delivered_via_digest,p1:delivered_via_digest,p2:delivered_via_digest");
}

TEST_F(DigestProcessTest, ADigestComposedInQuietHoursReachesTheDefaultChannelAfterRelease) {
  preferences::UserPreferences p = preferences::DefaultPreferences();
  p.default_channels = {"tg:main"};
  // The fake clock stands at 12:00, inside this window, and the digest category is one that quiet
  // hours hold.
  p.quiet_hours = preferences::QuietHours{.enabled = true, .start = "11:00", .end = "13:00"};
  ASSERT_THAT(prefs_.Save(ctx_, p), IsOk());
  for (int i = 0; i < 3; ++i) Held("proactive", "p" + std::to_string(i));
  DigestProcessor processor({}, *outbox_, *router_, log::Default());
  ASSERT_THAT(processor.Process(ctx_), IsOk());
  // The empty part after the slash shows that no channel has been chosen yet; COALESCE is there
  // because joining a NULL would make the whole text NULL.
  EXPECT_EQ(Value("SELECT state || '/' || COALESCE(target_channel, '') FROM notification_outbox WHERE category = "
                  "'digest'"),
            "held_quiet_hours/");

  // The window ends (the row's release time is moved to the past); the
  // maintenance releases it and the worker routes it when it claims it.
  ASSERT_THAT(db().Exec("UPDATE notification_outbox SET scheduled_for = NOW() - INTERVAL '1 second' WHERE category = "
                        "'digest'"),
              IsOk());
  testfakes::MemoryAccounts accounts;
  accounts.Set("tg:main", "owner");
  worker::Worker worker({}, {.outbox = *outbox_,
                             .registry = registry_,
                             .accounts = &accounts,
                             .tracker = &tracker_,
                             .preferences = &prefs_});
  // Maintenance has to run first: the batch can claim the digest only once it has been released
  // from its quiet-hours hold.
  worker.RunMaintenanceForTest(ctx_);
  worker.ProcessBatchForTest(ctx_);
  // An ASSERT rather than an EXPECT, because the next line reads element 0 and must not run on an
  // empty list.
  ASSERT_THAT(telegram_->sent(), SizeIs(1));
  EXPECT_EQ(telegram_->sent()[0].recipient, "owner");
  // The channel from the default preferences is now recorded on the row itself.
  EXPECT_EQ(Value("SELECT state || '/' || target_channel FROM notification_outbox WHERE category = 'digest'"),
            "delivered/tg:main");
}

}  // namespace
}  // namespace ostrel::delivery::digest
