/*
 * Keeps a connection to the relay and answers the requests that arrive on it. Run serves one
 * connection, then leaves retries to ReconnectLoop. Both use ServeOnce for a round: dial, hello,
 * welcome, then RunConnected, which runs a reader, a writer and a watcher thread around one Live
 * and returns when all three have stopped. While they run, frames go out through Live's queue,
 * which WriteLoop drains, so no other thread writes to the connection. UpdatePort stands apart and
 * reaches the current queue through active_write_.
 */
#include "relay/agent/tunnel/tunnel.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <list>
#include <random>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/gotext.h"
#include "lib/runtime/scope_exit.h"
#include "relay/agent/heartbeat/heartbeat.h"

namespace ostrel::relay::tunnel {
namespace {

using std::chrono::nanoseconds;
using Json = nlohmann::json;

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Request tasks of one connection: a thread each, joined when the
// connection's reader stops. Finished threads are joined as new ones start.
class TaskGroup {
 public:
  // A std::thread destroyed while still joinable ends the process, so the group waits first.
  ~TaskGroup() { Wait(); }
  void Spawn(std::function<void()> fn) {
    std::lock_guard lock{mu_};
    Reap();
    // Shared by the thread and its list entry, so the flag stays valid whichever of them goes
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        // Set after fn returns, so a join in Reap waits for no more than the
                        // thread's exit.
                        done->store(true);
                      }),
                      done});
  }
  void Wait() {
    std::list<Task> all;
    {
      // The list is taken out under the lock and joined without it, so a long task does not keep
      // mu_ held.
      std::lock_guard lock{mu_};
      all.swap(tasks_);
    }
    for (Task& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Call with mu_ held. It joins just the threads whose flag is set, so Spawn never waits for a
  // running task.
  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace

// A one-token latch: Set is a no-op while a token waits.
class Agent::ChangeLatch {
 public:
  // Several changes before the next take count as one: three calls leave a single token.
  void Set() {
    std::lock_guard lock{mu_};
    set_ = true;
    cv_.notify_all();
  }
  bool TryTake() {
    std::lock_guard lock{mu_};
    return std::exchange(set_, false);
  }
  // Waits until a token is there, `ctx` ends or `until` passes; takes the
  // token and returns true when there was one.
  bool WaitTake(const Context& ctx, SteadyTime until) {
    bool ended = false;
    // Registered before mu_ is locked, since the callback takes mu_ itself. Being declared before
    // the lock, it is also destroyed after the lock is released, so a callback still running then
    // can get the mutex.
    DoneCallback on_done = ctx.OnDone([&] {
      std::lock_guard lock{mu_};
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock{mu_};
    cv_.wait_until(lock, until, [&] { return set_ || ended; });
    // A waiting token wins over an ended context: with both present the result is true.
    return std::exchange(set_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

AgentOption WithBaseDomain(std::string base_domain) {
  return [d = std::move(base_domain)](Agent& a) { a.base_domain_ = d; };
}

AgentOption WithSubdomain(std::string subdomain) {
  return [s = std::move(subdomain)](Agent& a) { a.subdomain_ = s; };
}

// Points a reconnect at the host of the assigned subdomain. With subdomain abc and base domain
// relay.test, host eu.relay.test becomes abc.relay.test, while scheme, port and path stay.
// Whenever a condition is not met, the URL comes back unchanged.
std::string ReconnectURL(const std::string& relay_url, const std::string& subdomain,
                         const std::string& base_domain) {
  if (subdomain.empty() || base_domain.empty()) return relay_url;
  Result<WsUrl> u = ParseWsUrl(relay_url);
  if (!u) return relay_url;
  if (IsLoopbackHost(u->host)) return relay_url;
  // The added dot demands a whole label: otherrelay.test does not belong to relay.test.
  if (u->host != base_domain && !u->host.ends_with("." + base_domain)) return relay_url;
  // Replace the host in place, keeping everything around it.
  const size_t start = relay_url.find("://") + 3;
  // The search starts behind the scheme, so a short host such as "ws" cannot match inside it.
  size_t host_at = relay_url.find(u->host, start);
  if (host_at == std::string::npos) return relay_url;
  std::string out = relay_url;
  out.replace(host_at, u->host.size(), subdomain + "." + base_domain);
  return out;
}

// u is expected from 0 up to 1 and moves the delay by up to the jitter share either way. With base
// 1 s, factor 2, cap 30 s, jitter 0.2, n = 3 and u = 0.75, the delay is 8 s plus 0.2 * 8 * 0.5,
// which is 8.8 s. Jitter comes after the cap, so a result can exceed the cap by that share.
nanoseconds BackoffDelay(int n, double u, const Options& o) {
  double d = static_cast<double>(o.backoff_base.count());
  for (int i = 0; i < n; ++i) d *= o.backoff_factor;
  // Capping while still in double keeps a huge power, even infinity, away from the integer cast
  // below.
  d = std::min(d, static_cast<double>(o.backoff_cap.count()));
  const double jittered = d + o.backoff_jitter * d * (2 * u - 1);
  const auto result = nanoseconds(static_cast<int64_t>(jittered));
  // Reached when the jitter share is above 1: with 1.5 and u = 0 the sum is minus half the delay.
  if (result.count() < 0) return o.backoff_base;
  return result;
}

// By the time clock_ and client_ are set, the options parameter has been moved from, so they read
// options_. Members are built in declaration order, so options_ must be declared ahead of both.
// The random state joins two 32-bit draws into one 64-bit seed.
Agent::Agent(std::string relay_url, int port, std::string agent_version,
             sidecar::Emitter& emitter, const std::vector<AgentOption>& agent_options,
             const log::Logger& logger, Options options)
    : relay_url_(std::move(relay_url)),
      port_(port),
      agent_version_(std::move(agent_version)),
      log_(logger),
      emitter_(emitter),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      client_(logger, options_.proxy),
      net_change_(std::make_unique<ChangeLatch>()),
      rng_state_(std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)) {
  // Applied after the members are set, so an option overrides them, and a later option overrides
  // an earlier one for the same member.
  for (const AgentOption& o : agent_options) o(*this);
}

// Defined here because destroying net_change_ needs the complete ChangeLatch type, which this file
// defines.
Agent::~Agent() = default;

nanoseconds Agent::BackoffDelay(int n) {
  double u = 0;
  if (options_.random_unit) {
    u = options_.random_unit();
  } else {
    std::lock_guard lock{rng_mu_};
    // A new generator is seeded from the stored state on each call; its first output becomes the
    // next state and its second gives the number. Shifting right by 11 leaves 53 bits, as many as
    // a double holds exactly, so u lies from 0 to just below 1.
    std::mt19937_64 gen(rng_state_);
    rng_state_ = gen();
    u = static_cast<double>(gen() >> 11) * 0x1.0p-53;
  }
  return tunnel::BackoffDelay(n, u, options_);
}

// Emits the event with the plain error text and returns the error wrapped. The exit code is just
// reported here; ending the process is up to the caller.
Status Agent::Fatal(const Error& err, const std::string& code) {
  emitter_.Emit(sidecar::kFatal, {{"error", err.message()}, {"code", code}, {"exit_code", 1}},
                err.message());
  return Fail(Wrap(err, "non-retryable"));
}

Status Agent::Run(const Context& ctx) {
  // This only warns; the connection is attempted all the same.
  if (Result<WsUrl> u = ParseWsUrl(relay_url_); u && u->scheme == "ws" && !IsLoopbackHost(u->host)) {
    log_.Warn("relay URL uses unencrypted ws:// scheme — consider using wss://",
              {{"relay_url", relay_url_}});
  }

  // Declared before the thread that uses it: locals are destroyed in reverse, so the guard
  // cancels, the thread joins, and the monitor goes last.
  netmon::Monitor monitor([this] { net_change_->Set(); }, log_, options_.netmon);
  auto [mon_ctx, stop_monitor] = WithCancel(ctx);
  std::jthread netmon_thread([&monitor, c = mon_ctx] { monitor.Run(c); });
  // The thread's function takes no stop token, so the jthread's own stop request does not reach
  // it. Without this cancel, a return after a fatal error would hang in the join while ctx is
  // still open.
  ScopeExit stop_guard{[&stop_monitor] { stop_monitor(); }};  // before netmon_thread joins

  for (;;) {
    Result<Attempt> attempt = ServeOnce(ctx, 0);
    if (!attempt) return Fail(attempt.error());
    if (attempt->outcome == Attempt::kStopped) return OkStatus();
    if (attempt->outcome == Attempt::kDialFailed) {
      log_.Warn("connection failed", {{"error", *attempt->dial_error}});
      emitter_.Emit(sidecar::kError, {{"error", attempt->dial_error->message()}, {"code", "CONNECT_FAILED"}},
                    attempt->dial_error->message());
    } else {
      log_.Info("disconnected, starting reconnection");
      emitter_.Disconnected("connection lost");
    }
    if (Status s = ReconnectLoop(ctx); !s) return s;
    if (ctx.Done()) return OkStatus();
  }
}

// Retries until the context ends, a non-retryable error comes or the window runs out. n counts the
// failures since the last stable connection and drives the backoff; the attempt number shown is n
// + 1.
Status Agent::ReconnectLoop(const Context& ctx) {
  auto window_start = clock_.Now();
  int n = 0;
  for (;;) {
    // Checked just before each attempt, so an attempt begun inside the window may finish after it.
    if (clock_.Now() - window_start > options_.reconnect_window) {
      emitter_.Emit(sidecar::kFatal,
                    {{"error", "reconnection window exhausted"},
                     {"code", "RECONNECT_EXHAUSTED"},
                     {"exit_code", 1}},
                    "reconnection window exhausted");
      return Fail("reconnection window exhausted after " +
                  FormatDuration(options_.reconnect_window));
    }
    nanoseconds delay = BackoffDelay(n);
    // The exchange clears the flag, so one network change saves one wait, and a failure after it
    // backs off as usual.
    if (skip_next_backoff_.exchange(false)) delay = nanoseconds(0);
    if (delay.count() == 0) {
      log_.Info("reconnecting immediately (network change)", {{"attempt", n + 1}});
      emitter_.Reconnect(n + 1, delay);
    } else {
      log_.Info("reconnecting", {{"attempt", n + 1}, {"delay", FormatDuration(delay)}});
      emitter_.Reconnect(n + 1, delay);
      if (!SleepFor(ctx, delay)) return OkStatus();
    }

    Result<Attempt> attempt = ServeOnce(ctx, n + 1);
    if (!attempt) return Fail(attempt.error());
    if (attempt->outcome == Attempt::kStopped) return OkStatus();
    if (attempt->outcome == Attempt::kDialFailed) {
      log_.Warn("reconnection attempt failed", {{"error", *attempt->dial_error}});
      ++n;
      continue;
    }
    emitter_.Disconnected("connection lost");
    // A short connection counts as a failure: neither window nor backoff restarts. With a 60 s
    // limit and n = 2, a connection of 10 s leads to n = 3. Otherwise a relay that accepts and
    // soon drops would be redialled at the shortest delay without end.
    if (attempt->served < options_.stable_connection) {
      log_.Info("connection ended before it was stable", {{"attempt", n + 1}});
      ++n;
      continue;
    }
    window_start = clock_.Now();
    n = 0;
  }
}

Result<Agent::Attempt> Agent::ServeOnce(const Context& ctx, int reconnect) {
  // Worked out anew each round, because subdomain_ takes the value of the last welcome: the first
  // dial may use the given URL and the next one the assigned subdomain's host.
  const std::string url = ReconnectURL(relay_url_, subdomain_, base_domain_);
  emitter_.Emit(sidecar::kConnecting, {{"url", url}}, "Connecting to relay");
  protocol::WelcomeFrame welcome;
  Result<std::unique_ptr<WsConn>> conn = DialAndHandshake(ctx, url, welcome);
  if (!conn) {
    // Asked before the error is judged: a stop during the dial also surfaces as an error and must
    // not be reported as a failed connection.
    if (ctx.Done()) return Attempt{.outcome = Attempt::kStopped};
    std::string code;
    // An error returned from here ends Run; other dial errors travel inside the Attempt and are
    // retried.
    if (protocol::IsNonRetryable(conn.error(), &code)) return Fail(Fatal(conn.error(), code).error());
    return Attempt{.outcome = Attempt::kDialFailed, .dial_error = conn.error()};
  }
  subdomain_ = welcome.subdomain;
  if (reconnect == 0) {
    log_.Info("connected", {{"subdomain", welcome.subdomain},
                            {"relay_id", welcome.relay_id},
                            {"max_streams", welcome.max_streams}});
  } else {
    log_.Info("reconnected", {{"subdomain", welcome.subdomain}, {"attempt", reconnect}});
  }
  const auto connected_at = clock_.Now();  // before "ready": whoever sees it sees the connection timed
  emitter_.Ready(welcome.subdomain, welcome.relay_id);
  RunConnected(ctx, **conn, welcome);
  const auto served = clock_.Now() - connected_at;
  (void)net_change_->TryTake();  // a change seen during this connection is handled
  // The three connection threads have been joined by now, so Shutdown may write to the connection
  // directly.
  if (ctx.Done()) {
    Shutdown(**conn);
    return Attempt{.outcome = Attempt::kStopped};
  }
  return Attempt{.outcome = Attempt::kLost, .served = std::chrono::duration_cast<nanoseconds>(served)};
}

Result<std::unique_ptr<WsConn>> Agent::DialAndHandshake(const Context& ctx, const std::string& url,
                                                        protocol::WelcomeFrame& welcome) {
  auto [dial_ctx, cancel_dial] = WithTimeout(ctx, options_.dial.dial_timeout);
  Result<std::unique_ptr<WsConn>> dialed = WsConn::Dial(dial_ctx, url, options_.dial);
  if (!dialed) {
    Error cause = dialed.error();
    if (const auto* refused = cause.As<UpgradeRefusedDetail>()) {
      // When the refusal's status and body translate into a relay error, that error replaces the
      // plain one, so that ServeOnce can tell whether a retry makes sense.
      if (std::optional<Error> relay = protocol::UpgradeRefusal(refused->status, refused->body)) {
        cause = *relay;
      }
    }
    return Fail(Wrap(cause, "dial"));
  }
  WsConn& conn = **dialed;

  protocol::HelloFrame hello;
  // Read at each handshake, so a reconnect announces the latest port, including one set while no
  // connection was up.
  hello.port = port_.load();
  hello.agent_version = agent_version_;
  if (Status s = conn.Write(protocol::Marshal(hello), options_.hello_write_timeout); !s) {
    conn.Close(1011, "write hello");
    return Fail(Wrap(s.error(), "send hello"));
  }

  // Derived from ctx and not from dial_ctx, so time spent dialling does not shorten the wait for
  // the welcome.
  auto [read_ctx, cancel_read] = WithTimeout(ctx, options_.welcome_read_timeout);
  Result<std::string> msg = conn.Read(read_ctx);
  if (!msg) {
    conn.Close(1011, "read welcome");
    return Fail(Wrap(msg.error(), "read welcome"));
  }
  Result<std::optional<protocol::Frame>> frame = protocol::ParseFrameType(*msg);
  if (!frame) {
    conn.Close(1011, "parse welcome");
    return Fail(Wrap(frame.error(), "parse welcome"));
  }
  if (frame->has_value()) {
    if (const auto* e = std::get_if<protocol::ErrorFrame>(&**frame)) {
      conn.Close(1000, e->message);
      // Passed on without a prefix; its code lets ServeOnce choose between giving up and retrying.
      return Fail(protocol::NewRelayError(e->code, e->message));
    }
    if (const auto* w = std::get_if<protocol::WelcomeFrame>(&**frame)) {
      // Checked before the copy, so the caller's welcome stays untouched on failure.
      if (Status s = protocol::ValidateWelcome(*w); !s) {
        conn.Close(1011, "invalid welcome");
        return Fail(Wrap(s.error(), "validate welcome"));
      }
      welcome = *w;
      return dialed;
    }
  }
  conn.Close(1011, "expected WELCOME");
  return Fail("expected WELCOME, got " +
              (frame->has_value() ? std::string(protocol::FrameTypeName(**frame)) : "<nil>"));
}

// One connection's shared state: its reader, writer and watcher end it by
// cancelling `ctx`, whichever comes first.
struct Agent::Live {
  WsConn& conn;
  // Shared with active_write_, so UpdatePort can finish a send on it although the connection is
  // ending.
  std::shared_ptr<Channel<std::string>> queue;
  Context ctx;
  std::function<void()> end;  // cancels ctx: ends the connection
  heartbeat::Monitor hb;
  std::atomic<int64_t> free_slots;  // stream slots free for requests

  bool TryAcquireSlot() {
    int64_t f = free_slots.load();
    while (f > 0) {
      // A failed exchange loads the current count into f and the loop tests it again, so the count
      // cannot drop below zero. A plain subtraction could do that when the last slot is contested.
      if (free_slots.compare_exchange_weak(f, f - 1)) return true;
    }
    return false;
  }
  // Call once for each successful TryAcquireSlot; an extra call would raise the limit for the rest
  // of the connection.
  void ReleaseSlot() { free_slots.fetch_add(1); }
};

void Agent::RunConnected(const Context& ctx, WsConn& conn, const protocol::WelcomeFrame& welcome) {
  auto queue = std::make_shared<Channel<std::string>>(options_.write_queue);
  active_write_.store(queue);
  auto [conn_ctx, raise_end] = WithCancel(ctx);

  // Intervals beyond a century are taken as one: no overflow, and no
  // connection lives that long anyway.
  const int64_t interval = std::min<int64_t>(welcome.heartbeat_interval, 3'153'600'000);
  nanoseconds dead = std::chrono::seconds(interval) * options_.dead_intervals;
  // An interval of 0 or less gives no usable limit and takes the fallback. An interval of 30 s
  // with 3 dead intervals gives 90 s.
  if (dead.count() <= 0) dead = options_.dead_fallback;
  // The relay chooses max_streams; the agent's own cap bounds its threads.
  Live live{.conn = conn,
            .queue = queue,
            .ctx = conn_ctx,
            .end = raise_end.Share(),
            .hb = heartbeat::Monitor(dead, clock_),
            .free_slots = std::min<int64_t>(welcome.max_streams,
                                            static_cast<int64_t>(options_.max_concurrent_requests))};
  // Counts the start of the connection as a ping, so the dead time runs from here.
  live.hb.RecordPing();

  // The threads borrow live by reference, so it must stay in place until all three are joined. No
  // thread is left waiting: reader and writer call live.end on their way out, and the watcher
  // either calls it or sees the context done.
  std::thread reader([&] { ReadLoop(ctx, live); });
  std::thread writer([&] { WriteLoop(live); });
  std::thread watcher([&] { WatchLoop(live); });
  reader.join();
  writer.join();
  watcher.join();
  raise_end();
  // From here on UpdatePort finds no queue and just stores the port, which the next hello carries.
  active_write_.store(nullptr);
}

void Agent::ReadLoop(const Context& ctx, Live& live) {
  TaskGroup tasks;
  const Context& c = live.ctx;
  for (;;) {
    if (c.Done()) break;
    Result<std::string> msg = live.conn.Read(c);
    if (!msg) {
      // Once the connection's context has ended, a failing read is expected and not logged.
      if (!c.Done()) {
        const auto* closed = msg.error().As<PeerClosedDetail>();
        // In the WebSocket protocol 1000 is a normal closure and 1001 means going away. The codes
        // change the log text alone; the loop ends for any read error.
        if (closed != nullptr && (closed->code == 1000 || closed->code == 1001)) {
          log_.Debug("relay closed normally");
        } else {
          log_.Debug("read error", {{"error", msg.error()}});
        }
      }
      break;
    }
    Result<std::optional<protocol::Frame>> frame = protocol::ParseFrameType(*msg);
    if (!frame) {
      log_.Warn("malformed frame from relay", {{"error", frame.error()}});
      // A frame that cannot be parsed costs just itself; the connection goes on.
      continue;
    }
    if (!frame->has_value()) {
      log_.Debug("unknown frame type ignored");
      continue;
    }
    protocol::Frame& f = **frame;
    if (auto* bye = std::get_if<protocol::GoodbyeFrame>(&f)) {
      log_.Info("relay goodbye", {{"reason", bye->reason}, {"message", bye->message}});
      break;
    }
    if (auto* ping = std::get_if<protocol::PingFrame>(&f)) {
      live.hb.RecordPing();
      protocol::PongFrame pong;
      pong.timestamp = ping->timestamp;
      // Sent without waiting, because a reader blocked on a full queue would stop seeing pings and
      // goodbyes.
      if (!live.queue->TrySend(protocol::Marshal(pong))) {
        log_.Debug("pong dropped: write channel full");
      }
      continue;
    }
    if (auto* req = std::get_if<protocol::RequestFrame>(&f)) {
      // The slot is taken on the reader's thread before a task starts, which bounds the requests
      // running at once. With none free the relay gets a 503 for that stream.
      if (!live.TryAcquireSlot()) {
        (void)live.queue->TrySend(protocol::MarshalResponse(
            req->stream_id, 503, {{"Content-Type", "application/json"}}, ""));  // dropped when full
        continue;
      }
      // The request is moved into the task, since the frame it came from is gone after this round
      // of the loop.
      tasks.Spawn([this, &live, ctx, r = std::move(*req)] { ServeRequest(ctx, live, r); });
      continue;
    }
    if (auto* err = std::get_if<protocol::ErrorFrame>(&f)) {
      log_.Warn("relay error", {{"code", err->code}, {"message", err->message}});
      // A stream id other than 0 ties the error to one stream; with 0 it concerns the connection
      // and ends it.
      if (err->stream_id != 0) continue;
      break;
    }
    log_.Debug("unhandled frame type", {{"type", std::string(protocol::FrameTypeName(f))}});
  }
  // Must come before the wait: a task blocked on a full queue gives up when the connection's
  // context ends, instead of holding the join until its handoff timeout.
  live.end();
  tasks.Wait();
}

void Agent::ServeRequest(const Context& ctx, Live& live, const protocol::RequestFrame& request) {
  // The port is read for each request, so an update applies from the next request on without a
  // reconnect.
  std::string bytes = client_.ProxyRequest(ctx, request, port_.load());
  auto [handoff, cancel_handoff] = WithTimeout(live.ctx, options_.response_handoff);
  Status sent = live.queue->Send(handoff, std::move(bytes));
  cancel_handoff();
  // A response lost because the connection ended is not worth a warning; one that found the queue
  // full for the whole handoff time is.
  if (!sent && Is(sent.error(), kErrDeadlineExceeded) && !live.ctx.Done()) {
    log_.Warn("response write timeout", {{"stream_id", static_cast<int64_t>(request.stream_id)}});
  }
  // Released after the handoff, so responses still waiting for the queue count against the limit
  // too.
  live.ReleaseSlot();
}

void Agent::WriteLoop(Live& live) {
  for (;;) {
    Result<std::string> frame = live.queue->Recv(live.ctx);
    if (!frame) break;
    if (Status s = live.conn.Write(*frame, options_.frame_write_timeout); !s) {
      log_.Debug("write error", {{"error", s.error()}});
      break;
    }
  }
  // Ends the connection after a failed write as well, which stops the reader and the watcher.
  live.end();
}

void Agent::WatchLoop(Live& live) {
  SteadyTime next_tick = std::chrono::steady_clock::now() + options_.monitor_tick;
  for (;;) {
    // Wakes at once for a network change and otherwise at the next tick, when the heartbeat is
    // checked.
    if (net_change_->WaitTake(live.ctx, next_tick)) {
      log_.Info("network change detected — reconnecting");
      emitter_.Emit(sidecar::kNetworkChanged, Json::object(), "Network interface change detected");
      // ReconnectLoop consumes this flag and makes its next attempt without delay.
      skip_next_backoff_.store(true);
      live.end();
      return;
    }
    if (live.ctx.Done()) return;
    if (std::chrono::steady_clock::now() >= next_tick) {
      if (live.hb.IsDead()) {
        log_.Warn("heartbeat timeout — connection dead");
        live.end();
        return;
      }
      // Advances from the planned time, not from now, so delays do not add up: with a 10 s tick, a
      // wake-up at 10.2 s is followed by one at 20 s.
      next_tick += options_.monitor_tick;
    }
  }
}

// Needs the writer thread to have ended, as it writes past the queue. The context is already over
// by then, so the write relies on its own timeout.
void Agent::Shutdown(WsConn& conn) {
  emitter_.Stopping("signal");
  protocol::GoodbyeFrame bye;
  bye.reason = "client_disconnect";
  bye.message = "agent shutting down";
  (void)conn.Write(protocol::Marshal(bye), options_.goodbye_write_timeout);  // best effort
  conn.Close(1000, "goodbye");
}

void Agent::UpdatePort(int port) {
  if (port < 1 || port > 65535) {
    log_.Warn("ignoring invalid port update", {{"port", port}});
    return;
  }
  // Stored before the queue is looked at, so the new port holds for local requests and later
  // hellos even if no update frame goes out.
  port_.store(port);
  protocol::UpdateFrame update;
  update.port = port;
  // The loaded shared_ptr keeps the queue alive during the send, even if RunConnected clears
  // active_write_ meanwhile.
  if (std::shared_ptr<Channel<std::string>> q = active_write_.load()) {
    if (!q->TrySend(protocol::Marshal(update))) {
      log_.Debug("UPDATE frame dropped: write channel full");
    }
  }
  emitter_.PortUpdated(port);
  log_.Info("port updated", {{"port", port}});
}

}  // namespace ostrel::relay::tunnel
