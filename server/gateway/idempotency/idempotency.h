#pragma once

// Cached ingest results: a message that carries an idempotency key is
// answered with its earlier result instead of starting a second run. The
// interface `Store` is implemented over PostgreSQL by the database layer;
// RecordCompletion writes a finished run's outcome over the "accepted" entry
// written at ingestion. Store implementations are safe from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::gateway::idempotency {

inline constexpr std::chrono::hours kDefaultTTL{24};

// A cached ingest result. JSON keys "runId", "status", "error" (left out when
// empty), "result" (left out when empty).
struct Entry {
  std::string run_id;
  std::string status;  // "accepted", "completed" or "failed"
  std::string error;
  nlohmann::json result;  // the finished run's result object, or null

  // True exactly for "completed" and "failed".
  bool IsTerminal() const;

  bool operator==(const Entry&) const = default;
};

nlohmann::ordered_json ToJson(const Entry& entry);

// No method reports an error: Set logs its own failures, Get reports them
// as not found.
class Store {
 public:
  virtual ~Store() = default;
  // The entry under `key` whose time to live has not passed, or nullopt.
  virtual std::optional<Entry> Get(std::string_view key) = 0;
  // Stores or replaces the entry for `ttl` (implementations take 24 hours
  // for zero or less).
  virtual void Set(std::string_view key, const Entry& entry, std::chrono::nanoseconds ttl) = 0;

  // A run for a key is claimed before it is queued, so that of several
  // requests with one key that arrive together exactly one starts a run.
  //
  // Claims `key` for `ttl`: true when this caller now holds it, with an
  // "accepted" entry that names no run yet; false when an entry that has not
  // expired holds it (Get tells which run, once it names one). A claim whose
  // run was never named is taken over once it is old (its holder died). A
  // failed write counts as claimed, so that ingestion goes on. This default
  // is Get's answer, without the guarantee.
  virtual bool Claim(std::string_view key, std::chrono::nanoseconds ttl) {
    (void)ttl;
    return !Get(key).has_value();
  }
  // Names the claim's queued run: an "accepted" entry for `run_id`, unless
  // the run's outcome was recorded already. This default is Set.
  virtual void RecordAccepted(std::string_view key, std::string_view run_id, std::chrono::nanoseconds ttl) {
    Set(key, Entry{.run_id = std::string(run_id), .status = "accepted"}, ttl);
  }
  // Gives up a claim whose run was never queued; an entry naming a run stays.
  virtual void Unclaim(std::string_view key) { (void)key; }
};

// Stores the finished run's outcome under the message's key for 24 hours:
// "failed" with the error's text, else "completed", with the run's result.
// Nothing happens for an empty key or a null store.
void RecordCompletion(Store* store, std::string_view key, std::string_view run_id,
                      const std::optional<Error>& err, const nlohmann::json& result);

}  // namespace ostrel::gateway::idempotency
