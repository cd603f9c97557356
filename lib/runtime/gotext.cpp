/*
 * Formats and parses durations and RFC 3339 times, and quotes strings, with Go's spelling and
 * error texts. Formatting a duration fills a fixed buffer from its end towards its start, with the
 * helpers taking and returning the current start position. Both parsers eat a string view from the
 * front and return at the first problem, with an error that carries the matching sentinel and
 * quotes the input. Arithmetic is done on wider or unsigned integers, and the result is checked
 * against the 64-bit nanosecond range before it is narrowed.
 */
#include "lib/runtime/gotext.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <tuple>
#include <utility>

#include "lib/runtime/utf8.h"

namespace ostrel {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // Relies on the order of utf8proc's category enum: letters, marks, numbers, punctuation and
  // symbols are contiguous from LU to SO. Unassigned code points come before that range;
  // separators, controls and the rest come after it.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out.append("\\x");
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// The quoting the Go time package uses in its own error messages: simpler
// than strconv.Quote (every non-ASCII or control byte becomes \xHH).
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || b < ' ') {
      // Takes the whole encoded character at once, but each of its bytes still gets its own
      // escape: U+00B5 becomes \xc2\xb5.
      size_t width = b >= 0x80 ? utf8::Decode(s.substr(i)).size : 1;
      for (size_t j = 0; j < width; ++j) AppendHexByte(out, static_cast<unsigned char>(s[i + j]));
      i += width;
      continue;
    }
    if (b == '"' || b == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(b));
    ++i;
  }
  out.push_back('"');
  return out;
}

// Writes v/10^prec's fraction (".12345") in front of `pos` in `buf`, trailing
// zeros left out, and no point at all when the fraction is zero. Returns the
// new start and v/10^prec.
std::pair<size_t, uint64_t> FormatFraction(char* buf, size_t pos, uint64_t v, int prec) {
  // Digits come out last one first, so nothing is written until the first non-zero digit; from
  // then on zeros count too. With v = 1500 and prec = 3 the digits 0, 0, 5 leave ".5" in the
  // buffer, and 1 is returned as the whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return {pos, v};
}

// Writes v in decimal so that it ends just before `pos` and returns the new start. The caller must
// leave enough room in front.
size_t FormatInt(char* buf, size_t pos, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    buf[--pos] = '0';
    return pos;
  }
  while (v > 0) {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return pos;
}

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63 is the magnitude of the most negative int64 and one more than the largest positive one.
// Parsing works with magnitudes up to this value and settles the sign at the end.
constexpr uint64_t kLimit = uint64_t{1} << 63;

std::optional<uint64_t> UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // Two code points look like the micro prefix, the micro sign U+00B5 and the Greek letter mu
  // U+03BC; both are accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error DurationError(std::string message) {
  return Error::FromSentinel(kErrInvalidDuration, std::move(message));
}

