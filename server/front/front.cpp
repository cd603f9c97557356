#include "server/front/front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <zlib.h>

#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"
#include "server/config/manager.h"
#include "server/rpc/wire.h"

namespace ostrel::front {
namespace {

using namespace std::chrono_literals;

// The comma-separated parts of `value`, trimmed, empty ones dropped.
std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> parts;
  while (true) {
    const size_t comma = value.find(',');
    std::string_view part = TrimAsciiSpace(value.substr(0, comma));
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return parts;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host of `origin` as a URL parser reads it: after "scheme://" and any
// user information, without port and IPv6 brackets. nullopt when the text
// has no scheme, no authority, or a host a parser refuses.
std::optional<std::string> OriginHost(std::string_view origin) {
  const size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(origin[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = origin.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const size_t c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  // Escapes in a host name may only stand for non-ASCII bytes, so an escaped
  // host can never be one of the local names; treat it as none.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return std::nullopt;
  }
  return AsciiLower(host);
}

// A query parameter name with its escapes decoded ("%74oken" is "token",
// "+" a blank); a malformed escape stays as written.
std::string DecodeQueryName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < name.size() &&
               std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether `accept` (an Accept-Encoding value) names gzip with a weight above
// zero.
bool AcceptsGzip(std::string_view accept) {
  for (const std::string& part : SplitList(accept)) {
    std::string_view item = part;
    const size_t semi = item.find(';');
    if (AsciiLower(TrimAsciiSpace(item.substr(0, semi))) != "gzip") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = TrimAsciiSpace(item.substr(semi + 1));
    if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
    return std::strtod(std::string(param.substr(2)).c_str(), nullptr) > 0;
  }
  return false;
}

bool IsCompressibleType(std::string_view content_type) {
  const std::string type = AsciiLower(TrimAsciiSpace(content_type.substr(0, content_type.find(';'))));
  if (type == "text/event-stream") return false;
  return type == "application/json" || type.starts_with("text/");
}

// `body` gzipped at zlib's fastest level, or nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view body) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Takes the reply's encoding out of the library's hands (see
// kCompressedReplyMin): the library compresses whenever the request's
// Accept-Encoding names an encoding it knows, so the header is removed once
// read. The request object is the library's own non-const one, handed to
// handlers as const.
void EncodeReply(const httplib::Request& req, httplib::Response& res) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  const auto accept = headers.find("Accept-Encoding");
  if (accept == headers.end()) return;
  const bool gzip = AcceptsGzip(accept->second);
  headers.erase("Accept-Encoding");
  if (!gzip || res.body.size() < kCompressedReplyMin || res.has_header("Content-Encoding") ||
      !IsCompressibleType(res.get_header_value("Content-Type"))) {
    return;
  }
  std::optional<std::string> zipped = Gzip(res.body);
  if (!zipped) return;  // the reply goes out as it is
  res.body = std::move(*zipped);
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Vary", "Accept-Encoding");
}

// The connection the calling worker is serving, so that the library's
// callbacks, which see only the request and its answer, can reach it.
thread_local Connection* serving_connection = nullptr;

httplib::Server::Handler WithReplyEncoding(httplib::Server::Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // The library calls a route's handler once it has read the body whole.
    if (serving_connection != nullptr) serving_connection->BodyRead();
    handler(req, res);
    EncodeReply(req, res);
  };
}

// The body limit of a request: none for a method whose body the library
// leaves unread, as it would be taken for the next request.
size_t RequestBodyLimit(std::string_view method, std::string_view path) {
  return LibraryReadsBody(method) ? BodyLimitFor(path) : 0;
}


}  // namespace

Status ValidateAuthToken(std::string_view token) {
  if (token.empty()) return Fail("OSTREL_IO_AUTH_TOKEN is required but not set");
  if (TrimAsciiSpace(token) != token) {
    return Fail("OSTREL_IO_AUTH_TOKEN must not have leading or trailing whitespace");
  }
  if (token.size() < kMinAuthTokenBytes) {
    return Fail("OSTREL_IO_AUTH_TOKEN too short: got " + std::to_string(token.size()) +
                " bytes, minimum " + std::to_string(kMinAuthTokenBytes));
  }
  std::set<char32_t> distinct;
  for (std::string_view rest = token; !rest.empty();) {
    const utf8::Decoded d = utf8::Decode(rest);
    distinct.insert(d.code_point);
    rest.remove_prefix(d.size);
  }
  if (distinct.size() < kMinAuthTokenUniqueChars) {
    return Fail("OSTREL_IO_AUTH_TOKEN has too few unique characters: got " +
                std::to_string(distinct.size()) + ", minimum " +
                std::to_string(kMinAuthTokenUniqueChars));
  }
  return OkStatus();
}

std::set<std::string> ParseAllowedHosts(std::string_view value) {
  std::set<std::string> hosts;
  for (const std::string& part : SplitList(value)) hosts.insert(AsciiLower(part));
  if (hosts.empty()) hosts = {"127.0.0.1", "localhost"};
  return hosts;
}

std::set<std::string> AllowedHostsFromEnv() {
  const char* v = std::getenv("OSTREL_IO_ALLOWED_HOSTS");
  return ParseAllowedHosts(v == nullptr ? "" : v);
}

OriginSet ParseCorsOrigins(std::string_view value) {
  if (TrimAsciiSpace(value).empty()) return std::nullopt;
  std::vector<std::string> parts = SplitList(value);
  return std::set<std::string>(parts.begin(), parts.end());
}

OriginSet CorsOriginsFromConfig(const config::Manager* config) {
  if (config == nullptr) return std::nullopt;
  std::string value = config->GetString("http.cors_origins");
  if (value.empty()) value = config->GetString("server.cors_origins");
  return ParseCorsOrigins(value);
}

bool IsLocalOrigin(std::string_view origin) {
  const std::optional<std::string> host = OriginHost(origin);
  return host.has_value() && (*host == "localhost" || *host == "127.0.0.1");
}

std::string RedactQueryToken(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  std::string_view fragment;
  if (const size_t hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  size_t pos = 0;
  while (true) {
    const size_t sep = query.find('&', pos);
    const std::string_view pair = query.substr(pos, sep == std::string_view::npos ? sep : sep - pos);
    // The name as the query parser decodes it, so an escaped spelling of
    // "token" is caught too.
    if (DecodeQueryName(pair.substr(0, pair.find('='))) == "token") {
      out += std::string(pair.substr(0, pair.find('='))) + "=[REDACTED]";
    } else {
      out += pair;
    }
    if (sep == std::string_view::npos) break;
    out += '&';
    pos = sep + 1;
  }
  out += fragment;
  return out;
}

size_t BodyLimitFor(std::string_view path) {
  if (path == "/rpc") return kRPCBodyLimit;
  if (StartsWith(path, "/webhook/slack/")) return kSlackWebhookBodyLimit;
  // Telegram's default prefix, or another one an account is configured with.
  if (StartsWith(path, "/webhook/")) return kTelegramWebhookBodyLimit;
  return 0;
}

Middleware HostValidationMiddleware(std::set<std::string> allowed) {
  return [allowed = std::move(allowed)](const httplib::Request& req, httplib::Response& res) {
    if (StartsWith(req.path, "/webhook/")) return false;
    std::string host = req.get_header_value("Host");
    host = AsciiLower(std::string_view(host).substr(0, host.find(':')));
    if (allowed.contains(host)) return false;
    res.status = 403;
    return true;
  };
}

Middleware CorsMiddleware(OriginSet origins) {
  return [origins = std::move(origins)](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    const bool allowed =
        origins.has_value() ? origins->contains(origin) : !origin.empty() && IsLocalOrigin(origin);
    if (allowed) res.set_header("Access-Control-Allow-Origin", origin);
    if (req.method != "OPTIONS") return false;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, Last-Event-ID");
    res.set_header("Access-Control-Max-Age", "86400");
    res.status = 204;
    return true;
  };
}

bool IsPublicPath(std::string_view path) {
  return path == "/health" || path == "/ready" || StartsWith(path, "/webhook/");
}

Middleware AuthMiddleware(std::string token) {
  return [token = std::move(token)](const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    if (IsPublicPath(path)) return false;
    std::string given;
    const std::string header = req.get_header_value("Authorization");
    if (StartsWith(header, "Bearer ")) given = header.substr(7);
    if (given.empty() && (path == "/api/events" || path == "/api/stream")) {
      given = req.get_param_value("token");
    }
    if (!given.empty() && ConstantTimeEqual(given, token)) return false;
    res.status = 401;
    // The body stays empty; the header names what is missing.
    res.set_header("WWW-Authenticate", "Bearer");
    return true;
  };
}

// httplib's server with access to its listening socket, to report the
// address it actually got. Its accept loop hands each accepted socket to
// `accepted` instead of serving it on a worker, and Process serves one
// request of a connection.
class Front::Server final : public httplib::Server {
 public:
  socket_t socket() const { return svr_sock_; }

  // Serves the request at the start of `conn`; false when the connection
  // cannot go on (its end, a failed write).
  bool Process(Connection& conn, bool close_connection, bool& connection_closed) {
    std::string remote_ip, local_ip;
    int remote_port = 0, local_port = 0;
    conn.get_remote_ip_and_port(remote_ip, remote_port);
    conn.get_local_ip_and_port(local_ip, local_port);
    return process_request(conn, remote_ip, remote_port, local_ip, local_port, close_connection,
                           connection_closed, nullptr);
  }

  std::function<void(socket_t)> accepted;  // set before serving

 private:
  // Called through the task queue below, on the accept loop's thread.
  bool process_and_close_socket(socket_t sock) override {
    accepted(sock);
    return true;
  }
};

namespace {

// The library's task queue, run on the thread that accepts: the accepted
// socket goes straight to the header gate, which never blocks.
class AcceptedInline final : public httplib::TaskQueue {
 public:
  bool enqueue(std::function<void()> fn) override {
    fn();
    return true;
  }
  void shutdown() override {}
};

// Half the process's limit of open files, at most 4096.
size_t DefaultMaxWaiting() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<size_t>(limit.rlim_cur / 2, 16, 4096);
}

}  // namespace

Front::Front(Options options) : options_(std::move(options)), server_(std::make_unique<Server>()) {
  std::tie(stopping_, cancel_stopping_) = WithCancel(Context::Background());
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // server bind a port that is already taken.
  server_->set_socket_options([](socket_t sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  const auto to_timeval = [](std::chrono::nanoseconds d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return std::pair<time_t, time_t>(us / 1000000, us % 1000000);
  };
  const auto [rs, rus] = to_timeval(options_.read_timeout);
  server_->set_read_timeout(rs, rus);
  const auto [ws, wus] = to_timeval(options_.write_timeout);
  server_->set_write_timeout(ws, wus);
  server_->set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count()));
  server_->new_task_queue = [] { return new AcceptedInline(); };
  server_->accepted = [this](socket_t sock) {
    auto conn = std::make_unique<Connection>(
        sock, Connection::Options{.read_timeout = options_.read_timeout, .write_timeout = options_.write_timeout});
    gate_->Admit(std::move(conn));
  };
  // Headers and body leave in separate writes, and event-stream frames are
  // small: without TCP_NODELAY each would wait for the peer's delayed
  // acknowledgement.
  server_->set_tcp_nodelay(true);
  // A keep-alive connection serves as many requests as its client sends.
  server_->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // No body is ever buffered beyond the largest route limit, also one sent
  // in chunks without a length (the routes check their own limit after).
  server_->set_payload_max_length(
      std::max({kRPCBodyLimit, kTelegramWebhookBodyLimit, kSlackWebhookBodyLimit}) + 1);
  // Refusals here (401, 403, a body too long) come before the body is
  // read: the header writer below closes the connection after them, as its
  // next bytes are the rest of that body.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (RunChain(req, res)) {
      EncodeReply(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (serving_connection != nullptr && RefuseLongBody(serving_connection->frame(), res)) {
      EncodeReply(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Crash recovery: an exception from a handler answers 500 and leaves a
  // report on standard error; the worker goes on serving.
  server_->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "ostrel-server: panic recovered in %s %s: %s\n", req.method.c_str(),
                     RedactQueryToken(req.target).c_str(), what.c_str());
        std::fflush(stderr);
        res.status = 500;
        res.body.clear();
      });
  // Every answer's headers pass here just before they are written. The
  // connection goes on after the answer only where its next bytes are the
  // next request: the library has read exactly this request's head and
  // body, and the peer is still sending or has sent more. Otherwise the
  // answer says "Connection: close" instead of the library's keep-alive,
  // and the connection closes after it. A client that half-closed while
  // its request was read or served finds that in this answer already: the
  // end is looked for on the socket when nothing follows the request yet.
  server_->set_header_writer([](httplib::Stream& strm, httplib::Headers& headers) {
    if (Connection* conn = serving_connection; conn != nullptr) {
      const auto connection = headers.find("Connection");
      bool closes = connection != headers.end() && EqualFoldAscii(connection->second, "close");
      if (!closes && (!conn->FramingSound() ||
                      (conn->buffered().empty() && (conn->peer_closed() || conn->EndIsNext())))) {
        headers.erase("Connection");
        headers.erase("Keep-Alive");
        headers.emplace("Connection", "close");
        closes = true;
      }
      if (closes) conn->CloseAfterAnswer();
    }
    return httplib::detail::write_headers(strm, headers);
  });
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) { LogRequest(req, res); });
}

