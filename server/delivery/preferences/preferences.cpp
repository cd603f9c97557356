/*
 * Moves one delivery preferences record between its struct, its JSON form and a single database
 * row, and answers time-of-day questions about its quiet window. Save writes the row and then
 * publishes the record to an in-memory cache; Get serves that cache and, while it is still empty,
 * goes through Load and Read to the row. write_mu_ and the saves_ counter decide which cache
 * update wins. The JSON helpers report bad input by throwing, and their callers turn that into an
 * Error or, for stored JSON, into an empty part.
 */
#include "server/delivery/preferences/preferences.h"

#include <charconv>
#include <optional>
#include <stdexcept>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::delivery::preferences {
namespace {

// Read picks these columns by position, r[0] to r[9], so a column added or moved here must change
// there too. The JSON columns are cast to text because Read parses them itself.
constexpr const char* kSelect =
    "SELECT timezone, default_channels, category_overrides::text, quiet_hours_enabled, quiet_hours_start, "
    "quiet_hours_end, quiet_hours_critical_bypass, origin_channel_policy, escalation_timeout_sec, "
    "rate_limits::text FROM delivery_preferences WHERE id = 1";

// $1 to $10 follow the order of the params list in Save.
constexpr const char* kUpdate =
    "UPDATE delivery_preferences SET timezone = $1, default_channels = $2::text[], category_overrides = "
    "$3::jsonb, quiet_hours_enabled = $4, quiet_hours_start = $5, quiet_hours_end = $6, "
    "quiet_hours_critical_bypass = $7, origin_channel_policy = $8, escalation_timeout_sec = $9, rate_limits = "
    "$10::jsonb, updated_at = NOW() WHERE id = 1";

nlohmann::ordered_json OverridesJson(const std::map<std::string, CategoryPreference>& overrides) {
  // object() makes an empty map come out as {}; a default-constructed value would be null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, o] : overrides) j[name] = {{"channels", o.channels}, {"enabled", o.enabled}};
  return j;
}

nlohmann::ordered_json RateLimitsJson(const RateLimits& r) {
  nlohmann::ordered_json j;
  j["max_per_hour"] = r.max_per_hour;
  j["max_per_day"] = r.max_per_day;
  if (!r.per_category.empty()) {
    nlohmann::ordered_json per = nlohmann::ordered_json::object();
    for (const auto& [name, l] : r.per_category) {
      per[name] = {{"max_per_hour", l.max_per_hour}, {"max_per_day", l.max_per_day}};
    }
    j["per_category"] = std::move(per);
  }
  return j;
}

// Throws nlohmann's type errors; callers turn them into Errors.
std::map<std::string, CategoryPreference> OverridesFrom(const nlohmann::json& j) {
  std::map<std::string, CategoryPreference> out;
  if (!j.is_object()) throw std::invalid_argument("category overrides are not an object");
  for (const auto& [name, o] : j.items()) {
    if (!o.is_object()) throw std::invalid_argument("override " + name + " is not an object");
    CategoryPreference p;
    // A null counts as a missing key, and the field keeps its initial value. An entry without
    // "enabled" therefore reads as disabled: {"channels": ["a"]} gives one channel and enabled =
    // false.
    if (auto it = o.find("channels"); it != o.end() && !it->is_null()) p.channels = it->get<std::vector<std::string>>();
    if (auto it = o.find("enabled"); it != o.end() && !it->is_null()) p.enabled = it->get<bool>();
    out[name] = std::move(p);
  }
  return out;
}

// Throws on a bad number or entry. PreferencesFromJson turns the exception into an Error, while
// Read catches it and leaves the limits unset. Limits that are missing or null stay 0.
RateLimits RateLimitsFrom(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("rate limits are not an object");
  RateLimits r;
  if (auto it = j.find("max_per_hour"); it != j.end() && !it->is_null()) {
    // A plain get<int>() would cut 2.5 down to 2 and convert an oversized number without
    // complaint.
    r.max_per_hour = json::WholeNumberOrThrow<int>(*it, "max_per_hour");
  }
  if (auto it = j.find("max_per_day"); it != j.end() && !it->is_null()) {
    r.max_per_day = json::WholeNumberOrThrow<int>(*it, "max_per_day");
  }
  if (auto it = j.find("per_category"); it != j.end() && it->is_object()) {
    for (const auto& [name, l] : it->items()) {
      if (!l.is_object()) throw std::invalid_argument("rate limit " + name + " is not an object");
      CategoryRateLimit c;
      if (auto h = l.find("max_per_hour"); h != l.end() && !h->is_null()) {
        c.max_per_hour = json::WholeNumberOrThrow<int>(*h, "max_per_hour");
      }
      if (auto d = l.find("max_per_day"); d != l.end() && !d->is_null()) {
        c.max_per_day = json::WholeNumberOrThrow<int>(*d, "max_per_day");
      }
      r.per_category[name] = c;
    }
  }
  return r;
}

// Stores an empty quiet-hours time as SQL NULL; Read keeps the default time where it finds NULL.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The zone of a preference name; null when unknown.
const std::chrono::time_zone* Zone(std::string_view name) {
  // The library reports an unknown zone by throwing std::runtime_error; here it becomes nullptr,
  // so callers need a null check and no try block. The pointer refers to the library's own time
  // zone database and must not be deleted.
  try {
    if (name.empty() || name == "UTC") return std::chrono::locate_zone("UTC");
    if (name == "Local") return std::chrono::current_zone();
    return std::chrono::locate_zone(name);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// Parses the whole of s as a decimal int. from_chars stops at the first character it cannot use,
// so `end` must reach the end of s: "5x" stops at the x and fails. A leading minus sign is
// accepted, which is why ParseHHMM also tests for values below 0. Overflow is reported through ec.
bool Digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Channels, overrides and rate limits are not named here and stay empty. Read lays the row over
// this record and dereferences quiet_hours without a check, so that member must stay set.
UserPreferences DefaultPreferences() {
  return UserPreferences{
      .timezone = "UTC",
      .quiet_hours = QuietHours{.enabled = false, .start = "22:00", .end = "08:00", .critical_bypass = true},
      .origin_channel_policy = std::string(kOriginOnly),
      .escalation_timeout_sec = 300};
}

// ordered_json keeps insertion order, so the order of the statements below is the key order of the
// output.
nlohmann::ordered_json ToJson(const UserPreferences& p) {
  nlohmann::ordered_json j;
  j["timezone"] = p.timezone;
  j["default_channels"] = p.default_channels;
  if (!p.category_overrides.empty()) j["category_overrides"] = OverridesJson(p.category_overrides);
  if (p.quiet_hours) {
    j["quiet_hours"] = {{"enabled", p.quiet_hours->enabled},
                        {"start", p.quiet_hours->start},
                        {"end", p.quiet_hours->end},
                        {"critical_bypass", p.quiet_hours->critical_bypass}};
  }
  j["origin_channel_policy"] = p.origin_channel_policy;
  j["escalation_timeout_sec"] = p.escalation_timeout_sec;
  if (p.rate_limits) j["rate_limits"] = RateLimitsJson(*p.rate_limits);
  return j;
}

Result<UserPreferences> PreferencesFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("preferences: not a JSON object");
  try {
    // Starts from a plain UserPreferences, not from DefaultPreferences(): {} gives an empty time
    // zone, a timeout of 0 and no quiet hours.
    UserPreferences p;
    if (auto it = j.find("timezone"); it != j.end() && !it->is_null()) p.timezone = it->get<std::string>();
    if (auto it = j.find("default_channels"); it != j.end() && !it->is_null()) {
      p.default_channels = it->get<std::vector<std::string>>();
    }
    if (auto it = j.find("category_overrides"); it != j.end() && !it->is_null()) {
      p.category_overrides = OverridesFrom(*it);
    }
    if (auto it = j.find("quiet_hours"); it != j.end() && !it->is_null()) {
      // The member initialisers apply to missing keys: without "critical_bypass" the bypass stays
      // on, and without a start or end the window is incomplete and IsQuietHoursActive returns
      // false.
      QuietHours q;
      if (auto v = it->find("enabled"); v != it->end() && !v->is_null()) q.enabled = v->get<bool>();
      if (auto v = it->find("start"); v != it->end() && !v->is_null()) q.start = v->get<std::string>();
      if (auto v = it->find("end"); v != it->end() && !v->is_null()) q.end = v->get<std::string>();
      if (auto v = it->find("critical_bypass"); v != it->end() && !v->is_null()) q.critical_bypass = v->get<bool>();
      p.quiet_hours = q;
    }
    if (auto it = j.find("origin_channel_policy"); it != j.end() && !it->is_null()) {
      p.origin_channel_policy = it->get<std::string>();
    }
    if (auto it = j.find("escalation_timeout_sec"); it != j.end() && !it->is_null()) {
      p.escalation_timeout_sec = json::WholeNumberOrThrow<int64_t>(*it, "escalation_timeout_sec");
    }
    if (auto it = j.find("rate_limits"); it != j.end() && !it->is_null()) p.rate_limits = RateLimitsFrom(*it);
    return p;
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "preferences"));
  }
}

