#pragma once

// The relay's plain data: RelayState (the agent's life as the desktop sees
// it, with the fixed table of allowed changes), RelayMode, RelayIntent (the
// outcome of one evaluation of the gates) and UptimeInfo (the snapshot of
// the connection uptime). Values are plain data, safe to copy between
// threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::desktop::relay {

struct RelayState {
  enum class Kind { kInactive, kPreparing, kStarting, kConnecting, kConnected, kReconnecting, kError, kStopping };
  Kind kind = Kind::kInactive;
  // kConnected
  std::string subdomain, relay_id;
  // kReconnecting
  uint32_t attempt = 0;
  std::optional<std::string> last_error;
  // kError
  std::string code, message;
  bool can_retry = false;

  static RelayState inactive() { return {}; }
  static RelayState preparing() { return of(Kind::kPreparing); }
  static RelayState starting() { return of(Kind::kStarting); }
  static RelayState connecting() { return of(Kind::kConnecting); }
  static RelayState stopping() { return of(Kind::kStopping); }
  static RelayState connected(std::string subdomain, std::string relay_id);
  static RelayState reconnecting(uint32_t attempt, std::optional<std::string> last_error);
  static RelayState error(std::string code, std::string message, bool can_retry);

  bool is(Kind k) const { return kind == k; }
  // Same kind and, for that kind, the same fields.
  bool operator==(const RelayState& other) const;

  // "inactive", "preparing", ..., "stopping".
  std::string_view name() const;
  // {"state": name, then the kind's fields in declaration order;
  // "last_error" null when absent}.
  nlohmann::ordered_json to_json() const;
  // Whether the table lets the relay move from this state to `next`; the
  // same kind is refused except reconnecting to reconnecting.
  bool can_transition_to(const RelayState& next) const;

 private:
  static RelayState of(Kind k) {
    RelayState s;
    s.kind = k;
    return s;
  }
};

enum class RelayMode { kManual, kManaged };
// "manual" / "managed".
std::string_view json_name(RelayMode mode);
// "Manual" / "Managed", as the logs write it.
std::string_view debug_name(RelayMode mode);

struct RelayIntent {
  enum class Kind { kStop, kWait, kStart };
  Kind kind = Kind::kStop;
  std::string reason;  // kStop, kWait
  uint16_t port = 0;   // kStart
  std::optional<std::string> subdomain;  // kStart

  static RelayIntent stop(std::string reason) { return {Kind::kStop, std::move(reason), 0, std::nullopt}; }
  static RelayIntent wait(std::string reason) { return {Kind::kWait, std::move(reason), 0, std::nullopt}; }
  static RelayIntent start(uint16_t port, std::optional<std::string> subdomain) {
    return {Kind::kStart, {}, port, std::move(subdomain)};
  }
  bool operator==(const RelayIntent&) const = default;
};

struct UptimeInfo {
  std::optional<std::string> connected_since;
  uint64_t total_connected_secs = 0;
  uint64_t total_disconnected_secs = 0;
  uint32_t connection_count = 0;

  // Keys in this order; "connected_since" left out when absent.
  nlohmann::ordered_json to_json() const;
};

}  // namespace ostrel::desktop::relay
