#pragma once

// The two live event streams of the web UI, bridges from the event bus to a
// server-sent-event response:
//   GET /api/events                 everything the UI shows globally (16 types);
//   GET /api/stream?session=<key>   the run, agent, tool and escalation events
//                                   of one conversation (11 types).
// One bus subscription per connected client, one frame per event
// ("event: <type>\ndata: <event JSON>\n\n"), a keep-alive comment
// (": keepalive\n\n") every 2 seconds at a fixed pace, nothing stored and
// nothing replayed. A stream lasts as long as its request: it ends when the
// client goes away, the bus ends the subscription, or the shutdown context
// ends, and its subscription is released then. Publishers never wait for a
// stream: a slow client only loses its own events (the bus drops them).
//
// The handlers are registered with cpp-httplib (ServeHTTP from a route of
// any method, or Register); each stream occupies one of the HTTP server's
// worker threads while it lasts, so the server's pool must be sized for the
// clients it expects. Safe from any thread; the event source must outlive
// every stream.

#include <httplib.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/events/bus.h"
#include "server/events/event.h"

namespace ostrel::rpc::ui {

// What the streams use of the bus.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual std::optional<events::Subscription> Subscribe(std::span<const events::EventType> types) = 0;
  virtual void Unsubscribe(const events::Subscription& subscription) = 0;
};

// EventSource over the server's bus, which must outlive it.
class BusEvents final : public EventSource {
 public:
  explicit BusEvents(events::Bus& bus) : bus_(bus) {}
  std::optional<events::Subscription> Subscribe(std::span<const events::EventType> types) override {
    return bus_.Subscribe(types);
  }
  void Unsubscribe(const events::Subscription& subscription) override { bus_.Unsubscribe(subscription); }

 private:
  events::Bus& bus_;
};

struct StreamOptions {
  // Every stream ends when this ends: the server's shutdown context.
  Context shutdown = Context::Background();
  // The fixed pace of keep-alive comments, from the moment a stream opens.
  std::chrono::milliseconds keepalive{2000};
  // Tuning: how often an idle stream checks that its client is still there.
  std::chrono::milliseconds liveness{250};
  // Tuning: most events written per turn before the server gets control back.
  int max_batch = 64;
};

inline constexpr std::string_view kKeepAlive = ": keepalive\n\n";

// "event: <type>\ndata: <JSON>\n\n" for `event`.
std::string FormatSSEEvent(const events::Event& event);

// GET /api/events.
class SSEHandler {
 public:
  // `source` (may be null: every request answers 500) must outlive the handler.
  SSEHandler(EventSource* source, StreamOptions options) : source_(source), options_(std::move(options)) {}
  // 405 with an empty body for a method other than GET; 500 without a
  // source or subscription; else the stream.
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

 private:
  EventSource* const source_;
  const StreamOptions options_;
};

// GET /api/stream?session=<key>: only events whose session_id is the key,
// byte for byte.
class SessionSSEHandler {
 public:
  SessionSSEHandler(EventSource* source, StreamOptions options)
      : source_(source), options_(std::move(options)) {}
  // As SSEHandler; also 400 "session query parameter required" (text/plain)
  // without a non-empty "session".
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

 private:
  EventSource* const source_;
  const StreamOptions options_;
};

// Routes /api/events and /api/stream on `server` to the handlers for GET,
// POST, PUT, PATCH and DELETE. Both must outlive the server's serving.
void Register(httplib::Server& server, const SSEHandler& events, const SessionSSEHandler& stream);

}  // namespace ostrel::rpc::ui
