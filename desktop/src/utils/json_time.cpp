/*
 * Turns a system clock time into text by calendar arithmetic in UTC. The point is split into whole
 * seconds and leftover nanoseconds, the seconds into a date and a time of day, and one format call
 * joins the parts.
 */
#include "desktop/src/utils/json_time.h"

#include <cstdint>
#include <format>

namespace ostrel::desktop::utils::json_time {

Result<std::string> serialize(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  if (since.count() < 0) return Fail("time is before the Unix epoch");
  const auto secs = floor<seconds>(since);
  const int64_t nanos = (since - secs).count();
  const sys_days day = floor<days>(sys_seconds(secs));
  const year_month_day ymd(day);
  if (static_cast<int>(ymd.year()) > 9999) return Fail("Invalid timestamp");
  const hh_mm_ss<seconds> tod(secs - day.time_since_epoch());

  std::string fraction;
  // Tries the coarsest unit first: 120 ms is 120,000,000 ns, divides evenly and becomes ".120".
  // Zero padding keeps 1 ns as ".000000001".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = std::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = std::format(".{:06}", nanos / 1'000);
    } else {
      fraction = std::format(".{:09}", nanos);
    }
  }
  return std::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), fraction);
}

std::string now() {
  auto text = serialize(std::chrono::system_clock::now());
  // A failure comes out as an empty string, not as an error.
  return text ? *text : std::string();
}

}  // namespace ostrel::desktop::utils::json_time
