#pragma once

// IdempotencyStore keeps the final outcome of a run under the client's
// idempotency key (table `idempotency`), with an expiry, so that a repeated
// ingest request is answered from the record instead of starting a second
// run. Expiry is decided by Get itself, so an expired record is invisible
// even before the cleanup thread (every `cleanup_interval`) deletes it.
//
// Like the gateway interface it serves, nothing here returns an error: Set
// logs a failure ("idempotency Set failed" with the key) and drops it, Get
// reports one as not found. No statement is bound to a caller's
// cancellation. Safe from any thread; of two writers of one key the later
// wins.

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/log.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::db::idempotency {

// The statuses the table accepts.
inline constexpr std::string_view kStatusAccepted = "accepted";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

// The lifetime of a record stored with a time-to-live of zero or less.
inline constexpr std::chrono::hours kDefaultTTL{24};

// A recorded ingest result.
struct Entry {
  std::string run_id;
  std::string status;
  std::string error;
  nlohmann::json result;  // a JSON object, or null when there is none

  // True exactly for "completed" and "failed".
  bool IsTerminal() const;
  bool operator==(const Entry&) const = default;
};

struct IdempotencyStoreOptions {
  // Time between cleanup passes (the first one this long after creation).
  std::chrono::nanoseconds cleanup_interval = std::chrono::minutes(10);
  // The server's time, from which expiries are computed. Not owned;
  // RealClock() when null.
  Clock* clock = nullptr;
  // How long a claim may name no run before another request takes it over:
  // its holder queues the run at once, so a claim this old lost its holder.
  std::chrono::seconds stale_claim{30};
};

class IdempotencyStore {
 public:
  // Starts the cleanup thread. `pool` must outlive the store; records are
  // logged with "component"="idempotency".
  IdempotencyStore(Pool& pool, log::Logger logger, IdempotencyStoreOptions options = {});
  IdempotencyStore(const IdempotencyStore&) = delete;
  IdempotencyStore& operator=(const IdempotencyStore&) = delete;
  ~IdempotencyStore();  // Close()

  // The record under `key` while it has not expired by the database's
  // time; nullopt for an empty key, no or an expired record, or a failed
  // read. A stored result that is not a JSON object reads as none.
  std::optional<Entry> Get(std::string_view key);

  // Records `entry` under `key`, expiring `ttl` after the clock's now (24
  // hours for a ttl of zero or less), replacing a record already there.
  // Nothing for an empty key.
  void Set(std::string_view key, const Entry& entry, std::chrono::nanoseconds ttl);

  // Claims `key` for a run about to be queued: true when this caller now
  // holds it (an "accepted" record with an empty run ID, expiring `ttl`
  // after the clock's now), false when a record that has not expired holds
  // it. A claim still naming no run after `stale_claim` is taken over, as
  // is an expired record. A failed write is logged and counts as claimed.
  bool Claim(std::string_view key, std::chrono::nanoseconds ttl);
  // Names the claimed run: the record's run ID becomes `run_id` while it is
  // still the claim's (a record the run's end wrote first stays).
  void RecordAccepted(std::string_view key, std::string_view run_id);
  // Deletes the claim under `key` while it names no run.
  void Unclaim(std::string_view key);

  // Stops the cleanup thread (a pass in progress runs to its end) and waits
  // for it. Idempotent.
  void Close();

 private:
  void CleanupLoop();

  Pool& pool_;
  const log::Logger logger_;
  const IdempotencyStoreOptions options_;
  Clock& clock_;
  Context background_ = Context::Background();  // set once in the constructor; ends with Close
  CancelFunc cancel_;
  std::mutex close_mu_;
  std::jthread cleaner_;  // last: started after everything above, joined by Close
};

// An IdempotencyStore over `pool`, cleaning up from the start.
std::unique_ptr<IdempotencyStore> NewIdempotencyStore(Pool& pool,
                                                      log::Logger logger = log::Default(),
                                                      IdempotencyStoreOptions options = {});

}  // namespace ostrel::db::idempotency
