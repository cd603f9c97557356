#pragma once

// Agent keeps one WebSocket tunnel to the relay service open for as long as
// the agent runs: it dials and performs the HELLO/WELCOME handshake, serves
// the connection with a reader, a writer and a monitor, hands each REQUEST to
// the request proxy within the relay's stream limit, answers PING with PONG,
// announces port changes with UPDATE, notices dead connections and network
// changes, and reconnects with jittered exponential back-off inside a
// 15-minute window. Every step is reported as an event line.
//
// Run is called once, from one thread; UpdatePort from any thread at any
// time. The emitter and the clock must outlive the agent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime/channel.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "relay/agent/netmon/netmon.h"
#include "relay/agent/proxy/proxy.h"
#include "relay/agent/sidecar/sidecar.h"
#include "relay/agent/tunnel/ws_conn.h"
#include "relay/protocol/protocol.h"

namespace ostrel::relay::tunnel {

// Every limit of the tunnel; the defaults are the production values.
struct Options {
  DialOptions dial;
  std::chrono::milliseconds hello_write_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds welcome_read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds frame_write_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds goodbye_write_timeout{std::chrono::seconds(5)};
  size_t write_queue = 64;
  // Requests served at once, whatever the relay's max_streams says (each
  // runs on a thread of its own); one beyond is answered 503.
  size_t max_concurrent_requests = 64;
  std::chrono::milliseconds monitor_tick{std::chrono::seconds(2)};
  // Dead after this many heartbeat intervals without a PING; the fallback
  // when that product is not positive.
  int dead_intervals = 3;
  std::chrono::milliseconds dead_fallback{std::chrono::seconds(60)};
  std::chrono::milliseconds response_handoff{std::chrono::seconds(5)};
  std::chrono::nanoseconds backoff_base{std::chrono::milliseconds(500)};
  double backoff_factor = 1.5;
  std::chrono::nanoseconds backoff_cap{std::chrono::seconds(60)};
  double backoff_jitter = 0.2;
  std::chrono::nanoseconds reconnect_window{std::chrono::minutes(15)};
  // A connection that lasted at least this long was useful: the back-off and
  // the reconnection window start again after it. One that ended sooner (a
  // relay that closes right after WELCOME) counts as one more failed
  // attempt, so such a relay is retried ever more slowly, and only for the
  // window.
  std::chrono::nanoseconds stable_connection{std::chrono::seconds(30)};
  netmon::Options netmon;
  proxy::Options proxy;
  // Reads the time for the reconnection window and the heartbeat; null: the
  // real clock.
  const Clock* clock = nullptr;
  // Draws u in [0, 1) for the jitter; empty: 53 random bits.
  std::function<double()> random_unit;
};

class Agent;
using AgentOption = std::function<void(Agent&)>;
AgentOption WithBaseDomain(std::string base_domain);
AgentOption WithSubdomain(std::string subdomain);

class Agent {
 public:
  Agent(std::string relay_url, int port, std::string agent_version, sidecar::Emitter& emitter,
        const std::vector<AgentOption>& agent_options, const log::Logger& logger,
        Options options = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // Runs until `ctx` ends (then OK, after a GOODBYE when connected), the
  // relay refuses the agent for good ("non-retryable: ..."), or the
  // reconnection window runs out ("reconnection window exhausted after
  // 15m0s").
  [[nodiscard]] Status Run(const Context& ctx);

  // Takes a new local port (1..65535; anything else is logged and ignored):
  // sent as UPDATE on the connection that is up, and in every later HELLO.
  void UpdatePort(int port);

 private:
  friend AgentOption WithBaseDomain(std::string base_domain);
  friend AgentOption WithSubdomain(std::string subdomain);

  struct Welcome;
  class ChangeLatch;

  // What one connection attempt came to: the agent stopped, the dial or
  // handshake failed (retryable), or the connection served and was lost.
  struct Attempt {
    enum Outcome { kStopped, kDialFailed, kLost } outcome;
    std::optional<Error> dial_error;  // kDialFailed
    std::chrono::nanoseconds served{0};  // kLost: how long the connection lasted
  };

  // Dials, hands the HELLO and serves the connection until it ends; a
  // refusal for good is reported and returned as the error. `reconnect` is
  // the reconnection attempt (from 1), 0 for the first connect.
  Result<Attempt> ServeOnce(const Context& ctx, int reconnect);
  Result<std::unique_ptr<WsConn>> DialAndHandshake(const Context& ctx, const std::string& url,
                                                   protocol::WelcomeFrame& welcome);
  struct Live;
  void RunConnected(const Context& ctx, WsConn& conn, const protocol::WelcomeFrame& welcome);
  // The three tasks of a connection, each on a thread of its own, and one
  // request's proxying (on a thread of its own).
  void ReadLoop(const Context& ctx, Live& live);
  void WriteLoop(Live& live);
  void WatchLoop(Live& live);
  void ServeRequest(const Context& ctx, Live& live, const protocol::RequestFrame& request);
  Status ReconnectLoop(const Context& ctx);
  Status Fatal(const Error& err, const std::string& code);
  void Shutdown(WsConn& conn);
  std::chrono::nanoseconds BackoffDelay(int n);

  const std::string relay_url_;
  std::atomic<int> port_;
  const std::string agent_version_;
  std::string subdomain_;  // Run's thread only, between connections
  std::string base_domain_;
  const log::Logger log_;
  sidecar::Emitter& emitter_;
  const Options options_;
  const Clock& clock_;
  proxy::Client client_;
  std::atomic<std::shared_ptr<Channel<std::string>>> active_write_;
  std::unique_ptr<ChangeLatch> net_change_;
  std::atomic<bool> skip_next_backoff_{false};
  std::mutex rng_mu_;
  uint64_t rng_state_;  // guarded by rng_mu_
};

// The relay URL with its host replaced by subdomain.base_domain, so that a
// reconnection reaches the relay instance serving the subdomain. Unchanged
// when either is empty, the URL does not parse, the host is a loopback name
// or lies outside the base domain.
std::string ReconnectURL(const std::string& relay_url, const std::string& subdomain,
                         const std::string& base_domain);

// The back-off before attempt n (from 0): base * factor^n, capped, then
// jittered by (2u - 1) * jitter of itself; a negative result gives the base.
std::chrono::nanoseconds BackoffDelay(int n, double u, const Options& options = {});

}  // namespace ostrel::relay::tunnel
