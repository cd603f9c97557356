#pragma once

// Emitter writes the agent's event lines: one JSON object per line on
// standard error, for the desktop that supervises the agent. Every object
// holds "type" (the event kind), "@timestamp" (local time, RFC 3339 with up
// to nine fraction digits) and "@message" (a text for people) beside the
// event's own fields; keys are written in byte order. An inactive emitter
// accepts every call and writes nothing.
//
// Safe from any thread: each line goes out whole, in one write, under the
// emitter's mutex.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/clock.h"

namespace ostrel::relay::sidecar {

inline constexpr std::string_view kAgentVersion = "1.0.0";
inline constexpr int kProtocolVersion = 1;

// Event kinds, as written in "type".
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kReconnect = "reconnect";
inline constexpr std::string_view kPortUpdated = "port_updated";
inline constexpr std::string_view kNetworkChanged = "network_changed";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kFatal = "fatal";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kStopped = "stopped";

class Emitter {
 public:
  // Receives one whole line ("...}\n") per event.
  using Writer = std::function<void(std::string_view)>;

  // `clock` must outlive the emitter.
  Emitter(Writer writer, bool active, const Clock& clock = RealClock());
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool active() const { return active_; }

  void Version(int protocol_version, std::string_view agent_version);
  void Ready(std::string_view subdomain, std::string_view relay_id);
  void Disconnected(std::string_view reason);
  // "delay_ms" is the delay in whole milliseconds; the message shows it as a
  // duration text ("750ms", "1.125s").
  void Reconnect(int attempt, std::chrono::nanoseconds delay);
  void PortUpdated(int port);
  void Stopping(std::string_view reason);

  // Writes one event of `kind` with `fields` (a JSON object; a field named
  // like one of the three fixed keys replaces it).
  void Emit(std::string_view kind, const nlohmann::json& fields, std::string_view message);

 private:
  const Writer writer_;
  const bool active_;
  const Clock& clock_;
  std::mutex mu_;  // held while a line is written
};

// A Writer that writes each line to `fd` (retrying short writes).
Emitter::Writer FdWriter(int fd);

// `t` as RFC 3339 with nanoseconds, in this machine's local time zone.
std::string LocalTimestamp(std::chrono::system_clock::time_point t);

}  // namespace ostrel::relay::sidecar
