/*
 * Runs a scripted WebSocket server on one event-loop thread. Start binds a port and spawns Accept,
 * which numbers the incoming sockets and spawns a Serve coroutine for each; Serve takes a script,
 * refuses or upgrades the request, then records messages until the connection ends. Test threads
 * and the loop meet in State: records and counters are guarded by its mutex and announced on one
 * condition variable. Writes and closes are posted to the loop, so a session's own fields need no
 * lock.
 */
#include "testing/fakes/relay/fake_relay.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/runtime/process.h"

namespace ostrel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::use_awaitable;

// What the test reaches of a live connection; runs on the loop's thread.
class Session {
 public:
  virtual ~Session() = default;
  virtual void Enqueue(std::string text) = 0;
  virtual void Close(int code, std::string reason) = 0;
  // Closes once what is queued has been written.
  virtual void CloseAfterWrites(int code, std::string reason) = 0;
};

// One template serves plain and TLS streams. Beast allows a single write in flight per stream, so
// texts wait in outbox_ and each finished write starts the next. Completion handlers hold a shared
// pointer to the session, so it must be created by make_shared.
template <typename WS>
class TypedSession final : public Session, public std::enable_shared_from_this<TypedSession<WS>> {
 public:
  template <typename... Args>
  explicit TypedSession(Args&&... args) : ws(std::forward<Args>(args)...) {}

  void Enqueue(std::string text) override {
    outbox_.push_back(std::move(text));
    // While a write is running, its completion handler picks the new text up; starting another
    // here would overlap the two.
    if (!writing_) WriteNext();
  }
  void CloseAfterWrites(int code, std::string reason) override {
    if (!writing_) {
      Close(code, std::move(reason));
      return;
    }
    // WriteNext acts on this once the outbox is empty, so texts queued after this call but before
    // that moment still go out. A second call while writing replaces the first.
    pending_close_ = std::make_pair(code, std::move(reason));
  }
  void Close(int code, std::string reason) override {
    // A second close on the same stream is ignored. Once closing_ is set, WriteNext sends nothing
    // more, so texts still in the outbox are not written.
    if (closing_) return;
    closing_ = true;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws.async_close(cr, [self = this->shared_from_this()](error_code) {});
  }

  WS ws;

 private:
  void WriteNext() {
    if (outbox_.empty() || closing_) {
      writing_ = false;
      if (pending_close_ && !closing_) {
        auto [code, reason] = std::move(*pending_close_);
        pending_close_.reset();
        Close(code, std::move(reason));
      }
      return;
    }
    writing_ = true;
    // asio::buffer only points at the bytes, so the handler shares ownership of the string to keep
    // it alive until the write is done.
    auto text = std::make_shared<std::string>(std::move(outbox_.front()));
    outbox_.pop_front();
    ws.text(true);
    ws.async_write(asio::buffer(*text), [self = this->shared_from_this(), text](error_code ec, size_t) {
      // Ends the chain of writes; the end of the connection is noted by the read loop in Serve,
      // not here.
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->WriteNext();
    });
  }

  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closing_ = false;
  std::optional<std::pair<int, std::string>> pending_close_;  // CloseAfterWrites while writing
};

}  // namespace

struct FakeRelay::State {
  asio::io_context ioc;  // first: outlives every socket below
  // Keeps run() from returning while the loop has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ioc)};
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> ssl;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  // Shared by waiters with different conditions, so it is signalled with notify_all and each
  // waiter checks its own predicate again.
  std::condition_variable cv;
  Script default_script;                        // guarded by mu
  std::deque<Script> queued;                    // guarded by mu
  std::vector<Upgrade> upgrades;                // guarded by mu
  std::vector<Message> messages;                // guarded by mu
  std::vector<CloseFrame> closes;               // guarded by mu
  // Index of the first close frame NextClose has not yet returned.
  size_t close_cursor = 0;                      // guarded by mu
  std::map<std::string, size_t> cursors;        // guarded by mu: per type, messages seen
  int attempts = 0;                             // guarded by mu
  int connections = 0;                          // guarded by mu
  int ended = 0;                                // guarded by mu: connections gone, closed or dropped
  // The last connection to complete its upgrade; it stays set after that connection ends, until a
  // newer one replaces it or the fake is destroyed.
  std::shared_ptr<Session> latest;              // guarded by mu

