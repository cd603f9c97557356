#pragma once

// The dead-letter queue: notifications the delivery outbox gave up on, kept
// in `scheduler_dlq` so that they can be listed, replayed and purged. A purge
// only stamps `purged_at`; purged entries are invisible to every read. Holds
// only the pool; safe from any thread.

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
#include "server/scheduler/task.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::scheduler {

struct DLQEntry {
  std::string id;
  std::string notification_id;
  std::string task_id;
  std::string exec_id;
  std::string category;
  std::string urgency;
  std::string body;
  std::string target_channel;
  std::string error;
  std::string error_category;  // permanent, exhausted_retries, no_target, channel_not_found
  int attempt_count = 0;
  TimePoint original_created_at{};
  TimePoint moved_at{};
  std::optional<TimePoint> replayed_at;
  std::optional<TimePoint> purged_at;
};

nlohmann::ordered_json ToJson(const DLQEntry& entry);

struct DLQFilter {
  std::string task_id;
  std::string error_category;
  int limit = 0;
  int offset = 0;
};

// A replay's claim was lost: the entry was replayed already.
inline constexpr Sentinel kErrAlreadyReplayed{"DLQ entry already replayed"};

// The new pending delivery a replay makes of an entry.
struct ReplayDelivery {
  std::string id;               // a new UUID, also the idempotency key
  std::string category;
  std::string urgency;
  std::string body;
  std::string target_channel;
  std::string session_id;       // the entry's task id
};

// Where a replay writes its delivery: the delivery outbox, on the replay's
// own transaction, so that the claim and the delivery commit together.
class ReplayOutbox {
 public:
  virtual ~ReplayOutbox() = default;
  // Throws what libpqxx throws.
  virtual void InsertPending(pqxx::work& tx, const ReplayDelivery& delivery) = 0;
};

class DLQStore {
 public:
  // `pool` must outlive the store.
  explicit DLQStore(db::Pool& pool) : pool_(pool) {}

  [[nodiscard]] Status MoveToDLQ(const Context& ctx, const DLQEntry& entry);
  // Live entries, newest moved first, and their total.
  [[nodiscard]] Result<std::pair<std::vector<DLQEntry>, int>> List(const Context& ctx, const DLQFilter& filter);
  // "DLQ entry not found: <id>" for an unknown or purged entry.
  [[nodiscard]] Result<DLQEntry> Get(const Context& ctx, std::string_view id);
  [[nodiscard]] Status MarkReplayed(const Context& ctx, std::string_view id);
  [[nodiscard]] Result<int64_t> Purge(const Context& ctx, std::chrono::nanoseconds age);
  [[nodiscard]] Status PurgeByID(const Context& ctx, std::string_view id);

  // Replays `id` in one transaction: claims the entry (stamping replayed_at
  // when it is live and not replayed yet) and writes its new delivery, with
  // `delivery_id`, to `outbox`. Returns the delivery's id. Failures: an
  // unknown or purged entry "DLQ entry not found: <id>" and a lost claim
  // kErrAlreadyReplayed (both kLookup); a failed delivery insert (kInsert)
  // rolls the claim back.
  enum class ReplayFailure { kLookup, kInsert };
  struct ReplayError {
    ReplayFailure kind;
    Error error;
  };
  [[nodiscard]] std::optional<ReplayError> Replay(const Context& ctx, std::string_view id,
                                                  const std::string& delivery_id, ReplayOutbox& outbox);

 private:
  db::Pool& pool_;
};

}  // namespace ostrel::scheduler
