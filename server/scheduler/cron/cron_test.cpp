/*
 * Checks cron parsing, due-time computation and zone lookup against tables of fixed instants, so
 * no result depends on the current time. Each due-time row runs the whole path: Parse builds a
 * Schedule, LoadZone resolves the zone, and Next is compared with the expected instant as RFC 3339
 * text. Separate tests cover refused expressions, the shortest gap and unknown zone names. A new
 * grammar or daylight-saving rule is normally covered by adding a row to one of the tables.
 */
#include "server/scheduler/cron/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/runtime/gotext.h"
#include "testing/matchers.h"

namespace ostrel::scheduler::cron {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. A
// mistyped instant therefore marks the test failed and carries on from the epoch.
TimePoint At(std::string_view rfc3339) {
  Result<TimePoint> t = ParseRFC3339(rfc3339);
  EXPECT_THAT(t, IsOk()) << rfc3339;
  return t.value_or(TimePoint{});
}

// `from` and `want` are UTC instants even when `zone` is not UTC, so a row shows the zone's offset
// in its hours. `want` is compared as text and must be spelled the way FormatRFC3339Nano prints
// it: "@every 5m" asked at 10:07:30.5 wants "10:12:30Z", with no fraction.
struct NextCase {
  std::string expr;
  std::string zone;
  std::string from;
  std::string want;  // empty: no next time
};

// One fixture serves both suites, Grammar and Zones, so a failing row is reported under its
// suite's name with its index.
class NextTest : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextTest, GivesTheFirstDueTimeAfter) {
  const NextCase& c = GetParam();
  Result<Schedule> s = Parse(c.expr);
  // ASSERT stops the row here, since dereferencing `s` or `zone` below needs both to hold a value.
  ASSERT_THAT(s, IsOk()) << c.expr;
  Result<const std::chrono::time_zone*> zone = LoadZone(c.zone);
  ASSERT_THAT(zone, IsOk());
  std::optional<TimePoint> next = s->Next(At(c.from), *zone);
  if (c.want.empty()) {
    // gtest evaluates the streamed message only when the check fails, which is when `next` holds a
    // value, so the dereference does not touch an empty optional.
    EXPECT_FALSE(next.has_value()) << FormatRFC3339Nano(*next);
  } else {
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(FormatRFC3339Nano(*next), c.want);
  }
}

