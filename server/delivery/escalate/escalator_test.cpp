/*
 * Runs DeliveryEscalator against in-memory preferences and outbox, together with the presence
 * tracker and event bus. One test changes presence step by step and watches which channel is
 * chosen; the other follows a single escalation from the failed entry to the new row and its
 * event. The fixture subscribes before anything is escalated, so the event is already waiting when
 * the test asks for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "server/delivery/escalate/escalator.h"
#include "server/delivery/fakes_test.h"
#include "server/events/bus.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::delivery::escalate {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Members are built in declaration order, which matters here: the tracker takes the addresses of
// the clock and timers, the subscription needs the bus, and the escalator refers to all the
// stores.
class EscalatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    preferences::UserPreferences p = preferences::DefaultPreferences();
    // B sits in the middle, so a failure on B leaves one default after it and one before it.
    p.default_channels = {"A", "B", "C"};
    ASSERT_THAT(prefs_.Save(ctx_, p), IsOk());
  }

  OutboxEntry Failed(std::string key = "K") const {
    return OutboxEntry{.id = "11111111-1111-1111-1111-111111111111",
                       .idempotency_key = std::move(key),
                       .category = "reminder",
                       .urgency = "medium",
                       .title = "t",
                       .body = "b",
                       .origin_channel = "B",
                       .origin_recipient = "r",
                       .session_id = "s",
                       .run_id = "run"};
  }

  FakeClock clock_;
  testfakes::FakeTimers timers_{clock_};
  presence::Tracker tracker_{{.clock = &clock_, .timers = &timers_}};
  testfakes::MemoryPreferences prefs_;
  testfakes::MemoryOutbox outbox_;
  events::Bus bus_;
  events::Subscription sub_ = *bus_.Subscribe({events::kDeliveryEscalated});
  DeliveryEscalator escalator_{prefs_, tracker_, outbox_, &bus_, log::Default()};
  Context ctx_ = Context::Background();
};

TEST_F(EscalatorTest, AlternateChannelOrder) {
  // C after B first, then A, then the most recently active other channel.
  tracker_.SetConnected("A");
  // A and C are both reachable now, so C can win only by its place after B.
  tracker_.SetConnected("C");
  EXPECT_EQ(escalator_.FindAlternateChannel(ctx_, "B"), "C");
  tracker_.SetOffline("C");
  EXPECT_EQ(escalator_.FindAlternateChannel(ctx_, "B"), "A");
  tracker_.SetOffline("A");
  // D is not a default, so it can be found through the tracker's active channels alone. B gets the
  // later activity, which checks that the failed channel is passed over even when it is the most
  // recent.
  tracker_.RecordActivity("D", presence::kInbound, clock_.Now());
  tracker_.RecordActivity("B", presence::kInbound, clock_.Now() + 1s);
  EXPECT_EQ(escalator_.FindAlternateChannel(ctx_, "B"), "D");
  tracker_.SetOffline("D");
  EXPECT_EQ(escalator_.FindAlternateChannel(ctx_, "B"), "");
  // Unreadable preferences: presence alone.
  tracker_.SetConnected("A");
  // The saved list is no longer served: Get now returns the defaults with an error, and A is found
  // as an active channel.
  prefs_.SetFail(true);
  EXPECT_EQ(escalator_.FindAlternateChannel(ctx_, "B"), "A");
}

TEST_F(EscalatorTest, QueuesOneReplacementRowOnce) {
  tracker_.SetConnected("C");
  ASSERT_TRUE(escalator_.Escalate(ctx_, Failed(), "B", "whatever"));
  ASSERT_THAT(outbox_.rows(), SizeIs(1));
  const auto row = outbox_.rows()[0];
  EXPECT_EQ(row.state, "pending");
  EXPECT_EQ(row.delivery.idempotency_key, "K:escalation:C");
  EXPECT_EQ(row.delivery.target_channel, "C");
  EXPECT_EQ(row.delivery.escalation_id, Failed().id);
  EXPECT_EQ(row.delivery.body, "b");
  EXPECT_EQ(row.delivery.category, "reminder");
  // The failed entry has a title and an origin; neither is carried over, so the new row is
  // addressed by its target channel.
  EXPECT_TRUE(row.delivery.title.empty());
  EXPECT_FALSE(row.delivery.origin);
  EXPECT_NE(row.delivery.id, Failed().id);
  std::optional<events::Event> e = sub_.TryReceive();
  ASSERT_TRUE(e);
  const auto& p = std::get<events::DeliveryEscalatedPayload>(e->payload);
  EXPECT_EQ(p.delivery_id, Failed().id);
  EXPECT_EQ(p.from_channel, "B");
  EXPECT_EQ(p.to_channel, "C");
  EXPECT_EQ(p.escalation_id, row.delivery.id);
  EXPECT_EQ(e->run_id, "run");

  // An escalated row is never escalated again; an insert failure is false.
  EXPECT_FALSE(escalator_.Escalate(ctx_, Failed("K:escalation:C"), "C", ""));
  // C is still the alternate for B, so the key K:escalation:C is built a second time and the
  // memory outbox refuses it.
  EXPECT_FALSE(escalator_.Escalate(ctx_, Failed(), "B", ""));  // duplicate key
  EXPECT_THAT(outbox_.rows(), SizeIs(1));
}

}  // namespace
}  // namespace ostrel::delivery::escalate
