#pragma once

// The configuration manager: the server's single source of effective
// configuration. It resolves every defined key from the key's environment
// variable, its stored value or its default (in that order), decrypts and
// validates the results and publishes them as an immutable Snapshot that
// readers take without locking. Writes go through the store; a notifier keeps
// the snapshot current when values change in the database; callbacks
// registered for key prefixes run when effective values change.
//
// Thread contract: every method is safe from any thread. Callbacks run one
// after another and in the order the snapshots were published, on the thread
// that rebuilt a snapshot (the notifier's, or a caller of Set, SetMany,
// Rollback or Reload) or on one delivering earlier changes at the time. Set,
// SetMany, Rollback and Reload return once the callbacks of their changes
// have run; called from inside a callback, they return at once and their
// changes are delivered after that callback returns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/config/encryptor.h"
#include "server/config/store/records.h"

namespace ostrel::config {

// What the manager needs of the configuration store. Errors come back as the
// store made them (its sentinels included); the manager does not wrap them.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // Every definition, ordered by category, sort order, key.
  [[nodiscard]] virtual Result<std::vector<store::Definition>> ListDefinitions(
      const Context& ctx) = 0;
  // Every stored value.
  [[nodiscard]] virtual Result<std::vector<store::Value>> ListValues(const Context& ctx) = 0;
  // store::kErrUnknownKey when the key has no definition.
  [[nodiscard]] virtual Result<store::Definition> GetDefinition(const Context& ctx,
                                                                std::string_view key) = 0;
  // Writes the stored form of a value and one history record; the new version.
  [[nodiscard]] virtual Result<int> SetValue(const Context& ctx, std::string_view key,
                                             std::string_view value, std::string_view updated_by,
                                             std::string_view reason) = 0;
  // Newest first, at most `limit` (20 when limit <= 0).
  [[nodiscard]] virtual Result<std::vector<store::ChangeRecord>> History(const Context& ctx,
                                                                         std::string_view key,
                                                                         int limit) = 0;
  // The record that produced `version` of `key`.
  [[nodiscard]] virtual Result<store::ChangeRecord> HistoryVersion(const Context& ctx,
                                                                   std::string_view key,
                                                                   int version) = 0;
};

// Background work that runs an action whenever stored values may have
// changed; destroying it stops the work and waits for it.
class Notifier {
 public:
  virtual ~Notifier() = default;
};

// Starts the manager's notifier on `ctx` with `action` (the manager's reload).
using NotifierStarter =
    std::function<std::unique_ptr<Notifier>(const Context& ctx, std::function<void()> action)>;

// One published, immutable resolution of every definition.
struct Snapshot {
  std::map<std::string, store::ResolvedValue, std::less<>> values;  // one per definition
  // The latest updated_at among the stored rows the build used (or that the
  // environment overrode); the zero instant without any.
  store::TimePoint max_updated_at;
  store::TimePoint loaded_at;  // when the build finished
  bool stale = false;          // a later rebuild failed
  std::string stale_error;     // that failure's text
  // Builds are numbered in the order of their reads; a snapshot never
  // replaces one with a higher number.
  uint64_t generation = 0;

  // The entry of `key`, or nullptr. Valid as long as the snapshot.
  const store::ResolvedValue* Get(std::string_view key) const;
};

inline constexpr std::string_view kHealthOk = "ok";
inline constexpr std::string_view kHealthDegraded = "degraded";
inline constexpr std::string_view kHealthUnhealthy = "unhealthy";

// Counts over the current snapshot.
struct HealthSummary {
  std::string status;  // kHealthOk, kHealthDegraded or kHealthUnhealthy
  int total_keys = 0;
  int configured = 0;  // db, env, default and dep_missing entries
  int missing = 0;
  int invalid = 0;
  int from_env = 0;
  int from_db = 0;
  int from_default = 0;
  bool stale_cache = false;
  std::string last_reload_at;  // RFC 3339 with offset; empty without a snapshot
};

