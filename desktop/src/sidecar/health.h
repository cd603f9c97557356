#pragma once

// The desktop's reading of the server's GET /health, the request itself
// (`check_server_health`: 127.0.0.1, 2 s, no proxy, one shared client), and
// the waits of the start-up health poll, which check at an interval until
// the server answers healthy, a limit passes, the process ends or the wait
// is cancelled. ExitSignal tells waiters that one server process ended.
//
// Thread contract: everything is safe from any thread; the checks and waits
// block the calling thread (callers run them off the task pool).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/error/app_error.h"

namespace ostrel::desktop::sidecar {

struct ConfigHealth {
  std::string status;
  std::optional<uint32_t> total_keys, configured, missing, invalid;
};

struct DbHealthInfo {
  std::optional<std::string> state, error, error_category, error_action;
};

struct HealthResponse {
  std::string status;
  std::optional<std::string> service;
  std::optional<ConfigHealth> config;
  std::optional<DbHealthInfo> db;

  // Members in field order; absent optional members left out.
  nlohmann::ordered_json to_json() const;
};

// A /health body read leniently (unknown keys skipped, null as absent, an
// array read by position); nullopt when unreadable: a repeated key, a wrong
// type, a number outside 0..2^32-1, or no "status" at the top or in "config".
std::optional<HealthResponse> parse_health_response(std::string_view body);

// "ok", "db_error" and "waiting_for_db": the server is alive.
bool is_accepted_status(std::string_view status);

// The standard reason phrase of an HTTP status code ("Service Unavailable"),
// or "" for a code without one.
std::string_view reason_phrase(int code);

// GET http://127.0.0.1:<port>/health within 2 s. A body that reads as a
// HealthResponse is answered whatever the status code; otherwise 2xx gives
// "ok" and any other code "unhealthy" with service "HTTP <code> <phrase>".
// Only a failed exchange fails: NetworkError "Health check failed: <why>".
[[nodiscard]] error::AppResult<HealthResponse> check_server_health(uint16_t port);

// Set once, when the server process of one launch has ended.
class ExitSignal {
 public:
  void notify_exit();
  bool exited() const;
  // Waits until the process ended, `stop` was requested or `d` passed;
  // answers exited().
  bool wait_for(std::chrono::steady_clock::duration d, std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool exited_ = false;  // guarded by mu_
};

// Sleeps for `d` unless `stop` is requested first; false when it was.
bool sleep_unless_stopped(std::chrono::steady_clock::duration d, std::stop_token stop);

struct HealthWaitResult {
  enum class Kind { kHealthy, kUnhealthy, kTimeout };
  Kind kind = Kind::kTimeout;
  std::optional<HealthResponse> response;  // kHealthy, kUnhealthy
  std::string text;                        // kTimeout
};

// Checks at `interval` until "ok" or "waiting_for_db" is answered (healthy),
// or `limit` has passed: unhealthy with the last answer when one came, else
// timeout "Health check timed out after <limit>s". With `exit`, a process
// end answers timeout "Server process exited before becoming healthy" at
// once. A stop request ends the wait as a timeout too.
HealthWaitResult wait_for_health(uint16_t port, std::chrono::milliseconds interval, std::chrono::milliseconds limit,
                                 const ExitSignal* exit, std::stop_token stop);

}  // namespace ostrel::desktop::sidecar