  // Called once a connection's HTTP request has been read, so queued scripts go out in the order
  // requests arrive, which can differ from the order sockets were accepted. A queued script is
  // used up; the default is copied and stays.
  Script TakeScript() {
    std::lock_guard lock{mu};
    if (queued.empty()) return default_script;
    Script s = std::move(queued.front());
    queued.pop_front();
    return s;
  }
  void Record(Message m) {
    std::lock_guard lock{mu};
    messages.push_back(std::move(m));
    cv.notify_all();
  }
};

namespace {

template <typename WS, typename Next>
asio::awaitable<void> Serve(FakeRelay::State* st,
                            std::shared_ptr<TypedSession<WS>> session, int id, Next& next) {
  // With redirect_error, failures land in ec instead of being thrown out of the coroutine. The
  // upgrade request is read from `next`, the layer below the WebSocket, so that a script can
  // refuse it with a plain HTTP response. `next` is part of session->ws, which the session
  // parameter keeps alive.
  error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(next, buffer, req, asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  FakeRelay::Script script = st->TakeScript();
  {
    // Recorded before the script is acted on, so refused upgrades are listed as well.
    std::lock_guard lock{st->mu};
    st->upgrades.push_back({id, std::string(req.target()), std::string(req[http::field::host])});
    st->cv.notify_all();
  }
  if (script.refuse_status != 0) {
    // 11 is Beast's notation for HTTP/1.1. prepare_payload must follow the body, as it sets the
    // length header from it.
    http::response<http::string_body> res{static_cast<http::status>(script.refuse_status), 11};
    if (!script.refuse_body.empty()) res.set(http::field::content_type, script.refuse_content_type);
    res.body() = script.refuse_body;
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(next, res, asio::redirect_error(kAwait, ec));
    co_return;
  }
  // The request has already been consumed from the socket, so it is handed over rather than read
  // again.
  co_await session->ws.async_accept(req, asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  {
    // The count and `latest` change under one lock, so a test that returns from WaitForConnections
    // can Send at once.
    std::lock_guard lock{st->mu};
    ++st->connections;
    st->latest = session;
    st->cv.notify_all();
  }
  bool answered = false;
  for (;;) {
    beast::flat_buffer msg;
    co_await session->ws.async_read(msg, asio::redirect_error(kAwait, ec));
    if (ec) {
      std::lock_guard lock{st->mu};
      // error::closed means a close frame came from the peer, so its code and reason are
      // available. A dropped connection gives another error and adds to `ended` alone.
      if (ec == websocket::error::closed) {
        st->closes.push_back({id, static_cast<int>(session->ws.reason().code),
                              std::string(session->ws.reason().reason.c_str())});
      }
      ++st->ended;
      st->cv.notify_all();
      co_return;
    }
    std::string text = beast::buffers_to_string(msg.data());
    nlohmann::json frame = nlohmann::json::parse(text, nullptr, false);
    // Text that does not parse is kept with a null frame, which NextFrame skips.
    if (frame.is_discarded()) frame = nullptr;
    // Recorded before the reply is queued, so by the time the agent sees a WELCOME its first
    // message is already in the list.
    st->Record({id, frame, text});
    // The first message gets the scripted answer whatever its type. `silent` wins over an error
    // code, and an error code over the WELCOME; later messages are just recorded.
    if (!answered) {
      answered = true;
      if (script.silent) continue;
      if (!script.error_code.empty()) {
        session->Enqueue(nlohmann::json{{"type", "ERROR"},
                                        {"stream_id", 0},
                                        {"code", script.error_code},
                                        {"message", script.error_message}}
                             .dump());
      } else {
        session->Enqueue(script.welcome.dump());
        // Enqueue has just started a write, so the close waits in pending_close_ until the WELCOME
        // is out.
        if (script.close_after_welcome != 0) session->CloseAfterWrites(script.close_after_welcome, "shedding load");
      }
    }
  }
}

// Coroutines hold the state by plain pointer: the state owns the loop that
// owns them, and joins it before it goes.
asio::awaitable<void> Accept(FakeRelay::State* st) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await st->acceptor.async_accept(asio::redirect_error(kAwait, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);  // frames go out at once, as a relay's would
    int id = 0;
    {
      std::lock_guard lock{st->mu};
      // Numbered from 1 and counted before any TLS handshake or HTTP request, so a connection that
      // fails at either still counts as an attempt. The same id marks its upgrade, messages and
      // close frame.
      id = ++st->attempts;
      st->cv.notify_all();
    }
    if (st->ssl) {
      using WS = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
      auto session = std::make_shared<TypedSession<WS>>(beast::tcp_stream(std::move(socket)), *st->ssl);
      asio::co_spawn(
          st->ioc,
          [st, session, id]() -> asio::awaitable<void> {
            error_code hec;
            // The HTTP request travels inside TLS, so the handshake has to finish before Serve
            // reads. A failed one ends the connection without taking a script.
            co_await session->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                              asio::redirect_error(kAwait, hec));
            if (hec) co_return;
            co_await Serve(st, session, id, session->ws.next_layer());
          },
          asio::detached);
    } else {
      using WS = websocket::stream<beast::tcp_stream>;
      auto session = std::make_shared<TypedSession<WS>>(beast::tcp_stream(std::move(socket)));
      asio::co_spawn(
          st->ioc,
          [st, session, id]() -> asio::awaitable<void> {
            co_await Serve(st, session, id, session->ws.next_layer());
          },
          asio::detached);
    }
  }
}

}  // namespace

