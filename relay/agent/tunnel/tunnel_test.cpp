/*
 * Runs a real agent on its own thread against an in-process relay and a local HTTP server, after
 * checking the two free functions for URL rewriting and back-off by table. A test scripts or sends
 * frames on the relay side, then waits for the agent's event lines and outgoing frames in the
 * order it expects them. Those waits are also the synchronisation: a test moves the fake clock or
 * closes a connection only after seeing proof that the agent has reached the needed state.
 * Heartbeat and window limits are crossed by advancing the fake clock, while back-off delays are
 * shortened to milliseconds.
 */
#include "relay/agent/tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "lib/runtime/base64.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fakes/relay/fake_relay.h"
#include "testing/http_server.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::relay::tunnel {
namespace {

using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::FakeRelay;
using ::ostrel::testing::HttpServer;
using ::ostrel::testing::IsOk;
using std::chrono::milliseconds;
using Json = nlohmann::json;

TEST(ReconnectURLTest, RewritesOnlyHostsOfTheBaseDomain) {
  struct Case {
    std::string url, subdomain, base, want;
  };
  // The port, path and query must survive the rewrite, and a host equal to the base domain is
  // rewritten like one below it. The badexample.test row ends with the text of the base domain but
  // has no dot before it, so a plain suffix comparison would wrongly rewrite it.
  const Case cases[] = {
      {"wss://relay.example.test/tunnel", "abc", "example.test", "wss://abc.example.test/tunnel"},
      {"wss://example.test:8443/tunnel", "abc", "example.test", "wss://abc.example.test:8443/tunnel"},
      {"wss://relay.example.test/tunnel?x=1", "abc", "example.test",
       "wss://abc.example.test/tunnel?x=1"},
      {"ws://localhost:9090/tunnel", "abc", "localhost", "ws://localhost:9090/tunnel"},
      {"ws://127.0.0.1:9090/tunnel", "abc", "127.0.0.1", "ws://127.0.0.1:9090/tunnel"},
      {"wss://relay.other.test/tunnel", "abc", "example.test", "wss://relay.other.test/tunnel"},
      {"wss://badexample.test/tunnel", "abc", "example.test", "wss://badexample.test/tunnel"},
      {"wss://relay.example.test/tunnel", "", "example.test", "wss://relay.example.test/tunnel"},
      {"wss://relay.example.test/tunnel", "abc", "", "wss://relay.example.test/tunnel"},
      {"not a url", "abc", "example.test", "not a url"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReconnectURL(c.url, c.subdomain, c.base), c.want) << c.url;
  }
}

TEST(BackoffDelayTest, NominalValuesAndJitterBounds) {
  using std::chrono::nanoseconds;
  // 500 ms times 1.5 to the power n, in nanoseconds: n = 2 gives 1.125 s and n = 11 about 43.2 s.
  // For n = 12 the product is about 64.9 s, so the 60 s cap takes over from there.
  const int64_t nominal[] = {500000000,   750000000,   1125000000,  1687500000, 2531250000,
                             3796875000,  5695312500,  8542968750,  12814453125, 19221679687,
                             28832519531, 43248779296, 60000000000, 60000000000};
  for (int n = 0; n < 14; ++n) {
    SCOPED_TRACE(n);
    // u = 0.5 is no jitter at all.
    EXPECT_NEAR(static_cast<double>(BackoffDelay(n, 0.5).count()), static_cast<double>(nominal[n]), 1.0);
    // u = 0 gives the factor 1 - 0.2 = 0.8, and u just below 1 comes close to 1.2. The cap applies
    // before the jitter, so a capped delay may still reach almost 72 s. The small tolerances allow
    // for rounding to whole nanoseconds.
    EXPECT_NEAR(static_cast<double>(BackoffDelay(n, 0.0).count()), 0.8 * nominal[n], 2.0);
    EXPECT_LT(BackoffDelay(n, 0.9999999).count(), static_cast<int64_t>(1.2 * nominal[n]) + 1);
  }
  // Uncapped, this would be about 2e26 ns, far more than an int64 count can hold, so the cap has
  // to be applied while the value is still a double.
  EXPECT_EQ(BackoffDelay(100, 0.5), std::chrono::seconds(60));
}

// Event lines, collected and waited for.
class Events {
 public:
  // The returned writer keeps a pointer to this object, so the Events must outlive the emitter
  // that holds it. Each line has to be one complete JSON document, since parse throws on anything
  // else.
  sidecar::Emitter::Writer Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock{mu_};
      lines_.push_back(Json::parse(line));
      cv_.notify_all();
    };
  }
  // The next event of `type` after the last one matched by Next.
  Json Next(const std::string& type, milliseconds timeout = milliseconds(30000)) {
    // The cursor moves past every event it looks at, matching or not, so an event skipped while
    // waiting for another type can't be found by a later call. Tests therefore ask for events in
    // the order they are emitted. On timeout the result is a null Json. The predicate is evaluated
    // at least once, so a zero timeout still examines the lines already collected.
    std::unique_lock lock{mu_};
    Json found;
    cv_.wait_for(lock, timeout, [&] {
      while (cursor_ < lines_.size()) {
        const Json& e = lines_[cursor_++];
        if (e["type"] == type) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock{mu_};
    std::vector<std::string> out;
    for (const Json& e : lines_) out.push_back(e["type"]);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;  // guarded by mu_
  size_t cursor_ = 0;        // guarded by mu_
};

Options FastOptions(const Clock* clock = nullptr) {
  Options o;
  o.backoff_base = milliseconds(5);
  o.backoff_cap = milliseconds(20);
  o.monitor_tick = milliseconds(10);
  o.netmon.interval = std::chrono::hours(1);
  o.netmon.scan = [] { return Result<std::vector<netmon::InterfaceAddr>>(std::vector<netmon::InterfaceAddr>{}); };
  o.clock = clock;
  return o;
}

// An agent running on its own thread until Stop().
class RunningAgent {
 public:
  RunningAgent(const std::string& url, int port, Options options,
               std::vector<AgentOption> agent_options = {})
      : emitter_(events.Writer(), true),
        agent_(url, port, "1.0.0", emitter_, agent_options, log::Default(), std::move(options)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = std::move(cancel);
    // Started in the constructor body, when all members exist, because Run uses the emitter and
    // the agent at once. The lambda holds its own copy of the context.
    thread_ = std::thread([this, c = ctx] { result_.set_value(agent_.Run(c)); });
    future_ = result_.get_future();
  }
  // Cancelling first makes Run return, and the join then keeps the agent, the emitter and the
  // events alive until it has. After Stop this cancels a second time.
  ~RunningAgent() {
    cancel_();
    thread_.join();
  }
  Agent& agent() { return agent_; }
  // Only asks Run to end and doesn't wait for it; the goodbye exchange is still going on when this
  // returns.
  void Stop() { cancel_(); }
  // Run's result; an error "still running" when it did not return in time.
  Status Result(milliseconds timeout = milliseconds(30000)) {
    // A timeout leaves the future unread, so a test can check that Run is still going and wait for
    // its real result later, as the window test does.
    if (future_.wait_for(timeout) != std::future_status::ready) return Fail("still running");
    if (!got_) {
      got_ = true;
      status_ = future_.get();
    }
    return status_;
  }

  // Declared before the emitter and the agent, and so built before them and destroyed after them:
  // the emitter writes into it and the agent holds a reference to the emitter.
  Events events;

 private:
  sidecar::Emitter emitter_;
  Agent agent_;
  CancelFunc cancel_;
  std::promise<Status> result_;
  std::future<Status> future_;
  bool got_ = false;
  Status status_;
  std::thread thread_;
};

// Supplies a local server with one quick and one blocking endpoint, and a relay that accepts
// connections unless a test scripts otherwise. The handlers run on the server's threads, so what
// they share with the test body is guarded by mu_.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_.server().Post("/webhook/telegram/abc", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
      {
        std::lock_guard lock{mu_};
        local_hosts_.push_back(req.get_header_value("Host"));
      }
      res.set_content("hi:" + req.body, "text/plain");
    });
    // Counts the request as arrived, then blocks until ReleaseSlow. This lets a test hold a known
    // number of requests in progress. The wait gives up the lock, so several handlers can block
    // here together, and the 30 s limit keeps a failed test from hanging for good.
    local_.server().Get("/webhook/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock{mu_};
      ++slow_waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return release_slow_; });
      res.set_content("slow", "text/plain");
    });
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against a server that didn't start.
    ASSERT_THAT(local_.Start(), IsOk());
    ASSERT_THAT(relay_.Start(), IsOk());
  }
  // Wakes handlers that a test left blocked by returning early on a failed assertion, so they
  // don't sit out their 30 s.
  void TearDown() override { ReleaseSlow(); }
  // Holds slow requests again, for the next case of a table.
  void ResetSlowForTest() {
    // Call this only once the earlier slow requests have been answered. A handler that had not yet
    // seen release_slow_ as true would block again.
    std::lock_guard lock{mu_};
    slow_waiting_ = 0;
    release_slow_ = false;
  }
  void ReleaseSlow() {
    std::lock_guard lock{mu_};
    release_slow_ = true;
    cv_.notify_all();
  }
  // The body is the single byte "x" for every method, carried as base64 as REQUEST frames require.
  Json Request(uint64_t id, const std::string& path, const std::string& method = "GET") {
    return {{"type", "REQUEST"}, {"stream_id", id}, {"method", method}, {"path", path},
            {"body", EncodeBase64("x")}};
  }

  HttpServer local_;
  FakeRelay relay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> local_hosts_;  // guarded by mu_
  int slow_waiting_ = 0;                  // guarded by mu_
  bool release_slow_ = false;             // guarded by mu_
};

