/*
 * Tests the bus through its public interface: delivery by type, dropping on a full queue, the ways
 * a subscription ends, time stamps, waiting and concurrent use. Events carry an index as their
 * sequence number, so a test can tell which ones arrived and in what order. Drop warnings are
 * caught by a process-wide log sink that the fixture empties before each test. Most tests publish
 * and read on one thread, and the later ones add threads to exercise blocking and races.
 */
#include "server/events/bus.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::events {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// Counts the bus's drop warnings; installed once for this test binary.
class DropCounter final : public log::Sink {
 public:
  void Write(log::Level level, std::string_view message, const log::Fields& fields) override {
    // The text must match the bus's warning exactly; other log records are ignored.
    if (message != "event dropped: subscriber buffer full") return;
    std::lock_guard lock{mu_};
    Drop d;
    d.level = level;
    for (const log::Field& f : fields) {
      // Only string values are kept, which covers both fields the tests look at.
      if (const auto* s = std::get_if<std::string>(&f.value)) d.fields[f.key] = *s;
    }
    drops_.push_back(std::move(d));
  }
  struct Drop {
    log::Level level;
    std::map<std::string, std::string> fields;
  };
  std::vector<Drop> Take() {
    std::lock_guard lock{mu_};
    // Hands over the drops and leaves the list empty, so each call reports only what came since
    // the one before.
    return std::exchange(drops_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Drop> drops_;
};

DropCounter& Drops() {
  // The static's initializer runs once, on the first call, and installs the sink then. The raw
  // pointer stays usable because the log is given the shared ownership.
  static DropCounter* counter = [] {
    auto sink = std::make_shared<DropCounter>();
    DropCounter* raw = sink.get();
    log::SetSink(std::move(sink));
    return raw;
  }();
  return *counter;
}

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

// A text delta without a time stamp, so the bus stamps it; `index` is what the tests recognise it
// by.
Event Delta(int index, std::string session = "") {
  Event e;
  e.type = kTextDelta;
  e.session_id = std::move(session);
  e.payload = TextDeltaPayload{"x", index};
  return e;
}

// std::get throws for any other payload, so call it only on events made by Delta.
int IndexOf(const Event& e) { return std::get<TextDeltaPayload>(e.payload).index; }

class BusTest : public ::testing::Test {
 protected:
  // Discards drops left by an earlier test and, on the first run, installs the sink before
  // anything is published.
  void SetUp() override { Drops().Take(); }
  Context ctx_ = Context::Background();
};

TEST_F(BusTest, SubscriberThatNeverReadsKeepsFirst256AndWarnsPerDrop) {
  Bus bus;
  std::optional<Subscription> sub = bus.Subscribe({kTextDelta});
  ASSERT_TRUE(sub.has_value());
  for (int i = 0; i < 300; ++i) bus.Publish(ctx_, Delta(i));

  std::vector<DropCounter::Drop> drops = Drops().Take();
  // 300 published less the default capacity of 256 leaves 44 drops, one warning each.
  ASSERT_EQ(drops.size(), 44u);
  EXPECT_EQ(drops[0].level, log::Level::kWarn);
  EXPECT_EQ(drops[0].fields["subscriber"], "s1");
  EXPECT_EQ(drops[0].fields["event_type"], "text.delta");

  int received = 0;
  while (std::optional<Event> e = sub->TryReceive()) {
    // Indexes 0 to 255 show that a full queue refuses the new event and does not push out the
    // oldest.
    EXPECT_EQ(IndexOf(*e), received);  // the first 256, in order
    ++received;
  }
  EXPECT_EQ(received, 256);
}

TEST_F(BusTest, DeliversOnlyAskedTypesToEachSubscriber) {
  Bus bus;
  std::optional<Subscription> runs = bus.Subscribe({kRunStarted, kRunCompleted});
  std::optional<Subscription> deltas = bus.Subscribe(SessionStreamTypes());
  ASSERT_TRUE(runs && deltas);
  EXPECT_EQ(runs->id(), "s1");
  EXPECT_EQ(deltas->id(), "s2");
  // types() gives the list in the order asked for, not the sorted copy the bus matches against.
  EXPECT_EQ(runs->types(), (std::vector<EventType>{kRunStarted, kRunCompleted}));

  bus.Publish(ctx_, Event{.type = kRunStarted, .payload = RunStartedPayload{"main:a", ""}});
  bus.Publish(ctx_, Delta(1));
  bus.Publish(ctx_, Event{.type = kPluginStarted});  // nobody asked

  std::optional<Event> e = runs->TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, kRunStarted);
  EXPECT_FALSE(runs->TryReceive().has_value());

  // The session stream types include both the run start and the delta, so this subscriber gets two
  // events where the other got one.
  e = deltas->TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, kRunStarted);
  e = deltas->TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, kTextDelta);
  EXPECT_FALSE(deltas->TryReceive().has_value());
  // An event nobody asked for is skipped, not counted as dropped.
  EXPECT_TRUE(Drops().Take().empty());
}

