/*
 * Runs each function declared in gotext.h over tables of inputs paired with the exact text,
 * instant or error message expected, so a single changed byte fails. Duration tests cover both
 * directions and join them in a round trip, and the timestamp tests do the same with instants
 * built by Utc rather than by the parser, which keeps the expected values independent of the code
 * under test. Every loop over a table opens a SCOPED_TRACE, so a failure names its row. Rejection
 * tests check the sentinel and the full message separately.
 */
#include "lib/runtime/gotext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The ends of the nanosecond range, about 292 years either way. kMinNs has a magnitude one larger
// than kMaxNs, so code that negates a negative value in int64_t overflows on it; the tables below
// use both ends to catch that.
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // A larger unit brings the smaller ones along even when they are zero, so 1h reads "1h0m0s".
  // Fractions keep their leading zeros: 8min + 1ns needs nine digits, "8m0.000000001s", while 1min
  // + 5250ms is 65.25 s and drops its trailing ones to "1m5.25s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {850ms, "850ms"},
      {1200ms, "1.2s"},
      {2s, "2s"},
      {3300ms, "3.3s"},
      {1min + 5250ms, "1m5.25s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds{kMaxNs}, "2562047h47m16.854775807s"},
      {nanoseconds{kMinNs}, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(ParseDurationTest, AcceptsGoForms) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  // Units may come in any order ("10.5s4m"), and both micro characters, U+00B5 and U+03BC, are
  // accepted. In exact arithmetic "0.3333333333333333333h" is 1199999999999.99999988 ns, so
  // truncating it would lose a nanosecond; the expected 20 minutes needs the product rounded as a
  // double is. The row 9223372036s854ms775us807ns reaches kMaxNs only as a sum, and the last row
  // needs a magnitude of 2^63, which fits only once the minus sign is applied.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", nanoseconds{kMaxNs}},
      {"9223372036s854ms775us807ns", nanoseconds{kMaxNs}},
      {"-9223372036854775808ns", nanoseconds{kMinNs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> got = ParseDuration(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences got. The streamed error() call
    // is evaluated only on failure, which is when got holds an error.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, RejectsWithGoMessages) {
  struct Case {
    std::string text, message;
  };
  // The overflow rows differ in where the limit is crossed: one number that is too large, a sum of
  // 9223372036854775808 ns whose parts each fit, and 3000000h, which is 1.08e19 ns against a limit
  // near 9.22e18. "5s3" shows that a valid first group does not excuse a missing unit later. The
  // literal "hello \xff" "ff world" is split because a hex escape would otherwise swallow the
  // following "ff" as more digits.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"5s3", R"(time: missing unit in duration "5s3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), kErrInvalidDuration));
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ParseDurationTest, RoundTripsFormattedText) {
  // The list names its element type because the literals have different duration types, which a
  // plain braced list could not deduce. kMaxNs survives only if all nine fraction digits are
  // written and read back.
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 1500ns, 850ms, 1min + 5250ms, 26h + 3min, -90s, nanoseconds{kMaxNs}}) {
    Result<nanoseconds> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(QuoteTest, MatchesStrconvQuote) {
  struct Case {
    std::string name, text, want;
  };
  // Raw literals hold the escape as visible text, while the rows marked "kept" use ordinary
  // literals, so there the expected value contains the character itself. The control-byte row
  // passes a length of 2 because construction from a C string would stop at the zero byte. U+FFFD
  // written as valid UTF-8 stays, unlike the lone byte 0xFF, so a quoter must tell a decoded
  // replacement character from a decoding failure.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"other control byte", std::string("\x04\x00", 2), R"("\x04\x00")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"invalid byte", "abc\xff" "def", R"("abc\xffdef")"},
      {"printable non-ascii kept", "\u263a \xc3\xa9", "\"\u263a \xc3\xa9\""},
      {"non-printable spaces", "!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"format character", "\u200b", R"("\u200b")"},
      {"unassigned above BMP", "\U0010ffff", R"("\U0010ffff")"},
      {"literal replacement character kept", "\ufffd", "\"\ufffd\""},
      {"emoji kept", "\U0001F600", "\"\U0001F600\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

// Builds an instant from UTC calendar fields without checking their ranges, so rows must pass real
// dates. The sum has nanosecond precision, and its implicit conversion to the return type compiles
// only where system_clock ticks at least that finely.
std::chrono::system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                                          nanoseconds frac = 0ns) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

TEST(FormatRFC3339Test, DropsTrailingZerosAndWritesZone) {
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point t;
    std::chrono::seconds offset;
    std::string nano, secs;
  };
  // The offset shifts the displayed fields, date included: 23:00 on 31 December plus 2h shows
  // 01:00 on 1 January, and 03:00 on 1 March 2024 minus 7h30m lands on the leap day. The last row
  // is one nanosecond before the epoch, where rounding toward zero instead of down would show
  // 1970.
  const Case cases[] = {
      {"full nanoseconds", Utc(2006, 1, 2, 15, 4, 5, 123456789ns), 0s, "2006-01-02T15:04:05.123456789Z",
       "2006-01-02T15:04:05Z"},
      {"trailing zeros dropped", Utc(2026, 3, 1, 9, 30, 0, 100ms), 0s, "2026-03-01T09:30:00.1Z",
       "2026-03-01T09:30:00Z"},
      {"small fraction", Utc(2026, 3, 1, 9, 30, 0, 12ns), 0s, "2026-03-01T09:30:00.000000012Z",
       "2026-03-01T09:30:00Z"},
      {"no fraction", Utc(2025, 12, 31, 23, 59, 59), 0s, "2025-12-31T23:59:59Z", "2025-12-31T23:59:59Z"},
      {"positive offset crosses midnight", Utc(2025, 12, 31, 23, 0, 0, 5ms), 2h,
       "2026-01-01T01:00:00.005+02:00", "2026-01-01T01:00:00+02:00"},
      {"negative offset", Utc(2024, 3, 1, 3, 0, 0), -(7h + 30min), "2024-02-29T19:30:00-07:30",
       "2024-02-29T19:30:00-07:30"},
      {"before 1970", Utc(1969, 12, 31, 23, 59, 59, 999999999ns), 0s, "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.secs);
  }
}

TEST(ParseRFC3339Test, AcceptsZoneAndFraction) {
  struct Case {
    std::string text;
    std::chrono::system_clock::time_point want;
  };
  // Local time minus the offset gives the instant: 10:00+02:00 is 08:00 UTC and 10:00-07:30 is
  // 17:30 UTC. Digits past the ninth are dropped. Before 1970 the fraction still counts forward,
  // so 23:59:59.5 is half a second before the epoch.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", Utc(2006, 1, 2, 15, 4, 5)},
      {"2006-01-02T15:04:05.123456789Z", Utc(2006, 1, 2, 15, 4, 5, 123456789ns)},
      {"2006-01-02T15:04:05.1Z", Utc(2006, 1, 2, 15, 4, 5, 100ms)},
      {"2006-01-02T15:04:05.1234567891234Z", Utc(2006, 1, 2, 15, 4, 5, 123456789ns)},
      {"2024-06-01T10:00:00+02:00", Utc(2024, 6, 1, 8, 0, 0)},
      {"2024-06-01T10:00:00-07:30", Utc(2024, 6, 1, 17, 30, 0)},
      {"2024-02-29T00:00:00Z", Utc(2024, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:59:59.5Z", Utc(1969, 12, 31, 23, 59, 59, 500ms)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // With a -3h offset the text carries the previous day, 2031-07-08T22:02:03.00045-03:00, so the
  // parser has to undo both the shift and the trimmed fraction.
  auto t = Utc(2031, 7, 9, 1, 2, 3, 450000ns);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t, -3h)).value(), t);
}

TEST(ParseRFC3339Test, RejectsWithGoMessages) {
  struct Case {
    std::string text, message;
  };
  // Messages come in two shapes. Text that does not fit the layout is reported with the unread
  // remainder and the layout element expected there, so a one-digit hour gives "5:04:05Z" as "15".
  // Text that fits but has a bad value names the field instead. Year 1 is a valid date yet still
  // fails, because the clock cannot hold it.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T5:04:05Z",
       R"(parsing time "2006-01-02T5:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5:04:05Z" as "15")"},
      {"2006-01-02t15:04:05z",
       R"(parsing time "2006-01-02t15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "t15:04:05z" as "T")"},
      {"2023-13-01T00:00:00Z", R"(parsing time "2023-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2023-04-31T00:00:00Z", R"(parsing time "2023-04-31T00:00:00Z": day out of range)"},
      {"2023-01-01T24:00:00Z", R"(parsing time "2023-01-01T24:00:00Z": hour out of range)"},
      {"2023-01-01T00:00:60Z", R"(parsing time "2023-01-01T00:00:60Z": second out of range)"},
      {"2023-01-01T00:00:00+24:00",
       R"(parsing time "2023-01-01T00:00:00+24:00": time zone offset hour out of range)"},
      {"2023-01-01T00:00:00Zjunk", R"(parsing time "2023-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRFC3339(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), kErrInvalidTime));
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ostrel