void Front::PrepareRequest(Connection& conn, Connection::Clock::time_point started) const {
  conn.SetReadDeadline(std::nullopt);
  // Without the token, the body too must be there within the read timeout
  // of the request's first byte.
  if (IsPublicPath(conn.frame().path)) conn.SetReadDeadline(started + options_.read_timeout);
}

void Front::ServeConnection(std::unique_ptr<Connection> conn) {
  for (;;) {
    const bool stopping = stopping_.Done();
    bool connection_closed = false;
    serving_connection = conn.get();
    const bool ok = server_->Process(*conn, /*close_connection=*/stopping, connection_closed);
    serving_connection = nullptr;
    conn->EndRequest();
    if (!ok) return;  // the connection failed: it closes at once
    if (connection_closed || stopping || conn->ClosesAfterAnswer() || conn->DeadlinePassed()) {
      gate_->Close(std::move(conn));
      return;
    }
    // A busy client's next request follows its answer at once: when its
    // whole head is here within a moment, it is served right away; anything
    // else (no byte yet, part of a head, a head to refuse, a body the gate
    // waits for) waits in the gate, which closes the connection once the
    // gate has shut down.
    const auto started = Connection::Clock::now();
    if (conn->buffered().empty() && conn->ReadableWithin(options_.keep_alive_grace) &&
        conn->FillNow(64 << 10) == Connection::Fill::kEnd) {
      // What came before the end is still answered; with nothing, the gate
      // finds the end again and closes.
      conn->SetPeerClosed();
    }
    size_t want = 0;
    if (conn->buffered().empty() || gate_->TakeHead(*conn) != 0 || gate_->AwaitBody(*conn, &want) != 0) {
      conn->SetReadDeadline(std::nullopt);
      gate_->Admit(std::move(conn));
      return;
    }
    PrepareRequest(*conn, started);
  }
}

