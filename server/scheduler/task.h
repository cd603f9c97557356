#pragma once

// The scheduler's records: scheduled tasks with their payload and status,
// execution records, list filters and partial updates, their JSON forms, the
// scheduler's sentinel errors, and the `Store` that keeps tasks and
// executions. Plain values, safe to share read-only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::scheduler {

using TimePoint = std::chrono::system_clock::time_point;

// Sentinels; callers tell them apart with Is().
inline constexpr Sentinel kErrInvalidDefinition{"invalid schedule definition"};
inline constexpr Sentinel kErrTaskNotFound{"scheduled task not found"};
inline constexpr Sentinel kErrUnknownTimezone{"unknown timezone"};
inline constexpr Sentinel kErrTerminalState{"task is in a terminal state"};
inline constexpr Sentinel kErrMaxActiveExceeded{"maximum active scheduled tasks exceeded"};
inline constexpr Sentinel kErrRateLimited{"rate limit exceeded"};
inline constexpr Sentinel kErrPayloadTooLarge{"payload too large"};

// "<sentinel>: <detail>", answering Is(err, sentinel).
Error Invalid(const Sentinel& sentinel, std::string_view detail);

// The one user every caller acts for.
inline constexpr std::string_view kLocalOwnerID = "00000000-0000-0000-0000-000000000001";

// A new random (version 4) UUID in canonical lower-case text.
std::string NewUUID();

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

bool IsValidStatus(std::string_view status);
bool IsTerminalStatus(std::string_view status);
// Whether the transition table lets `from` become `to`.
bool CanTransition(std::string_view from, std::string_view to);

inline constexpr std::string_view kExecRunning = "running";
inline constexpr std::string_view kExecCompleted = "completed";
inline constexpr std::string_view kExecFailed = "failed";

struct Payload {
  std::string prompt;
  std::string agent;
  std::vector<std::string> tools;
  std::string workspace;   // "context"."workspace"
  std::string session_id;  // "context"."session_id"
  std::string notify_channel;     // "notification"."channel"
  bool silent_on_empty = false;   // "notification"."silent_on_empty"
  std::string origin;
  std::string persona_id;
  std::string persona_tier;
  bool operator==(const Payload&) const = default;
};

// {"prompt", "agent"?, "tools"?, "context": {...}, "notification": {...},
// "origin"?, "persona_id"?, "persona_tier"?}.
nlohmann::ordered_json ToJson(const Payload& payload);
std::string PayloadJSON(const Payload& payload);
// Empty bytes and "{}" give the empty payload; otherwise a JSON object
// (unknown keys ignored); a decoding failure is returned.
[[nodiscard]] Result<Payload> ParsePayload(std::string_view bytes);

struct Task {
  std::string id;
  std::string user_id;
  std::string name;
  std::string description;
  std::string cron_expr;  // empty for one-time tasks
  std::string timezone = "UTC";
  std::optional<TimePoint> next_run_at;
  std::optional<TimePoint> last_run_at;
  std::optional<TimePoint> ends_at;
  std::string status = std::string(kStatusActive);
  Payload payload;
  int max_runs = 0;
  int run_count = 0;
  int retry_count = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
};

nlohmann::ordered_json ToJson(const Task& task);

struct ExecutionRecord {
  std::string id;
  std::string task_id;
  std::string run_id;
  std::string status = std::string(kExecRunning);
  std::string error;
  TimePoint started_at{};
  std::optional<TimePoint> completed_at;
  int64_t duration_ms = 0;
};

nlohmann::ordered_json ToJson(const ExecutionRecord& record);

struct TaskFilter {
  std::vector<std::string> status;
  int limit = 0;
  int offset = 0;
  // Only the tasks created by this persona (payload "persona_id") when set.
  std::optional<std::string> persona_id;
};

// Every field optional: absent means unchanged.
struct TaskUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> cron_expr;
  std::optional<std::string> timezone;
  std::optional<int> max_runs;
  std::optional<TimePoint> ends_at;
  std::optional<TimePoint> next_run_at;
  std::optional<Payload> payload;
  std::optional<std::string> notify_channel;
  std::optional<bool> silent_on_empty;
};

