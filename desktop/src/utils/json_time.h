#pragma once

// The writer of the "timestamp" of every desktop UI event payload: RFC 3339
// in UTC with the offset "+00:00" (never "Z"), the fraction left out when it
// is zero and otherwise written with 3, 6 or 9 digits, the fewest that show
// it exactly. Pure functions, safe from any thread.

#include <chrono>
#include <string>

#include "lib/runtime/error.h"

namespace ostrel::desktop::utils::json_time {

// The text of `t`, for example "2026-12-14T17:20:30.123+00:00". Fails for a
// point before 1970-01-01 and for one past year 9999 ("Invalid timestamp").
[[nodiscard]] Result<std::string> serialize(std::chrono::system_clock::time_point t);

// serialize(now); the current time is always representable.
std::string now();

}  // namespace ostrel::desktop::utils::json_time
