/*
 * Turns the outcome of start-up steps into life-cycle changes and tells the UI about them as JSON
 * events. A server start result goes from record_server_start through a transition helper to
 * set_state, which checks it against transition_allowed, stores it and then emits. The kStates
 * table supplies the names, texts and progress used in logs and events, and Payload assembles the
 * JSON by hand. A state is stored before it is announced, and a failed emission is only logged, so
 * a lost event does not undo a change.
 */
#include "desktop/src/state/desktop_state.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "desktop/src/utils/json_time.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::state {
namespace {

using S = DesktopAppState;

struct StateInfo {
  std::string_view serialized;
  std::string_view log;
  std::string_view description;
  // Left empty for a state with no place on the progress scale; the event then omits the member.
  // That differs from 0.0, which shutting_down has and which is sent.
  std::optional<float> progress;
};

// Rows are found by position, so their order must match the numeric values of DesktopAppState:
// kReady is 6 and picks the seventh row. A new state needs its row at the same index and a larger
// array size.
constexpr std::array<StateInfo, 9> kStates = {{
    {"bootstrapping", "Bootstrapping", "Starting application...", 0.1f},
    {"obtaining_encryption_key", "ObtainingEncryptionKey", "Securing encryption key...", 0.2f},
    {"encryption_key_unavailable", "EncryptionKeyUnavailable",
     "Cannot access encryption key - application cannot proceed", std::nullopt},
    {"starting_server", "StartingServer", "Starting server...", 0.6f},
    {"server_startup_failed", "ServerStartupFailed", "Server failed to start", std::nullopt},
    {"waiting_for_database", "WaitingForDatabase", "Waiting for database connection...", 0.8f},
    {"ready", "Ready", "Application ready", 1.0f},
    {"shutting_down", "ShuttingDown", "Shutting down...", 0.0f},
    {"fatal_error", "FatalError", "Fatal error - application cannot continue", std::nullopt},
}};

const StateInfo& info(S s) { return kStates[static_cast<size_t>(s)]; }

log::Logger desktop_state_log() { return utils::logging::logger("ostrel_io_desktop_lib::state::desktop_state"); }

// Quotes and escapes one string. The replace handler puts U+FFFD in place of invalid UTF-8, where
// the default handler would throw, so an error text in an odd encoding can still be sent.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes an event payload with its members in the order they are added.
class Payload {
 public:
  Payload& text(std::string_view key, std::string_view value) {
    return raw(key, json_string(value));
  }
  Payload& number(std::string_view key, float value) { return raw(key, format_progress(value)); }
  // The value goes in verbatim and must already be valid JSON; only the key is escaped here.
  // Adding step "x" and then progress 1 gives {"step":"x","progress":1.0}.
  Payload& raw(std::string_view key, std::string_view json) {
    out_ += out_.empty() ? "{" : ",";
    out_ += json_string(key);
    out_ += ':';
    out_ += json;
    return *this;
  }
  // Closes a copy and leaves out_ open, so the builder is unchanged by the call.
  std::string done() const { return out_.empty() ? "{}" : out_ + "}"; }

 private:
  std::string out_;
};

}  // namespace

std::string_view serialized_name(S s) { return info(s).serialized; }
std::string_view log_name(S s) { return info(s).log; }
std::string_view description(S s) { return info(s).description; }
std::optional<float> progress(S s) { return info(s).progress; }

// Every state except kShuttingDown and kFatalError may move to both of those. kShuttingDown can
// only become fatal, and kFatalError is final. A state paired with itself gives false, so callers
// handle repeats themselves.
bool transition_allowed(S from, S to) {
  switch (from) {
    case S::kBootstrapping:
      return to == S::kObtainingEncryptionKey || to == S::kShuttingDown || to == S::kFatalError;
    case S::kObtainingEncryptionKey:
      return to == S::kEncryptionKeyUnavailable || to == S::kStartingServer || to == S::kShuttingDown ||
             to == S::kFatalError;
    case S::kEncryptionKeyUnavailable:
      return to == S::kObtainingEncryptionKey || to == S::kShuttingDown || to == S::kFatalError;
    case S::kStartingServer:
      return to == S::kServerStartupFailed || to == S::kWaitingForDatabase || to == S::kReady ||
             to == S::kShuttingDown || to == S::kFatalError;
    case S::kServerStartupFailed:
      return to == S::kStartingServer || to == S::kShuttingDown || to == S::kFatalError;
    case S::kWaitingForDatabase:
      // A restart that fails while the database screen is shown (tray, "Try
      // Again", force quit) must reach the failure screen, so this state may
      // also move to server_startup_failed.
      return to == S::kReady || to == S::kServerStartupFailed || to == S::kShuttingDown ||
             to == S::kFatalError;
    case S::kReady:
      return to == S::kStartingServer || to == S::kWaitingForDatabase || to == S::kShuttingDown ||
             to == S::kFatalError;
    case S::kShuttingDown:
      return to == S::kFatalError;
    case S::kFatalError:
      return false;
  }
  // Reached only by a value outside the enumerators. Without a default case, the compiler can warn
  // when a new state is not handled above.
  return false;
}

std::string format_progress(float value) {
  // to_chars would write "inf" or "nan" here, which are not JSON numbers.
  if (!std::isfinite(value)) return "null";
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  std::string text(buf.data(), end);
  // to_chars writes 1.0f as "1", which becomes "1.0". Text such as "1e+20" already has an exponent
  // and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::optional<std::string> KeySlot::get() const {
  std::shared_lock lock(mu_);
  return key_;
}

void KeySlot::set(std::string key) {
  std::unique_lock lock(mu_);
  key_ = std::move(key);
}

DesktopStateManager::DesktopStateManager(host::Host& host) : host_(host) {}

