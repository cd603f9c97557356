#pragma once

// Text formats that the system's files, logs and wire messages share with Go
// programs: duration text ("850ms", "1.2s", "1m5.25s", "1h0m0s"), `%q`
// quoting and RFC 3339 timestamps. Each function produces or accepts exactly
// what the Go standard library does (noted per function), so texts compare
// byte for byte. Pure functions, safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel {

// Returned (with the detailed message) by ParseDuration.
inline constexpr Sentinel kErrInvalidDuration{"invalid duration"};
// Returned (with the detailed message) by ParseRFC3339.
inline constexpr Sentinel kErrInvalidTime{"invalid RFC 3339 time"};

// Go's time.Duration.String: "0s"; below one second the largest of "ns",
// "µs" and "ms" that fits, with a fraction ("850ms", "1.5µs"); from one second
// on hours and minutes when non-zero, then seconds with the fraction's
// trailing zeros dropped ("1.2s", "1m5.25s", "1h0m0s"); "-" before negatives.
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: an optional sign and one or more decimal numbers,
// each with an optional fraction and a unit ("300ms", "-1.5h", "2h45m");
// units "ns", "us", "µs", "μs", "ms", "s", "m", "h"; a bare "0" is zero.
// Fails with kErrInvalidDuration carrying Go's message, for example
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`; also on overflow.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's strconv.Quote (the `%q` verb on a string): double quotes around the
// text; `"` and `\` backslashed; \a \b \f \n \r \t \v; other control bytes
// and DEL as \xHH; printable characters as they are; other characters as
// \uHHHH or \UHHHHHHHH; each invalid UTF-8 byte as \xHH.
std::string Quote(std::string_view s);

// Go's time.RFC3339Nano: "2006-01-02T15:04:05.999999999Z07:00", the fraction
// with trailing zeros dropped and left out when zero. The time is shown at
// `utc_offset` from UTC (whole minutes count), written "Z" when zero.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t,
                              std::chrono::seconds utc_offset = std::chrono::seconds{0});

// Go's time.RFC3339: as FormatRFC3339Nano, to the second (the fraction is
// truncated, as Go does).
std::string FormatRFC3339(std::chrono::system_clock::time_point t,
                          std::chrono::seconds utc_offset = std::chrono::seconds{0});

// Go's time.Parse(time.RFC3339, s): "YYYY-MM-DDTHH:MM:SS", an optional fraction
// ("." and any number of digits, nanoseconds kept), then "Z" or "+hh:mm" /
// "-hh:mm"; fields are range-checked (day against its month, second up to 59).
// Returns the instant. kErrInvalidTime for any other text and for times this
// clock cannot hold (before 1677 or after 2262).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace ostrel
