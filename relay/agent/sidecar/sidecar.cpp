/*
 * Turns agent events into JSON lines and hands each one to a writer. The event methods differ just
 * in the kind, fields and text they pass to Emit, which drops the event when inactive, and
 * otherwise stamps it, merges the fields and serialises it before taking the mutex for the writer
 * call. Since the stamp is taken before the lock, lines from different threads can come out
 * slightly out of time order. FdWriter supplies a writer for a file descriptor.
 */
#include "relay/agent/sidecar/sidecar.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::relay::sidecar {

std::string LocalTimestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Needed for the offset alone: tm_gmtoff is the seconds east of UTC in force at that moment,
  // daylight saving included, for example 7200 for +02:00. The time itself goes on as t, because
  // secs has lost the fraction.
  localtime_r(&secs, &tm);
  return FormatRFC3339Nano(t, std::chrono::seconds(tm.tm_gmtoff));
}

Emitter::Writer FdWriter(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      // A write may take part of the line: if 10 of 30 bytes go out, the next round offers the
      // other 20.
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report it
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

Emitter::Emitter(Writer writer, bool active, const Clock& clock)
    : writer_(std::move(writer)), active_(active), clock_(clock) {}

void Emitter::Version(int protocol_version, std::string_view agent_version) {
  Emit(kVersion,
       {{"protocol_version", protocol_version}, {"agent_version", std::string(agent_version)}},
       "Agent v" + std::string(agent_version) + " (protocol v" +
           std::to_string(protocol_version) + ")");
}

void Emitter::Ready(std::string_view subdomain, std::string_view relay_id) {
  Emit(kReady, {{"subdomain", std::string(subdomain)}, {"relay_id", std::string(relay_id)}},
       "Connected: " + std::string(subdomain));
}

void Emitter::Disconnected(std::string_view reason) {
  Emit(kDisconnected, {{"reason", std::string(reason)}}, "Disconnected: " + std::string(reason));
}

void Emitter::Reconnect(int attempt, std::chrono::nanoseconds delay) {
  // duration_cast cuts off what is below a millisecond: 1500 microseconds are sent as 1.
  Emit(kReconnect,
       {{"attempt", attempt},
        {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}},
       "Reconnecting (attempt " + std::to_string(attempt) + ", delay " + FormatDuration(delay) +
           ")");
}

void Emitter::PortUpdated(int port) {
  Emit(kPortUpdated, {{"port", port}}, "Port updated to " + std::to_string(port));
}

void Emitter::Stopping(std::string_view reason) {
  Emit(kStopping, {{"reason", std::string(reason)}}, "Shutting down: " + std::string(reason));
}

void Emitter::Emit(std::string_view kind, const nlohmann::json& fields, std::string_view message) {
  if (!active_) return;
  nlohmann::json event = {{"type", std::string(kind)},
                          {"@timestamp", LocalTimestamp(clock_.Now())},
                          {"@message", std::string(message)}};
  // Fields that are not an object, such as a JSON null, add nothing; the event still goes out with
  // its three fixed keys.
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) event[key] = value;
  }
  std::string line = json::MarshalGo(event);
  line.push_back('\n');
  // The mutex is not recursive and is held during the call, so a writer must not emit through the
  // same emitter.
  std::lock_guard lock{mu_};
  writer_(line);
}

}  // namespace ostrel::relay::sidecar
