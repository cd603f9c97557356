#pragma once

// The configuration store: the only code that reads and writes the tables
// config_definitions, config_values and config_change_history. It runs over
// the shared pool, keeps no state and no cache, logs nothing and never
// retries; failures come back wrapped as "configstore: <operation>: <cause>".
// Safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/config/store/records.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::config::store {

class PgStore {
 public:
  // `pool` must outlive the store.
  explicit PgStore(db::Pool& pool) : pool_(pool) {}
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Every definition, ordered by category, sort order, key.
  [[nodiscard]] Result<std::vector<Definition>> ListDefinitions(const Context& ctx);
  // The definitions of one category, ordered by sort order, key.
  [[nodiscard]] Result<std::vector<Definition>> ListDefinitionsByCategory(const Context& ctx,
                                                                          std::string_view category);
  // kErrUnknownKey (unwrapped) when there is no such definition.
  [[nodiscard]] Result<Definition> GetDefinition(const Context& ctx, std::string_view key);

  // Every stored value, ordered by key.
  [[nodiscard]] Result<std::vector<Value>> ListValues(const Context& ctx);
  // The stored value of `key`; nullopt (not an error) when none was set.
  [[nodiscard]] Result<std::optional<Value>> GetValue(const Context& ctx, std::string_view key);

  // Writes `value` (already in stored form: coerced, secrets encrypted) in
  // one transaction: the version goes up by one (1 on the first write) and
  // one history record is appended, with "[REDACTED]" for both values of a
  // sensitive key. Returns the new version. The commit releases one
  // `config_changed` notification with the key; a failed write leaves no
  // trace. Writers of one key are serialised, first writes included.
  [[nodiscard]] Result<int> SetValue(const Context& ctx, std::string_view key,
                                     std::string_view value, std::string_view updated_by,
                                     std::string_view reason);

  // The key's history, newest first, at most `limit` records (20 when
  // limit <= 0).
  [[nodiscard]] Result<std::vector<ChangeRecord>> History(const Context& ctx, std::string_view key,
                                                          int limit);
  // The record that produced `version` of `key`; "configstore: version <n>
  // not found for key <quoted key>" when there is none.
  [[nodiscard]] Result<ChangeRecord> HistoryVersion(const Context& ctx, std::string_view key,
                                                    int version);

  // True when some stored value was updated after `instant`.
  [[nodiscard]] Result<bool> HasChangesAfter(const Context& ctx, TimePoint instant);
  // The distinct categories, sorted.
  [[nodiscard]] Result<std::vector<std::string>> Categories(const Context& ctx);

 private:
  db::Pool& pool_;
};

}  // namespace ostrel::config::store
