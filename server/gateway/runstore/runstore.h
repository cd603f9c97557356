#pragma once

// Run bookkeeping as the gateway sees it: the run-status interface `Store`
// (implemented over PostgreSQL by the database layer) with its record
// `Outcome`, and the in-memory `SessionIndex` linking each session to its one
// active run.
//
// A run moves from "accepted" (ingestion) to "running" (start hook) to
// "completed", "failed" or "paused_escalation" (done hook, escalation); only
// the first two of the last three end a Wait. SessionIndex is safe from any
// thread; Store implementations must be too.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/store.h"
#include "server/gateway/domain/domain.h"

namespace ostrel::gateway::runstore {

inline constexpr std::string_view kStatusAccepted = "accepted";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusPausedEscalation = "paused_escalation";

// One run's state. JSON keys: "runId", "status", "result" (left out when
// empty), "error" (left out when empty).
struct Outcome {
  std::string run_id;
  std::string status;
  nlohmann::json result;  // an object of the runner's outputs, or null
  std::string error;

  // True exactly for "completed" and "failed".
  bool IsTerminal() const;

  bool operator==(const Outcome&) const = default;
};

// False for an absent outcome.
inline bool IsTerminal(const std::optional<Outcome>& outcome) {
  return outcome.has_value() && outcome->IsTerminal();
}

nlohmann::ordered_json ToJson(const Outcome& outcome);

// Where run states are kept. No method but SetCompletedWith reports an
// error: writers log their own failures, readers report them as an unknown
// run, so accepting and finishing a run never fails on bookkeeping. An empty
// run ID is ignored.
class Store {
 public:
  virtual ~Store() = default;
  // The run, or nullopt when unknown.
  virtual std::optional<Outcome> Get(std::string_view run_id) = 0;
  // Creates the run as "accepted"; an existing run only has its update time
  // refreshed.
  virtual void SetAccepted(std::string_view run_id) = 0;
  // Records the run's final or paused state; only "completed", "failed" and
  // "paused_escalation" are written, any other status is ignored.
  virtual void SetOutcome(std::string_view run_id, std::string_view status,
                          const nlohmann::json& result, std::string_view error) = 0;
  // Records "completed" with `result` together with the run's last save of
  // its conversation, in one write: neither is stored without the other.
  // When that fails it stores nothing and says why, and the caller records
  // the run's failure. A store that cannot store conversations fails every
  // call.
  virtual Status SetCompletedWith(std::string_view run_id, const nlohmann::json& result,
                                  const session::SessionChange& last_save);
  // Marks the run "running".
  virtual void SetRunning(std::string_view run_id) = 0;
  // Nullopt at once for an unknown run; the outcome at once when it is
  // terminal; otherwise waits for the run's completion, the end of `ctx` or
  // `timeout` (above one hour counts as one hour; zero or less waits on the
  // context alone) and reads the run again.
  virtual std::optional<Outcome> Wait(const Context& ctx, std::string_view run_id,
                                      std::chrono::nanoseconds timeout) = 0;
};

// A session's active run. JSON keys "run_id", "status".
struct ActiveRunInfo {
  std::string run_id;
  std::string status;

  bool operator==(const ActiveRunInfo&) const = default;
};

nlohmann::ordered_json ToJson(const ActiveRunInfo& info);

// Which run is active in each session, in memory only. At most one active
// run per session and one session per run; when both entries exist they name
// each other.
class SessionIndex {
 public:
  SessionIndex() = default;
  SessionIndex(const SessionIndex&) = delete;
  SessionIndex& operator=(const SessionIndex&) = delete;

  // Makes `run_id` the session's active run with `status`, unlinking the
  // session's previous run and the run's previous session. Nothing happens
  // when either key is empty.
  void Set(std::string_view session_key, std::string_view run_id, std::string_view status);
  // Records the acceptance of a run just queued: Set with "accepted", unless
  // the run's start hook has marked it already (it stays "running") or its
  // done hook has removed it (it stays gone). A lane worker may reach either
  // before ingestion gets here, and a finished run left "accepted" would look
  // active for good.
  void Accept(std::string_view session_key, std::string_view run_id);
  // Forgets the run; its session's entry goes only while it still names this
  // run. The last kEndedRunsKept removed IDs are remembered for Accept.
  // Unknown or empty IDs do nothing.
  void Remove(std::string_view run_id);
  std::optional<ActiveRunInfo> GetBySession(std::string_view session_key) const;
  // A copy of the session-to-run map, the caller's to keep.
  std::unordered_map<std::string, ActiveRunInfo> ActiveSessions() const;

  // How many removed run IDs Accept can still recognise; far more than runs
  // that can end between their queueing and the acceptance.
  static constexpr size_t kEndedRunsKept = 1024;

 private:
  void SetLocked(const std::string& session, const std::string& run, std::string_view status);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ActiveRunInfo> by_session_;  // guarded by mu_
  std::unordered_map<std::string, std::string> by_run_;       // guarded by mu_
  std::deque<std::string> ended_order_;                        // guarded by mu_; oldest first
  std::unordered_set<std::string> ended_;                      // guarded by mu_; the same IDs
};

}  // namespace ostrel::gateway::runstore
