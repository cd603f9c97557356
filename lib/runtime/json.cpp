/*
 * Writes nlohmann JSON values in the byte form Go's encoder gives, and checks or edits raw JSON
 * text before it is parsed. The Marshal and AppendGo functions share one recursive Append, which
 * picks a writer by value type and adds to a single output string. Only MarshalGoText turns off
 * the escaping of the HTML characters. NestingDepth, CheckBounds and ReplaceNulEscapes scan text
 * without building a value, tracking whether they are inside a string so that brackets and quotes
 * there are not mistaken for structure.
 */
#include "lib/runtime/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/base64.h"
#include "lib/runtime/utf8.h"

namespace ostrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes that go through unchanged: printable ASCII other than the
// quote, the backslash and (with `html`) the three HTML characters.
constexpr std::array<bool, 256> PlainBytes(bool html) {
  // Starts all false, so control bytes and everything from 0x80 up take the slow path in
  // AppendString. DEL (0x7F) is inside the loop's range and passes unchanged.
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) {
    plain[b] = b != '"' && b != '\\' && (!html || (b != '<' && b != '>' && b != '&'));
  }
  return plain;
}
constexpr std::array<bool, 256> kPlain = PlainBytes(/*html=*/true);
constexpr std::array<bool, 256> kPlainText = PlainBytes(/*html=*/false);

// Copies in runs: plain bytes only advance i, and the stretch from start to i is appended when an
// escape interrupts it. For a, newline, b, the newline flushes "a", adds \n and sets start to 2,
// and the final append after the loop writes "b".
void AppendString(std::string& out, std::string_view s, bool html = true) {
  const std::array<bool, 256>& plain = html ? kPlain : kPlainText;
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (plain[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(s.substr(i));
    if (d.code_point == utf8::kReplacement && d.size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // These two line separators are escaped whether or not html is set.
    if (d.code_point == 0x2028 || d.code_point == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(d.code_point == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  const double abs = std::fabs(f);
  // Zero is excluded because it lies below 1e-6 but must print in fixed form. The limits make 1e-6
  // print as 0.000001, and 1e21 as 1e+21.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;  // 64 bytes hold any shortest double in either form
  size_t n = static_cast<size_t>(end - buf);
  // Go writes "e-7", not "e-07"; positive exponents here have two digits.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out.push_back('"');
  out.append(EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  out.push_back('"');
}

template <typename Json>
void Append(std::string& out, const Json& v, bool html = true) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out.append("null");
      return;
    case value_t::boolean:
      out.append(v.template get_ref<const typename Json::boolean_t&>() ? "true" : "false");
      return;
    case value_t::number_integer:
      out.append(std::to_string(v.template get_ref<const typename Json::number_integer_t&>()));
      return;
    case value_t::number_unsigned:
      out.append(std::to_string(v.template get_ref<const typename Json::number_unsigned_t&>()));
      return;
    case value_t::number_float:
      AppendFloat(out, v.template get_ref<const typename Json::number_float_t&>());
      return;
    case value_t::string:
      AppendString(out, v.template get_ref<const typename Json::string_t&>(), html);
      return;
    case value_t::binary:
      AppendBase64(out, v.get_binary());
      return;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v.template get_ref<const typename Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, item, html);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      // nlohmann::json keeps keys in a std::map, whose std::string order is
      // byte order; ordered_json keeps insertion order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.template get_ref<const typename Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, key, html);
        out.push_back(':');
        Append(out, item, html);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string MarshalGo(const nlohmann::json& value) {
  std::string out;
  Append(out, value);
  return out;
}

std::string MarshalGoText(const nlohmann::json& value) {
  std::string out;
  Append(out, value, /*html=*/false);
  return out;
}

void AppendGo(std::string& out, const nlohmann::json& value) { Append(out, value); }

void AppendGoString(std::string& out, std::string_view text) { AppendString(out, text); }

std::string MarshalOrdered(const nlohmann::ordered_json& value) {
  std::string out;
  Append(out, value);
  return out;
}

// Works on text that may not be valid JSON: bracket kinds are not matched, and a stray closer at
// depth 0 is ignored so the unsigned counter cannot wrap. A loop rather than recursion keeps deep
// input from using stack. The text [{"a":"]["}] gives 2, since the brackets in the string are
// skipped.
size_t NestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Status CheckBounds(std::string_view text, Bounds bounds) {
  // Size is tested first, so the depth scan never runs over more than max_bytes. Both bounds are
  // inclusive: a text exactly at the limit passes.
  if (text.size() > bounds.max_bytes) {
    return Fail(Error::FromSentinel(kErrTooLarge, "JSON text of " + std::to_string(text.size()) +
                                                      " bytes is over the " + std::to_string(bounds.max_bytes) +
                                                      "-byte bound"));
  }
  if (NestingDepth(text) > bounds.max_depth) {
    return Fail(Error::FromSentinel(kErrTooDeep,
                                    "JSON nested deeper than " + std::to_string(bounds.max_depth) + " levels"));
  }
  return OkStatus();
}

bool IsOverBounds(const Error& err) { return Is(err, kErrTooLarge) || Is(err, kErrTooDeep); }

// Replaces escaped NULs inside strings with the escape for U+FFFD. Both escapes are six
// characters, so the output is as long as the input and the reserve is exact.
std::string ReplaceNulEscapes(std::string_view text) {
  constexpr std::string_view kNul = "\\u0000";
  // A hit here may still be a false one, such as an escaped backslash followed by u0000, so the
  // walk below decides.
  if (text.find(kNul) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      if (text.substr(i, kNul.size()) == kNul) {
        out += "\\ufffd";
        i += kNul.size() - 1;
      } else {
        out += c;
        out += text[++i];  // the escaped character, a backslash or quote included
      }
      continue;
    }
    if (c == '"') in_string = false;
    out += c;
  }
  return out;
}

}  // namespace ostrel::json
