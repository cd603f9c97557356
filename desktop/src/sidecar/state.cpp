#include "desktop/src/sidecar/state.h"

namespace ostrel::desktop::sidecar {
namespace {

using K = ServerState::Kind;

// Row: from, column: to, in declaration order; the diagonal is "same". A
// stop during a start goes from starting to stopping: it is no failure.
constexpr bool kAllowed[6][6] = {
    /* Initializing */ {false, true, false, false, false, false},
    /* Starting     */ {false, false, true, true, true, false},
    /* Ready        */ {false, false, false, true, true, false},
    /* Error        */ {false, true, false, true, true, true},
    /* Stopping     */ {false, false, false, false, false, true},
    /* Stopped      */ {true, true, false, false, false, false},
};

}  // namespace

std::string_view json_name(const ServerState& s) {
  switch (s.kind) {
    case K::kInitializing: return "initializing";
    case K::kStarting: return "starting";
    case K::kReady: return "ready";
    case K::kError: return "error";
    case K::kStopping: return "stopping";
    case K::kStopped: return "stopped";
  }
  return "initializing";
}

std::string debug_name(const ServerState& s) {
  switch (s.kind) {
    case K::kInitializing: return "Initializing";
    case K::kStarting: return "Starting";
    case K::kReady: return "Ready";
    case K::kStopping: return "Stopping";
    case K::kStopped: return "Stopped";
    case K::kError: break;
  }
  std::string out = "Error(\"";
  for (const char c : s.message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\")";
}

StateChange transition(const ServerState& from, const ServerState& to) {
  if (from.kind == to.kind) {
    if (from.kind != K::kError || from.message == to.message) return StateChange::kSame;
    return StateChange::kAllowed;  // Error -> Error with another message
  }
  return kAllowed[static_cast<int>(from.kind)][static_cast<int>(to.kind)] ? StateChange::kAllowed
                                                                          : StateChange::kRefused;
}

}  // namespace ostrel::desktop::sidecar
