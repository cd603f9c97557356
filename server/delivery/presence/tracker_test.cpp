/*
 * Drives Tracker with a fake clock, fake timers and an in-memory store, and checks both the state
 * it reports and the events it publishes. Tests advance the timers by hand, so hours of silence
 * pass at once and expiries fall at exact points. Most of them build the tracker through
 * NewTracker and read the published transitions through Changes, which empties the subscription
 * each time. The last test uses the tracker's own timer thread instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/delivery/fakes_test.h"
#include "server/delivery/presence/presence.h"
#include "server/events/bus.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::delivery::presence {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A store in memory that can refuse writes.
class MemoryStore final : public Store {
 public:
  Status Flush(const Context&, const std::vector<ChannelPresence>& entries) override {
    // Counted before the failure check, so refused writes count too.
    ++flushes;
    if (fail) return Fail("store down");
    for (const ChannelPresence& p : entries) rows[p.channel_name] = p;
    return OkStatus();
  }
  Result<std::vector<ChannelPresence>> Load(const Context&) override {
    if (fail) return Fail("store down");
    std::vector<ChannelPresence> out;
    for (const auto& [name, p] : rows) out.push_back(p);
    return out;
  }
  bool fail = false;
  int flushes = 0;
  std::map<std::string, ChannelPresence> rows;
};

class TrackerTest : public ::testing::Test {
 protected:
  // Subscribes before a test builds its tracker, so no transition is missed.
  TrackerTest() : timers_(clock_), sub_(*bus_.Subscribe({events::kPresenceChanged})) {}

  // Replaces the store, bus, clock and timers in `o`; a test passes only the timeouts it cares
  // about.
  std::unique_ptr<Tracker> NewTracker(Tracker::Options o = {}) {
    o.store = &store_;
    o.bus = &bus_;
    o.clock = &clock_;
    o.timers = &timers_;
    return std::make_unique<Tracker>(o);
  }

  // "channel:old>new" for every event published since the last call.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    while (std::optional<events::Event> e = sub_.TryReceive()) {
      const auto& p = std::get<events::PresenceChangedPayload>(e->payload);
      out.push_back(p.channel_name + ":" + p.old_state + ">" + p.new_state);
    }
    return out;
  }

  FakeClock clock_;
  testfakes::FakeTimers timers_;
  MemoryStore store_;
  events::Bus bus_;
  events::Subscription sub_;
  Context ctx_ = Context::Background();
};

TEST_F(TrackerTest, UnknownChannelReadsOfflineAndStaysUnknown) {
  auto t = NewTracker();
  EXPECT_EQ(t->Get("telegram:x"), (ChannelPresence{.channel_name = "telegram:x", .state = "offline"}));
  EXPECT_THAT(t->All(), IsEmpty());
  // SetOffline does not create entries, so the channel must still be missing from All.
  t->SetOffline("telegram:x");
  EXPECT_THAT(t->All(), IsEmpty());
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(TrackerTest, InboundActivatesAndGoesAwayAfterTheActivityTimeout) {
  auto t = NewTracker();
  const auto t0 = clock_.Now();
  t->RecordActivity("tg", kInbound, t0);
  EXPECT_EQ(t->Get("tg").state, "active");
  EXPECT_EQ(t->Get("tg").last_inbound_at, t0);
  // Only a connect or a heartbeat sets connected_since; a message does not.
  EXPECT_FALSE(t->Get("tg").connected_since);
  EXPECT_THAT(Changes(), ElementsAre("tg:offline>active"));

  // A second message restarts the five minutes and publishes nothing.
  timers_.Advance(4min);
  t->RecordActivity("tg", kInbound, clock_.Now());
  EXPECT_THAT(Changes(), IsEmpty());
  // Eight minutes after the first message but four after the second, so the first timer must have
  // been replaced. One more minute completes the five.
  timers_.Advance(4min);
  EXPECT_EQ(t->Get("tg").state, "active");
  timers_.Advance(1min);
  EXPECT_EQ(t->Get("tg").state, "away");
  EXPECT_THAT(Changes(), ElementsAre("tg:active>away"));
}

TEST_F(TrackerTest, OutboundOnANewChannelOnlyNotesTheTime) {
  auto t = NewTracker();
  t->RecordActivity("tg", kOutbound, clock_.Now());
  // Sending to a channel does not show that the user is there, so the new entry stays offline.
  EXPECT_EQ(t->Get("tg").state, "offline");
  EXPECT_EQ(t->Get("tg").last_outbound_at, clock_.Now());
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(TrackerTest, SetConnectedFromEachState) {
  auto t = NewTracker();
  t->SetConnected("a");
  EXPECT_EQ(t->Get("a").state, "connected");
  EXPECT_EQ(t->Get("a").connected_since, clock_.Now());
  EXPECT_THAT(Changes(), ElementsAre("a:offline>connected"));

  // Connected again: the 30-minute timer is not restarted.
  timers_.Advance(20min);
  t->SetConnected("a");
  // Minute 30 counted from the first SetConnected, the moment the timer was armed.
  timers_.Advance(10min);
  EXPECT_EQ(t->Get("a").state, "away");
  EXPECT_THAT(Changes(), ElementsAre("a:connected>away"));

  // Away to connected, then an inbound message stops the connected timer.
  t->SetConnected("a");
  EXPECT_THAT(Changes(), ElementsAre("a:away>connected"));
  t->RecordActivity("a", kInbound, clock_.Now());
  // One minute short of the connected timeout, so only the five-minute activity timer can have
  // fired.
  timers_.Advance(29min);
  EXPECT_EQ(t->Get("a").state, "away");  // the activity timeout, not the connected one
  EXPECT_THAT(Changes(), ElementsAre("a:connected>active", "a:active>away"));

  // Active stays active.
  t->RecordActivity("a", kInbound, clock_.Now());
  (void)Changes();
  t->SetConnected("a");
  EXPECT_EQ(t->Get("a").state, "active");
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(TrackerTest, SetOfflineDropsTheTimers) {
  auto t = NewTracker();
  t->RecordActivity("a", kInbound, clock_.Now());
  t->SetOffline("a");
  EXPECT_EQ(t->Get("a").state, "offline");
  timers_.Advance(1h);
  EXPECT_EQ(t->Get("a").state, "offline");
  EXPECT_THAT(Changes(), ElementsAre("a:offline>active", "a:active>offline"));
  // The timers are really cancelled, not just ignored when they expire.
  EXPECT_EQ(timers_.pending(), 0u);
}

TEST_F(TrackerTest, HeartbeatConnectsAndItsSilenceTakesTheChannelOffline) {
  auto t = NewTracker();
  t->RecordHeartbeat("a", clock_.Now());
  EXPECT_EQ(t->Get("a").state, "connected");
  EXPECT_EQ(t->Get("a").connected_since, clock_.Now());
  timers_.Advance(59s);
  t->RecordHeartbeat("a", clock_.Now());
  // 118 s after the first heartbeat but 59 s after the second. The next second reaches the 60 s
  // limit, and the channel goes offline.
  timers_.Advance(59s);
  EXPECT_EQ(t->Get("a").state, "connected");
  timers_.Advance(1s);
  EXPECT_EQ(t->Get("a").state, "offline");
  EXPECT_FALSE(t->Get("a").connected_since);
  EXPECT_THAT(Changes(), ElementsAre("a:offline>connected", "a:connected>offline"));
}

TEST_F(TrackerTest, ZeroTimeoutsSwitchTheirTimersOff) {
  // Zero and a negative value both mean "off" here, unlike active_timeout, which would fall back
  // to its default.
  auto t = NewTracker({.connected_timeout = 0s, .heartbeat_timeout = -1s});
  t->SetConnected("a");
  t->RecordHeartbeat("b", clock_.Now());
  EXPECT_EQ(timers_.pending(), 0u);
  timers_.Advance(24h);
  EXPECT_EQ(t->Get("a").state, "connected");
  EXPECT_EQ(t->Get("b").state, "connected");
}

TEST_F(TrackerTest, ActiveChannelsPutsTheLatestActivityFirst) {
  auto t = NewTracker();
  t->SetConnected("only-connected");
  t->RecordActivity("older", kInbound, clock_.Now());
  timers_.Advance(1min);
  t->RecordActivity("newer", kInbound, clock_.Now());
  // Has the latest time of all, which shows that the state filters entries before the order
  // matters.
  t->RecordActivity("offline", kOutbound, clock_.Now() + 1h);  // offline: never listed
  std::vector<std::string> names;
  for (const ChannelPresence& p : t->ActiveChannels()) names.push_back(p.channel_name);
  EXPECT_THAT(names, ElementsAre("newer", "older", "only-connected"));
}

TEST_F(TrackerTest, FlushWritesChangedEntriesAndKeepsThemMarkedOnFailure) {
  auto t = NewTracker();
  t->RecordActivity("a", kInbound, clock_.Now());
  t->SetConnected("b");
  store_.fail = true;
  // The failed write must leave both entries marked, so the retry below stores two rows.
  EXPECT_FALSE(t->FlushForTest(ctx_));
  store_.fail = false;
  ASSERT_THAT(t->FlushForTest(ctx_), IsOk());
  EXPECT_EQ(store_.rows.size(), 2u);
  EXPECT_EQ(store_.rows["a"].state, "active");
  // Nothing changed since: the next flush writes nothing.
  const int flushes = store_.flushes;
  ASSERT_THAT(t->FlushForTest(ctx_), IsOk());
  // With nothing marked, the tracker does not call the store at all.
  EXPECT_EQ(store_.flushes, flushes);
  // A timer's change marks the entry again.
  timers_.Advance(5min);
  ASSERT_THAT(t->FlushForTest(ctx_), IsOk());
  EXPECT_EQ(store_.rows["a"].state, "away");
}

TEST_F(TrackerTest, StartRestoresSavedEntriesWithoutTimersAndStopWritesTheLast) {
  store_.rows["a"] = ChannelPresence{.channel_name = "a", .state = "active", .last_inbound_at = clock_.Now()};
  auto t = NewTracker();
  t->Start(ctx_);
  EXPECT_EQ(t->Get("a").state, "active");
  // No timer was armed for the restored entry, so even an hour moves nothing.
  timers_.Advance(1h);
  EXPECT_EQ(t->Get("a").state, "active");  // restored entries keep their state until an event
  t->SetConnected("b");
  // No flush is requested by the test, so the final flush in Stop has to write "b".
  t->Stop(ctx_);
  EXPECT_EQ(store_.rows["b"].state, "connected");
}

TEST_F(TrackerTest, ALoadFailureStartsEmpty) {
  store_.rows["a"] = ChannelPresence{.channel_name = "a", .state = "active"};
  store_.fail = true;
  auto t = NewTracker();
  t->Start(ctx_);
  EXPECT_THAT(t->All(), IsEmpty());
  // Nothing was recorded, so Stop has no marked entry to write and the saved row is left alone.
  store_.fail = false;
  t->Stop(ctx_);
}

TEST(TrackerRealTimersTest, TheActivityTimerFiresOnItsOwnThread) {
  FakeClock clock;
  // With no timers given, the tracker starts a ThreadTimers, which runs on the steady clock; the
  // fake clock only supplies the message time. `clock` is declared first so that it outlives the
  // tracker.
  Tracker t({.active_timeout = 20ms, .clock = &clock});
  t.RecordActivity("a", kInbound, clock.Now());
  EXPECT_TRUE(::ostrel::testing::Eventually([&] { return t.Get("a").state == "away"; }, 30s));
}

}  // namespace
}  // namespace ostrel::delivery::presence
