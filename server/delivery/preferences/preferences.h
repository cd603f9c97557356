#pragma once

// The single user's delivery preferences: time zone, default channels,
// per-category overrides, quiet hours, the policy for answering on the
// channel a request came from, an escalation timeout and optional rate
// limits. They live in the one row of delivery_preferences; PgStore serves
// them from an in-memory copy that every successful read or save replaces,
// so routing never waits for the database.
//
// The quiet-hours functions are pure. PgStore is safe from any thread:
// reads are lock-free loads of one immutable record; saves are serialised so
// that the cached copy always ends equal to the row written last.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::delivery::preferences {

using TimePoint = std::chrono::system_clock::time_point;

// Where an answer to a channel message goes.
using OriginPolicy = std::string;
inline constexpr std::string_view kOriginOnly = "origin_only";
inline constexpr std::string_view kOriginPlusDefault = "origin_plus_default";
inline constexpr std::string_view kOriginWithFallback = "origin_with_fallback";

struct CategoryPreference {
  std::vector<std::string> channels;
  bool enabled = false;
  bool operator==(const CategoryPreference&) const = default;
};

struct QuietHours {
  bool enabled = false;
  std::string start;  // "HH:MM" in the user's zone
  std::string end;
  bool critical_bypass = true;
  bool operator==(const QuietHours&) const = default;
};

struct CategoryRateLimit {
  int max_per_hour = 0;
  int max_per_day = 0;
  bool operator==(const CategoryRateLimit&) const = default;
};

struct RateLimits {
  int max_per_hour = 0;
  int max_per_day = 0;
  std::map<std::string, CategoryRateLimit> per_category;
  bool operator==(const RateLimits&) const = default;
};

struct UserPreferences {
  std::string timezone;  // IANA name; empty means UTC
  std::vector<std::string> default_channels;  // in order
  std::map<std::string, CategoryPreference> category_overrides;
  std::optional<QuietHours> quiet_hours;
  OriginPolicy origin_channel_policy;
  int64_t escalation_timeout_sec = 0;
  std::optional<RateLimits> rate_limits;
  bool operator==(const UserPreferences&) const = default;
};

// The record every read starts from: "UTC", no channels, no overrides,
// quiet hours off 22:00-08:00 with critical bypass, "origin_only", 300 s, no
// rate limits.
UserPreferences DefaultPreferences();

// JSON forms with the API's keys: "timezone", "default_channels" (always a
// list), "category_overrides", "quiet_hours" and "rate_limits" left out when
// empty or absent, "origin_channel_policy", "escalation_timeout_sec".
nlohmann::ordered_json ToJson(const UserPreferences& prefs);
// Reads that form; missing keys keep their zero values. A value of the wrong
// type fails.
[[nodiscard]] Result<UserPreferences> PreferencesFromJson(const nlohmann::json& json);

class Store {
 public:
  virtual ~Store() = default;
  // The preferences; on failure the default record together with the error.
  [[nodiscard]] virtual std::pair<UserPreferences, std::optional<Error>> Get(const Context& ctx) = 0;
  // Replaces the stored record; no validation (the table rejects what it
  // must, and that error is returned).
  [[nodiscard]] virtual Status Save(const Context& ctx, const UserPreferences& prefs) = 0;
};

class PgStore final : public Store {
 public:
  // `pool` must outlive the store.
  explicit PgStore(db::Pool& pool);
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Reads the row into the cache. On failure the cache stays as it was.
  [[nodiscard]] Status Load(const Context& ctx);

  // Store. Get serves the cached copy without the database once a read or
  // save succeeded; until then it reads the row on every call.
  [[nodiscard]] std::pair<UserPreferences, std::optional<Error>> Get(const Context& ctx) override;
  [[nodiscard]] Status Save(const Context& ctx, const UserPreferences& prefs) override;

 private:
  [[nodiscard]] Result<UserPreferences> Read(const Context& ctx);

  db::Pool& pool_;
  // Serialises Save's write and cache update, and a read's cache fill, so a
  // slower read never overwrites a newer save.
  std::mutex write_mu_;
  uint64_t saves_ = 0;  // guarded by write_mu_
  std::atomic<std::shared_ptr<const UserPreferences>> cache_;
};

// Minutes after midnight of "HH:MM" (hour 0-23, minute 0-59, leading zeros
// allowed). Errors: "invalid time format %q, expected HH:MM", "invalid hour
// in %q", "invalid minute in %q", with the whole text quoted.
[[nodiscard]] Result<int> ParseHHMM(std::string_view text);

// Whether `now` falls in the quiet window, in the zone `timezone` (empty and
// "UTC" are UTC, "Local" the server's zone). A window across midnight runs
// from start to end of the next day; equal start and end are never active.
// An absent, disabled or incomplete window, an unknown zone or a bad time
// is false.
bool IsQuietHoursActive(const std::optional<QuietHours>& hours, std::string_view timezone, TimePoint now);

// The next instant strictly after `now` at which the window's end falls, on
// the wall clock of `timezone`; the zero time (TimePoint{}) when the window
// is absent or disabled, has no end, the end does not parse or the zone is
// unknown. Does not ask whether the window is active now.
TimePoint QuietHoursEnd(const std::optional<QuietHours>& hours, std::string_view timezone, TimePoint now);

}  // namespace ostrel::delivery::preferences