// The task row held locked by Store::RunLocked, and what may be done with
// it inside that one transaction.
class LockedTask {
 public:
  virtual ~LockedTask() = default;
  virtual const Task& task() const = 0;
  [[nodiscard]] virtual Status InsertExecution(ExecutionRecord& record) = 0;
  [[nodiscard]] virtual Status UpdateExecution(std::string_view id, std::string_view status,
                                               std::string_view error, TimePoint completed_at,
                                               int64_t duration_ms) = 0;
  // Records on the execution the run it handed over.
  [[nodiscard]] virtual Status AttachRun(std::string_view exec_id, std::string_view run_id) = 0;
  [[nodiscard]] virtual Status MarkExecuted(std::optional<TimePoint> next_run) = 0;
  [[nodiscard]] virtual Status SetStatus(std::string_view status) = 0;
};

// An execution Store::EndExecutionsOfEndedRuns ended: its task, and its
// run's final status and error.
struct EndedExecution {
  std::string task_id;
  std::string status;
  std::string error;
};

class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual Result<int> CountActive(const Context& ctx, std::string_view user_id) = 0;
  [[nodiscard]] virtual Result<int64_t> DeleteCompleted(const Context& ctx, std::chrono::nanoseconds age) = 0;
  [[nodiscard]] virtual Result<Task> Get(const Context& ctx, std::string_view id) = 0;
  // `in_tx`, when given, runs inside the insert's transaction after the row
  // is written; an exception from it rolls the insert back and is returned.
  [[nodiscard]] virtual Status Insert(const Context& ctx, Task& task,
                                      const std::function<void(pqxx::work&)>& in_tx = nullptr) = 0;
  [[nodiscard]] virtual Status InsertExecution(const Context& ctx, ExecutionRecord& record) = 0;
  [[nodiscard]] virtual Result<std::pair<std::vector<Task>, int>> List(const Context& ctx,
                                                                       std::string_view user_id,
                                                                       const TaskFilter& filter) = 0;
  [[nodiscard]] virtual Result<std::vector<ExecutionRecord>> ListExecutions(const Context& ctx,
                                                                            std::string_view task_id,
                                                                            int limit) = 0;
  [[nodiscard]] virtual Status MarkExecuted(const Context& ctx, std::string_view id,
                                            std::optional<TimePoint> next_run) = 0;
  [[nodiscard]] virtual Status SetStatus(const Context& ctx, std::string_view id, std::string_view status) = 0;
  [[nodiscard]] virtual Status SetStatusIf(const Context& ctx, std::string_view id, std::string_view from,
                                           std::string_view to) = 0;
  [[nodiscard]] virtual Status Update(const Context& ctx, std::string_view id, const TaskUpdate& update) = 0;
  [[nodiscard]] virtual Status UpdateExecution(const Context& ctx, std::string_view id, std::string_view status,
                                               std::string_view error, TimePoint completed_at,
                                               int64_t duration_ms) = 0;
  // Ends an execution still "running" with `status` and `error`, stamped
  // now, its duration counted from its start. The task's id when it ended
  // one; nullopt when the execution is unknown or had already ended.
  [[nodiscard]] virtual Result<std::optional<std::string>> FinishExecution(const Context& ctx, std::string_view id,
                                                                           std::string_view status,
                                                                           std::string_view error) = 0;
  // Ends every execution still "running" whose run (table `runs`) is
  // final: one whose server stopped before the run's end reached it. Each
  // takes its run's status and error.
  [[nodiscard]] virtual Result<std::vector<EndedExecution>> EndExecutionsOfEndedRuns(const Context& ctx) = 0;
  // Makes a completed one-time task active again with one run fewer
  // counted, for a run of it that never finished. nullopt (nothing changed)
  // for a task that is not a completed one-time task.
  [[nodiscard]] virtual Result<std::optional<Task>> ReopenOneTime(const Context& ctx, std::string_view id) = 0;
  // Reads the task with its row locked (SELECT ... FOR UPDATE) and runs `fn`
  // in the same transaction, which commits when `fn` returns, whatever it
  // returns; `fn`'s result is returned. kErrTaskNotFound when there is no
  // such task (fn is not called).
  [[nodiscard]] virtual Status RunLocked(const Context& ctx, std::string_view id,
                                         const std::function<Status(LockedTask&)>& fn) = 0;
};

}  // namespace ostrel::scheduler
