/*
 * Parses cron expressions into a Schedule and finds its next due instant. Parse splits the text
 * into fields, and ParseField turns each into a bit set with one bit per allowed value; "@every"
 * stores an interval instead, and the other descriptors are replaced by a six-field text and
 * parsed again. Next walks the wall clock of a zone, testing those sets from month down to second,
 * and maps matching wall times to instants. ShortestGap reads the time-of-day sets without a zone.
 */
#include "server/scheduler/cron/cron.h"

#include <array>
#include <charconv>
#include <exception>
#include <vector>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"

namespace ostrel::scheduler::cron {
namespace {

using namespace std::chrono;

// Both ends are inclusive, and name starts the error messages. A max of 7 also marks the
// day-of-week field: ParseField tests for it to fold 7 onto 0, so another field with that max
// would be folded as well.
struct Bounds {
  const char* name;
  int min;
  int max;
  const std::array<std::string_view, 13>* names;  // index = value; may be null
};

constexpr std::array<std::string_view, 13> kMonthNames = {"",    "jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 13> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const Bounds kSecond{"second", 0, 59, nullptr};
const Bounds kMinute{"minute", 0, 59, nullptr};
const Bounds kHour{"hour", 0, 23, nullptr};
const Bounds kDom{"day of month", 1, 31, nullptr};
const Bounds kMonth{"month", 1, 12, &kMonthNames};
const Bounds kDow{"day of week", 0, 7, &kDayNames};

// Keeps empty pieces: "1,,2" gives three and "" gives one, so element 0 exists for callers. The
// pieces are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

Result<int> Number(std::string_view text, const Bounds& b) {
  if (b.names != nullptr) {
    const std::string low = AsciiLower(text);
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && (*b.names)[i] == low) return static_cast<int>(i);
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(std::string(b.name) + ": invalid value " + Quote(text));
  }
  if (v < b.min || v > b.max) {
    return Fail(std::string(b.name) + ": value " + std::to_string(v) + " out of range " +
                std::to_string(b.min) + "-" + std::to_string(b.max));
  }
  return v;
}

// Sets the bits of one field; `star` reports a plain "*" or "?".
template <size_t N>
Status ParseField(std::string_view field, const Bounds& b, std::bitset<N>& bits, bool* star) {
  if (star != nullptr) *star = false;
  for (std::string_view item : Split(field, ',')) {
    std::vector<std::string_view> step_parts = Split(item, '/');
    if (step_parts.size() > 2) return Fail(std::string(b.name) + ": too many slashes in " + Quote(item));
    std::string_view range = step_parts[0];
    int step = 1;
    if (step_parts.size() == 2) {
      auto [end, ec] = std::from_chars(step_parts[1].data(), step_parts[1].data() + step_parts[1].size(), step);
      if (step_parts[1].empty() || ec != std::errc() || end != step_parts[1].data() + step_parts[1].size() ||
          step < 1) {
        return Fail(std::string(b.name) + ": invalid step " + Quote(step_parts[1]));
      }
    }
    int lo = 0;
    int hi = 0;
    if (range == "*" || range == "?") {
      lo = b.min;
      hi = b.max == 7 ? 6 : b.max;
      if (star != nullptr && step == 1 && field == range) *star = true;
    } else {
      std::vector<std::string_view> ends = Split(range, '-');
      if (ends.size() > 2) return Fail(std::string(b.name) + ": too many hyphens in " + Quote(item));
      Result<int> first = Number(ends[0], b);
      if (!first) return Fail(first.error());
      lo = *first;
      hi = lo;
      if (ends.size() == 2) {
        Result<int> last = Number(ends[1], b);
        if (!last) return Fail(last.error());
        hi = *last;
      } else if (step_parts.size() == 2) {
        // A single start with a step runs to the end of the field: minute "5/15" gives 5, 20, 35,
        // 50. Weekdays stop at 6, since going on to 7 would make "1/2" add Sunday to 1, 3, 5.
        hi = b.max == 7 ? 6 : b.max;
      }
      // Ranges do not wrap around. "5-7" in the day-of-week field is Friday to Sunday, while "5-1"
      // is refused.
      if (lo > hi) {
        return Fail(std::string(b.name) + ": range start " + std::to_string(lo) + " beyond end " +
                    std::to_string(hi));
      }
    }
    for (int v = lo; v <= hi; v += step) bits.set(b.max == 7 ? v % 7 : v);
  }
  return OkStatus();
}

}  // namespace

Result<const std::chrono::time_zone*> LoadZone(std::string_view name) {
  // locate_zone throws for a name it does not know; the catch turns that into a failed Result. The
  // returned pointer belongs to the library's time-zone database and is not the caller's to
  // delete.
  try {
    if (name.empty() || name == "UTC") return std::chrono::locate_zone("UTC");
    if (name == "Local") return std::chrono::current_zone();
    return std::chrono::locate_zone(name);
  } catch (const std::exception&) {
    return Fail("unknown time zone " + std::string(name));
  }
}

Result<Schedule> Parse(std::string_view expression) {
  std::vector<std::string_view> fields = SplitAsciiSpace(expression);
  if (fields.empty()) return Fail("empty spec string");
  if (fields[0].starts_with('@')) {
    if (fields.size() == 2 && AsciiLower(fields[0]) == "@every") {
      Result<std::chrono::nanoseconds> d = ParseDuration(fields[1]);
      if (!d) return Fail(Wrap(d.error(), "failed to parse duration " + std::string(fields[1])));
      if (d->count() <= 0) return Fail("@every needs a positive duration, got " + std::string(fields[1]));
      Schedule s;
      // Fractions are cut off and the result is at least one second: 1500ms becomes 1s, and 200ms
      // becomes 0s and then 1s.
      s.interval_ = std::max(duration_cast<seconds>(*d), seconds(1));
      return s;
    }
    if (fields.size() != 1) return Fail("unrecognized descriptor: " + std::string(expression));
    const std::string d = AsciiLower(fields[0]);
    std::string_view spec;
    if (d == "@yearly" || d == "@annually") spec = "0 0 0 1 1 *";
    else if (d == "@monthly") spec = "0 0 0 1 * *";
    else if (d == "@weekly") spec = "0 0 0 * * 0";
    else if (d == "@daily" || d == "@midnight") spec = "0 0 0 * * *";
    else if (d == "@hourly") spec = "0 0 * * * *";
    else return Fail("unrecognized descriptor: " + std::string(fields[0]));
    return Parse(spec);
  }
  if (fields.size() != 5 && fields.size() != 6) {
    std::string joined;
    for (std::string_view f : fields) joined += (joined.empty() ? "" : " ") + std::string(f);
    return Fail("expected 5 or 6 fields, found " + std::to_string(fields.size()) + ": " + Quote(joined));
  }
  Schedule s;
  size_t i = 0;
  if (fields.size() == 6) {
    if (Status st = ParseField(fields[i++], kSecond, s.seconds_, nullptr); !st) return Fail(st.error());
  } else {
    s.seconds_.set(0);
  }
  if (Status st = ParseField(fields[i++], kMinute, s.minutes_, nullptr); !st) return Fail(st.error());
  if (Status st = ParseField(fields[i++], kHour, s.hours_, nullptr); !st) return Fail(st.error());
  if (Status st = ParseField(fields[i++], kDom, s.days_, &s.days_star_); !st) return Fail(st.error());
  if (Status st = ParseField(fields[i++], kMonth, s.months_, nullptr); !st) return Fail(st.error());
  if (Status st = ParseField(fields[i++], kDow, s.weekdays_, &s.weekdays_star_); !st) return Fail(st.error());
  return s;
}

seconds Schedule::ShortestGap() const {
  if (IsInterval()) return interval_;
  // Within a day the times of day repeat as they are; from one day to the
  // next the gap is at least the wrap from the last time to the first.
  std::optional<int> first, previous;
  int shortest = 86400;
  for (int t = 0; t < 86400; ++t) {
    if (!hours_.test(t / 3600) || !minutes_.test(t / 60 % 60) || !seconds_.test(t % 60)) continue;
    if (previous) shortest = std::min(shortest, t - *previous);
    if (!first) first = t;
    previous = t;
  }
  // With times 00:00 and 23:00 the gap inside the day is 82800, but the wrap gives 0 + 86400 -
  // 82800 = 3600. A single daily time gives 86400. Days, months and zone changes are not
  // considered.
  if (first) shortest = std::min(shortest, *first + 86400 - *previous);
  return seconds(shortest);
}

bool Schedule::MatchesDay(year_month_day ymd) const {
  const bool dom = days_.test(static_cast<unsigned>(ymd.day()));
  const bool dow = weekdays_.test(weekday(sys_days(ymd)).c_encoding());
  // When one field is a bare star its bits are all set, so the other decides. When both are
  // restricted, either is enough: "0 0 13 * 5" is due on the 13th and on Fridays.
  if (days_star_ || weekdays_star_) return dom && dow;
  return dom || dow;
}

std::optional<TimePoint> Schedule::Next(TimePoint t, const time_zone* zone) const {
  if (zone == nullptr) zone = locate_zone("UTC");
  // Rounds down before adding: from 10:00:00.7 an interval of 5s gives 10:00:05. The zone plays no
  // part.
  if (IsInterval()) return floor<seconds>(t) + interval_;

  // The walk goes along the wall clock, and every matching wall time gives
  // its instants; the earliest after `from` wins. A zone that sets its clock
  // back repeats wall times that read earlier than `from`'s own, so the walk
  // starts that much before it, and it ends once no later wall time can give
  // an earlier instant than the best found.
  constexpr hours kMaxShift{3};
  const sys_seconds from = floor<seconds>(t);
  local_seconds local = zone->to_local(from) + seconds(1) - kMaxShift;
  // Ends the search for dates that do not occur, such as February 30: from 2024 the walk stops on
  // reaching 2030 and the answer is nullopt.
  const year limit = year_month_day(floor<days>(zone->to_local(from))).year() + years(5);
  // The second pass of a repeated hour is due only for schedules due every
  // hour (a clock time of its own is due once, at its first occurrence).
  const bool every_hour = hours_.all();
  std::optional<sys_seconds> best;
  local_seconds stop = local_seconds::max();
  // Keeps the earliest instant after from. The first hit does not end the walk; it pulls stop in
  // to kMaxShift past its wall time, because a later wall time may still map to an earlier
  // instant.
  auto consider = [&](sys_seconds at) {
    if (at <= from || (best && at >= *best)) return;
    best = at;
    stop = zone->to_local(at) + kMaxShift;
  };

  while (local <= stop) {
    local_days day = floor<days>(local);
    year_month_day ymd(day);
    if (ymd.year() > limit) break;
    // Tests go from month down to second, and a miss jumps to the start of the next such unit with
    // the smaller parts at zero, so no matching time is passed over.
    if (!months_.test(static_cast<unsigned>(ymd.month()))) {
      local = local_days(year_month_day(ymd.year() / ymd.month() / 1) + months(1));
      continue;
    }
    if (!MatchesDay(ymd)) {
      local = day + days(1);
      continue;
    }
    hh_mm_ss hms(local - day);
    if (!hours_.test(hms.hours().count())) {
      local = day + hms.hours() + hours(1);
      continue;
    }
    if (!minutes_.test(hms.minutes().count())) {
      local = day + hms.hours() + hms.minutes() + minutes(1);
      continue;
    }
    if (!seconds_.test(hms.seconds().count())) {
      local += seconds(1);
      continue;
    }
    const local_info info = zone->get_info(local);
    switch (info.result) {
      case local_info::unique:
        consider(sys_seconds((local - info.first.offset).time_since_epoch()));
        break;
      case local_info::ambiguous:
        consider(sys_seconds((local - info.first.offset).time_since_epoch()));
        // With "30 * * * *" a repeated 02:30 is due on both passes; with "30 2 * * *" on the first
        // alone.
        if (every_hour) consider(sys_seconds((local - info.second.offset).time_since_epoch()));
        break;
      // second.begin is the moment of the change, so 02:30 skipped by a jump from 02:00 to 03:00
      // is due at 03:00. Further skipped times give the same instant, which consider drops.
      case local_info::nonexistent:
        // Skipped by the clock change: due once, when the clock resumes.
        consider(floor<seconds>(info.second.begin));
        break;
    }
    local += seconds(1);
  }
  if (!best) return std::nullopt;
  return TimePoint(*best);
}

}  // namespace ostrel::scheduler::cron