TEST_F(TunnelTest, ServesRequestsPingsAndPortChangesThenSaysGoodbye) {
  RunningAgent a(relay_.Url(), local_.port(), FastOptions());
  Json connecting = a.events.Next("connecting");
  EXPECT_EQ(connecting["url"], relay_.Url());
  Json hello = relay_.NextFrame("HELLO");
  EXPECT_EQ(hello, (Json{{"type", "HELLO"}, {"version", 1}, {"port", local_.port()},
                         {"agent_version", "1.0.0"}}));
  Json ready = a.events.Next("ready");
  EXPECT_EQ(ready["subdomain"], "abc");
  EXPECT_EQ(ready["relay_id"], "relay-1");

  // The largest uint64 value, 2^64 - 1. Passing the id through a signed integer or a double would
  // change it, and the relay could not match the response to its stream.
  ASSERT_TRUE(relay_.Send(Request(18446744073709551615ull, "/webhook/telegram/abc", "POST")));
  Json resp = relay_.NextFrame("RESPONSE");
  EXPECT_EQ(resp["stream_id"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(resp["status"], 200);
  // The body is decoded before it goes to the local server and the reply is encoded again: "x"
  // goes in and "hi:x" comes back.
  EXPECT_EQ(*DecodeBase64(resp["body"].get<std::string>()), "hi:x");
  {
    std::lock_guard lock{mu_};
    ASSERT_EQ(local_hosts_.size(), 1u);
    EXPECT_EQ(local_hosts_[0], "127.0.0.1:" + std::to_string(local_.port()));
  }

  // A refused path is answered without the local server.
  ASSERT_TRUE(relay_.Send(Request(5, "/rpc")));
  resp = relay_.NextFrame("RESPONSE");
  EXPECT_EQ(resp["stream_id"], 5);
  EXPECT_EQ(resp["status"], 404);

  // The timestamp must come back unchanged; this value doesn't fit in 32 bits.
  ASSERT_TRUE(relay_.Send(Json{{"type", "PING"}, {"timestamp", 1234567890123}}));
  EXPECT_EQ(relay_.NextFrame("PONG"), (Json{{"type", "PONG"}, {"timestamp", 1234567890123}}));

  a.agent().UpdatePort(0);  // ignored: no event, no frame
  // Next returns the first port_updated event, so if port 0 had been announced, the event check
  // below would see 0 instead of 9091.
  a.agent().UpdatePort(9091);
  EXPECT_EQ(relay_.NextFrame("UPDATE"), (Json{{"type", "UPDATE"}, {"port", 9091}}));
  EXPECT_EQ(a.events.Next("port_updated")["port"], 9091);

  // Malformed and unknown frames are skipped; the connection goes on.
  ASSERT_TRUE(relay_.Send(std::string("not json")));
  // Frame types are case-sensitive, so this is an unknown type and not a PING. The ERROR that
  // follows names stream 7 and so concerns that stream alone; with stream_id 0 it would end the
  // connection.
  ASSERT_TRUE(relay_.Send(Json{{"type", "ping"}}));
  ASSERT_TRUE(relay_.Send(Json{{"type", "ERROR"}, {"stream_id", 7}, {"code", "X"}, {"message", "m"}}));
  ASSERT_TRUE(relay_.Send(Json{{"type", "PING"}, {"timestamp", 2}}));
  EXPECT_EQ(relay_.NextFrame("PONG")["timestamp"], 2);

  // Cancelling a connected agent gives a "stopping" event, a GOODBYE frame, a close with code
  // 1000, and an OK result from Run. The single attempt counted at the end shows that none of the
  // bad frames above caused a reconnection.
  a.Stop();
  EXPECT_EQ(a.events.Next("stopping")["reason"], "signal");
  EXPECT_EQ(relay_.NextFrame("GOODBYE"), (Json{{"type", "GOODBYE"},
                                               {"reason", "client_disconnect"},
                                               {"message", "agent shutting down"}}));
  std::optional<FakeRelay::CloseFrame> close = relay_.NextClose();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "goodbye");
  EXPECT_THAT(a.Result(), IsOk());
  EXPECT_EQ(relay_.attempts(), 1);
  EXPECT_EQ(a.events.Next("port_updated", milliseconds(0)), Json());  // only the one
}

TEST_F(TunnelTest, StreamLimitAnswers503AtOnce) {
  // The limit is the relay's max_streams or the agent's own cap, whichever
  // is smaller: a relay that announces a million streams still gets no more
  // requests served at once than the agent allows.
  struct Case {
    const char* name;
    int64_t max_streams;
    size_t local_cap;
  };
  // Both rows come to a limit of 2, min(2, 64) and min(1000000, 2), so the same three requests
  // test either side of the minimum.
  const Case cases[] = {{"the relay's limit", 2, 64}, {"the agent's own cap", 1'000'000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay::Script s;
    s.welcome["max_streams"] = c.max_streams;
    relay_.SetDefault(s);
    Options options = FastOptions();
    options.max_concurrent_requests = c.local_cap;
    RunningAgent a(relay_.Url(), local_.port(), options);
    ASSERT_FALSE(a.events.Next("ready").is_null());
    ASSERT_TRUE(relay_.Send(Request(1, "/webhook/slow")));
    ASSERT_TRUE(relay_.Send(Request(2, "/webhook/slow")));
    {
      std::unique_lock lock{mu_};
      // Both slots must be occupied before the third request is sent. Without this wait an earlier
      // request might not have been started yet, and the outcome for stream 3 would depend on
      // timing.
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return slow_waiting_ == 2; }));
    }
    ASSERT_TRUE(relay_.Send(Request(3, "/webhook/slow")));
    // Streams 1 and 2 are still blocked in the local server, so the first RESPONSE can only be the
    // refusal of stream 3. It carries no body field.
    Json busy = relay_.NextFrame("RESPONSE");
    EXPECT_EQ(busy, (Json{{"type", "RESPONSE"}, {"stream_id", 3}, {"status", 503},
                          {"headers", {{"Content-Type", "application/json"}}}}));
    ReleaseSlow();
    // The two released requests finish on separate threads in either order, so their ids are
    // compared as a set.
    std::set<uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
      Json r = relay_.NextFrame("RESPONSE");
      EXPECT_EQ(r["status"], 200);
      ids.insert(r["stream_id"].get<uint64_t>());
    }
    EXPECT_EQ(ids, (std::set<uint64_t>{1, 2}));
    a.Stop();
    (void)a.Result();
    // Both slow responses have been received by now, so no handler is left that this could block
    // again.
    ResetSlowForTest();
  }
}

