#pragma once

// ServerState is the supervisor's view of the server process: initializing,
// starting, ready, error (with a message), stopping or stopped. It is
// written to the UI as its lower-case name and to logs in its debug form
// (`Error("message")`). `transition` is the fixed table of which changes the
// supervisor may make. Values are plain data, safe to copy between threads.

#include <string>
#include <string_view>

namespace ostrel::desktop::sidecar {

struct ServerState {
  enum class Kind { kInitializing, kStarting, kReady, kError, kStopping, kStopped };
  Kind kind = Kind::kInitializing;
  std::string message;  // kError only

  static ServerState initializing() { return {Kind::kInitializing, {}}; }
  static ServerState starting() { return {Kind::kStarting, {}}; }
  static ServerState ready() { return {Kind::kReady, {}}; }
  static ServerState error(std::string message) { return {Kind::kError, std::move(message)}; }
  static ServerState stopping() { return {Kind::kStopping, {}}; }
  static ServerState stopped() { return {Kind::kStopped, {}}; }

  bool is(Kind k) const { return kind == k; }
  bool operator==(const ServerState&) const = default;
};

// "initializing", "starting", "ready", "error", "stopping", "stopped".
std::string_view json_name(const ServerState& s);
// "Initializing", ..., `Error("text")` with the text quoted and escaped.
std::string debug_name(const ServerState& s);

enum class StateChange {
  kSame,     // nothing to do (an error with a different message is a change)
  kAllowed,  // the table allows it
  kRefused,  // the table refuses it
};
StateChange transition(const ServerState& from, const ServerState& to);

}  // namespace ostrel::desktop::sidecar
