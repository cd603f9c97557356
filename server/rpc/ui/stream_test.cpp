/*
 * Tests the two event streams end to end: a real bus feeds the handlers behind a local HTTP
 * server, and StreamClient reads what arrives on the wire. The fixture wraps the bus in
 * CountingEvents, so a test can wait for a stream to subscribe before it publishes and can see the
 * subscription released afterwards. To show that an event was filtered out, tests publish a marker
 * behind it with Flush and look at the text once the marker has arrived.
 */
#include "server/rpc/ui/stream.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/rpc/ui/stream_client_test.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace ostrel::rpc::ui {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// An upper bound, not a delay: the wait returns as soon as the count matches, so only a failing
// test spends the ten seconds.
constexpr auto kWait = std::chrono::seconds(10);

// The bus, counting the subscriptions the streams hold.
class CountingEvents final : public EventSource {
 public:
  explicit CountingEvents(events::Bus& bus) : bus_(bus) {}
  std::optional<events::Subscription> Subscribe(std::span<const events::EventType> types) override {
    // The bus subscription exists before the count rises, so once WaitOpen(1) succeeds, events
    // published from then on have a subscription to reach.
    std::optional<events::Subscription> s = bus_.Subscribe(types);
    std::lock_guard lock{mu_};
    // A refused subscription is not counted, because the stream code answers 500 and has nothing
    // to release later.
    if (s) ++open_;
    cv_.notify_all();
    return s;
  }
  void Unsubscribe(const events::Subscription& s) override {
    bus_.Unsubscribe(s);
    std::lock_guard lock{mu_};
    // Relies on each stream unsubscribing exactly once, which Stream::Release ensures with its
    // `released` flag although both the releaser and the destructor call it.
    --open_;
    cv_.notify_all();
  }
  ::testing::AssertionResult WaitOpen(int n) {
    std::unique_lock lock{mu_};
    // Waits for an exact count, so a surplus subscription fails the wait just as a missing one
    // does.
    if (cv_.wait_for(lock, kWait, [&] { return open_ == n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << open_ << " subscriptions open, want " << n;
  }

 private:
  events::Bus& bus_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;  // guarded by mu_
};

events::Event Ev(events::EventType type, std::string session = "", std::string run = "") {
  events::Event e;
  e.type = type;
  e.session_id = std::move(session);
  e.run_id = std::move(run);
  // The fixed timestamp lets a test build the same event twice and compare the frames, one
  // published and one formatted as the expectation.
  e.timestamp = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + milliseconds(250);
  return e;
}

class StreamTest : public ::testing::Test {
 protected:
  // Delegates so that the pair from WithCancel is created once and its two halves can initialize
  // separate members.
  StreamTest() : StreamTest(WithCancel(Context::Background())) {}
  explicit StreamTest(std::pair<Context, CancelFunc> shutdown)
      : shutdown_(std::move(shutdown.first)), cancel_(std::move(shutdown.second)) {
    // Much shorter than the defaults of 2000 and 250 ms, so several keep-alives fit in half a
    // second and a vanished client is noticed quickly. The pace tests repeat the 150 ms as
    // literals; change them together.
    StreamOptions options{.shutdown = shutdown_, .keepalive = milliseconds(150), .liveness = milliseconds(20)};
    all_ = std::make_unique<SSEHandler>(&source_, options);
    one_ = std::make_unique<SessionSSEHandler>(&source_, options);
    // Each open stream occupies a worker, so the pool must exceed the streams a test holds open at
    // once. httplib takes ownership of the returned pool, and the factory must be set before
    // Start.
    http_.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
    Register(http_.server(), *all_, *one_);
    // A non-fatal check, because gtest's ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_THAT(http_.Start(), testing::IsOk());
  }
  ~StreamTest() override {
    // Ending the shutdown context first makes streams that are still open finish their turn and
    // free their workers before the server stops.
    cancel_();
    http_.Stop();
  }

  // Publishes `marker` and waits for it, so everything published before it
  // has been written to `client` (or dropped by its filter).
  ::testing::AssertionResult Flush(StreamClient& client, std::string session) {
    // The marker must pass the client's own filter: `session` has to match a session stream's key,
    // or the wait times out. It works because a stream writes its events in the order it receives
    // them.
    bus_.Publish(Context::Background(), Ev(events::kRunFailed, session, "marker"));
    return client.WaitFor(R"("run_id":"marker")");
  }

  events::Bus bus_;
  CountingEvents source_{bus_};
  Context shutdown_;
  CancelFunc cancel_;
  std::unique_ptr<SSEHandler> all_;
  std::unique_ptr<SessionSSEHandler> one_;
  // Declared last and so destroyed first: the routes refer to the handlers, which use source_ and
  // bus_.
  testing::HttpServer http_;
};

TEST_F(StreamTest, RefusedRequests) {
  httplib::Client c("127.0.0.1", http_.port());
  // POST is routed to the handler on purpose, so the refusal is the handler's 405 and not
  // httplib's 404 for an unknown route.
  httplib::Result post = c.Post("/api/events", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "");
  // A missing parameter and an empty one both read as an empty string and take the same 400 path.
  for (std::string path : {"/api/stream", "/api/stream?session="}) {
    SCOPED_TRACE(path);
    httplib::Result r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "session query parameter required\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // Called directly, without a server, since the null source is refused before anything is
  // streamed.
  SSEHandler sourceless(nullptr, {});
  httplib::Request req;
  req.method = "GET";
  httplib::Response res;
  sourceless.ServeHTTP(req, res);
  EXPECT_EQ(res.status, 500);
}

TEST_F(StreamTest, KeepAlivesAtAFixedPace) {
  // Taken before the client connects, so the measured time can only be longer than the stream's
  // own. That keeps the lower bounds valid: the first tick is due 150 ms after opening, the second
  // at 300 ms.
  const auto opened = std::chrono::steady_clock::now();
  StreamClient client(http_.port(), "/api/events");
  EXPECT_EQ(client.WaitStatus(), 200);
  EXPECT_EQ(client.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(client.Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(client.Header("Connection"), "keep-alive");
  // Counts duplicates, which Header would hide by returning just one match.
  EXPECT_EQ(client.HeaderCount("Connection"), 1u) << client.AllHeaders();
  ASSERT_TRUE(client.WaitFor(": keepalive\n\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, milliseconds(150));
  ASSERT_TRUE(client.WaitFor(": keepalive\n\n: keepalive\n\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, milliseconds(300));
}

// Events queued at every turn do not hold the keep-alive back.
TEST_F(StreamTest, KeepAlivesGoOnWhileEventsFlow) {
  StreamClient client(http_.port(), "/api/events");
  EXPECT_EQ(client.WaitStatus(), 200);
  std::atomic<bool> stop{false};
  // No fatal assertion may stand between here and the join: an early return would destroy a
  // running thread and terminate the process.
  std::thread publisher([&] {
    while (!stop.load()) {
      bus_.Publish(Context::Background(), Ev(events::kTextDelta, "s", "r"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto keepalives = [&] {
    const std::string text = client.text();
    size_t n = 0;
    // The pattern has its colon only at the start, so matches cannot overlap and stepping by one
    // character counts each keep-alive once.
    for (size_t at = text.find(": keepalive\n\n"); at != std::string::npos;
         at = text.find(": keepalive\n\n", at + 1)) {
      ++n;
    }
    return n;
  };
  // Well over three keep-alive periods of a steady flood.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (keepalives() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
  stop = true;
  publisher.join();
  EXPECT_GE(keepalives(), 3u);
  EXPECT_THAT(client.text(), ::testing::HasSubstr("event: text.delta"));
}

TEST_F(StreamTest, SessionStreamCarriesOnlyItsSession) {
  StreamClient client(http_.port(), "/api/stream?session=chat:42");
  ASSERT_TRUE(source_.WaitOpen(1));
  events::Event started = Ev(events::kRunStarted, "chat:42", "r1");
  started.payload = events::RunStartedPayload{.queue_key = "main:chat:42 <&>"};
  bus_.Publish(Context::Background(), started);
  // Of the seven events, two should arrive. This one and the next fail on the session, as does the
  // last with its empty session; message.received and judge.decision carry the right session but
  // are not among the stream's types.
  bus_.Publish(Context::Background(), Ev(events::kRunStarted, "other", "r2"));
  bus_.Publish(Context::Background(), Ev(events::kRunStarted, "", "r3"));
  bus_.Publish(Context::Background(), Ev(events::kMessageReceived, "chat:42"));
  bus_.Publish(Context::Background(), Ev(events::kJudgeDecision, "chat:42", "r1"));
  bus_.Publish(Context::Background(), Ev(events::kTextDelta, "chat:42", "r1"));
  bus_.Publish(Context::Background(), Ev(events::kEscalationExpired));
  ASSERT_TRUE(Flush(client, "chat:42"));
  EXPECT_EQ(client.text(),
            FormatSSEEvent(started) + FormatSSEEvent(Ev(events::kTextDelta, "chat:42", "r1")) +
                FormatSSEEvent(Ev(events::kRunFailed, "chat:42", "marker")));
  EXPECT_THAT(FormatSSEEvent(started),
              ::testing::StartsWith("event: run.started\ndata: {\"type\":\"run.started\",\"timestamp\":"));
  EXPECT_THAT(FormatSSEEvent(started), HasSubstr(R"(main:chat:42 \u003c\u0026\u003e)"));
}

TEST_F(StreamTest, GlobalStreamCarriesTheUITypes) {
  StreamClient client(http_.port(), "/api/events");
  ASSERT_TRUE(source_.WaitOpen(1));
  for (events::EventType t : {events::kMessageReceived, events::kJudgeDecision, events::kChannelConnected,
                              events::kEscalationExpired, events::kScheduleCreated, events::kDeliverySent}) {
    bus_.Publish(Context::Background(), Ev(t));
  }
  ASSERT_TRUE(Flush(client, ""));
  std::string text = client.text();
  for (std::string_view t : {"message.received", "judge.decision", "channel.connected", "escalation.expired"}) {
    // The trailing newline pins the whole type name, so a longer name with the same beginning does
    // not match.
    EXPECT_THAT(text, HasSubstr("event: " + std::string(t) + "\n"));
  }
  // Absence means something here because the marker, published after these events, has already
  // arrived.
  EXPECT_THAT(text, Not(HasSubstr("schedule.created")));
  EXPECT_THAT(text, Not(HasSubstr("delivery.sent")));
}

TEST_F(StreamTest, StreamsEndAndReleaseTheirSubscriptions) {
  {
    StreamClient leaving(http_.port(), "/api/events");
    ASSERT_TRUE(source_.WaitOpen(1));
    leaving.Close();
    // The stream has no event to write, so it learns of the departure from its liveness check or
    // from a failed keep-alive.
    EXPECT_TRUE(source_.WaitOpen(0));  // the client went away
  }
  StreamClient a(http_.port(), "/api/events");
  StreamClient b(http_.port(), "/api/stream?session=s");
  ASSERT_TRUE(source_.WaitOpen(2));
  // Both clients are still connected, so the end has to come from the bus: Receive reports the
  // closed subscription, and the stream releases it and finishes the response.
  bus_.Close();  // the bus ends every subscription
  EXPECT_TRUE(a.WaitEnded());
  EXPECT_TRUE(b.WaitEnded());
  EXPECT_TRUE(source_.WaitOpen(0));

  StreamClient c(http_.port(), "/api/events");
  ASSERT_TRUE(source_.WaitOpen(1));
  cancel_();  // the server shuts down
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_TRUE(source_.WaitOpen(0));
}

}  // namespace
}  // namespace ostrel::rpc::ui
