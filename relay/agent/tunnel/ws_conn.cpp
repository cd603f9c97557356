/*
 * Runs a WebSocket client connection on an event loop with its own thread, while callers block on
 * the results. Dial parses the URL, builds a plain or TLS stream, starts the loop and lets a
 * coroutine resolve, connect and upgrade. After that, a call posts its operation to the loop and
 * sleeps on an OpState shared with the completion handler. When a time limit passes, the caller
 * posts an abort, which closes the socket and so completes what is pending. The loop's thread must
 * be joined before the stream is destroyed, because handlers hold raw pointers to it.
 */
#include "relay/agent/tunnel/ws_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ostrel::relay::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The outcome of one operation handed to the event loop, waited for by the
// calling thread.
template <typename T>
struct OpState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;  // guarded by mu
  bool woken = false;      // guarded by mu: a context ended

  void Set(T v) {
    std::lock_guard lock{mu};
    if (!value) value = std::move(v);
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock{mu};
    woken = true;
    cv.notify_all();
  }
  // The value, or nullopt when `ctx` ended or `until` passed first.
  std::optional<T> Wait(const Context& ctx, SteadyTime until) {
    // Registered before mu is taken and, being declared first, destroyed after mu is released.
    // Wake needs mu, so a callback running at either moment can still get it.
    DoneCallback on_done = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock{mu};
    cv.wait_until(lock, until, [&] { return value.has_value() || woken; });
    // A value that arrived along with the wake-up wins, so a finished operation is not lost.
    // Moving out leaves the optional engaged: a second Wait returns at once, which Close relies
    // on.
    if (!value) return std::nullopt;
    return std::move(*value);
  }
};

struct ReadOutcome {
  error_code ec;
  std::string data;
  int close_code = 0;
  std::string close_reason;
};

}  // namespace

// The event loop and its thread; the stream lives in the typed subclass.
struct WsConn::Impl {
  // The guard counts as outstanding work, so run() does not return while the connection is idle
  // between operations.
  Impl() : guard(asio::make_work_guard(ioc)) {}
  virtual ~Impl() = default;

  void StartThread() {
    thread = std::thread([this] { ioc.run(); });
  }
  // stop() makes run() return without working through the handlers still queued; an operation cut
  // off here does not report to its OpState.
  void StopThread() {
    guard.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  // These run on the loop's thread only.
  virtual void StartRead(std::function<void(ReadOutcome)> done) = 0;
  virtual void StartWrite(std::shared_ptr<std::string> text, std::function<void(error_code)> done) = 0;
  virtual void StartClose(websocket::close_reason reason, std::function<void(error_code)> done) = 0;
  virtual void Abort() = 0;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  // Held in the base class so that it outlives the stream, a member of the derived class that is
  // destroyed first.
  std::optional<asio::ssl::context> ssl;
  std::thread thread;

  // Caller side, guarded by read_mu: the read still pending after a Read
  // whose context ended.
  std::mutex read_mu;
  std::shared_ptr<OpState<ReadOutcome>> pending_read;
};

namespace {

template <typename WS>
struct TypedImpl final : WsConn::Impl {
  template <typename... Args>
  explicit TypedImpl(Args&&... args) : ws(ioc, std::forward<Args>(args)...) {}
  // The thread has to end here and not in ~Impl: ws and buffer are destroyed before the base
  // destructor runs, and handlers on the loop use both.
  ~TypedImpl() override { StopThread(); }

  // Copies the message out of the shared buffer and then empties it, on failure too, so the next
  // read starts with no leftover bytes. The close code and reason are filled in only when the peer
  // closed.
  void StartRead(std::function<void(ReadOutcome)> done) override {
    ws.async_read(buffer, [this, done = std::move(done)](error_code ec, size_t) {
      ReadOutcome out;
      out.ec = ec;
      if (!ec) {
        out.data = beast::buffers_to_string(buffer.data());
      } else if (ec == websocket::error::closed) {
        out.close_code = ws.reason().code;
        out.close_reason = std::string(ws.reason().reason.c_str());
      }
      buffer.consume(buffer.size());
      done(std::move(out));
    });
  }

  // asio::buffer refers to the string without copying it, so the handler holds a reference that
  // keeps the bytes in place until the write completes.
  void StartWrite(std::shared_ptr<std::string> text, std::function<void(error_code)> done) override {
    ws.async_write(asio::buffer(*text), [text, done = std::move(done)](error_code ec, size_t) { done(ec); });
  }

  void StartClose(websocket::close_reason reason, std::function<void(error_code)> done) override {
    ws.async_close(reason, [done = std::move(done)](error_code ec) { done(ec); });
  }