// ---- PgStore ----

PgStore::PgStore(db::Pool& pool) : pool_(pool) {}

Result<UserPreferences> PgStore::Read(const Context& ctx) {
  Result<pqxx::result> rows = db::ExecOne(ctx, pool_, kSelect, pqxx::params{}, "");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail("delivery preferences: no row");
  // Laying the row over the defaults turns NULL quiet-hours times into 22:00 and 08:00. Columns
  // converted with as<>() and no is_null test must hold a value, since the conversion throws on
  // NULL and the whole read then fails.
  UserPreferences p = DefaultPreferences();
  try {
    const pqxx::row r = (*rows)[0];
    p.timezone = r[0].as<std::string>();
    p.default_channels.clear();
    auto array = r[1].as_sql_array<std::string>();
    for (size_t i = 0; i < array.size(); ++i) p.default_channels.push_back(array[i]);
    if (const std::string overrides = r[2].is_null() ? "" : r[2].as<std::string>();
        !overrides.empty() && overrides != "{}") {
      // The final false turns off parse exceptions: malformed text gives a discarded value, which
      // is not an object and is skipped by the next test.
      nlohmann::json j = nlohmann::json::parse(overrides, nullptr, false);
      if (j.is_object()) {
        try {
          p.category_overrides = OverridesFrom(j);
        } catch (const std::exception&) {
          p.category_overrides.clear();  // a stored value that does not decode is ignored
        }
      }
    }
    QuietHours q = *p.quiet_hours;
    q.enabled = r[3].as<bool>();
    if (!r[4].is_null()) q.start = r[4].as<std::string>();
    if (!r[5].is_null()) q.end = r[5].as<std::string>();
    q.critical_bypass = r[6].as<bool>();
    p.quiet_hours = q;
    p.origin_channel_policy = r[7].as<std::string>();
    p.escalation_timeout_sec = r[8].as<int64_t>();
    if (!r[9].is_null()) {
      nlohmann::json j = nlohmann::json::parse(r[9].as<std::string>(), nullptr, false);
      if (j.is_object()) {
        try {
          p.rate_limits = RateLimitsFrom(j);
        } catch (const std::exception&) {
          p.rate_limits.reset();
        }
      }
    }
  } catch (const std::exception& e) {
    return Fail(db::ToError(e));
  }
  return p;
}