TEST_F(TunnelTest, RelayRefusalsAreFatalOnlyForTheirCodes) {
  struct Case {
    std::string name;
    FakeRelay::Script script;
    std::string want_code;   // fatal code; "" when the agent retries
    std::string want_error;  // Run's error text
  };
  FakeRelay::Script rate;
  rate.refuse_status = 429;
  FakeRelay::Script version;
  version.error_code = "VERSION_MISMATCH";
  version.error_message = "upgrade the agent";
  // The status alone isn't a 429 here; the code in the JSON error body decides that the refusal is
  // final.
  FakeRelay::Script body_code;
  body_code.refuse_status = 403;
  body_code.refuse_body = R"({"error":{"code":"RATE_LIMITED","message":"slow down"}})";
  const Case cases[] = {
      {"429 without body", rate, "RATE_LIMITED",
       "non-retryable: dial: RATE_LIMITED: too many requests — temporarily blocked (HTTP 429)"},
      {"ERROR instead of WELCOME", version, "VERSION_MISMATCH",
       "non-retryable: VERSION_MISMATCH: upgrade the agent"},
      {"error body", body_code, "RATE_LIMITED", "non-retryable: dial: RATE_LIMITED: slow down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A relay for each case, so that attempts() counts this agent's connections only.
    FakeRelay relay;
    relay.SetDefault(c.script);
    ASSERT_THAT(relay.Start(), IsOk());
    RunningAgent a(relay.Url(), local_.port(), FastOptions());
    Status s = a.Result();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want_error);
    Json fatal = a.events.Next("fatal");
    EXPECT_EQ(fatal["code"], c.want_code);
    EXPECT_EQ(fatal["exit_code"], 1);
    // One attempt shows that a final refusal ends Run without going through the back-off.
    EXPECT_EQ(relay.attempts(), 1);
    // Only a refusal by ERROR frame comes after the WebSocket is open. The HTTP refusals end
    // during the upgrade, where no close frame exists yet.
    if (!c.script.error_code.empty()) {
      std::optional<FakeRelay::CloseFrame> close = relay.NextClose();
      ASSERT_TRUE(close.has_value());
      EXPECT_EQ(close->code, 1000);
      EXPECT_EQ(close->reason, c.script.error_message);
    }
  }
}

