/*
 * Checks the clock-time parser, the quiet-window test, the search for the window's next end, and
 * the JSON form of the preferences. The time cases use fixed UTC instants built by Utc and windows
 * built by Window, so the results do not depend on the current time or the server's zone. The JSON
 * tests compare exact text, make a round trip through ToJson and PreferencesFromJson, and try
 * numbers that must be refused. No database is involved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/delivery/preferences/preferences.h"
#include "testing/matchers.h"

namespace ostrel::delivery::preferences {
namespace {

using namespace std::chrono;
using ::ostrel::testing::IsOkAndHolds;

TimePoint Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Builds an enabled window and leaves critical_bypass at its initial value, true.
QuietHours Window(std::string start, std::string end) {
  return QuietHours{.enabled = true, .start = std::move(start), .end = std::move(end)};
}

TEST(ParseHHMMTest, AcceptsClockTimesAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::optional<int> minutes;
    std::string error;
  };
  // "8:5" is 8 * 60 + 5 = 485. "-1:00" parses as the number -1 and is refused by the range check,
  // while ":30" fails earlier because its hour text is empty.
  const Case cases[] = {
      {"00:00", 0, ""},
      {"23:59", 1439, ""},
      {"8:5", 485, ""},
      {"08:00:00", std::nullopt, R"(invalid minute in "08:00:00")"},
      {"24:00", std::nullopt, R"(invalid hour in "24:00")"},
      {"12:60", std::nullopt, R"(invalid minute in "12:60")"},
      {"0800", std::nullopt, R"(invalid time format "0800", expected HH:MM)"},
      {"-1:00", std::nullopt, R"(invalid hour in "-1:00")"},
      {":30", std::nullopt, R"(invalid hour in ":30")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int> got = ParseHHMM(c.text);
    if (c.minutes) {
      EXPECT_THAT(got, IsOkAndHolds(*c.minutes));
    } else {
      // Ends the test on an unexpected success, since the next line needs a result that holds an
      // error.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(QuietHoursTest, WindowEdgesInUtc) {
  struct Case {
    std::string name;
    QuietHours window;
    int h, m, s;
    bool active;
  };
  // The start minute belongs to the window and the end minute does not. The 07:59:59 row shows
  // that seconds do not round up to 08:00. In the last two rows 08:30 would lie inside if the
  // malformed time were read leniently, so false shows that one bad time turns the window off.
  const Case cases[] = {
      {"night 21:59", Window("22:00", "08:00"), 21, 59, 0, false},
      {"night 22:00", Window("22:00", "08:00"), 22, 0, 0, true},
      {"night 07:59", Window("22:00", "08:00"), 7, 59, 0, true},
      {"night 07:59:59", Window("22:00", "08:00"), 7, 59, 59, true},
      {"night 08:00", Window("22:00", "08:00"), 8, 0, 0, false},
      {"day 08:59", Window("09:00", "17:00"), 8, 59, 0, false},
      {"day 09:00", Window("09:00", "17:00"), 9, 0, 0, true},
      {"day 16:59", Window("09:00", "17:00"), 16, 59, 0, true},
      {"day 17:00", Window("09:00", "17:00"), 17, 0, 0, false},
      {"empty window", Window("10:00", "10:00"), 10, 0, 0, false},
      {"bad start", Window("0800", "09:00"), 8, 30, 0, false},
      {"bad end", Window("08:00", "24:00"), 8, 30, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty zone name must give the same answer as "UTC".
    EXPECT_EQ(IsQuietHoursActive(c.window, "", Utc(2025, 3, 10, c.h, c.m, c.s)), c.active);
    EXPECT_EQ(IsQuietHoursActive(c.window, "UTC", Utc(2025, 3, 10, c.h, c.m, c.s)), c.active);
  }
}

TEST(QuietHoursTest, OffWhenAbsentDisabledIncompleteOrZoneUnknown) {
  // 23:00 lies inside 22:00-08:00, so a false below comes from the absent, disabled or unusable
  // part and not from the hour.
  const TimePoint night = Utc(2025, 3, 10, 23, 0);
  EXPECT_FALSE(IsQuietHoursActive(std::nullopt, "UTC", night));
  QuietHours off = Window("22:00", "08:00");
  off.enabled = false;
  EXPECT_FALSE(IsQuietHoursActive(off, "UTC", night));
  EXPECT_EQ(QuietHoursEnd(off, "UTC", night), TimePoint{});
  EXPECT_FALSE(IsQuietHoursActive(Window("", "08:00"), "UTC", night));
  EXPECT_EQ(QuietHoursEnd(Window("22:00", ""), "UTC", night), TimePoint{});
  EXPECT_FALSE(IsQuietHoursActive(Window("22:00", "08:00"), "Mars/Olympus", night));
  EXPECT_EQ(QuietHoursEnd(Window("22:00", "08:00"), "Mars/Olympus", night), TimePoint{});
  // "8h" has no colon, so the end does not parse and the zero time comes back.
  EXPECT_EQ(QuietHoursEnd(Window("22:00", "8h"), "UTC", night), TimePoint{});
}

TEST(QuietHoursTest, NamedZoneUsesItsWallClock) {
  // 23:30 in Tokyo (UTC+9) is 14:30 UTC: inside the night window there,
  // outside it in UTC.
  const TimePoint t = Utc(2025, 3, 10, 14, 30);
  EXPECT_TRUE(IsQuietHoursActive(Window("22:00", "08:00"), "Asia/Tokyo", t));
  EXPECT_FALSE(IsQuietHoursActive(Window("22:00", "08:00"), "UTC", t));
}

TEST(QuietHoursTest, EndIsTheNextOccurrenceAfterNow) {
  const QuietHours w = Window("22:00", "08:00");
  // Just before the end: the same day; at and after it: the next day.
  EXPECT_EQ(QuietHoursEnd(w, "UTC", Utc(2025, 3, 10, 7, 59, 59)), Utc(2025, 3, 10, 8, 0));
  EXPECT_EQ(QuietHoursEnd(w, "UTC", Utc(2025, 3, 10, 8, 0)), Utc(2025, 3, 11, 8, 0));
  EXPECT_EQ(QuietHoursEnd(w, "UTC", Utc(2025, 3, 10, 23, 0)), Utc(2025, 3, 11, 8, 0));
  // Across midnight in New York (UTC-5 in January): 23:00 local on the 10th
  // is 04:00 UTC on the 11th; the end is 08:00 local on the 11th, 13:00 UTC.
  EXPECT_EQ(QuietHoursEnd(w, "America/New_York", Utc(2025, 1, 11, 4, 0)), Utc(2025, 1, 11, 13, 0));
  // Start is not needed for the end.
  EXPECT_EQ(QuietHoursEnd(Window("", "08:00"), "UTC", Utc(2025, 3, 10, 7, 0)), Utc(2025, 3, 10, 8, 0));
}

TEST(PreferencesJsonTest, LeavesOutEmptyPartsAndReadsBack) {
  UserPreferences p = DefaultPreferences();
  p.quiet_hours.reset();
  const nlohmann::ordered_json j = ToJson(p);
  // Comparing text checks the key order too. default_channels appears although it is empty, while
  // the overrides, quiet hours and rate limits are left out.
  EXPECT_EQ(j.dump(),
            R"({"timezone":"UTC","default_channels":[],"origin_channel_policy":"origin_only","escalation_timeout_sec":300})");
  p.category_overrides["alert"] = {.channels = {"telegram:main"}, .enabled = true};
  p.rate_limits = RateLimits{.max_per_hour = 5, .per_category = {{"reminder", {.max_per_day = 2}}}};
  p.quiet_hours = Window("21:00", "07:00");
  // Parsing into a plain json value loses the key order, which the reader does not depend on.
  // Comparing whole records also shows that limits not set above, such as the reminder's
  // max_per_hour, come back as 0.
  Result<UserPreferences> back = PreferencesFromJson(nlohmann::json::parse(ToJson(p).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(PreferencesJsonTest, NumbersMustBeWholeAndInRange) {
  // The rows are too large, fractional or of the wrong type. 18446744073709551615 is 2^64 - 1,
  // above the int64_t maximum, and 4294967296 is 2^32, which would become 0 if cut to 32 bits. The
  // per_category rows show that nested limits are checked as strictly as the outer ones.
  const char* bad[] = {
      R"({"escalation_timeout_sec":1e300})",
      R"({"escalation_timeout_sec":2.5})",
      R"({"escalation_timeout_sec":18446744073709551615})",
      R"({"rate_limits":{"max_per_hour":1e300}})",
      R"({"rate_limits":{"max_per_day":4294967296}})",
      R"({"rate_limits":{"max_per_hour":"5"}})",
      R"({"rate_limits":{"per_category":{"alert":{"max_per_hour":-1e300}}}})",
      R"({"rate_limits":{"per_category":{"alert":{"max_per_day":0.5}}}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PreferencesFromJson(nlohmann::json::parse(text)).has_value());
  }
  Result<UserPreferences> good =
      PreferencesFromJson(nlohmann::json::parse(R"({"escalation_timeout_sec":60,"rate_limits":{"max_per_hour":3}})"));
  // A failure must stop the test here, because the lines below dereference the result.
  ASSERT_TRUE(good);
  EXPECT_EQ(good->escalation_timeout_sec, 60);
  EXPECT_EQ(good->rate_limits->max_per_hour, 3);
}

}  // namespace
}  // namespace ostrel::delivery::preferences
