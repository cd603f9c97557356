#include "server/rpc/ui/stream.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "lib/runtime/guard.h"

namespace ostrel::rpc::ui {
namespace {

using Clock = std::chrono::steady_clock;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One open stream: its subscription, its context and its keep-alive pace.
// Shared by the content provider (which httplib calls over and over on the
// request's worker) and the releaser; gone with the response.
struct Stream {
  Stream(EventSource* source, events::Subscription subscription, const StreamOptions& options,
         std::optional<std::string> session, std::function<bool()> client_gone)
      : source(source),
        subscription(std::move(subscription)),
        options(options),
        session(std::move(session)),
        client_gone(std::move(client_gone)),
        next_tick(Clock::now() + options.keepalive) {}
  ~Stream() { Release(); }

  void Release() {
    if (released) return;
    released = true;
    source->Unsubscribe(subscription);
  }

  bool Wanted(const events::Event& e) const { return !session || e.session_id == *session; }

  // Writes the event when the stream wants it; false when the write failed.
  bool Offer(const events::Event& e, httplib::DataSink& sink) const {
    if (!Wanted(e)) return true;
    std::string frame = FormatSSEEvent(e);
    return sink.write(frame.data(), frame.size());
  }

  // One turn of the stream; the content provider's answer: false aborts the
  // connection (a failed write), true goes on (after done(): ends cleanly).
  bool Turn(httplib::DataSink& sink) {
    // The keep-alive keeps its pace whether or not events flow; ticks
    // missed while the stream was held up are skipped.
    std::string out;
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      while (next_tick <= now) next_tick += options.keepalive;
      out += kKeepAlive;
    }
    // Events already queued go out in the same write.
    int batch = 0;
    while (batch < options.max_batch) {
      std::optional<events::Event> e = subscription.TryReceive();
      if (!e) break;
      ++batch;
      if (Wanted(*e)) out += FormatSSEEvent(*e);
    }
    if (!out.empty()) return sink.write(out.data(), out.size());
    if (batch > 0) return true;

    if (options.shutdown.Done() || Guard([&] { return client_gone(); }).value_or(true)) return End(sink);

    const Clock::time_point until = std::min(next_tick, now + options.liveness);
    auto [wait_ctx, cancel] = WithDeadline(options.shutdown, until);
    Result<events::Event> e = subscription.Receive(wait_ctx);
    if (e) return Offer(*e, sink);
    if (Is(e.error(), events::kErrSubscriptionClosed) || options.shutdown.Done()) return End(sink);
    return true;  // the wait's deadline: look again
  }

  bool End(httplib::DataSink& sink) {
    Release();
    sink.done();
    return true;
  }

  EventSource* const source;
  events::Subscription subscription;
  const StreamOptions options;
  const std::optional<std::string> session;
  const std::function<bool()> client_gone;
  Clock::time_point next_tick;
  bool released = false;
};

void Open(EventSource* source, const StreamOptions& options, std::span<const events::EventType> types,
          std::optional<std::string> session, const httplib::Request& req, httplib::Response& res) {
  if (source == nullptr) {
    res.status = 500;
    return;
  }
  std::optional<events::Subscription> subscription = source->Subscribe(types);
  if (!subscription) {
    res.status = 500;
    return;
  }
  auto stream = std::make_shared<Stream>(source, std::move(*subscription), options, std::move(session),
                                         req.is_connection_closed);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // httplib answers a client that asked to close with "Connection: close"
  // itself; a second Connection header would contradict it.
  if (!EqualsIgnoringCase(req.get_header_value("Connection"), "close")) res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](size_t /*offset*/, httplib::DataSink& sink) { return stream->Turn(sink); },
      [stream](bool /*success*/) { stream->Release(); });
}

}  // namespace

std::string FormatSSEEvent(const events::Event& event) {
  std::string frame = "event: ";
  frame += event.type.value();
  frame += "\ndata: ";
  frame += events::MarshalEvent(event);
  frame += "\n\n";
  return frame;
}

void SSEHandler::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
  if (req.method != "GET") {
    res.status = 405;
    return;
  }
  Open(source_, options_, events::AllEventsStreamTypes(), std::nullopt, req, res);
}

void SessionSSEHandler::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
  if (req.method != "GET") {
    res.status = 405;
    return;
  }
  std::string session = req.get_param_value("session");
  if (session.empty()) {
    res.status = 400;
    res.set_content("session query parameter required\n", "text/plain; charset=utf-8");
    return;
  }
  Open(source_, options_, events::SessionStreamTypes(), std::move(session), req, res);
}

void Register(httplib::Server& server, const SSEHandler& events, const SessionSSEHandler& stream) {
  auto all = [&events](const httplib::Request& req, httplib::Response& res) { events.ServeHTTP(req, res); };
  auto one = [&stream](const httplib::Request& req, httplib::Response& res) { stream.ServeHTTP(req, res); };
  for (const std::string path : {"/api/events", "/api/stream"}) {
    const bool is_all = path == "/api/events";
    server.Get(path, is_all ? httplib::Server::Handler(all) : httplib::Server::Handler(one));
    server.Post(path, is_all ? httplib::Server::Handler(all) : httplib::Server::Handler(one));
    server.Put(path, is_all ? httplib::Server::Handler(all) : httplib::Server::Handler(one));
    server.Patch(path, is_all ? httplib::Server::Handler(all) : httplib::Server::Handler(one));
    server.Delete(path, is_all ? httplib::Server::Handler(all) : httplib::Server::Handler(one));
  }
}

}  // namespace ostrel::rpc::ui