TEST_F(TunnelTest, RetryableFailuresReconnect) {
  FakeRelay::Script foo;
  foo.error_code = "FOO";
  foo.error_message = "later";
  FakeRelay::Script busy;
  busy.refuse_status = 503;
  busy.refuse_body = "busy";
  FakeRelay::Script bad_welcome;
  bad_welcome.welcome["relay_id"] = "";
  // Scripts are used up one per attempt: an ERROR with a retryable code, an HTTP 503, a WELCOME
  // with an empty relay_id, and then the relay's default, which succeeds. That makes the four
  // attempts counted below.
  relay_.Enqueue(foo);
  relay_.Enqueue(busy);
  relay_.Enqueue(bad_welcome);
  RunningAgent a(relay_.Url(), local_.port(), FastOptions());
  Json error = a.events.Next("error");
  EXPECT_EQ(error["code"], "CONNECT_FAILED");
  EXPECT_EQ(error["error"], "FOO: later");
  std::optional<FakeRelay::CloseFrame> close = relay_.NextClose();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "later");
  // The 503 attempt in between never became a WebSocket, so the second close frame belongs to the
  // third attempt.
  close = relay_.NextClose();  // the invalid WELCOME
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1011);
  EXPECT_EQ(close->reason, "invalid welcome");
  EXPECT_FALSE(a.events.Next("ready").is_null());
  EXPECT_EQ(relay_.attempts(), 4);
  EXPECT_EQ(a.events.Next("error", milliseconds(0)), Json());  // later failures only log
}