// 2026-03-20 is a Friday.
INSTANTIATE_TEST_SUITE_P(
    Grammar, NextTest,
    ::testing::Values(NextCase{"0 9 * * *", "", "2026-03-21T10:00:00Z", "2026-03-22T09:00:00Z"},
                      NextCase{"  0 9 * * *  ", "UTC", "2026-03-21T08:59:59Z", "2026-03-21T09:00:00Z"},
                      NextCase{"30 0 9 * * *", "UTC", "2026-03-21T09:00:00Z", "2026-03-21T09:00:30Z"},
                      NextCase{"*/30 * * * *", "UTC", "2026-03-21T10:07:00Z", "2026-03-21T10:30:00Z"},
                      NextCase{"10-40/15 * * * *", "UTC", "2026-03-21T10:26:00Z", "2026-03-21T10:40:00Z"},
                      NextCase{"0 9 * * 1-5", "UTC", "2026-03-20T10:00:00Z", "2026-03-23T09:00:00Z"},
                      NextCase{"0 9 * * sat", "UTC", "2026-03-20T10:00:00Z", "2026-03-21T09:00:00Z"},
                      NextCase{"0 9 * * 7", "UTC", "2026-03-20T10:00:00Z", "2026-03-22T09:00:00Z"},
                      NextCase{"0 9,18 * * *", "UTC", "2026-03-21T10:00:00Z", "2026-03-21T18:00:00Z"},
                      NextCase{"0 0 1 JAN *", "UTC", "2026-03-21T10:00:00Z", "2027-01-01T00:00:00Z"},
                      // Both day fields restricted: either one matches.
                      NextCase{"0 0 13 * 5", "UTC", "2026-03-20T10:00:00Z", "2026-03-27T00:00:00Z"},
                      NextCase{"@hourly", "UTC", "2026-03-21T10:07:00Z", "2026-03-21T11:00:00Z"},
                      NextCase{"@daily", "UTC", "2026-03-21T10:07:00Z", "2026-03-22T00:00:00Z"},
                      NextCase{"@weekly", "UTC", "2026-03-20T10:00:00Z", "2026-03-22T00:00:00Z"},
                      NextCase{"@monthly", "UTC", "2026-03-21T10:00:00Z", "2026-04-01T00:00:00Z"},
                      NextCase{"@yearly", "UTC", "2026-03-21T10:00:00Z", "2027-01-01T00:00:00Z"},
                      NextCase{"@every 5m", "UTC", "2026-03-21T10:07:30.5Z", "2026-03-21T10:12:30Z"},
                      NextCase{"@every 1h30m", "Europe/Berlin", "2026-03-21T10:00:00Z", "2026-03-21T11:30:00Z"},
                      NextCase{"0 0 30 2 *", "UTC", "2026-01-01T00:00:00Z", ""},
                      NextCase{"0 0 29 2 *", "UTC", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"}));

// Reading these rows means converting the hours. 09:00 in Berlin is 08:00Z in January and 07:00Z
// from 29 March, so an unchanged wall time moves by an hour in UTC. In New York on 1 November,
// 05:45Z is 01:45 EDT and 06:00Z is 01:00 EST, which is why the quarter-hourly row wants 06:00Z.
// The daily 01:30 row fires at 05:30Z, and asked again from there it wants 06:30Z on 2 November,
// passing over the second 01:30 at 06:30Z on the 1st.
INSTANTIATE_TEST_SUITE_P(
    Zones, NextTest,
    ::testing::Values(
        // 10:00 in Berlin gives 09:00 the next day.
        NextCase{"0 9 * * *", "Europe/Berlin", "2026-01-15T09:00:00Z", "2026-01-16T08:00:00Z"},
        // 09:00 stays 09:00 on the wall across the spring and autumn changes.
        NextCase{"0 9 * * *", "Europe/Berlin", "2026-03-28T10:00:00Z", "2026-03-29T07:00:00Z"},
        NextCase{"0 9 * * *", "Europe/Berlin", "2026-10-24T07:00:00Z", "2026-10-25T08:00:00Z"},
        NextCase{"0 9 * * *", "America/New_York", "2026-03-07T15:00:00Z", "2026-03-08T13:00:00Z"},
        NextCase{"0 9 * * *", "America/New_York", "2026-10-31T14:00:00Z", "2026-11-01T14:00:00Z"},
        // 02:30 does not exist in Berlin on 29 March: once, when the clock
        // resumes at 03:00, then the next day's.
        NextCase{"30 2 * * *", "Europe/Berlin", "2026-03-28T02:00:00Z", "2026-03-29T01:00:00Z"},
        NextCase{"30 2 * * *", "Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
        // A schedule whose only time falls in the gap.
        NextCase{"30 2 8 3 *", "America/New_York", "2026-03-01T00:00:00Z", "2026-03-08T07:00:00Z"},
        // Sub-hourly in New York across the gap: 01:45 EST, then 03:00 and
        // 03:15 EDT, with the skipped 02:xx times run once at 03:00.
        NextCase{"*/15 * * * *", "America/New_York", "2026-03-08T06:45:00Z", "2026-03-08T07:00:00Z"},
        NextCase{"*/15 * * * *", "America/New_York", "2026-03-08T07:00:00Z", "2026-03-08T07:15:00Z"},
        // Sub-hourly and hourly schedules run through the repeated hour of
        // 1 November: 01:45 EDT is followed by 01:00 EST, not 02:00 EST.
        NextCase{"*/15 * * * *", "America/New_York", "2026-11-01T05:45:00Z", "2026-11-01T06:00:00Z"},
        NextCase{"*/15 * * * *", "America/New_York", "2026-11-01T05:05:00Z", "2026-11-01T05:15:00Z"},
        NextCase{"*/15 * * * *", "America/New_York", "2026-11-01T06:45:00Z", "2026-11-01T07:00:00Z"},
        NextCase{"0 * * * *", "America/New_York", "2026-11-01T05:00:00Z", "2026-11-01T06:00:00Z"},
        // A clock time of its own runs once, at the first 01:30.
        NextCase{"30 1 * * *", "America/New_York", "2026-11-01T04:00:00Z", "2026-11-01T05:30:00Z"},
        NextCase{"30 1 * * *", "America/New_York", "2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"},
        // 02:30 happens twice on 25 October: the first, and only once.
        NextCase{"30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
        NextCase{"30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}));

// Pins the wording as well as the refusal, because the message has to tell the writer of an
// expression which field is at fault.
TEST(ParseTest, RefusesMalformedExpressions) {
  struct Case {
    std::string expr;
    std::string want;
  };
  // The order of checks shows in some rows. "every day at nine please" has five words, so it
  // passes the field count and fails on its first field, the minute. "0s" and "-5m" are readable
  // durations and fail for not being positive, while "soon" already fails as a duration. A blank
  // string counts as empty, since surrounding whitespace is dropped first.
  const Case cases[] = {
      {"", "empty spec string"},
      {"   ", "empty spec string"},
      {"0 9 * *", "expected 5 or 6 fields, found 4: \"0 9 * *\""},
      {"* * * * * * *", "expected 5 or 6 fields, found 7"},
      {"61 * * * *", "minute: value 61 out of range 0-59"},
      {"0 24 * * *", "hour: value 24 out of range 0-23"},
      {"0 0 0 * *", "day of month: value 0 out of range 1-31"},
      {"0 9 * * funday", "day of week: invalid value \"funday\""},
      {"*/0 * * * *", "minute: invalid step \"0\""},
      {"5-1 * * * *", "minute: range start 5 beyond end 1"},
      {"@often", "unrecognized descriptor: @often"},
      {"@every soon", "failed to parse duration soon"},
      {"@every 0s", "@every needs a positive duration, got 0s"},
      {"@every -5m", "@every needs a positive duration, got -5m"},
      {"every day at nine please", "minute: invalid value \"every\""},
  };
  for (const Case& c : cases) {
    Result<Schedule> s = Parse(c.expr);
    // Reading error() below needs a failed result, so an expression that is wrongly accepted ends
    // the test here.
    ASSERT_FALSE(s.has_value()) << c.expr;
    // A substring match leaves room for Parse to put context around the message, as in the
    // seven-field row, which leaves out the quoted expression.
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.expr;
  }
}

// The gap is taken over times of day on a circle, not over real calendar days. "30 23,0 * * *"
// gives 00:30 and 23:30, which are 23 hours apart within a day but 3600 seconds apart across
// midnight, so 3600 is wanted.
TEST(ShortestGapTest, IsTheClosestTwoDueTimesCanBe) {
  struct Case {
    std::string expr;
    std::chrono::seconds want;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"* * * * * *", seconds(1)},
      {"*/10 * * * * *", seconds(10)},
      {"* * * * *", seconds(60)},
      {"*/15 9-17 * * 1-5", seconds(900)},
      {"0,1 * * * *", seconds(60)},        // uneven: the closest pair counts
      {"30 23,0 * * *", seconds(3600)},    // across midnight
      {"0 9 * * *", seconds(86400)},
      {"0 9 1 * *", seconds(86400)},       // days are not looked at
      {"@hourly", seconds(3600)},
      {"@every 1ns", seconds(1)},          // rounded up to a second
      {"@every 90m", seconds(5400)},
  };
  for (const Case& c : cases) {
    Result<Schedule> s = Parse(c.expr);
    ASSERT_THAT(s, IsOk()) << c.expr;
    EXPECT_EQ(s->ShortestGap(), c.want) << c.expr;
  }
}

// Needs a time zone database on the host that holds the listed IANA names.
TEST(LoadZoneTest, KnowsIanaNamesUtcLocalAndEmpty) {
  for (std::string_view name : {"", "UTC", "Local", "America/New_York", "Europe/Berlin", "Asia/Kolkata"}) {
    EXPECT_THAT(LoadZone(name), IsOk()) << name;
  }
  // Compares pointers, not names: locate_zone returns the address of the zone's entry in the
  // library's database, so equality means the empty name resolves to that very entry.
  EXPECT_EQ(*LoadZone(""), std::chrono::locate_zone("UTC"));
  Result<const std::chrono::time_zone*> mars = LoadZone("Mars/Olympus");
  ASSERT_FALSE(mars.has_value());
  EXPECT_EQ(mars.error().message(), "unknown time zone Mars/Olympus");
}

}  // namespace
}  // namespace ostrel::scheduler::cron