  // Closing the socket completes pending operations with an error, which wakes their waiters.
  // Errors are ignored, so a repeated call, as after Close and then the destructor, does no harm.
  void Abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  WS ws;
  beast::flat_buffer buffer;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// The dial, as one coroutine on the loop. Sets `st` once with its outcome.
template <typename WS>
asio::awaitable<void> DialSteps(TypedImpl<WS>* self, WsUrl url, DialOptions o,
                                std::shared_ptr<OpState<std::optional<Error>>> st) {
  auto fail = [&](std::string what) { st->Set(std::optional<Error>(Error(std::move(what)))); };
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  const std::string port = url.port.empty() ? (url.scheme == "wss" ? "443" : "80") : url.port;
  tcp::resolver resolver(ex);
  // redirect_error puts a failure into ec. With use_awaitable alone it would be thrown out of the
  // coroutine, leaving st unset and Dial without the reason.
  auto endpoints = co_await resolver.async_resolve(url.host, port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("lookup " + url.host + ": " + ec.message());

  beast::tcp_stream& stream = beast::get_lowest_layer(self->ws);
  stream.expires_after(o.connect_timeout);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("connect " + url.host + ":" + port + ": " + ec.message());
  {
    const int fd = stream.socket().native_handle();
    const int on = 1;
    // Used for both the idle time and the probe interval, in whole seconds: with the default 5,
    // probing starts after 5 quiet seconds and repeats every 5 while unanswered. WebSocket pings
    // are off below, so at this level the kernel is what notices a vanished peer.
    const int period = static_cast<int>(o.keepalive_period.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // Compiled for the TLS stream alone, since the plain stream's next layer has no TLS handle. All
  // of these settings must be in place before the handshake uses them.
  if constexpr (std::is_same_v<WS, TlsWs>) {
    auto& tls = self->ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      co_return fail("tls: cannot set server name");
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    // verify_peer checks the certificate chain; this callback adds the check that the certificate
    // was issued for url.host. Without it, a valid certificate for another host would pass.
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    stream.expires_after(o.tls_timeout);
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("tls handshake: " + ec.message());
  }

  // Clears the deadline left by the connect or TLS step, which would otherwise cut off the
  // connection later. From here the websocket layer's own timeouts apply.
  stream.expires_never();
  websocket::stream_base::timeout t{};
  // Beast applies this limit to the closing handshake as well as to the upgrade.
  t.handshake_timeout = o.dial_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  self->ws.set_option(t);
  self->ws.read_message_max(o.read_limit);
  self->ws.auto_fragment(false);

  websocket::response_type res;
  // ParseWsUrl strips the brackets from an IPv6 host, and the Host header needs them back: "::1"
  // with port "8443" gives "[::1]:8443". A port missing from the URL stays out of the header,
  // although the default was used to connect.
  const std::string host = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                           (url.port.empty() ? "" : ":" + url.port);
  co_await self->ws.async_handshake(res, host, url.target,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    const int status = static_cast<int>(res.result_int());
    if (status != 0 && status != 101) {
      std::string body = res.body().substr(0, 1024);
      st->Set(std::optional<Error>(Error::WithDetail(
          "websocket upgrade refused: HTTP " + std::to_string(status),
          std::make_shared<UpgradeRefusedDetail>(status, std::move(body)))));
      co_return;
    }
    co_return fail("websocket handshake: " + ec.message());
  }
  self->ws.text(true);
  st->Set(std::optional<Error>());
}

}  // namespace

Result<WsUrl> ParseWsUrl(std::string_view url) {
  WsUrl u;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail("malformed URL: no scheme");
  u.scheme = std::string(url.substr(0, sep));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "ws" && u.scheme != "wss") {
    return Fail("malformed URL: unsupported scheme \"" + u.scheme + "\"");
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  // User info is dropped: "user:pw@host:9" leaves "host:9". This comes before the port split,
  // which would otherwise have the password's colon to deal with when no port follows.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("malformed URL: bad IPv6 host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) u.port = std::string(after.substr(1));
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
  }
  if (u.host.empty()) return Fail("malformed URL: no host");
  for (char c : u.port) {
    if (c < '0' || c > '9') return Fail("malformed URL: bad port");
  }
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() {
  if (impl_) {
    // Posted because the socket belongs to the loop's thread. The loop may be stopped before this
    // runs; destroying the stream then closes the socket instead.
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->Abort(); });
  }
  impl_.reset();  // joins the loop's thread
}

Result<std::unique_ptr<WsConn>> WsConn::Dial(const Context& ctx, const std::string& url,
                                             const DialOptions& options) {
  Result<WsUrl> u = ParseWsUrl(url);
  if (!u) return Fail(u.error());
  if (auto err = ctx.Err()) return Fail(*err);

  std::unique_ptr<Impl> impl;
  auto st = std::make_shared<OpState<std::optional<Error>>>();
  std::function<void()> start;
  if (u->scheme == "wss") {
    auto ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ssl->set_default_verify_paths(ec);  // reads SSL_CERT_FILE / SSL_CERT_DIR
    auto typed = std::make_unique<TypedImpl<TlsWs>>(*ssl);
    typed->ssl.emplace(std::move(*ssl));
    // The stream keeps the native SSL_CTX it was built with; the moved
    // context keeps that handle alive for as long as the stream.
    TypedImpl<TlsWs>* raw = typed.get();
    start = [raw, url = *u, options, st] {
      asio::co_spawn(raw->ioc, DialSteps(raw, url, options, st), asio::detached);
    };
    impl = std::move(typed);
  } else {
    auto typed = std::make_unique<TypedImpl<PlainWs>>();
    TypedImpl<PlainWs>* raw = typed.get();
    start = [raw, url = *u, options, st] {
      asio::co_spawn(raw->ioc, DialSteps(raw, url, options, st), asio::detached);
    };
    impl = std::move(typed);
  }
  impl->StartThread();
  asio::post(impl->ioc, start);

  // One deadline over all steps together. With the defaults, a connect of 6 s followed by 4 s of
  // TLS ends the dial at 10 s, though neither step reached its own limit.
  const SteadyTime until = std::chrono::steady_clock::now() + options.dial_timeout;
  // Two layers: an empty outer optional means no outcome yet, an empty inner one means the dial
  // succeeded.
  std::optional<std::optional<Error>> outcome = st->Wait(ctx, until);
  if (!outcome) {
    // Out of time or cancelled: drop the socket so the steps end, then wait
    // for them (an aborted operation completes at once).
    asio::post(impl->ioc, [raw = impl.get()] { raw->Abort(); });
    (void)st->Wait(Context::Background(), SteadyTime::max());
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail("dial timeout: no connection within " + std::to_string(options.dial_timeout.count()) +
                "ms");
  }
  if (*outcome) return Fail(**outcome);
  return std::unique_ptr<WsConn>(new WsConn(std::move(impl)));
}

// Starts a read on the loop only when none is pending; otherwise it joins the one an earlier call
// left behind. A message that arrives between two calls waits in pending_read.
Result<std::string> WsConn::Read(const Context& ctx) {
  std::shared_ptr<OpState<ReadOutcome>> st;
  {
    std::lock_guard lock{impl_->read_mu};
    if (!impl_->pending_read) {
      impl_->pending_read = std::make_shared<OpState<ReadOutcome>>();
      asio::post(impl_->ioc, [impl = impl_.get(), s = impl_->pending_read] {
        impl->StartRead([s](ReadOutcome out) { s->Set(std::move(out)); });
      });
    }
    st = impl_->pending_read;
  }
  std::optional<ReadOutcome> out = st->Wait(ctx, SteadyTime::max());
  if (!out) {
    // Each wait registers its own wake-up, so the next Read waits anew.
    std::lock_guard lock{st->mu};
    // Left set, the flag would make the next Read return at once without a message.
    st->woken = false;
    return Fail(ctx.Err().value_or(Error(kErrCanceled)));
  }
  {
    std::lock_guard lock{impl_->read_mu};
    impl_->pending_read.reset();
  }
  if (!out->ec) return std::move(out->data);
  if (out->ec == websocket::error::closed) {
    return Fail(Error::WithDetail(
        "websocket closed by peer: " + std::to_string(out->close_code) +
            (out->close_reason.empty() ? "" : " " + out->close_reason),
        std::make_shared<PeerClosedDetail>(out->close_code, out->close_reason)));
  }
  return Fail("websocket read: " + out->ec.message());
}

Status WsConn::Write(std::string_view text, std::chrono::milliseconds limit) {
  auto st = std::make_shared<OpState<error_code>>();
  auto data = std::make_shared<std::string>(text);
  asio::post(impl_->ioc, [impl = impl_.get(), data, st] {
    impl->StartWrite(data, [st](error_code ec) { st->Set(ec); });
  });
  std::optional<error_code> ec =
      st->Wait(Context::Background(), std::chrono::steady_clock::now() + limit);
  if (!ec) {
    // Part of the frame may already be sent, so no further message could follow on this
    // connection. The wait after this ends when the closed socket completes the write.
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->Abort(); });
    (void)st->Wait(Context::Background(), SteadyTime::max());
    return Fail("websocket write: timeout after " + std::to_string(limit.count()) + "ms");
  }
  if (*ec) return Fail("websocket write: " + ec->message());
  return OkStatus();
}

void WsConn::Close(uint16_t code, std::string_view reason, std::chrono::milliseconds limit) {
  // A control frame carries at most 125 bytes and the close code takes 2 of them, which leaves 123
  // for the reason.
  websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
  auto st = std::make_shared<OpState<error_code>>();
  asio::post(impl_->ioc, [impl = impl_.get(), cr, st] {
    impl->StartClose(cr, [st](error_code ec) { st->Set(ec); });
  });
  (void)st->Wait(Context::Background(), std::chrono::steady_clock::now() + limit);
  // If the close completed in time, its value is still set and the last wait returns at once.
  // Otherwise the wait is bounded by `limit` again, so a call with the default 5 s can take up to
  // 10 s.
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->Abort(); });
  (void)st->Wait(Context::Background(), std::chrono::steady_clock::now() + limit);
}

}  // namespace ostrel::relay::tunnel
