#pragma once

// The scheduler's Store on PostgreSQL (tables `scheduled_tasks` and
// `schedule_executions`). Holds only the pool; safe from any thread.

#include <string_view>

#include "server/scheduler/task.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::scheduler {

class PostgresStore final : public Store {
 public:
  // `pool` must outlive the store.
  explicit PostgresStore(db::Pool& pool) : pool_(pool) {}

  Result<int> CountActive(const Context& ctx, std::string_view user_id) override;
  Result<int64_t> DeleteCompleted(const Context& ctx, std::chrono::nanoseconds age) override;
  Result<Task> Get(const Context& ctx, std::string_view id) override;
  Status Insert(const Context& ctx, Task& task, const std::function<void(pqxx::work&)>& in_tx = nullptr) override;
  Status InsertExecution(const Context& ctx, ExecutionRecord& record) override;
  Result<std::pair<std::vector<Task>, int>> List(const Context& ctx, std::string_view user_id,
                                                 const TaskFilter& filter) override;
  Result<std::vector<ExecutionRecord>> ListExecutions(const Context& ctx, std::string_view task_id,
                                                      int limit) override;
  Status MarkExecuted(const Context& ctx, std::string_view id, std::optional<TimePoint> next_run) override;
  Status SetStatus(const Context& ctx, std::string_view id, std::string_view status) override;
  Status SetStatusIf(const Context& ctx, std::string_view id, std::string_view from, std::string_view to) override;
  Status Update(const Context& ctx, std::string_view id, const TaskUpdate& update) override;
  Status UpdateExecution(const Context& ctx, std::string_view id, std::string_view status, std::string_view error,
                         TimePoint completed_at, int64_t duration_ms) override;
  Result<std::optional<std::string>> FinishExecution(const Context& ctx, std::string_view id, std::string_view status,
                                                     std::string_view error) override;
  Result<std::vector<EndedExecution>> EndExecutionsOfEndedRuns(const Context& ctx) override;
  Result<std::optional<Task>> ReopenOneTime(const Context& ctx, std::string_view id) override;
  Status RunLocked(const Context& ctx, std::string_view id, const std::function<Status(LockedTask&)>& fn) override;

 private:
  db::Pool& pool_;
};

// The UPDATE statement and its parameters for `update` (without the payload
// item, which needs the stored task): "UPDATE scheduled_tasks SET name = $1,
// ..., updated_at = NOW() WHERE id = $n". Empty when nothing is to change.
// Exposed for the tests of the parameter numbering.
struct UpdateStatement {
  std::string sql;
  pqxx::params params;
  int count = 0;  // parameters bound
};
UpdateStatement BuildUpdate(std::string_view id, const TaskUpdate& update,
                            const std::optional<std::string>& payload_json);

}  // namespace ostrel::scheduler
