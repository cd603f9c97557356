/*
 * Builds, compares, names and serialises relay states, and holds the table of permitted moves
 * between them. One struct carries the fields of all kinds, so the kind decides which fields
 * count: the factories fill only those, and equality and JSON look only at those. The table merely
 * answers a question; nothing here changes a state or enforces the answer.
 */
#include "desktop/src/relay/state.h"

namespace ostrel::desktop::relay {
namespace {

using K = RelayState::Kind;

}  // namespace

RelayState RelayState::connected(std::string subdomain, std::string relay_id) {
  RelayState s = of(K::kConnected);
  s.subdomain = std::move(subdomain);
  s.relay_id = std::move(relay_id);
  return s;
}

RelayState RelayState::reconnecting(uint32_t attempt, std::optional<std::string> last_error) {
  RelayState s = of(K::kReconnecting);
  s.attempt = attempt;
  s.last_error = std::move(last_error);
  return s;
}

RelayState RelayState::error(std::string code, std::string message, bool can_retry) {
  RelayState s = of(K::kError);
  s.code = std::move(code);
  s.message = std::move(message);
  s.can_retry = can_retry;
  return s;
}

// Fields that belong to another kind are ignored, so two connecting states are equal whatever
// their leftover text. A field added to a kind must be added here too, or changes to it will
// compare as equal.
bool RelayState::operator==(const RelayState& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case K::kConnected: return subdomain == o.subdomain && relay_id == o.relay_id;
    case K::kReconnecting: return attempt == o.attempt && last_error == o.last_error;
    case K::kError: return code == o.code && message == o.message && can_retry == o.can_retry;
    default: return true;
  }
}

std::string_view RelayState::name() const {
  switch (kind) {
    case K::kInactive: return "inactive";
    case K::kPreparing: return "preparing";
    case K::kStarting: return "starting";
    case K::kConnecting: return "connecting";
    case K::kConnected: return "connected";
    case K::kReconnecting: return "reconnecting";
    case K::kError: return "error";
    case K::kStopping: return "stopping";
  }
  // Reached only if the kind holds a value outside the enumerators, since each enumerator returns
  // above.
  return "inactive";
}

nlohmann::ordered_json RelayState::to_json() const {
  nlohmann::ordered_json j;
  j["state"] = name();
  switch (kind) {
    case K::kConnected:
      j["subdomain"] = subdomain;
      j["relay_id"] = relay_id;
      break;
    case K::kReconnecting:
      j["attempt"] = attempt;
      // Both arms are wrapped as JSON because a string and a null have no common type for the
      // conditional.
      j["last_error"] = last_error ? nlohmann::ordered_json(*last_error) : nlohmann::ordered_json(nullptr);
      break;
    case K::kError:
      j["code"] = code;
      j["message"] = message;
      j["can_retry"] = can_retry;
      break;
    default: break;
  }
  return j;
}

// Looks only at the two kinds, never at fields such as can_retry. For example, connected to
// inactive is refused: the relay has to pass through stopping or error first.
bool RelayState::can_transition_to(const RelayState& next) const {
  const K to = next.kind;
  switch (kind) {
    case K::kInactive: return to == K::kPreparing;
    case K::kPreparing: return to == K::kInactive || to == K::kStarting || to == K::kError || to == K::kStopping;
    case K::kStarting:
      return to == K::kConnecting || to == K::kConnected || to == K::kError || to == K::kStopping;
    case K::kConnecting:
      return to == K::kConnected || to == K::kReconnecting || to == K::kError || to == K::kStopping;
    case K::kConnected: return to == K::kReconnecting || to == K::kError || to == K::kStopping;
    case K::kReconnecting:
      // Staying in reconnecting is allowed so that a new attempt number or error can replace the
      // old one, as in attempt 1 to attempt 2.
      return to == K::kConnecting || to == K::kConnected || to == K::kReconnecting || to == K::kError ||
             to == K::kStopping;
    case K::kError: return to == K::kInactive || to == K::kPreparing;
    // A stop cannot lead straight to preparing; a restart goes through inactive or error first.
    case K::kStopping: return to == K::kInactive || to == K::kError;
  }
  return false;
}

std::string_view json_name(RelayMode mode) { return mode == RelayMode::kManaged ? "managed" : "manual"; }
std::string_view debug_name(RelayMode mode) { return mode == RelayMode::kManaged ? "Managed" : "Manual"; }

nlohmann::ordered_json UptimeInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An absent time drops the key altogether, unlike last_error in the relay state, which is
  // written as null.
  if (connected_since) j["connected_since"] = *connected_since;
  j["total_connected_secs"] = total_connected_secs;
  j["total_disconnected_secs"] = total_disconnected_secs;
  j["connection_count"] = connection_count;
  return j;
}

}  // namespace ostrel::desktop::relay