// The answer may be out of date once the lock is released. A caller that wants to act on it should
// use try_transition, which checks and changes under one lock.
DesktopAppState DesktopStateManager::current() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Runs with mu_ held when called from set_state and without it from try_transition, so it must not
// lock mu_ itself.
void DesktopStateManager::emit_state_changed(S target, S previous, std::optional<std::string_view> message) {
  Payload p;
  p.text("state", serialized_name(target));
  p.text("timestamp", utils::json_time::now());
  p.text("previous_state", serialized_name(previous));
  if (message) p.text("message", *message);
  if (auto prog = progress(target)) p.number("progress", *prog);
  if (Status emitted = host_.emit("desktop:state-changed", p.done()); !emitted) {
    desktop_state_log().Error("Failed to emit desktop:state-changed event: " + emitted.error().message());
  }
}

// Unlike set_state, a repeat counts as success here and is logged and emitted again, with the
// state's description as the message. The lock covers only the check and the store.
error::AppResult<void> DesktopStateManager::try_transition(S expected, S target) {
  {
    std::lock_guard lock(mu_);
    if (state_ != expected || !(state_ == target || transition_allowed(state_, target))) {
      return error::app_fail(error::app_errors::InvalidStateTransition{std::string(log_name(state_)),
                                                                      std::string(log_name(target))});
    }
    state_ = target;
  }
  desktop_state_log().Info("Desktop state transition: " + std::string(log_name(expected)) + " -> " +
              std::string(log_name(target)));
  emit_state_changed(target, expected, description(target));
  return {};
}

// The lock stays held through the emissions, and mu_ is not recursive, so the host's emit must not
// call back into this manager on the same thread.
void DesktopStateManager::set_state(S target, std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  if (state_ == target) return;
  if (!transition_allowed(state_, target)) {
    desktop_state_log().Warn("Invalid desktop state transition: " + std::string(log_name(state_)) + " -> " +
                std::string(log_name(target)));
    return;
  }
  const S previous = state_;
  state_ = target;
  desktop_state_log().Info("Desktop state transition: " + std::string(log_name(previous)) + " -> " +
              std::string(log_name(target)));
  // The view points into the local message, which lives until the function returns. Without a
  // message the member is omitted; the state's description is not used instead.
  emit_state_changed(target, previous, message ? std::optional<std::string_view>(*message) : std::nullopt);
  if (target == S::kFatalError) {
    Payload p;
    p.text("error", message ? *message : "Fatal error occurred");
    p.text("timestamp", utils::json_time::now());
    if (auto dir = host_.app_data_dir()) p.text("logs_path", (*dir / "logs").string());
    if (Status emitted = host_.emit("desktop:fatal-error", p.done()); !emitted) {
      desktop_state_log().Error("Failed to emit desktop:fatal-error event: " + emitted.error().message());
    }
  }
}

void DesktopStateManager::transition_to_server_failed(std::string message,
                                                      std::optional<error::StartupFailureDetail> detail) {
  set_state(S::kServerStartupFailed, std::move(message));
  // Sent even when set_state refused the change or found a repeat, because set_state reports
  // neither.
  if (detail) emit_startup_failure(host_, *detail);
}

void DesktopStateManager::transition_to_waiting_for_db() {
  set_state(S::kWaitingForDatabase, "Waiting for database connection...");
  // The 0.8 repeats the waiting_for_database row of kStates; keep the two equal.
  emit_progress("Waiting for Database", "Configure database connection", 0.8f);
}

void DesktopStateManager::emit_progress(std::string_view step, std::optional<std::string_view> message,
                                        float value) {
  Payload p;
  p.text("step", step);
  p.number("progress", value);
  p.text("timestamp", utils::json_time::now());
  if (message) p.text("message", *message);
  if (Status emitted = host_.emit("desktop:initialization-progress", p.done()); !emitted) {
    desktop_state_log().Error("Failed to emit desktop:initialization-progress event: " + emitted.error().message());
  }
}

void DesktopStateManager::emit_shutdown_progress(std::string_view phase, float value) {
  Payload p;
  p.text("phase", phase);
  p.number("progress", value);
  p.text("timestamp", utils::json_time::now());
  if (Status emitted = host_.emit("desktop:shutdown-progress", p.done()); !emitted) {
    desktop_state_log().Error("Failed to emit desktop:shutdown-progress event: " + emitted.error().message());
  }
}

bool start_was_stopped(const error::AppResult<void>& started) {
  if (started) return false;
  const auto* failed = started.error().get_if<error::app_errors::ServerStartFailed>();
  return failed != nullptr && failed->stopped;
}

// A successful restart while the database screen is already shown changes no state, yet the
// progress event is still sent.
void record_server_start(DesktopStateManager& desktop, const error::AppResult<void>& started) {
  if (started) {
    desktop.transition_to_waiting_for_db();
    return;
  }
  // Must come before the failure path, or a deliberate stop would show the failure screen.
  if (start_was_stopped(started)) {
    desktop_state_log().Info("Server start was stopped: " + started.error().message());
    return;
  }
  std::optional<error::StartupFailureDetail> detail;
  // Other error types leave the detail empty, so the UI gets the state change but no
  // "server:startup-failure" event.
  if (const auto* failed = started.error().get_if<error::app_errors::StartupFailed>()) detail = failed->detail;
  desktop.transition_to_server_failed(started.error().message(), std::move(detail));
}

void emit_startup_failure(host::Host& host, const error::StartupFailureDetail& detail) {
  const std::string payload =
      detail.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (Status emitted = host.emit("server:startup-failure", payload); !emitted) {
    desktop_state_log().Error("Failed to emit server:startup-failure event: " + emitted.error().message());
  }
}

}  // namespace ostrel::desktop::state