// Fields in order: "status", "total_keys", "configured", "missing",
// "invalid", "from_env", "from_db", "from_default", "stale_cache",
// "last_reload_at" (left out when empty).
void to_json(nlohmann::ordered_json& j, const HealthSummary& h);

// Called with a changed key and its new effective value (secrets decrypted).
using ChangeCallback = std::function<void(const std::string& key, const std::string& value)>;
// An extra check of one key's coerced value before it is stored.
using ExtraValidator = std::function<Status(std::string_view value)>;

class Manager {
 public:
  struct Options {
    // Reads environment variables; empty means the process environment.
    EnvLookup getenv;
    // The clock of LoadedAt and LastReloadAt.
    const Clock* clock = &RealClock();
  };

  // A manager over `store`. `start_notifier` starts the notifier at Load
  // (empty: none); `encryptor` (nullable) must outlive the manager; without
  // one, secrets cannot be set and encrypted stored secrets are invalid.
  // Nothing is read until Load.
  Manager(std::unique_ptr<ConfigStore> store, NotifierStarter start_notifier,
          const Encryptor* encryptor, log::Logger logger, Options options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Close(), then the callbacks' and validators' tables go.
  ~Manager();

  // First build and publish (no callbacks fire), then starts the notifier.
  // Errors: "config: initial load: <cause>"; nothing is published then and
  // no notifier starts. Call once.
  [[nodiscard]] Status Load(const Context& ctx);

  // Rebuilds and publishes, then fires the callbacks for the values that
  // changed. On failure the current snapshot stays, marked stale, and the
  // error reads "config: reload: <cause>". A rebuild overtaken by a newer one
  // publishes nothing and succeeds.
  [[nodiscard]] Status Reload(const Context& ctx);

  // Stops the notifier and background work; the snapshot stays readable.
  // Idempotent.
  void Close();

  // Validates, coerces, encrypts (secrets) and stores `value`, then rebuilds.
  // Errors: store::kErrUnknownKey, store::kErrReadOnly, a validation error
  // (store::kErrValidation), "config: validate <key>: ..." from an extra
  // validator, "config: cannot set secret <key> without encryption enabled",
  // "config: encrypt: ...", or the store's error. Nothing is written when
  // any check fails. A failed rebuild afterwards is only logged. A secret
  // key that has a value, given its mask (store::IsMaskedSecret: what the
  // listings show of it), keeps its value: success, nothing written.
  [[nodiscard]] Status Set(const Context& ctx, std::string_view key, std::string_view value,
                           std::string_view updated_by, std::string_view reason);

  // Set for each item in order ("system" when an item names no updater); the
  // first failure stops the batch with "config: set <key>: <cause>". Items
  // written before it stay written.
  [[nodiscard]] Status SetMany(const Context& ctx, const std::vector<store::SetItem>& items);

  // Stores again the value that produced `version` of `key`, under the same
  // checks as Set, with reason "rollback to version <n>", then rebuilds.
  // Secret and sensitive keys are refused (their history holds no values).
  [[nodiscard]] Status Rollback(const Context& ctx, std::string_view key, int version,
                                std::string_view updated_by);

  // Appends a callback for keys starting with `pattern` ("*" or "" for
  // every key). Callbacks stay registered for the manager's life.
  void OnChange(std::string pattern, ChangeCallback callback);
  // Sets (or replaces) the extra validator of exactly `key`.
  void RegisterValidator(std::string key, ExtraValidator validator);

  // The current snapshot; nullptr before the first successful Load.
  std::shared_ptr<const Snapshot> GetSnapshot() const;
  // The entry of `key` in the current snapshot.
  std::optional<store::ResolvedValue> Get(std::string_view key) const;
  // Getters on the effective value, whatever the key's state; zero values
  // for unknown keys and before Load.
  std::string GetString(std::string_view key) const;
  std::string GetSecret(std::string_view key) const;
  // True only for "1", "true" or "yes" in any case.
  bool GetBool(std::string_view key) const;
  // Base 10 with optional sign; beyond 64 bits the nearest limit; else 0.
  int64_t GetInt(std::string_view key) const;
  // Duration notation ("30s", "1h30m"); 0 when unreadable.
  std::chrono::nanoseconds GetDuration(std::string_view key) const;

  // One error per problem key of the current snapshot: "invalid" (its
  // error), "missing" ("required key has no value"), "dep_missing"
  // ("dependency not satisfied"). Empty without a snapshot.
  std::vector<store::ValidationError> Validate(const Context& ctx) const;
  HealthSummary Health() const;

  // The store's answers, unchanged.
  [[nodiscard]] Result<std::vector<store::ChangeRecord>> History(const Context& ctx,
                                                                 std::string_view key, int limit);
  [[nodiscard]] Result<std::vector<store::Definition>> ListDefinitions(const Context& ctx);

 private:
  struct Registered {
    std::string pattern;
    ChangeCallback callback;
  };
  struct FireJob {
    std::shared_ptr<const Snapshot> before;
    std::shared_ptr<const Snapshot> after;
  };

  // Reads definitions and values (one build at a time), then resolves them.
  [[nodiscard]] Result<std::shared_ptr<Snapshot>> Build(const Context& ctx);
  // Waits until no other build is reading, or ctx ends (its error).
  [[nodiscard]] Status AwaitReadTurn(const Context& ctx);
  void EndReadTurn();
  // Publishes `next` unless a newer snapshot is in place; true when published.
  // With `fire`, queues the callbacks for the changes against the snapshot
  // it replaced and returns once they (and every job queued before, which
  // covers a newer snapshot already in place) have run.
  bool Publish(std::shared_ptr<const Snapshot> next, bool fire);
  // Marks the current snapshot stale unless one built by a build numbered
  // above `started_after` is in place.
  void MarkStale(uint64_t started_after, const Error& err);
  // Delivers the queued jobs, or waits until another thread has delivered
  // the first `job` of them.
  void DrainCallbacks(uint64_t job);
  void FireChanges(const Snapshot& before, const Snapshot& after);
  // Checks, coerces and prepares the stored form of `value` for `def`.
  [[nodiscard]] Result<std::string> PrepareWrite(const store::Definition& def,
                                                 std::string_view value);
  std::optional<std::string> LookupEnv(const std::string& name) const;

  // Constant after construction.
  const std::unique_ptr<ConfigStore> store_;
  const NotifierStarter start_notifier_;
  const Encryptor* const encryptor_;
  const log::Logger logger_;
  const Options options_;
  Context background_;           // set once in the constructor
  CancelFunc cancel_background_;  // set once in the constructor

  std::atomic<std::shared_ptr<const Snapshot>> current_;  // replaced under cache_mu_
  std::mutex cache_mu_;

  std::mutex read_mu_;
  std::condition_variable read_cv_;
  bool reading_ = false;  // guarded by read_mu_; a build is reading
  std::atomic<uint64_t> next_generation_{0};  // raised under the read turn

  mutable std::shared_mutex callbacks_mu_;
  std::vector<Registered> callbacks_;  // guarded by callbacks_mu_

  mutable std::shared_mutex validators_mu_;
  std::map<std::string, ExtraValidator, std::less<>> validators_;  // guarded by validators_mu_

  std::mutex fire_mu_;
  std::condition_variable fire_done_;  // a job was delivered, or draining stopped
  std::deque<FireJob> fire_queue_;  // guarded by fire_mu_; in publish order
  bool firing_ = false;             // guarded by fire_mu_; a thread is draining the queue
  std::thread::id firing_thread_;   // guarded by fire_mu_; the draining thread
  uint64_t queued_jobs_ = 0;        // guarded by fire_mu_; jobs queued so far
  uint64_t delivered_jobs_ = 0;     // guarded by fire_mu_; of which delivered

  std::mutex notifier_mu_;
  bool closed_ = false;                 // guarded by notifier_mu_
  std::unique_ptr<Notifier> notifier_;  // guarded by notifier_mu_; last: stopped first
};

}  // namespace ostrel::config