TEST_F(TunnelTest, ConnectionEndsReconnectTheAgent) {
  FakeClock clock;
  RunningAgent a(relay_.Url(), local_.port(), FastOptions(&clock));
  ASSERT_FALSE(a.events.Next("ready").is_null());

  // GOODBYE from the relay.
  ASSERT_TRUE(relay_.Send(Json{{"type", "GOODBYE"}, {"reason", "maintenance"}}));
  EXPECT_EQ(a.events.Next("disconnected")["reason"], "connection lost");
  EXPECT_EQ(a.events.Next("reconnect")["attempt"], 1);
  ASSERT_FALSE(a.events.Next("ready").is_null());

  // An ERROR for the whole connection.
  ASSERT_TRUE(relay_.Send(Json{{"type", "ERROR"}, {"stream_id", 0}, {"code", "X"}, {"message", "m"}}));
  ASSERT_FALSE(a.events.Next("disconnected").is_null());
  ASSERT_FALSE(a.events.Next("ready").is_null());

  // A close by the relay.
  relay_.CloseLatest(1001, "going away");
  ASSERT_FALSE(a.events.Next("disconnected").is_null());
  ASSERT_FALSE(a.events.Next("ready").is_null());

  // No PING for three heartbeat intervals (30 s each here) on the fake clock.
  ASSERT_TRUE(relay_.WaitForConnections(4));
  // With three intervals of 30 s the limit is 90 s, so 89 s of silence is still within it.
  clock.Advance(std::chrono::seconds(89));
  ASSERT_TRUE(relay_.Send(Json{{"type", "PING"}, {"timestamp", 1}}));
  // Waiting for the PONG proves that the agent has read the PING. If the clock moved on before
  // that, the agent could see 178 s of silence and give up the connection.
  ASSERT_FALSE(relay_.NextFrame("PONG").is_null());
  clock.Advance(std::chrono::seconds(89));  // 89 s since that PING: alive
  ASSERT_TRUE(relay_.Send(Json{{"type", "PING"}, {"timestamp", 2}}));
  ASSERT_FALSE(relay_.NextFrame("PONG").is_null());
  EXPECT_EQ(relay_.attempts(), 4);
  // 91 s since the last PING is past the 90 s limit, so the agent drops the connection itself
  // although the relay never closed it.
  clock.Advance(std::chrono::seconds(91));
  ASSERT_FALSE(a.events.Next("disconnected").is_null());
  ASSERT_FALSE(a.events.Next("ready").is_null());
  EXPECT_TRUE(relay_.WaitForConnections(5));
}