Status PgStore::Load(const Context& ctx) {
  std::unique_lock lock{write_mu_};
  // The count is taken under the lock but the row is read without it, so a slow query does not
  // hold up Save. If saves_ was 3 and a save raises it to 4 during the query, the row just read is
  // dropped and Load still returns OK, because that save has filled the cache.
  const uint64_t saves = saves_;
  lock.unlock();
  Result<UserPreferences> read = Read(ctx);
  if (!read) return Fail(read.error());
  lock.lock();
  // A save that finished while the row was read is newer than what was read.
  if (saves_ == saves) cache_.store(std::make_shared<const UserPreferences>(std::move(*read)));
  return OkStatus();
}

// The shared_ptr keeps the record alive while it is copied, even if a save replaces the cache
// meanwhile. A failed Load leaves the cache empty, so the next call tries the database again.
std::pair<UserPreferences, std::optional<Error>> PgStore::Get(const Context& ctx) {
  if (std::shared_ptr<const UserPreferences> cached = cache_.load()) return {*cached, std::nullopt};
  if (Status st = Load(ctx); !st) return {DefaultPreferences(), st.error()};
  // After an OK Load the cache holds either the row just read or the record of a save that
  // overtook it.
  if (std::shared_ptr<const UserPreferences> cached = cache_.load()) return {*cached, std::nullopt};
  return {DefaultPreferences(), Error("delivery preferences: not loaded")};
}