// Makes a self-signed authority, then a server key with a signing request, then signs that request
// with the authority. `dir` must already exist. The keys are written without a passphrase
// (-nodes), so the server can load them unattended.
Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir) {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  {
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
       "/CN=Ostrel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
       d + "/server.ext"},
  };
  // Order matters: the last step reads files the first two wrote. A command that could not be run
  // and one that exited with a failure are reported separately, the latter with its subcommand and
  // error output.
  for (const auto& argv : steps) {
    Result<RunOutput> r = RunProcess(Context::Background(), {.argv = argv});
    if (!r) return Fail(r.error());
    if (!r->status.success()) {
      return Fail("openssl " + argv[1] + ": " + r->status.ToString() + ": " + r->err);
    }
  }
  return c;
}

FakeRelay::FakeRelay(std::optional<TestCertificates> certs) : state_(std::make_shared<State>()) {
  if (certs) {
    // Whether this context is set later decides between wss and ws, both in Accept and in Url. The
    // loading calls below throw if a file cannot be used.
    state_->ssl.emplace(asio::ssl::context::tls_server);
    state_->ssl->use_certificate_chain_file(certs->cert_file.string());
    state_->ssl->use_private_key_file(certs->key_file.string(), asio::ssl::context::pem);
  }
}

FakeRelay::~FakeRelay() {
  asio::post(state_->ioc, [st = state_.get()] {
    error_code ignored;
    st->acceptor.close(ignored);
  });
  state_->guard.reset();
  // Makes run() return without waiting for open connections, so the join does not hang on an agent
  // that is still connected. The thread is joinable only if Start succeeded. After the join
  // nothing else runs on the loop, so the raw state pointers held there are no longer used.
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock{state_->mu};
  state_->latest.reset();
}

Status FakeRelay::Start() {
  error_code ec;
  // Port 0 lets the system choose a free port, which is read back once bound. Each step below runs
  // only if the earlier ones succeeded, so the first error is the one reported.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol(), ec);
  if (!ec) state_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state_->acceptor.bind(ep, ec);
  if (!ec) state_->acceptor.listen(64, ec);
  if (ec) return Fail("fake relay: listen: " + ec.message());
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->ioc, Accept(state_.get()), asio::detached);
  // Started last: the port is written and Accept is spawned before the loop's thread exists, so
  // port() needs no lock. The socket already listens, so an agent may connect as soon as Start
  // returns.
  state_->thread = std::thread([st = state_.get()] { st->ioc.run(); });
  return OkStatus();
}

