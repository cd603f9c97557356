#pragma once

// Cron expressions and their due times.
//
// Grammar: five fields (minute, hour, day of month, month, day of week) or
// six with a leading seconds field. Each field is a list ("9,18") of items:
// "*" (or "?"), a value, a range "1-5", each optionally followed by a step
// "/n" ("*/30", "10-40/10"; "5/15" means from 5 to the end by 15). Months
// take JAN-DEC, weekdays SUN-SAT (any case); weekday 7 is Sunday too. When
// both day fields are restricted, a day matches either; when one is "*",
// only the other decides. Descriptors: @yearly (@annually), @monthly,
// @weekly, @daily (@midnight), @hourly, and "@every <duration>" (a positive
// Go duration, at least one second, counted from the time asked and rounded
// to whole seconds).
//
// Due times are computed on the wall clock of a time zone: "0 9 * * *" in
// Europe/Berlin falls at 09:00 Berlin time in summer and winter alike. Wall
// times that the zone skips (a daylight-saving gap) are due once, at the
// first instant after the gap; a wall time that it repeats is due at both
// occurrences for schedules due every hour ("*/15 * * * *" runs on through
// the repeated hour) and at the first only for the others ("30 1 * * *"
// runs once). A schedule that matches nothing within five years (the 30th
// of February) has no next time.
//
// Schedules are immutable values, safe from any thread.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel::scheduler::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  // The first due time strictly after `t`, evaluated on the wall clock of
  // `zone`; nullopt when there is none.
  std::optional<TimePoint> Next(TimePoint t, const std::chrono::time_zone* zone) const;

  // True for "@every" schedules.
  bool IsInterval() const { return interval_.count() > 0; }
  // The shortest time between two due times the schedule can give: the
  // interval of "@every", otherwise the closest two times of day (a day for
  // one time a day). A schedule whose days are far apart still counts its
  // times of day; days are not looked at.
  std::chrono::seconds ShortestGap() const;

 private:
  friend Result<Schedule> Parse(std::string_view expression);
  bool MatchesDay(std::chrono::year_month_day ymd) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;    // 1..31
  std::bitset<13> months_;  // 1..12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool days_star_ = false;
  bool weekdays_star_ = false;
  std::chrono::seconds interval_{0};  // "@every"
};

// Parses an expression (surrounding whitespace ignored). Errors describe the
// fault: "expected 5 or 6 fields, found 4: \"0 9 * *\"", "minute: value 61
// out of range 0-59", "unrecognized descriptor: @often", ...
[[nodiscard]] Result<Schedule> Parse(std::string_view expression);

// The zone named `name`: "" and "UTC" are UTC, "Local" the server's own zone,
// anything else an IANA name. "unknown time zone <name>" otherwise.
[[nodiscard]] Result<const std::chrono::time_zone*> LoadZone(std::string_view name);

}  // namespace ostrel::scheduler::cron
