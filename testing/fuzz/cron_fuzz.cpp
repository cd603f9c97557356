// Cron expressions and Go durations. An expression that parses has, in UTC
// and in a zone with daylight saving, a next due time strictly after the
// time asked (or none), and parsing it again gives the same due times. A
// duration that parses formats to a text that parses to the same value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/gotext.h"
#include "server/scheduler/cron/cron.h"
#include "testing/fuzz/fuzz_support.h"

namespace cron = ostrel::scheduler::cron;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText input(data, size);
  const std::string_view text = input;

  if (ostrel::Result<std::chrono::nanoseconds> d = ostrel::ParseDuration(text)) {
    const std::string formatted = ostrel::FormatDuration(*d);
    ostrel::Result<std::chrono::nanoseconds> again = ostrel::ParseDuration(formatted);
    Check(again.has_value() && *again == *d);
  }

  ostrel::Result<cron::Schedule> schedule = cron::Parse(text);
  if (!schedule) return 0;
  static const std::chrono::time_zone* berlin = [] {
    ostrel::Result<const std::chrono::time_zone*> z = cron::LoadZone("Europe/Berlin");
    return z ? *z : nullptr;
  }();
  ostrel::Result<cron::Schedule> again = cron::Parse(text);
  Check(again.has_value());
  // Late March: the night the clocks go forward in Berlin.
  const cron::TimePoint from = std::chrono::sys_days{std::chrono::year{2026} / 3 / 28} + std::chrono::hours(23);
  for (const std::chrono::time_zone* zone : {static_cast<const std::chrono::time_zone*>(nullptr), berlin}) {
    const std::chrono::time_zone* z = zone != nullptr ? zone : std::chrono::locate_zone("UTC");
    const std::optional<cron::TimePoint> next = schedule->Next(from, z);
    Check(next == again->Next(from, z));
    if (!next) continue;
    Check(*next > from);
    const std::optional<cron::TimePoint> after = schedule->Next(*next, z);
    if (after) Check(*after > *next);
  }
  return 0;
}