TEST_F(TunnelTest, ConnectionsThatEndAtOnceBackOffAndOnlyAStableOneStartsAgain) {
  FakeClock clock;
  FakeRelay::Script shedding;
  shedding.close_after_welcome = 1011;
  // Each of these reaches "ready" and is then closed with 1011, so a successful handshake alone
  // must not reset the attempt counter.
  for (int i = 0; i < 4; ++i) relay_.Enqueue(shedding);  // then connections that stay
  Options o = FastOptions(&clock);
  RunningAgent a(relay_.Url(), local_.port(), o);
  // Each connection closed right after WELCOME is one more failed attempt:
  // the counter (and with it the delay) grows instead of starting at 1.
  std::vector<int> attempts;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(a.events.Next("ready").is_null());
    const Json reconnect = a.events.Next("reconnect");
    ASSERT_FALSE(reconnect.is_null());
    attempts.push_back(reconnect["attempt"].get<int>());
  }
  EXPECT_THAT(attempts, ::testing::ElementsAre(1, 2, 3, 4));

  // A connection that stays up for the stable time starts the count again.
  ASSERT_FALSE(a.events.Next("ready").is_null());
  ASSERT_TRUE(relay_.WaitForConnections(5));
  // Exactly the 30 s threshold, which already counts as stable because the rule is "at least this
  // long". The waits above make sure that the fifth connection is up, and is the one closed next.
  clock.Advance(o.stable_connection);
  relay_.CloseLatest(1011, "restart");
  EXPECT_EQ(a.events.Next("reconnect")["attempt"], 1);
  ASSERT_FALSE(a.events.Next("ready").is_null());

  // Nothing but short connections from here on ends with the window.
  ASSERT_TRUE(relay_.WaitForConnections(6));
  // Set before the close, so that the very next connection is already a short one.
  relay_.SetDefault(shedding);
  relay_.CloseLatest(1011, "restart");
  // The reconnection must have begun before the clock jumps. Otherwise the 901 s would count as
  // time the connection served, which would make it a stable one and start a new window.
  ASSERT_FALSE(a.events.Next("reconnect").is_null());
  clock.Advance(o.reconnect_window + std::chrono::seconds(1));
  Status s = a.Result();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(a.events.Next("fatal")["code"], "RECONNECT_EXHAUSTED");
}

TEST_F(TunnelTest, ReconnectionWindowRunsOutOnTheClock) {
  FakeClock clock;
  FakeRelay::Script busy;
  busy.refuse_status = 503;
  relay_.SetDefault(busy);
  Options o = FastOptions(&clock);
  o.backoff_base = milliseconds(20);
  RunningAgent a(relay_.Url(), local_.port(), o);
  // Three attempts mean that at least two have already failed, so the reconnection window is
  // running when the clock moves.
  ASSERT_TRUE(relay_.WaitForAttempts(3));
  ASSERT_EQ(a.Result(milliseconds(50)).error().message(), "still running");
  // One second more than the 15 minutes. Only the window is read from this clock, so the jump ends
  // the retries without a real wait.
  clock.Advance(std::chrono::seconds(901));
  Status s = a.Result();
  ASSERT_FALSE(s.has_value());
  // Run's error includes the length of the window, while the event's texts leave it out.
  EXPECT_EQ(s.error().message(), "reconnection window exhausted after 15m0s");
  Json fatal = a.events.Next("fatal");
  EXPECT_EQ(fatal["code"], "RECONNECT_EXHAUSTED");
  EXPECT_EQ(fatal["error"], "reconnection window exhausted");
  EXPECT_EQ(fatal["@message"], "reconnection window exhausted");
}