TEST_F(BusTest, EmptyTypeListGivesNoSubscription) {
  Bus bus;
  // Subscribe returns for an empty list before it touches the counter.
  EXPECT_FALSE(bus.Subscribe(std::span<const EventType>{}).has_value());
  // No number was used up.
  EXPECT_EQ(bus.Subscribe({kRunFailed})->id(), "s1");
}

TEST_F(BusTest, UnsubscribeEndsQueueAfterPendingEventsAndIsIdempotent) {
  Bus bus;
  std::optional<Subscription> sub = bus.Subscribe({kTextDelta});
  std::optional<Subscription> other = bus.Subscribe({kTextDelta});
  bus.Publish(ctx_, Delta(1));
  bus.Unsubscribe(*sub);
  bus.Unsubscribe(*sub);  // second call does nothing
  // Published after the end, so only `other` may see it.
  bus.Publish(ctx_, Delta(2));

  // The table entry is gone by now; the subscription's own share of the queue still holds event 1.
  Result<Event> got = sub->Receive(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(IndexOf(*got), 1);
  EXPECT_THAT(sub->Receive(ctx_), ErrorIs(kErrSubscriptionClosed));
  // The other subscriber is untouched and got both.
  EXPECT_EQ(IndexOf(*other->TryReceive()), 1);
  EXPECT_EQ(IndexOf(*other->TryReceive()), 2);
}

TEST_F(BusTest, CloseEndsEverySubscriptionAndNumberingContinues) {
  Bus bus;
  std::vector<Subscription> subs;
  // The subscription is moved out of a temporary, and again when the vector grows. The emptied
  // objects are destroyed without ending the registration.
  for (int i = 0; i < 3; ++i) subs.push_back(std::move(*bus.Subscribe({kToolStart})));
  EXPECT_EQ(subs[2].id(), "s3");
  bus.Close();
  // Nothing was queued, so each read reports the end at once instead of waiting.
  for (Subscription& s : subs) EXPECT_THAT(s.Receive(ctx_), ErrorIs(kErrSubscriptionClosed));

  std::optional<Subscription> next = bus.Subscribe({kToolStart});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id(), "s4");
  bus.Publish(ctx_, Event{.type = kToolStart});
  EXPECT_TRUE(next->TryReceive().has_value());
  // The closed subscriptions asked for the same type but must not receive what was published after
  // Close.
  for (Subscription& s : subs) EXPECT_FALSE(s.TryReceive().has_value());
}

TEST_F(BusTest, DestroyedSubscriptionIsForgotten) {
  // With room for a single event, the second publish below would log a drop if the destroyed
  // subscription were still registered.
  Bus bus(BusOptions{.buffer_size = 1});
  { std::optional<Subscription> gone = bus.Subscribe({kTextDelta}); }
  bus.Publish(ctx_, Delta(1));
  bus.Publish(ctx_, Delta(2));
  EXPECT_TRUE(Drops().Take().empty());  // no queue left to fill up

  // Moving a subscription keeps it registered; only the last owner ends it.
  std::optional<Subscription> a = bus.Subscribe({kTextDelta});
  Subscription b = std::move(*a);
  // Destroys the moved-from object, which must not unsubscribe what `b` now owns.
  a.reset();
  bus.Publish(ctx_, Delta(3));
  EXPECT_EQ(IndexOf(*b.TryReceive()), 3);
  // The destroyed subscription had used up "s1".
  EXPECT_EQ(b.id(), "s2");
}

