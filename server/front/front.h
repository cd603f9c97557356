#pragma once

// The server's one HTTP server, the "front": a chain of middleware that every
// request passes (host check, cross-origin headers, bearer token), crash
// recovery around the route handlers, the routes, and a listener bound to
// the loopback interface by default. The front keeps the API private to the
// local machine: the Host header must name an allowed host, browsers may
// call it only from allowed origins, and every request except the health
// probes and the webhooks carries the per-launch bearer token.
//
// After the middleware, the front refuses a request body longer than its
// route allows (BodyLimitFor; none for a method whose body the library does
// not read, such as GET) without reading it: /rpc with the JSON-RPC error
// "request body too large", any other path with 413.
//
// A connection goes on after an answer only where its next bytes are the
// next request: the library has read exactly the request's head and body
// (so not after a refusal before the body, nor after a body it could not
// read), and the client has not closed its side. Otherwise the answer says
// "Connection: close" and the connection closes after it, gently: what the
// client still sends is read and dropped for a moment, so that it can read
// the answer.
//
// Connections wait for each request head in the header gate (header_gate.h),
// not on a worker: a worker is taken only by a request whose head has
// arrived whole, for as long as that request runs. The gate's one reading of
// the head (RequestFrame) decides the public-path test, the deadlines, the
// body wait and the framing, and it is the reading the library serves: a
// head the library could read otherwise is refused or rewritten there. The read timeout bounds
// a whole request head from its first byte, and likewise the head and body
// of a request to a path without the bearer token (IsPublicPath), however
// slowly their bytes come; an authenticated body waits at most the read
// timeout for each piece.
//
// Set-up (Use, Get, Post, Bind) happens on one thread before Serve; after
// Serve, requests run concurrently on the server's workers, and the
// middleware reads only data fixed at set-up. Shutdown may be called from any
// thread, once.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/front/connection.h"
#include "server/front/header_gate.h"
#include "server/front/worker_pool.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config

namespace ostrel::front {

// The name of the bearer-token variable, and the token's least size.
inline constexpr std::string_view kAuthTokenEnv = "OSTREL_IO_AUTH_TOKEN";
inline constexpr size_t kMinAuthTokenBytes = 32;
inline constexpr size_t kMinAuthTokenUniqueChars = 8;

// Checks, in order: set ("OSTREL_IO_AUTH_TOKEN is required but not set"), no
// white space around it ("... must not have leading or trailing
// whitespace"), at least 32 bytes ("... too short: got <n> bytes, minimum
// 32"), at least 8 distinct characters counted over its UTF-8 decoding with
// each invalid byte as U+FFFD ("... has too few unique characters: got <n>,
// minimum 8").
[[nodiscard]] Status ValidateAuthToken(std::string_view token);

// The allowed Host names from the value of OSTREL_IO_ALLOWED_HOSTS: the
// comma-separated parts, trimmed and lower-cased, empty parts dropped;
// "127.0.0.1" and "localhost" when nothing is left.
std::set<std::string> ParseAllowedHosts(std::string_view value);
// ParseAllowedHosts of the process's OSTREL_IO_ALLOWED_HOSTS.
std::set<std::string> AllowedHostsFromEnv();

// The exact origins cross-origin requests may come from, or nullopt for the
// local-origin rule (any origin whose host is localhost or 127.0.0.1).
using OriginSet = std::optional<std::set<std::string>>;
// nullopt for a value that is empty after trimming; otherwise the
// comma-separated parts, trimmed, empty parts dropped (the set may then be
// empty, allowing no origin).
OriginSet ParseCorsOrigins(std::string_view value);
// The origin set of static mode: "http.cors_origins" of `config`, else
// "server.cors_origins"; nullopt without a manager.
OriginSet CorsOriginsFromConfig(const config::Manager* config);

// True when `origin` parses as a URL whose host, without port and brackets
// and lower-cased, is exactly "localhost" or "127.0.0.1".
bool IsLocalOrigin(std::string_view origin);

// `target` (a request target or URL) with the value of every "token" query
// parameter replaced by "[REDACTED]", so that the event streams' query token
// never reaches a log line. Other parts are kept as they are.
std::string RedactQueryToken(std::string_view target);

// The most body bytes a request may carry, by path: 65536 for "/rpc",
// 1 MiB below "/webhook/telegram/", 256 KiB below "/webhook/slack/", none
// (zero) anywhere else. The front refuses a longer body before reading any
// of it, and never buffers more than the largest of these.
inline constexpr size_t kRPCBodyLimit = 65536;
inline constexpr size_t kTelegramWebhookBodyLimit = 1 << 20;
inline constexpr size_t kSlackWebhookBodyLimit = 256 << 10;
size_t BodyLimitFor(std::string_view path);

// The front chooses each reply's encoding itself, never the library (whose
// only level, brotli's slowest, costs milliseconds of CPU for a reply of a
// few kilobytes): a reply body of at least kCompressedReplyMin bytes of a
// compressible type (JSON, text other than event streams) goes out gzipped
// at zlib's fastest level when the request's Accept-Encoding names gzip;
// every other reply goes out as it is.
inline constexpr size_t kCompressedReplyMin = 64 << 10;

// A link of the middleware chain: true when it has answered the request
// (the chain stops), false to pass it on.
using Middleware = std::function<bool(const httplib::Request&, httplib::Response&)>;

// 403 with an empty body unless the path begins with "/webhook/" or the
// Host header's name (before its first ':', lower-cased) is in `allowed`.
Middleware HostValidationMiddleware(std::set<std::string> allowed);
// Echoes an allowed Origin in "Access-Control-Allow-Origin"; answers every
// OPTIONS request with 204, an empty body and the preflight headers.
Middleware CorsMiddleware(OriginSet origins);
// Whether `path` is served without the bearer token: exactly "/health" or
// "/ready", or below "/webhook/".
bool IsPublicPath(std::string_view path);

// 401 with an empty body and "WWW-Authenticate: Bearer" unless
// IsPublicPath(path), or the request carries
// `token`: in the
// Authorization header after exactly "Bearer ", or, only when the header
// gives none and the path is exactly "/api/events" or "/api/stream", in the
// "token" query parameter. The comparison takes the same time wherever the
// tokens differ.
Middleware AuthMiddleware(std::string token);

class Front {
 public:
  struct Options {
    std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
    // How long an idle keep-alive connection stays open.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
    // The workers requests run on: each request holds one while it runs,
    // an event stream for as long as it is open.
    WorkerPool::Options workers;
    // Connections that may wait for a request head at once; one more closes
    // the one that has waited longest. Zero: half the process's limit of
    // open files, at most 4096.
    size_t max_waiting = 0;
    // The most bytes of request heads and bodies the gate holds for all
    // waiting connections together; beyond it, the connections that have
    // waited longest close.
    size_t max_buffered_bytes = 32 << 20;
    // How long a worker that has answered waits for the connection's next
    // request before handing the connection back to the gate.
    std::chrono::nanoseconds keep_alive_grace = std::chrono::milliseconds(2);
    // How long WaitForRequests (or, when its owner never called that, the
    // destructor) waits for requests still running after Shutdown (their
    // contexts were cancelled). Past it, destruction ends the process with
    // status 1: the handlers use objects that are destroyed next, and a
    // server must not hang on its way out.
    std::chrono::nanoseconds final_wait = std::chrono::seconds(30);
    log::Logger logger = log::ForComponent("http");
  };

