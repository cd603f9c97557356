/*
 * Runs Submit on a real router, presence tracker, limiter and event bus, with the clock, timers,
 * preferences and outbox replaced by in-memory fakes, and checks the rows and events that come
 * out. The choice of targets is covered by one table, where each case gets a new World, is set up,
 * submits one delivery and compares all rows. The remaining tests use a fixture and cover
 * filled-in fields, holds, rate limits and failures. World subscribes to the bus while it is
 * built, so events of later submissions can be read with TryReceive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "server/delivery/fakes_test.h"
#include "server/delivery/router/router.h"
#include "server/events/bus.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::delivery::router {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What one outbox row says about where it goes.
struct Row {
  // The values expected in these tests are "pending", "held_quiet_hours" and "held_for_digest".
  std::string state;
  std::string target;
  std::string origin;  // "channel/recipient/thread", empty without origin
  std::string key;
  // Lets a whole list of rows be compared with a single EXPECT_EQ.
  bool operator==(const Row&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to print rows when a comparison
  // fails.
  friend void PrintTo(const Row& r, std::ostream* os) {
    *os << "{" << r.state << ", " << r.target << ", " << r.origin << ", " << r.key << "}";
  }
};

// The router over in-memory collaborators, at noon UTC on 2025-03-10.
struct World {
  // The limiter gets the same numbers as its built-in defaults, 20 per hour and 100 per day.
  // Router, tracker, timers and limiter share the one fake clock, so moving it moves them all.
  World()
      : clock(sys_days{year{2025} / 3 / 10} + 12h),
        timers(clock),
        tracker({.clock = &clock, .timers = &timers}),
        limiter(20, 100, clock),
        sub(*bus.Subscribe({events::kDeliveryQueued, events::kDeliveryHeld})),
        router({.tracker = &tracker,
                .preferences = &prefs,
                .limiter = &limiter,
                .outbox = &outbox,
                .bus = &bus,
                .clock = &clock}) {}

  // Starts from the stored preferences, so a second call keeps what the first one set. The ASSERT
  // needs a void function, and when it fails it leaves only this helper, not the test that called
  // it.
  void SetPrefs(const std::function<void(preferences::UserPreferences&)>& change) {
    preferences::UserPreferences p = prefs.Get(Context::Background()).first;
    change(p);
    ASSERT_THAT(prefs.Save(Context::Background(), p), IsOk());
  }

  // Keeps the outbox's order, so the tests can also check the order of a fan-out. Ids are left out
  // because the router generates them and no expected value could name them.
  std::vector<Row> Rows() const {
    std::vector<Row> out;
    for (const auto& r : outbox.rows()) {
      std::string origin;
      if (r.delivery.origin) {
        origin = r.delivery.origin->channel_name + "/" + r.delivery.origin->recipient_id + "/" +
                 r.delivery.origin->thread_id;
      }
      out.push_back(Row{r.state, r.delivery.target_channel, origin, r.delivery.idempotency_key});
    }
    return out;
  }

  // Members are built in the order declared here, whatever the constructor's list says. The clock
  // must come before the timers, tracker and limiter that take it, the bus before the subscription
  // made from it, and the router last because it points to the others.
  FakeClock clock;
  testfakes::FakeTimers timers;
  presence::Tracker tracker;
  testfakes::MemoryPreferences prefs;
  ratelimit::RateLimiter limiter;
  testfakes::MemoryOutbox outbox;
  events::Bus bus;
  events::Subscription sub;
  Router router;
};

// A reply with a complete origin. The key is a parameter so that a test can pass an empty one and
// see the router fill it in.
OutboundDelivery Response(std::string origin_channel, std::string key = "K") {
  return OutboundDelivery{.idempotency_key = std::move(key),
                          .category = "response",
                          .origin = OriginChannel{.channel_name = std::move(origin_channel),
                                                  .recipient_id = "chat1",
                                                  .thread_id = "t1"},
                          .body = "hi",
                          .session_id = "s1",
                          .run_id = "r1"};
}

class RouterTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so rows, limits and presence do not
  // carry over.
  World w_;
  Context ctx_ = Context::Background();
};

TEST(RouterTargetsTest, ResolutionTable) {
  struct Case {
    std::string name;
    // Runs before Submit, on that case's own World.
    std::function<void(World&)> setup;
    OutboundDelivery delivery;
    std::vector<Row> want;
  };
  auto reachable = [](std::vector<std::string> names) {
    // Captures by value, because the returned function runs long after the parameter is gone.
    return [names](World& w) {
      for (const std::string& n : names) w.tracker.SetConnected(n);
    };
  };
  auto defaults = [](std::vector<std::string> names, std::string policy = "origin_only") {
    return [names, policy](World& w) {
      // Capturing by reference is fine here, as SetPrefs calls the function before it returns.
      w.SetPrefs([&](preferences::UserPreferences& p) {
        p.default_channels = names;
        p.origin_channel_policy = policy;
      });
    };
  };
  // Joins two setups into one and runs them in order, for cases that need both presence and
  // preferences.
  auto both = [](std::function<void(World&)> a, std::function<void(World&)> b) {
    return [a, b](World& w) {
      a(w);
      b(w);
    };
  };
  // The target differs from the origin, and the case connects neither, to show that an explicit
  // target is taken without a look at presence.
  OutboundDelivery explicit_target = Response("tg:a");
  explicit_target.target_channel = "tg:z";
  // Each expected row reads state, target, origin, key. Rows sent to a default channel still show
  // the origin "tg:a/chat1/t1", because Submit keeps the caller's origin. In the
  // origin_plus_default case the defaults are tg:a and tg:b: tg:a is dropped as already present,
  // and tg:b becomes the second copy with the key "K:tg:b".
  const Case cases[] = {
      {"explicit target ignores presence and keeps the origin's recipient without thread", reachable({}),
       explicit_target, {{"pending", "tg:z", "tg:a/chat1/t1", "K"}}},
      {"origin reachable, origin_only", reachable({"tg:a", "tg:b"}), Response("tg:a"),
       {{"pending", "tg:a", "tg:a/chat1/t1", "K"}}},
      {"origin reachable, origin_plus_default adds the other defaults once",
       both(reachable({"tg:a", "tg:b"}), defaults({"tg:a", "tg:b"}, "origin_plus_default")), Response("tg:a"),
       {{"pending", "tg:a", "tg:a/chat1/t1", "K"}, {"pending", "tg:b", "tg:a/chat1/t1", "K:tg:b"}}},
      {"origin offline, origin_only still goes to the origin", defaults({"tg:b"}), Response("tg:a"),
       {{"pending", "tg:a", "tg:a/chat1/t1", "K"}}},
      {"origin offline, origin_with_fallback goes to reachable defaults",
       both(reachable({"tg:c"}), defaults({"tg:b", "tg:c"}, "origin_with_fallback")), Response("tg:a"),
       {{"pending", "tg:c", "tg:a/chat1/t1", "K"}}},
      {"origin offline, fallback with no default reachable takes the first listed",
       defaults({"tg:b", "tg:c"}, "origin_with_fallback"), Response("tg:a"),
       {{"pending", "tg:b", "tg:a/chat1/t1", "K"}}},
      {"origin offline, fallback without defaults is queued without target",
       defaults({}, "origin_with_fallback"), Response("tg:a"), {{"pending", "", "tg:a/chat1/t1", "K"}}},
      {"task_complete uses an enabled override, filtered by presence",
       [](World& w) {
         // "tg:x" is listed first but stays offline, so the filter leaves "tg:y". The default
         // "tg:b" is not looked at, since the override replaces it.
         w.tracker.SetConnected("tg:y");
         w.SetPrefs([](preferences::UserPreferences& p) {
           p.default_channels = {"tg:b"};
           p.category_overrides["task_complete"] = {.channels = {"tg:x", "tg:y"}, .enabled = true};
         });
       },
       OutboundDelivery{.idempotency_key = "K", .category = "task_complete", .body = "done"},
       {{"pending", "tg:y", "", "K"}}},
      {"task_complete with a disabled override uses the defaults",
       [](World& w) {
         // No channel is connected, so "tg:b" is chosen as the first listed default. Had the
         // disabled override counted, the row would name "tg:x".
         w.SetPrefs([](preferences::UserPreferences& p) {
           p.default_channels = {"tg:b"};
           p.category_overrides["task_complete"] = {.channels = {"tg:x"}, .enabled = false};
         });
       },
       OutboundDelivery{.idempotency_key = "K", .category = "task_complete", .body = "done"},
       {{"pending", "tg:b", "", "K"}}},
      {"no defaults: the most recently active reachable channel",
       [](World& w) {
         // The case expects recorded activity alone to make "tg:new" active, and to rank it above
         // a channel that is merely connected.
         w.tracker.SetConnected("tg:old");
         w.tracker.RecordActivity("tg:new", presence::kInbound, w.clock.Now());
       },
       OutboundDelivery{.idempotency_key = "K", .category = "reminder", .body = "r"},
       {{"pending", "tg:new", "", "K"}}},
      {"nothing known at all: queued without target", reachable({}),
       OutboundDelivery{.idempotency_key = "K", .category = "task_complete", .body = "done"},
       {{"pending", "", "", "K"}}},
      {"alert fans out to every reachable channel with fresh keys",
       [](World& w) {
         // Set up in the reverse of the expected order: "tg:c" has no activity, "tg:b" was active
         // a minute ago and "tg:a" just now. The rows must come out as a, b, c, and so "tg:a" gets
         // the plain key.
         w.tracker.SetConnected("tg:c");
         w.tracker.RecordActivity("tg:b", presence::kInbound, w.clock.Now() - 1min);
         w.tracker.RecordActivity("tg:a", presence::kInbound, w.clock.Now());
       },
       OutboundDelivery{.idempotency_key = "K", .category = "alert", .body = "!"},
       {{"pending", "tg:a", "", "K"}, {"pending", "tg:b", "", "K:tg:b"}, {"pending", "tg:c", "", "K:tg:c"}}},
      {"alert with nothing reachable uses the defaults", defaults({"tg:d"}),
       OutboundDelivery{.idempotency_key = "K", .category = "alert", .body = "!"}, {{"pending", "tg:d", "", "K"}}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failure messages, which would otherwise all point to the same lines.
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    // A failure here ends the whole test, so the cases after it do not run.
    ASSERT_THAT(w.router.Submit(Context::Background(), c.delivery), IsOk());
    EXPECT_EQ(w.Rows(), c.want);
    // Every copy of a fan-out has an id of its own.
    std::set<std::string> ids;
    for (const auto& r : w.outbox.rows()) ids.insert(r.delivery.id);
    EXPECT_EQ(ids.size(), c.want.size());
  }
}

TEST_F(RouterTest, FillsIdKeyAndUrgencyAndPublishesQueued) {
  w_.tracker.SetConnected("tg:a");
  // Id, key and urgency are all empty, so each value checked below was filled in by the router.
  OutboundDelivery d = Response("tg:a", "");
  ASSERT_THAT(w_.router.Submit(ctx_, d), IsOk());
  ASSERT_EQ(w_.outbox.rows().size(), 1u);
  const OutboundDelivery row = w_.outbox.rows()[0].delivery;
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(row.id.size(), 36u);
  EXPECT_EQ(row.idempotency_key, row.id);
  EXPECT_EQ(row.urgency, "medium");
  std::optional<events::Event> e = w_.sub.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, events::kDeliveryQueued);
  EXPECT_EQ(e->session_id, "s1");
  EXPECT_EQ(e->run_id, "r1");
  // std::get throws if the payload is of another type, which also fails the test.
  const auto& p = std::get<events::DeliveryQueuedPayload>(e->payload);
  EXPECT_EQ(p.delivery_id, row.id);
  EXPECT_EQ(p.category, "response");
  EXPECT_EQ(p.urgency, "medium");
}

TEST_F(RouterTest, QuietHoursHoldUntilTheWindowEndsInTheUsersZone) {
  // 12:00 UTC is 23:00 in Sydney (UTC+11 in March): inside 22:00-07:00
  // there; the window ends at 07:00 local on the next day, 20:00 UTC today.
  w_.SetPrefs([](preferences::UserPreferences& p) {
    p.timezone = "Australia/Sydney";
    p.quiet_hours = preferences::QuietHours{.enabled = true, .start = "22:00", .end = "07:00"};
    p.default_channels = {"tg:a"};
  });
  w_.tracker.SetConnected("tg:a");
  ASSERT_THAT(w_.router.Submit(ctx_, OutboundDelivery{.idempotency_key = "P", .category = "proactive", .body = "x"}),
              IsOk());
  ASSERT_EQ(w_.outbox.rows().size(), 1u);
  EXPECT_EQ(w_.outbox.rows()[0].state, "held_quiet_hours");
  // The release time that the router passed to the outbox.
  EXPECT_EQ(w_.outbox.rows()[0].delivery.scheduled_for, sys_days{year{2025} / 3 / 10} + 20h);
  // Empty although "tg:a" is a connected default, because the hold comes before targets are
  // resolved.
  EXPECT_EQ(w_.outbox.rows()[0].delivery.target_channel, "");
  std::optional<events::Event> e = w_.sub.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<events::DeliveryHeldPayload>(e->payload).reason, "quiet_hours");

  // Critical urgency and categories not held by quiet hours go now.
  ASSERT_THAT(w_.router.Submit(ctx_, OutboundDelivery{.idempotency_key = "C", .category = "proactive",
                                                    .urgency = "critical", .body = "x"}),
              IsOk());
  ASSERT_THAT(w_.router.Submit(ctx_, OutboundDelivery{.idempotency_key = "R", .category = "reminder", .body = "x"}),
              IsOk());
  // The second row passed on its critical urgency alone; its category is the one that was held
  // above.
  EXPECT_EQ(w_.outbox.rows()[1].state, "pending");
  EXPECT_EQ(w_.outbox.rows()[1].delivery.target_channel, "tg:a");
  EXPECT_EQ(w_.outbox.rows()[2].state, "pending");
}

TEST_F(RouterTest, RateLimitedBatchableIsHeldForTheDigestOthersGoAnyway) {
  w_.tracker.SetConnected("tg:a");
  // Fills both hourly category limits, 3 for proactive and 5 for reminder. The 8 sends together
  // stay below the global 20, so the refusals come from the category limits.
  for (int i = 0; i < 3; ++i) w_.limiter.Record("proactive");
  for (int i = 0; i < 5; ++i) w_.limiter.Record("reminder");
  ASSERT_THAT(w_.router.Submit(ctx_, OutboundDelivery{.idempotency_key = "P", .category = "proactive", .body = "x"}),
              IsOk());
  ASSERT_THAT(w_.router.Submit(ctx_, OutboundDelivery{.idempotency_key = "R", .category = "reminder", .body = "x"}),
              IsOk());
  EXPECT_THAT(w_.Rows(), ElementsAre(Row{"held_for_digest", "", "", "P"}, Row{"pending", "tg:a", "", "R"}));
  // The proactive notification was submitted first, so its held event is the first one to be read.
  std::optional<events::Event> e = w_.sub.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<events::DeliveryHeldPayload>(e->payload).reason, "rate_limit");
}

TEST_F(RouterTest, InsertErrorsComeBackUnchangedAndPublishNothing) {
  // An unknown category routes as a response, and the outbox refuses it.
  w_.tracker.SetConnected("tg:a");
  EXPECT_FALSE(w_.router.Submit(ctx_, OutboundDelivery{.category = "gossip", .body = "x"}));
  EXPECT_THAT(w_.outbox.rows(), IsEmpty());
  EXPECT_FALSE(w_.sub.TryReceive());
  // A fan-out whose second copy fails queues none: the caller's fallback
  // then sends the only copy.
  w_.tracker.SetConnected("tg:b");
  w_.outbox.FailAfter(1);
  // "tg:a" is still connected from above, so the alert has two targets and goes through the
  // outbox's insert for several rows.
  EXPECT_FALSE(w_.router.Submit(ctx_, OutboundDelivery{.idempotency_key = "A", .category = "alert", .body = "!"}));
  EXPECT_TRUE(w_.outbox.rows().empty());
}

TEST_F(RouterTest, APreferencesFailureRoutesOnTheDefaults) {
  w_.prefs.SetFail(true);
  w_.tracker.SetConnected("tg:a");
  ASSERT_THAT(w_.router.Submit(ctx_, OutboundDelivery{.idempotency_key = "R", .category = "reminder", .body = "x"}),
              IsOk());
  // With no origin and no usable preferences, the row can only name "tg:a" because the router fell
  // back to a connected channel.
  EXPECT_THAT(w_.Rows(), ElementsAre(Row{"pending", "tg:a", "", "R"}));
}

}  // namespace
}  // namespace ostrel::delivery::router