TEST_F(BusTest, SubscriptionMayOutliveBus) {
  std::optional<Subscription> sub;
  {
    Bus bus;
    sub = bus.Subscribe({kTextDelta});
    // Still unread when the bus is destroyed, which closes the queue but keeps its contents.
    bus.Publish(ctx_, Delta(5));
  }
  EXPECT_EQ(IndexOf(*sub->Receive(ctx_)), 5);
  EXPECT_THAT(sub->Receive(ctx_), ErrorIs(kErrSubscriptionClosed));
}

TEST_F(BusTest, UnsetTimestampTakesClockTimeAndSetOneIsKept) {
  // Any time other than the epoch will do, since the epoch is what the bus takes for "unset".
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours{500000};
  // Declared before the bus, which keeps a pointer to it.
  FixedClock clock(now);
  Bus bus(BusOptions{.clock = &clock});
  std::optional<Subscription> sub = bus.Subscribe({kTextDelta});
  const auto earlier = now - std::chrono::minutes{3};
  Event stamped = Delta(1);
  stamped.timestamp = earlier;
  bus.Publish(ctx_, stamped);
  bus.Publish(ctx_, Delta(2));
  // The queue is first in, first out, so the event stamped by the test comes out before the one
  // stamped by the bus.
  EXPECT_EQ(sub->TryReceive()->timestamp, earlier);
  EXPECT_EQ(sub->TryReceive()->timestamp, now);
}