int FakeRelay::port() const { return state_->port; }

// Meaningful after Start; until then the port is 0.
std::string FakeRelay::Url(const std::string& path) const {
  return std::string(state_->ssl ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeRelay::SetDefault(Script script) {
  std::lock_guard lock{state_->mu};
  // Connections that have already taken their script keep their own copy.
  state_->default_script = std::move(script);
}

void FakeRelay::Enqueue(Script script) {
  std::lock_guard lock{state_->mu};
  state_->queued.push_back(std::move(script));
}

bool FakeRelay::Send(const std::string& text) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock{state_->mu};
    s = state_->latest;
  }
  if (!s) return false;
  // The outbox belongs to the loop's thread, so the text is posted there. True means it was handed
  // over, not that it was delivered.
  asio::post(state_->ioc, [s, text] { s->Enqueue(text); });
  return true;
}

void FakeRelay::CloseLatest(int code, const std::string& reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock{state_->mu};
    s = state_->latest;
  }
  // Closes without draining: texts waiting behind a running write are dropped, unlike with
  // CloseAfterWrites.
  if (s) asio::post(state_->ioc, [s, code, reason] { s->Close(code, reason); });
}

nlohmann::json FakeRelay::NextFrame(const std::string& type, std::chrono::milliseconds timeout) {
  std::unique_lock lock{state_->mu};
  nlohmann::json found;
  state_->cv.wait_for(lock, timeout, [&] {
    // Each type has its own position in the one message list, and the search moves it past what it
    // has looked at. With HELLO, PING, PING recorded, asking for PING gives the second message,
    // then the third, while HELLO still starts from the first. The predicate runs before any
    // waiting, so messages that came earlier are found at once.
    size_t& cursor = state_->cursors[type];
    while (cursor < state_->messages.size()) {
      const Message& m = state_->messages[cursor++];
      if (m.frame.is_object() && m.frame.value("type", "") == type) {
        found = m.frame;
        return true;
      }
    }
    return false;
  });
  return found;
}

::testing::AssertionResult FakeRelay::WaitForConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock{state_->mu};
  // The count is a running total that does not drop when connections end, so `n` counts from the
  // fake's start.
  if (state_->cv.wait_for(lock, timeout, [&] { return state_->connections >= n; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "connections: " << state_->connections << ", want " << n;
}

::testing::AssertionResult FakeRelay::WaitForAttempts(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock{state_->mu};
  if (state_->cv.wait_for(lock, timeout, [&] { return state_->attempts >= n; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "attempts: " << state_->attempts << ", want " << n;
}

std::optional<FakeRelay::CloseFrame> FakeRelay::NextClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock{state_->mu};
  if (!state_->cv.wait_for(lock, timeout,
                           [&] { return state_->close_cursor < state_->closes.size(); })) {
    return std::nullopt;
  }
  // Moves the cursor on, so each close frame is returned once, in arrival order.
  return state_->closes[state_->close_cursor++];
}

std::vector<FakeRelay::Upgrade> FakeRelay::upgrades() const {
  std::lock_guard lock{state_->mu};
  // Returns a copy made under the lock, so the caller can go through it while the loop keeps
  // adding.
  return state_->upgrades;
}

std::vector<FakeRelay::Message> FakeRelay::messages() const {
  std::lock_guard lock{state_->mu};
  return state_->messages;
}

::testing::AssertionResult FakeRelay::WaitForEnded(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock{state_->mu};
  // Connections that were refused or failed before the upgrade are not part of this count.
  if (state_->cv.wait_for(lock, timeout, [&] { return state_->ended >= n; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "ended connections: " << state_->ended << ", want " << n;
}

int FakeRelay::attempts() const {
  std::lock_guard lock{state_->mu};
  return state_->attempts;
}

}  // namespace ostrel::testing