  explicit Front(Options options);
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  // Stops serving (when it still is) and waits for the running requests, at
  // most final_wait (see Options); when they still run then, writes a line
  // to standard error and ends the process with status 1. An owner that
  // reports its own end first calls WaitForRequests, so that what it reports
  // is what happens.
  ~Front();

  // Appends a middleware; the chain runs in the order of these calls.
  void Use(Middleware middleware);
  // Adds a route. `pattern` is the library's: ":name" and "*" are not
  // special, a regular expression is (".*" for the rest of a path).
  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, httplib::Server::Handler handler);
  // The route for GET, POST, PUT, PATCH and DELETE alike (HEAD goes with
  // GET): for handlers that answer a wrong method themselves.
  void Any(const std::string& pattern, const httplib::Server::Handler& handler);

  // Opens the listening socket on `host`:`port` (port 0: any free port).
  // Returns the actual address as "host:port" ("[::1]:8080" for IPv6), or
  // "listen tcp <host>:<port>: <reason>".
  [[nodiscard]] Result<std::string> Bind(std::string_view host, int port);

  // Serves on the bound socket on a thread of its own. `on_end` is called on
  // that thread once serving has ended: with no error after Shutdown, or
  // with the failure that ended it otherwise.
  // Requires: Bind succeeded; called once.
  void Serve(std::function<void(const Status&)> on_end);

  // Stops accepting, ends idle keep-alive connections, cancels
  // stopping_context() and waits until running requests have finished, at
  // most `deadline`. A timeout is returned as an error (requests still
  // running are then waited for by WaitForRequests or the destructor).
  [[nodiscard]] Status Shutdown(std::chrono::nanoseconds deadline);

  // After Shutdown: waits, at most final_wait, until serving has ended
  // (every request finished). False when requests still run; destroying
  // the front then ends the process with status 1 at once, so the owner
  // reports a failed stop before. True at once when serving never started.
  [[nodiscard]] bool WaitForRequests();

  // The connections waiting for a request head now; 0 before Serve.
  size_t WaitingConnections() const { return gate_ != nullptr ? gate_->waiting() : 0; }

  // Ends when Shutdown begins: long-lived handlers (event streams) watch it.
  const Context& stopping_context() const { return stopping_; }

 private:
  class Server;

  // Answers a request whose body is longer than its path and method allow;
  // true when it has.
  static bool RefuseLongBody(const RequestFrame& frame, httplib::Response& res);
  // Sets the read deadline of the request whose head `conn` holds, which
  // began at `started`.
  void PrepareRequest(Connection& conn, Connection::Clock::time_point started) const;
  // Serves the request whose head `conn` holds, on a worker, then the next
  // ones that follow at once, then hands the connection back to the gate
  // for its next request, or closes it.
  void ServeConnection(std::unique_ptr<Connection> conn);
  // Stops the server until serving has ended or `until` passes; whether it
  // ended.
  bool StopUntilEnded(std::chrono::steady_clock::time_point until);
  // Writes why and ends the process with status 1.
  [[noreturn]] void ExitWithRequestsRunning() const;
  bool ServingEnded() const;
  bool RunChain(const httplib::Request& req, httplib::Response& res) const;
  void LogRequest(const httplib::Request& req, const httplib::Response& res) const;

  const Options options_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<WorkerPool> workers_;  // made by Serve
  std::unique_ptr<HeaderGate> gate_;     // made by Serve
  std::vector<Middleware> chain_;  // fixed once serving starts
  Context stopping_ = Context::Background();
  CancelFunc cancel_stopping_;
  bool bound_ = false;

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;          // guarded by mu_; the serving thread is done
  bool shutdown_called_ = false;  // guarded by mu_
  std::atomic<bool> waited_for_requests_{false};  // WaitForRequests has run

  std::jthread serving_;  // last: joined before the members above go
};

}  // namespace ostrel::front
