/*
 * Checks the written text for each fraction length and the lower bound at the Unix epoch, using
 * fixed times so that the results do not depend on the clock.
 */
#include "desktop/src/utils/json_time.h"

#include <gtest/gtest.h>

namespace ostrel::desktop::utils::json_time {
namespace {

TEST(JsonTimeTest, WritesTheFewestFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 12 / 14} + 17h + 20min + 30s;
  struct Case {
    std::string name;
    nanoseconds fraction;
    std::string want;
  };
  const Case cases[] = {
      {"whole second", 0ns, "2026-12-14T17:20:30+00:00"},
      {"milliseconds", 123ms, "2026-12-14T17:20:30.123+00:00"},
      {"120 ms", 120ms, "2026-12-14T17:20:30.120+00:00"},
      {"microseconds", 123456us, "2026-12-14T17:20:30.123456+00:00"},
      {"nanoseconds", 123456789ns, "2026-12-14T17:20:30.123456789+00:00"},
      {"one nanosecond", 1ns, "2026-12-14T17:20:30.000000001+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock's tick may be coarser than a nanosecond, and chrono allows no lossy conversion
    // without a cast.
    auto text = serialize(system_clock::time_point(base) + duration_cast<system_clock::duration>(c.fraction));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
}

TEST(JsonTimeTest, RefusesTimesBeforeTheEpoch) {
  EXPECT_FALSE(serialize(std::chrono::system_clock::time_point(-std::chrono::seconds(1))).has_value());
  // The epoch itself is the earliest accepted time; one second earlier is refused.
  EXPECT_EQ(*serialize(std::chrono::system_clock::time_point()), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace ostrel::desktop::utils::json_time