TEST_F(TunnelTest, NetworkChangeReconnectsWithoutDelay) {
  std::mutex net_mu;
  std::vector<netmon::InterfaceAddr> addrs = {{"192.168.1.20", true}};
  Options o = FastOptions();
  o.backoff_base = std::chrono::seconds(10);  // a delay would stall the test
  o.netmon.interval = milliseconds(10);
  o.netmon.debounce = milliseconds(10);
  // Called from the agent's side while the test replaces the addresses, hence the lock. Both
  // captured variables are declared before the agent and so outlive its thread.
  o.netmon.scan = [&]() -> Result<std::vector<netmon::InterfaceAddr>> {
    std::lock_guard lock{net_mu};
    return addrs;
  };
  RunningAgent a(relay_.Url(), local_.port(), o);
  ASSERT_FALSE(a.events.Next("ready").is_null());
  {
    std::lock_guard lock{net_mu};
    addrs = {{"10.0.0.7", true}};
  }
  ASSERT_FALSE(a.events.Next("network_changed").is_null());
  ASSERT_FALSE(a.events.Next("disconnected").is_null());
  Json reconnect = a.events.Next("reconnect");
  // An ordinary loss would give a jittered, non-zero delay; a network change skips the back-off
  // for this one attempt.
  EXPECT_EQ(reconnect["delay_ms"], 0);
  EXPECT_EQ(reconnect["@message"], "Reconnecting (attempt 1, delay 0s)");
  ASSERT_FALSE(a.events.Next("connecting").is_null());
  ASSERT_FALSE(a.events.Next("ready").is_null());
}

TEST_F(TunnelTest, PortChangeWhileDisconnectedReachesTheNextHello) {
  FakeRelay::Script silent;
  silent.refuse_status = 503;
  relay_.Enqueue(silent);
  Options o = FastOptions();
  o.backoff_base = milliseconds(300);
  RunningAgent a(relay_.Url(), local_.port(), o);
  ASSERT_FALSE(a.events.Next("error").is_null());
  a.agent().UpdatePort(8080);
  EXPECT_EQ(a.events.Next("port_updated")["port"], 8080);
  // The 503 refuses the upgrade, so the first attempt sends no HELLO. The first one the relay sees
  // comes from a retry, and it must carry the new port instead of the one given to the
  // constructor.
  EXPECT_EQ(relay_.NextFrame("HELLO")["port"], 8080);
}

TEST(TunnelTlsTest, WssWithTheTestAuthority) {
  ::ostrel::testing::TempDir dir;
  Result<::ostrel::testing::TestCertificates> certs = ::ostrel::testing::MakeTestCertificates(dir.path());
  ASSERT_THAT(certs, IsOk());
  FakeRelay relay(*certs);
  ASSERT_THAT(relay.Start(), IsOk());
  {
    // Not trusted without the test authority.
    ::ostrel::testing::ScopedEnv no_ca("SSL_CERT_FILE", dir.Path("nothing.pem").c_str());
    // Declared after the environment override, so the agent is stopped and joined before the
    // variable is restored. Port 1 needs no listener because this test proxies no request.
    RunningAgent a(relay.Url(), 1, FastOptions());
    Json error = a.events.Next("error");
    EXPECT_THAT(error["error"].get<std::string>(), ::testing::HasSubstr("dial: tls handshake"));
  }
  ::ostrel::testing::ScopedEnv ca("SSL_CERT_FILE", certs->ca_file.c_str());
  // The same relay, now with its authority in SSL_CERT_FILE: the handshake succeeds, and frames
  // and the closing exchange work over TLS as they do without it.
  RunningAgent a(relay.Url(), 1, FastOptions());
  ASSERT_FALSE(a.events.Next("ready").is_null());
  ASSERT_TRUE(relay.Send(Json{{"type", "PING"}, {"timestamp", 3}}));
  EXPECT_EQ(relay.NextFrame("PONG")["timestamp"], 3);
  a.Stop();
  std::optional<FakeRelay::CloseFrame> close = relay.NextClose();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->reason, "goodbye");
  EXPECT_THAT(a.Result(), IsOk());
}

}  // namespace
}  // namespace ostrel::relay::tunnel