// The calendar type accounts for leap years: February gives 29 for 2024 and 28 for 2023.
int DaysIn(int year, unsigned month) {
  using namespace std::chrono;
  return static_cast<int>(
      static_cast<unsigned>(year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month))).day()));
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset,
                       bool with_fraction) {
  using namespace std::chrono;
  const sys_time<nanoseconds> local = time_point_cast<nanoseconds>(t) + offset;
  // floor, unlike a truncating cast, rounds towards the past, so the time of day is not negative
  // before 1970: one second before the epoch is 23:59:59 on 1969-12-31.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (with_fraction) {
    // Nine digits and a point need ten bytes at most. Half a second gives ".5", and a whole second
    // adds nothing.
    char frac[16];
    auto [pos, rest] = FormatFraction(frac, sizeof frac, static_cast<uint64_t>(hms.subseconds().count()), 9);
    (void)rest;
    out.append(frac + pos, sizeof frac - pos);
  }
  int64_t zone = offset.count() / 60;  // minutes, as Go does
  // Tests the seconds, not the minutes, so a non-zero offset under a minute prints as "+00:00" and
  // not as "Z".
  if (offset.count() == 0) {
    out.push_back('Z');
  } else {
    out.push_back(zone < 0 ? '-' : '+');
    // The sign is already written, so drop it before splitting: -330 minutes become "-05:30", with
    // no second minus from the remainder.
    if (zone < 0) zone = -zone;
    n = std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(zone / 60),
                      static_cast<long long>(zone % 60));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", has 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = -u;  // modular: right for the most negative value too
  // Below one second a single smaller unit is used, chosen so that the whole part is not zero:
  // 1500 ns prints as "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The second byte of the character goes in first because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, two bytes
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FormatFraction(buf, w, u, 9);
    // Each step prints the remainder and passes the quotient on: 5400 s writes "0s", then 90
    // minutes write "30m", then "1h", giving "1h30m0s". Hours are the largest unit and are not
    // reduced.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  // Quotes the whole original text, sign included, since `s` shrinks while parsing.
  const auto invalid = [&] { return Fail(DurationError("time: invalid duration " + TimeQuote(orig))); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "+0" or "-0".
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  // Each round reads one number with its unit and adds it to `d`, so "1h30m" takes two rounds.
  // Units may repeat or come in any order.
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Integer part; overflow is an error.
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so that the product cannot wrap; the second check catches a
      // last digit that still passes the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits past the precision of 63 bits are ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Keeps consuming digits without using them, so that the unit is found after a very long
        // fraction.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows together with `f`, so the fraction is f / scale: "1.25" ends with f = 25 and scale
        // = 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // "." or ".s"
    size_t k = 0;
    // The unit is everything up to the next digit or point, so an unknown one is reported whole.
    for (; k < s.size() && s[k] != '.' && !IsDigit(s[k]); ++k) {
    }
    if (k == 0) {
      return Fail(DurationError("time: missing unit in duration " + TimeQuote(orig)));
    }
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const std::optional<uint64_t> unit = UnitValue(u);
    if (!unit) {
      return Fail(DurationError("time: unknown unit " + TimeQuote(u) + " in duration " +
                                TimeQuote(orig)));
    }
    // Dividing the limit avoids an overflowing product. For hours the quotient is 2562047, so
    // "2562048h" is refused here.
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    // For "1.5h", v is already 3600000000000; f = 5 and scale = 10 add 1800000000000. Whatever is
    // left below a nanosecond is cut off.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negation is modular, so a magnitude of exactly 2^63 becomes the most negative int64.
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(-d)};
  // The positive side ends one lower, so the same magnitude without a minus is out of range.
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s.substr(i));
    const char32_t r = d.code_point;
    // A replacement character of size 1 marks a byte that is not valid UTF-8, and that byte is
    // kept as \xHH. A real U+FFFD in the text takes three bytes and goes on as an ordinary
    // character.
    if (r == utf8::kReplacement && d.size == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // Advance here, because the branches below leave the round early.
    i += d.size;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      utf8::Append(out, r);
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        // Controls without a short escape take two hex digits: 0x01 becomes \x01.
        if (r < ' ' || r == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out.append("\\u");
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
        } else {
          out.append("\\U");
          // Code points above 0xFFFF need the eight-digit form: U+E0001 becomes \U000e0001.
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Digits below the second appear only as far as needed: 1.5 s after the epoch at offset zero is
// "1970-01-01T00:00:01.5Z". The variant without a fraction cuts it off and does not round.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  return FormatTime(t, utc_offset, true);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  return FormatTime(t, utc_offset, false);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view value) {
  using namespace std::chrono;
  // The unread part of the input. The lambdas capture it by reference, so consuming text moves
  // every later step forward and error messages show where parsing stopped.
  std::string_view rest = value;
  // Go's messages: a text that does not fit the layout names the element it
  // failed on; a field out of range names the field.
  const auto cannot_parse = [&](std::string_view elem) {
    return Fail(Error::FromSentinel(kErrInvalidTime, "parsing time " + TimeQuote(value) + " as " +
                                                         TimeQuote(kRFC3339Layout) + ": cannot parse " +
                                                         TimeQuote(rest) + " as " + TimeQuote(elem)));
  };
  const auto out_of_range = [&](std::string_view what) {
    return Fail(Error::FromSentinel(kErrInvalidTime,
                                    "parsing time " + TimeQuote(value) + ": " + std::string(what) + " out of range"));
  };
  // Consumes exactly `width` digits.
  const auto number = [&](size_t width) -> std::optional<int> {
    if (rest.size() < width) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!IsDigit(rest[i])) return std::nullopt;
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(width);
    return v;
  };
  const auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  std::optional<int> year = number(4);
  if (!year) return cannot_parse("2006");
  if (!literal('-')) return cannot_parse("-");
  std::optional<int> month = number(2);
  if (!month) return cannot_parse("01");
  if (*month < 1 || *month > 12) return out_of_range("month");
  if (!literal('-')) return cannot_parse("-");
  std::optional<int> day = number(2);
  if (!day) return cannot_parse("02");
  // A first bound only; the length of the actual month is checked once the whole text has been
  // read.
  if (*day < 1 || *day > 31) return out_of_range("day");
  if (!literal('T')) return cannot_parse("T");
  std::optional<int> hour = number(2);
  if (!hour) return cannot_parse("15");
  if (*hour > 23) return out_of_range("hour");
  if (!literal(':')) return cannot_parse(":");
  std::optional<int> minute = number(2);
  if (!minute) return cannot_parse("04");
  if (*minute > 59) return out_of_range("minute");
  if (!literal(':')) return cannot_parse(":");
  std::optional<int> second = number(2);
  if (!second) return cannot_parse("05");
  int64_t nanos = 0;
  // A point without a digit after it is not consumed, so the zone check below reports it.
  if (rest.size() >= 2 && rest[0] == '.' && IsDigit(rest[1])) {
    size_t n = 1;
    int64_t scale = 100000000;
    for (; n < rest.size() && IsDigit(rest[n]); ++n) {
      // Only the first nine digits count and later ones are skipped without rounding. For ".25"
      // the sum is 200000000 + 50000000 nanoseconds.
      if (n <= 9) {
        nanos += (rest[n] - '0') * scale;
        scale /= 10;
      }
    }
    rest.remove_prefix(n);
  }
  // A leap second written as 60 is refused.
  if (*second > 59) return out_of_range("second");
  int64_t offset = 0;
  if (!rest.empty() && rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else {
    // The length test comes first, as the fixed positions after it need all six characters of a
    // zone such as "+05:30".
    if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !IsDigit(rest[1]) ||
        !IsDigit(rest[2]) || !IsDigit(rest[4]) || !IsDigit(rest[5])) {
      return cannot_parse("Z07:00");
    }
    const int hh = (rest[1] - '0') * 10 + (rest[2] - '0');
    const int mm = (rest[4] - '0') * 10 + (rest[5] - '0');
    if (hh > 23) return out_of_range("time zone offset hour");
    if (mm > 59) return out_of_range("time zone offset minute");
    // In seconds east of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800.
    offset = (hh * 60 + mm) * 60;
    if (rest[0] == '-') offset = -offset;
    rest.remove_prefix(6);
  }
  if (!rest.empty()) {
    return Fail(Error::FromSentinel(kErrInvalidTime,
                                    "parsing time " + TimeQuote(value) + ": extra text: " + TimeQuote(rest)));
  }
  // Catches dates such as 2023-02-29, which passed the bound of 31. It also has to precede
  // building the date, which expects a day that exists.
  if (*day > DaysIn(*year, static_cast<unsigned>(*month))) return out_of_range("day");

  const sys_days date = std::chrono::year(*year) / std::chrono::month(static_cast<unsigned>(*month)) /
                        std::chrono::day(static_cast<unsigned>(*day));
  // Local time minus the offset is UTC: 12:00 at +05:30 becomes 06:30.
  const int64_t secs = static_cast<int64_t>(date.time_since_epoch().count()) * 86400 + *hour * 3600 +
                       *minute * 60 + *second - offset;
  // The clock counts nanoseconds in 64 bits: about 1677-09-21 to 2262-04-11.
  const __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (total > INT64_MAX || total < INT64_MIN) return out_of_range("time");
  // Converts to the system clock's own tick, which the standard does not fix at nanoseconds.
  return system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds{static_cast<int64_t>(total)})};
}

}  // namespace ostrel
