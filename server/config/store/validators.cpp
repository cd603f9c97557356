/*
 * Decides whether the text of a configuration value fits its definition, and rewrites accepted
 * values in one canonical form. ValidateValue settles empty values, then hands the rest to one
 * checker chosen by value type; the checker parses the text and compares it with bounds read from
 * the definition's JSON rules. CoerceValue validates first and then parses again with the same
 * functions, which is why it may use their results without testing them. The one piece of shared
 * state is the cache of compiled patterns, guarded by a shared mutex.
 */
#include "server/config/store/validators.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <format>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <re2/re2.h>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

namespace ostrel::config::store {
namespace {

// ---- rules ------------------------------------------------------------------

const nlohmann::json* FindRule(const Definition& def, const char* name) {
  // The pointer refers into def.validation, so it holds only while the definition lives and its
  // rules stay unchanged.
  auto it = def.validation.find(name);
  return it == def.validation.end() ? nullptr : &it->second;
}

// Clamps because casting a double beyond int64 is undefined. A rule of 1e300 becomes the largest
// int64, 2.9 becomes 2 and -2.9 becomes -2.
int64_t TruncateToInt64(double d) {
  // Bounds as doubles: 2^63 is exact, so >= catches everything beyond int64.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 is exact in both types, so it takes the cast below and only smaller values clamp.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// Declared ahead because rules written as text go through the same parsers as the values.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<double> ParseFloat64(std::string_view s);

// A numeric rule counts when it is a JSON number, or a text that reads as
// one; anything else is as if the rule were absent.
std::optional<int64_t> IntRule(const Definition& def, const char* name) {
  const nlohmann::json* rule = FindRule(def, name);
  if (rule == nullptr) return std::nullopt;
  // Unsigned has to be tested first: is_number_integer() is also true for unsigned numbers, and
  // one above the int64 maximum would turn negative when read as signed.
  if (rule->is_number_unsigned()) {
    uint64_t u = rule->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (rule->is_number_integer()) return rule->get<int64_t>();
  if (rule->is_number_float()) return TruncateToInt64(rule->get<double>());
  if (rule->is_string()) {
    const std::string& text = rule->get_ref<const std::string&>();
    // Trying the integer form first keeps all digits: "9007199254740993" would end in 2 as a
    // double. "2.9" fails here, parses as a float and truncates to 2.
    if (auto i = ParseInt64(text)) return i;
    if (auto d = ParseFloat64(text)) return TruncateToInt64(*d);
  }
  return std::nullopt;
}

std::optional<double> FloatRule(const Definition& def, const char* name) {
  const nlohmann::json* rule = FindRule(def, name);
  if (rule == nullptr) return std::nullopt;
  // Integer rules convert as well, so a min of 0 bounds a float.
  if (rule->is_number()) return rule->get<double>();
  if (rule->is_string()) return ParseFloat64(rule->get_ref<const std::string&>());
  return std::nullopt;
}

// ---- numbers ------------------------------------------------------------------

// Base 10, optional sign, digits only; nullopt when malformed or out of range.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus. A second sign, as in "+-5",
  // still fails, since an unsigned read takes no minus.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The read must reach the end of the text; otherwise "1.5" and "1_000" would both pass as 1.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive. Magnitude 2^63 maps straight to
    // the minimum, because it has no positive int64 form to negate.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A 64-bit float: decimal with optional exponent, hexadecimal with a binary
// exponent ("0x1.8p3"), or inf, infinity, nan in any case; each optionally
// signed. Values too large for a double are malformed; ones too small round
// to zero or a subnormal.
std::optional<double> ParseFloat64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (EqualFoldAscii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::chars_format format = std::chars_format::general;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // from_chars takes no 0x prefix in hex format, so it gets only the part after it.
    digits = s.substr(2);
    // The hexadecimal form needs its binary exponent.
    if (digits.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    format = std::chars_format::hex;
  }
  // from_chars also reads inf/nan spellings; only digits or a point may start.
  if (digits.empty() || !(std::isxdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.'))
    return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
  // Tested before the error code, so "1e400x" is refused for its trailing character without
  // reaching strtod.
  if (ptr != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either overflow (malformed) or underflow (a tiny value
    // that strtod rounds for us).
    const std::string text(s);  // still carries any 0x prefix, as strtod wants
    // from_chars leaves value unset when out of range, so strtod tells the two cases apart: 1e400
    // gives infinity and is refused, 1e-400 gives 0 and is kept.
    double tiny = std::strtod(text.c_str(), nullptr);
    if (std::isinf(tiny)) return std::nullopt;
    value = tiny;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Six decimals for finite numbers; "+Inf", "-Inf" and "NaN" otherwise.
std::string FormatFixed6(double d) {
  // Spelled out because std::format would write "nan" and "inf".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return std::format("{:.6f}", d);
}

// The shortest decimal that reads back as `d`, padded with zeros instead of
// an exponent: 1e3 is "1000", 1e-7 is "0.0000001".
std::string FormatShortestFixed(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back exactly; 64 bytes are
  // ample for this form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // "-1.2345e+03"
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  // Keeps the significant digits without their point: "1.5e+20" leaves "15".
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars rejects a leading plus, which would leave the exponent at 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The decimal point sits after `point` digits.
  const int point = exponent + 1;
  const int n = static_cast<int>(digits.size());
  // 2.5e-01 has point 0 and gives "0.25". 1.5e+20 has point 21 and two digits, so 19 zeros follow.
  // 1.25e+01 has point 2 and splits into "12.5".
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// ---- text ---------------------------------------------------------------------

std::optional<bool> ParseBool(std::string_view value) {
  // Case and surrounding blanks are ignored here, whereas the number parsers refuse blanks.
  std::string v = AsciiLower(TrimSpace(value));
  if (v == "true" || v == "1" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "no") return false;
  return std::nullopt;
}

// ---- patterns -----------------------------------------------------------------

// Compiled patterns by text; entries are added, never removed. Failed
// compilations are not kept.
class PatternCache {
 public:
  std::shared_ptr<const RE2> Get(const std::string& pattern) {
    {
      // A hit needs only the shared lock, so lookups run in parallel. The shared_ptr keeps the
      // pattern alive after the lock is released, even if a later store replaces the entry.
      std::shared_lock lock{mu_};
      auto it = patterns_.find(pattern);
      if (it != patterns_.end()) return it->second;
    }
    // Compiling happens with no lock held, so a slow pattern does not stall other lookups; two
    // threads may therefore compile the same text.
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(pattern, options);
    if (!compiled->ok()) return nullptr;
    std::unique_lock lock{mu_};
    patterns_[pattern] = compiled;  // of two simultaneous misses, the later store wins
    return compiled;
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RE2>> patterns_;  // guarded by mu_
};

PatternCache& Patterns() {
  static PatternCache* cache = new PatternCache();  // process-wide, never destroyed
  return *cache;
}

// ---- URLs ---------------------------------------------------------------------

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Requires a hex digit; ValidEscapes tests with IsHex before calling.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for ASCII bytes that may not appear unescaped in a host name.
bool InvalidHostByte(unsigned char c) {
  // Non-ASCII bytes pass, so a host may hold raw UTF-8. '%' is not in the list below, since
  // ValidEscapes consumes escapes before it asks about single characters.
  if (c >= 0x80 || IsAlnum(c)) return false;
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return kAllowed.find(static_cast<char>(c)) == std::string_view::npos;
}

// kPlain looks only at the form of escapes, while kHost and kZone restrict characters too. Zones
// are looser about escapes than hosts: %41 passes in a zone but not in a host.
enum class EscapeMode { kPlain, kHost, kZone };

// Checks the percent escapes (and, for hosts, the characters) of one part.
bool ValidEscapes(std::string_view s, EscapeMode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Both digits must exist: in "%4", i + 2 equals the size, so the part is refused before s[i
      // + 2] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      const bool is25 = s.substr(i, 3) == "%25";
      // In a host, escapes stand for non-ASCII bytes only (or %25 before a zone).
      if (mode == EscapeMode::kHost && Unhex(s[i + 1]) < 8 && !is25) return false;
      if (mode == EscapeMode::kZone) {
        // In a zone the decoded byte decides: %20 passes as a space, %2F fails because '/' may not
        // appear in a host.
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (!is25 && v != ' ' && InvalidHostByte(v)) return false;
      }
      i += 3;
      continue;
    }
    if (mode != EscapeMode::kPlain && InvalidHostByte(static_cast<unsigned char>(s[i])))
      return false;
    ++i;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // Empty means no port. A bare ':' passes too, because all_of is true when no characters follow.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the port and then the characters. The result is the text as written, with brackets, port
// and escapes kept.
std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    // Address and zone follow different escape rules, so they are checked apart:
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (!ValidEscapes(host.substr(0, zone), EscapeMode::kHost) ||
          !ValidEscapes(host.substr(zone, close - zone), EscapeMode::kZone) ||
          !ValidEscapes(host.substr(close), EscapeMode::kHost))
        return std::nullopt;
      return std::string(host);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  if (!ValidEscapes(host, EscapeMode::kHost)) return std::nullopt;
  return std::string(host);
}

bool ValidUserinfo(std::string_view s) {
  // '@' is allowed because the caller splits at the last one, so "a@b@host" leaves "a@b" here. '%'
  // is let through for ValidEscapes to judge.
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!IsAlnum(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string_view::npos)
      return false;
  }
  return ValidEscapes(s, EscapeMode::kPlain);
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

// Reads a URL reference the way the server's HTTP clients do: optional
// scheme, then an authority after "//", path, query and fragment. nullopt
// when it does not parse.
std::optional<ParsedUrl> ParseUrlReference(std::string_view raw) {
  ParsedUrl url;
  std::string_view fragment;
  // The fragment is cut off first, since a ':', '/' or '?' after '#' belongs to it and must not
  // steer the splitting below.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  for (char c : raw) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  // Looks for a scheme; a character that cannot be part of one ends the search. "localhost:8080"
  // yields the scheme "localhost" and the rest "8080".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme before the colon
      url.scheme = AsciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query is dropped without a look at its escapes; path and fragment are checked at the end.
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  // After a scheme, a rest without a leading slash parses but has no host, as in "mailto:x".
  // Without a scheme, a colon in the first segment is refused, as in "1a:b".
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) return url;  // opaque: no host
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    std::optional<std::string> host =
        ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos && !ValidUserinfo(authority.substr(0, at)))
      return std::nullopt;
    url.host = std::move(*host);
  }
  if (!ValidEscapes(rest, EscapeMode::kPlain)) return std::nullopt;
  if (!ValidEscapes(fragment, EscapeMode::kPlain)) return std::nullopt;
  return url;
}

// ---- checks per type ------------------------------------------------------------

Status Invalid(const Definition& def, std::string message) {
  return Fail(MakeValidationError(def.key, std::move(message)));
}

// Messages here give lengths and the pattern but not the value. Secrets are checked by this
// function too, so quoting the value would put them into error text.
Status CheckString(std::string_view value, const Definition& def) {
  const int64_t length = static_cast<int64_t>(utf8::CodePointCount(value));
  if (auto min = IntRule(def, "min_length"); min && length < *min)
    return Invalid(def, std::format("length {} is below minimum {}", length, *min));
  if (auto max = IntRule(def, "max_length"); max && length > *max)
    return Invalid(def, std::format("length {} exceeds maximum {}", length, *max));
  const nlohmann::json* regex = FindRule(def, "regex");
  // A regex rule that is empty or not a string counts as absent; a malformed one fails the value
  // whatever it holds.
  if (regex != nullptr && regex->is_string() && !regex->get_ref<const std::string&>().empty()) {
    const std::string& pattern = regex->get_ref<const std::string&>();
    std::shared_ptr<const RE2> re = Patterns().Get(pattern);
    if (re == nullptr) return Invalid(def, "invalid regex in validation: " + pattern);
    // Matches anywhere in the value; a pattern needs its own ^ and $ to cover all of it.
    if (!RE2::PartialMatch(absl::string_view(value.data(), value.size()), *re))
      return Invalid(def, "value does not match pattern " + pattern);
  }
  return OkStatus();
}

Status CheckInt(std::string_view value, const Definition& def) {
  std::optional<int64_t> n = ParseInt64(value);
  if (!n) return Invalid(def, "invalid integer: " + std::string(value));
  if (auto min = IntRule(def, "min"); min && *n < *min)
    return Invalid(def, std::format("value {} is below minimum {}", *n, *min));
  if (auto max = IntRule(def, "max"); max && *n > *max)
    return Invalid(def, std::format("value {} exceeds maximum {}", *n, *max));
  return OkStatus();
}

Status CheckFloat(std::string_view value, const Definition& def) {
  std::optional<double> f = ParseFloat64(value);
  if (!f) return Invalid(def, "invalid float: " + std::string(value));
  // Comparisons with NaN are false, so a NaN value passes both bounds.
  if (auto min = FloatRule(def, "min"); min && *f < *min)
    return Invalid(def, "value " + FormatFixed6(*f) + " is below minimum " + FormatFixed6(*min));
  if (auto max = FloatRule(def, "max"); max && *f > *max)
    return Invalid(def, "value " + FormatFixed6(*f) + " exceeds maximum " + FormatFixed6(*max));
  return OkStatus();
}

Status CheckBool(std::string_view value, const Definition& def) {
  if (!ParseBool(value))
    return Invalid(def, "invalid boolean: " + std::string(value) + " (use true/false/1/0/yes/no)");
  return OkStatus();
}

Status CheckDuration(std::string_view value, const Definition& def) {
  Result<std::chrono::nanoseconds> d = ParseDuration(value);
  if (!d) {
    return Invalid(def, "invalid duration: " + std::string(value) +
                            " (use a duration such as 30s, 5m or 1h30m)");
  }
  // Negative durations parse, so the sign needs its own test.
  if (d->count() < 0) return Invalid(def, "duration must not be negative: " + std::string(value));
  return OkStatus();
}

Status CheckEnum(std::string_view value, const Definition& def) {
  const nlohmann::json* rule = FindRule(def, "enum");
  // No list means no restriction, whereas an empty list refuses each value that gets here.
  if (rule == nullptr) return OkStatus();
  if (!rule->is_array()) return Invalid(def, "invalid enum validation rule");
  std::vector<std::string> allowed;
  // The whole list is checked before the value is compared, so ["a", 1] is refused even for "a".
  for (const nlohmann::json& v : *rule) {
    if (!v.is_string()) return Invalid(def, "invalid enum validation rule");
    allowed.push_back(v.get<std::string>());
  }
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return OkStatus();
  std::string joined;
  for (const std::string& a : allowed) {
    if (!joined.empty()) joined.append(", ");
    joined.append(a);
  }
  return Invalid(def, "value " + Quote(value) + " not in allowed values: " + joined);
}

Status CheckUrl(std::string_view value, const Definition& def) {
  std::optional<ParsedUrl> url = ParseUrlReference(value);
  if (!url) return Invalid(def, "invalid URL: " + std::string(value));
  // Relative and opaque references do parse; "localhost:8080" is turned down here, for its empty
  // host.
  if (url->scheme.empty() || url->host.empty())
    return Invalid(def, "URL must have scheme and host: " + std::string(value));
  return OkStatus();
}

Status CheckJson(std::string_view value, const Definition& def) {
  if (!nlohmann::json::accept(value)) return Invalid(def, "invalid JSON");
  return OkStatus();
}

}  // namespace

Status ValidateValue(std::string_view value, const Definition& def) {
  // Settled before the type is looked at, so an empty optional value passes despite a min_length
  // rule or an unknown type.
  if (value.empty()) {
    if (def.required) return Invalid(def, "value is required");
    return OkStatus();
  }
  const std::string& type = def.value_type;
  if (type == kTypeString || type == kTypeSecret) return CheckString(value, def);
  if (type == kTypeInt) return CheckInt(value, def);
  if (type == kTypeFloat) return CheckFloat(value, def);
  if (type == kTypeBool) return CheckBool(value, def);
  if (type == kTypeDuration) return CheckDuration(value, def);
  if (type == kTypeEnum) return CheckEnum(value, def);
  if (type == kTypeUrl) return CheckUrl(value, def);
  if (type == kTypeJson) return CheckJson(value, def);
  // A new value type needs a branch above, and one in CoerceValue if its text has a canonical
  // form.
  return Invalid(def, "unknown value type " + Quote(type));
}

Result<std::string> CoerceValue(std::string_view value, const Definition& def) {
  if (Status ok = ValidateValue(value, def); !ok) return Fail(ok.error());
  // Must come before the parses: an empty optional value is valid, yet ParseInt64("") is nullopt
  // and must not be dereferenced.
  if (value.empty()) return std::string();
  // The parses below cannot fail: ValidateValue accepted the value.
  if (def.value_type == kTypeBool) return std::string(*ParseBool(value) ? "true" : "false");
  // Printing the parsed number drops a plus sign and leading zeros: "+42" becomes "42" and "007"
  // becomes "7".
  if (def.value_type == kTypeInt) return std::to_string(*ParseInt64(value));
  if (def.value_type == kTypeFloat) return FormatShortestFixed(*ParseFloat64(value));
  return std::string(value);
}

}  // namespace ostrel::config::store