Status PgStore::Save(const Context& ctx, const UserPreferences& p) {
  std::string overrides = "{}";
  if (!p.category_overrides.empty()) overrides = OverridesJson(p.category_overrides).dump();
  // Without rate limits this stays unset and is stored as NULL, which Read turns back into absent
  // limits.
  std::optional<std::string> limits;
  if (p.rate_limits) limits = RateLimitsJson(*p.rate_limits).dump();
  const bool has_hours = p.quiet_hours.has_value();
  // Without quiet hours the row gets false, NULL, NULL and true, which Read returns as the
  // disabled default window, not as an absent one. The values are built before the lock is taken,
  // so serialising does not lengthen the time it is held.
  pqxx::params params{p.timezone,
                      p.default_channels,
                      overrides,
                      has_hours ? p.quiet_hours->enabled : false,
                      has_hours ? NullIfEmpty(p.quiet_hours->start) : std::nullopt,
                      has_hours ? NullIfEmpty(p.quiet_hours->end) : std::nullopt,
                      has_hours ? p.quiet_hours->critical_bypass : true,
                      p.origin_channel_policy,
                      p.escalation_timeout_sec,
                      limits};
  // Held across the write: two saves are applied to the row and the cache in
  // the same order, so the cache ends equal to the row written last.
  std::lock_guard lock{write_mu_};
  Result<pqxx::result> done = db::ExecOne(ctx, pool_, kUpdate, std::move(params), "");
  // A failed write returns before saves_ and the cache change, so readers keep the previous record
  // and a Load in progress may still store its row.
  if (!done) return Fail(done.error());
  ++saves_;
  cache_.store(std::make_shared<const UserPreferences>(p));
  return OkStatus();
}

// ---- Quiet hours ----

Result<int> ParseHHMM(std::string_view text) {
  // Splits at the first colon, so a second one lands in the minute text and is refused there:
  // "08:00:00" leaves "00:00".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Fail("invalid time format " + Quote(text) + ", expected HH:MM");
  }
  int hour = 0;
  int minute = 0;
  if (!Digits(text.substr(0, colon), hour) || hour < 0 || hour > 23) {
    return Fail("invalid hour in " + Quote(text));
  }
  if (!Digits(text.substr(colon + 1), minute) || minute < 0 || minute > 59) {
    return Fail("invalid minute in " + Quote(text));
  }
  return hour * 60 + minute;
}

bool IsQuietHoursActive(const std::optional<QuietHours>& hours, std::string_view timezone, TimePoint now) {
  if (!hours || !hours->enabled || hours->start.empty() || hours->end.empty()) return false;
  const std::chrono::time_zone* zone = Zone(timezone);
  if (zone == nullptr) return false;
  Result<int> start = ParseHHMM(hours->start);
  Result<int> end = ParseHHMM(hours->end);
  if (!start || !end) return false;
  // Uses the zone's wall clock, so the window follows daylight saving changes. Rounding down keeps
  // 07:59:59 at minute 479, still before an 08:00 end at 480.
  const auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(now));
  const auto since_midnight = local - std::chrono::floor<std::chrono::days>(local);
  const int minute = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count());
  // The window crosses midnight, so being past the start or before the end is enough. For
  // 22:00-08:00 the start is 1320 and the end 480: 23:00 (1380) passes the first test, 07:59 (479)
  // the second, and 08:00 (480) neither.
  if (*end < *start) return minute >= *start || minute < *end;
  return minute >= *start && minute < *end;
}

TimePoint QuietHoursEnd(const std::optional<QuietHours>& hours, std::string_view timezone, TimePoint now) {
  if (!hours || !hours->enabled || hours->end.empty()) return TimePoint{};
  const std::chrono::time_zone* zone = Zone(timezone);
  if (zone == nullptr) return TimePoint{};
  Result<int> end = ParseHHMM(hours->end);
  if (!end) return TimePoint{};
  // The day must be the zone's own: 04:00 UTC on 11 January is still 10 January in New York.
  const auto local_day = std::chrono::floor<std::chrono::days>(zone->to_local(now));
  // The end's wall-clock time on `day`; a time the zone skips or repeats
  // takes the earlier reading.
  auto at = [&](std::chrono::local_days day) {
    const auto local = std::chrono::local_seconds(day) + std::chrono::minutes(*end);
    return TimePoint(zone->to_sys(local, std::chrono::choose::earliest));
  };
  TimePoint t = at(local_day);
  // With <= the result is strictly later than now: at exactly 08:00, an 08:00 end moves to the
  // next day. The time is worked out afresh for that local day instead of adding 24 hours to t,
  // because a day with a clock change is shorter or longer than that.
  if (t <= now) t = at(local_day + std::chrono::days(1));
  return t;
}

}  // namespace ostrel::delivery::preferences