TEST_F(BusTest, ReceiveWaitsForPublishOrContext) {
  Bus bus;
  std::optional<Subscription> sub = bus.Subscribe({kTextDelta});
  // The publish may come before or after Receive starts to wait; either order must give event 7.
  std::jthread publisher([&] { bus.Publish(Context::Background(), Delta(7)); });
  Result<Event> got = sub->Receive(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(IndexOf(*got), 7);
  publisher.join();

  auto [ctx, cancel] = WithCancel(ctx_);
  // The queue is empty by now, so only the cancellation can end the Receive below, whether it
  // comes before or during the wait.
  std::jthread canceller([&cancel] { cancel(); });
  EXPECT_THAT(sub->Receive(ctx), ErrorIs(kErrCanceled));
  canceller.join();

  auto [short_ctx, done] = WithTimeout(ctx_, std::chrono::milliseconds(20));
  EXPECT_THAT(sub->Receive(short_ctx), ErrorIs(kErrDeadlineExceeded));
  done();
}

TEST_F(BusTest, WaitLeavesTheEventQueuedAndEndsAsReceiveWould) {
  Bus bus;
  std::optional<Subscription> sub = bus.Subscribe({kTextDelta});
  std::jthread publisher([&] { bus.Publish(Context::Background(), Delta(3)); });
  ASSERT_THAT(sub->Wait(ctx_), IsOk());
  publisher.join();
  // Returns at once, because the first Wait did not take the event.
  ASSERT_THAT(sub->Wait(ctx_), IsOk()) << "still queued";
  EXPECT_EQ(IndexOf(*sub->TryReceive()), 3);

  // The event was taken just above; with one still queued, Wait would succeed and not reach the
  // deadline.
  auto [short_ctx, done] = WithTimeout(ctx_, std::chrono::milliseconds(20));
  EXPECT_THAT(sub->Wait(short_ctx), ErrorIs(kErrDeadlineExceeded));
  done();
  bus.Publish(ctx_, Delta(4));
  bus.Unsubscribe(*sub);
  // The queue is closed but not empty, and queued events come first. Once event 4 is taken, the
  // same call reports the end.
  EXPECT_THAT(sub->Wait(ctx_), IsOk()) << "queued before the end";
  EXPECT_EQ(IndexOf(*sub->TryReceive()), 4);
  EXPECT_THAT(sub->Wait(ctx_), ErrorIs(kErrSubscriptionClosed));
}

// Publishers on several threads while subscribers come and go: a steady
// subscriber with room for everything sees each publisher's events complete
// and in order; nothing crashes or races (run under the sanitizers).
TEST_F(BusTest, ConcurrentPublishersAndChurningSubscribers) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 2000;
  // Room for all 4 * 2000 = 8000 events, so the steady subscriber loses none although it reads
  // only after the publishers are done.
  Bus bus(BusOptions{.buffer_size = kPublishers * kPerPublisher});
  std::optional<Subscription> steady = bus.Subscribe({kTextDelta});

  std::atomic<bool> stop{false};
  std::vector<std::jthread> churn;
  std::atomic<int> churned{0};
  for (int c = 0; c < 3; ++c) {
    churn.emplace_back([&] {
      while (!stop.load()) {
        std::optional<Subscription> s = bus.Subscribe({kTextDelta, kToolStart});
        // Reads a few events without waiting, so a round ends even when nothing is published.
        for (int i = 0; i < 10; ++i) (void)s->TryReceive();
        // Even counts unsubscribe explicitly and the destructor then repeats it; odd counts leave
        // it to the destructor alone. Both paths thus race with the publishers.
        if (churned.fetch_add(1) % 2 == 0) bus.Unsubscribe(*s);  // else the destructor does it
      }
    });
  }
  std::vector<std::jthread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        // The session id names the publisher, because order is promised only among the events of
        // one publisher.
        Event e = Delta(i, "p" + std::to_string(p));
        bus.Publish(Context::Background(), std::move(e));
      }
    });
  }
  for (std::jthread& t : publishers) t.join();
  // Set after the publishers have finished, so the table keeps changing for as long as events are
  // published.
  stop = true;
  for (std::jthread& t : churn) t.join();

  std::map<std::string, int> next;
  int total = 0;
  while (std::optional<Event> e = steady->TryReceive()) {
    // Starts at 0 for a publisher not seen before. Continuing from the index received makes one
    // gap fail once instead of at every later event.
    int& want = next[e->session_id];
    EXPECT_EQ(IndexOf(*e), want) << e->session_id;
    want = IndexOf(*e) + 1;
    ++total;
  }
  // Also catches a publisher with no events at all, which the loop over `next` would not visit.
  EXPECT_EQ(total, kPublishers * kPerPublisher);
  for (const auto& [publisher, n] : next) EXPECT_EQ(n, kPerPublisher) << publisher;
  Drops().Take();  // churning subscribers may have overflowed
}

TEST_F(BusTest, CloseRacingWithPublishersIsSafe) {
  Bus bus;
  std::vector<Subscription> subs;
  for (int i = 0; i < 4; ++i) subs.push_back(std::move(*bus.Subscribe({kTextDelta})));
  std::vector<std::jthread> publishers;
  for (int p = 0; p < 3; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) bus.Publish(Context::Background(), Delta(i));
    });
  }
  std::jthread closer([&] {
    // Closes twice with a short-lived subscription in between, while the publishers may still be
    // running.
    bus.Close();
    (void)bus.Subscribe({kTextDelta});
    bus.Close();
  });
  for (std::jthread& t : publishers) t.join();
  closer.join();
  for (Subscription& s : subs) {
    int n = 0;
    while (s.TryReceive()) ++n;
    // How many events got in before the close depends on timing: from none up to the capacity of
    // 256, out of 3 * 500 = 1500 published.
    EXPECT_LE(n, 256);
    // Whatever the timing, a drained queue must report the end and not block.
    EXPECT_THAT(s.Receive(ctx_), ErrorIs(kErrSubscriptionClosed));
  }
  Drops().Take();
}

}  // namespace
}  // namespace ostrel::events