Front::~Front() {
  {
    std::lock_guard lock{mu_};
    shutdown_called_ = true;
  }
  cancel_stopping_();
  if (serving_.joinable()) {
    // After a WaitForRequests that timed out, no second wait: the owner has
    // reported the failed stop already.
    const bool waited = waited_for_requests_.load();
    if (waited ? !ServingEnded() : !StopUntilEnded(std::chrono::steady_clock::now() + options_.final_wait)) {
      ExitWithRequestsRunning();
    }
    serving_.join();
  }
}

bool Front::WaitForRequests() {
  if (!serving_.joinable()) return true;
  const bool ended = StopUntilEnded(std::chrono::steady_clock::now() + options_.final_wait);
  waited_for_requests_ = true;
  return ended;
}

bool Front::ServingEnded() const {
  std::lock_guard lock{mu_};
  return ended_;
}

void Front::ExitWithRequestsRunning() const {
  std::fprintf(stderr, "ostrel-server: HTTP requests still running %lld s after shutdown; exiting\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(options_.final_wait).count()));
  std::fflush(nullptr);
  std::_Exit(1);
}

void Front::Use(Middleware middleware) { chain_.push_back(std::move(middleware)); }

void Front::Get(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Get(pattern, WithReplyEncoding(std::move(handler)));
}

void Front::Post(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Post(pattern, WithReplyEncoding(std::move(handler)));
}

void Front::Any(const std::string& pattern, const httplib::Server::Handler& handler) {
  const httplib::Server::Handler encoded = WithReplyEncoding(handler);
  server_->Get(pattern, encoded);
  server_->Post(pattern, encoded);
  server_->Put(pattern, encoded);
  server_->Patch(pattern, encoded);
  server_->Delete(pattern, encoded);
}

bool Front::RefuseLongBody(const RequestFrame& frame, httplib::Response& res) {
  // The body has not been read yet: only its announced length is known. A
  // body in chunks has none; it is bounded by the payload limit instead.
  const size_t limit = RequestBodyLimit(frame.method, frame.path);
  if (frame.length <= limit && !(frame.chunked && limit == 0)) return false;
  if (frame.path == "/rpc") {
    const rpc::HttpReply reply = rpc::WriteError(std::nullopt, rpc::kCodeApplication, "request body too large");
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  } else {
    res.status = 413;
  }
  return true;
}

bool Front::RunChain(const httplib::Request& req, httplib::Response& res) const {
  for (const Middleware& m : chain_) {
    if (m(req, res)) return true;
  }
  return false;
}

void Front::LogRequest(const httplib::Request& req, const httplib::Response& res) const {
  if (!log::Enabled(log::Level::kDebug)) return;
  options_.logger.Debug("HTTP request", {{"method", req.method},
                                         {"path", RedactQueryToken(req.target)},
                                         {"status", res.status},
                                         {"remote", req.remote_addr}});
}

Result<std::string> Front::Bind(std::string_view host, int port) {
  const std::string h(host);
  const std::string what = "listen tcp " + (h.find(':') != std::string::npos ? "[" + h + "]" : h) +
                           ":" + std::to_string(port);
  errno = 0;
  bool ok;
  if (port == 0) {
    ok = server_->bind_to_any_port(h) > 0;
  } else {
    ok = server_->bind_to_port(h, port);
  }
  if (!ok) {
    const int err = errno;
    return Fail(what + ": " + (err != 0 ? "bind: " + ErrnoText(err) : std::string("cannot listen")));
  }
  bound_ = true;
  // The library listens with a backlog of 5: a burst of clients connecting
  // at once would see their handshakes dropped and retried a second later.
  // Listening again only raises the backlog.
  (void)::listen(server_->socket(), SOMAXCONN);  // on failure the small backlog stays
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(server_->socket(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return h + ":" + std::to_string(port);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

void Front::Serve(std::function<void(const Status&)> on_end) {
  workers_ = std::make_unique<WorkerPool>(options_.workers);
  HeaderGate::Options gate{.idle_timeout = options_.idle_timeout,
                           .header_timeout = options_.read_timeout,
                           .max_waiting = options_.max_waiting != 0 ? options_.max_waiting : DefaultMaxWaiting(),
                           .max_buffered_bytes = options_.max_buffered_bytes,
                           .awaited_body_limit = [](std::string_view method, std::string_view path) -> size_t {
                             return IsPublicPath(path) ? RequestBodyLimit(method, path) : 0;
                           }};
  gate_ = std::make_unique<HeaderGate>(gate, [this](std::unique_ptr<Connection> conn,
                                                    Connection::Clock::time_point started) {
    PrepareRequest(*conn, started);
    // A connection that cannot get a worker (the pool has shut down) closes
    // with its holder.
    auto holder = std::make_shared<std::unique_ptr<Connection>>(std::move(conn));
    (void)workers_->enqueue([this, holder] { ServeConnection(std::move(*holder)); });
  });
  serving_ = std::jthread([this, on_end = std::move(on_end)] {
    const bool ok = server_->listen_after_bind();
    // The accept loop has ended: waiting connections close, running
    // requests finish (their contexts are cancelled) and the workers end.
    gate_->Shutdown();
    workers_->shutdown();
    bool stopped;
    {
      std::lock_guard lock{mu_};
      stopped = shutdown_called_;
    }
    Status result = OkStatus();
    if (!ok && !stopped) result = Fail(std::string("http: serving failed"));
    {
      std::lock_guard lock{mu_};
      ended_ = true;
    }
    ended_cv_.notify_all();
    if (on_end) on_end(result);
  });
}

Status Front::Shutdown(std::chrono::nanoseconds deadline) {
  {
    std::lock_guard lock{mu_};
    if (shutdown_called_) return OkStatus();
    shutdown_called_ = true;
  }
  cancel_stopping_();
  if (!serving_.joinable()) return OkStatus();
  if (!StopUntilEnded(std::chrono::steady_clock::now() + deadline)) {
    return Fail(std::string("http: shutdown deadline exceeded with requests still running"));
  }
  return OkStatus();
}

bool Front::StopUntilEnded(std::chrono::steady_clock::time_point until) {
  // The library ignores a stop that comes before its accept loop is running,
  // so the stop is repeated until serving has ended.
  std::unique_lock lock{mu_};
  while (!ended_) {
    lock.unlock();
    server_->stop();
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return ended_;
    ended_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, 10ms),
                       [&] { return ended_; });
  }
  return true;
}

}  // namespace ostrel::front
