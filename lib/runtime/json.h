#pragma once

// JSON text exactly as Go's encoding/json writes it, for the files, event
// lines and wire messages whose bytes are fixed: compact (no spaces or line
// breaks), "<", ">" and "&" inside strings written as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, other control characters
// as \b \f \n \r \t or \u00XX (lower-case hex), and every byte that is not
// valid UTF-8 as \ufffd. No string ever contains a raw line break, so one
// value is always one line. Pure functions, safe from any thread.
//
// Numbers: integers in decimal; floating-point values in Go's form (shortest
// text that reads back exactly; plain decimals from 1e-6 up to 1e21, exponent
// form such as 1e+21 or 1e-7 outside). NaN and infinities, which Go refuses
// to encode, are written as null. Binary values are written as base64 text,
// as Go writes []byte. Neither function throws.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::json {

// Object members in ascending byte order of their keys (Go's order for maps).
std::string MarshalGo(const nlohmann::json& value);
// The same with "<", ">" and "&" left as they are (Go's encoder with HTML
// escaping switched off): for JSON a person reads, such as the arguments of a
// call shown for approval, where the escapes would hide a shell's `>`.
std::string MarshalGoText(const nlohmann::json& value);
// MarshalGo, appended to `out`.
void AppendGo(std::string& out, const nlohmann::json& value);
// A string as MarshalGo writes it, quotes included, appended to `out`.
void AppendGoString(std::string& out, std::string_view text);

// Object members in the order they were inserted (Go's order for struct
// fields); use it for records whose field order is part of the format.
std::string MarshalOrdered(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects in `text` (0 for a scalar),
// brackets inside strings not counted. Reads any text, valid JSON or not, in
// one pass without recursion: a reader of outside input asks it first and
// refuses texts deeper than it handles, since writing or walking a parsed
// value recurses once per level.
size_t NestingDepth(std::string_view text);

// The bounds a reader of outside JSON (a request, a webhook, a child's or a
// service's answer, a stored file) holds a text to before it parses it.
// nlohmann's parser itself keeps its own stack, but writing, copying,
// comparing or walking the parsed value recurses once per level, so a value
// deeper than the reader handles must never be built.
struct Bounds {
  size_t max_depth;
  size_t max_bytes;
};

// Depth for readers with no tighter need: far beyond what any message, schema
// or tool argument this system reads uses, and shallow enough that every
// recursive walk of the value stays a few hundred frames.
inline constexpr size_t kMaxOutsideDepth = 256;

// JSON a model wrote (tool-call arguments, a verdict, extracted memories),
// wherever it is read: that depth, and the longest answer a provider client
// takes, which carries it.
inline constexpr Bounds kModelTextBounds{kMaxOutsideDepth, size_t{32} << 20};

// Refusals of ParseBounded, told apart with Is(): a text over its bounds
// ("JSON text of 9 bytes is over the 8-byte bound", "JSON nested deeper than
// 256 levels") and one that does not parse ("invalid JSON: " + the parser's
// reason).
inline constexpr Sentinel kErrTooLarge{"JSON text over its size bound"};
inline constexpr Sentinel kErrTooDeep{"JSON nested too deep"};
inline constexpr Sentinel kErrInvalid{"invalid JSON"};

// OkStatus when `text` is within `bounds`, else the kErrTooLarge or
// kErrTooDeep refusal. Reads the text once, without recursion.
Status CheckBounds(std::string_view text, Bounds bounds);

// True for the refusals of CheckBounds (not for invalid JSON), for readers
// that keep their own text for a syntax error and report the bound as it is.
bool IsOverBounds(const Error& err);

// `text` parsed as one JSON value when it is within `bounds`; the refusals
// above otherwise. The shared entry for every reader of outside JSON.
template <typename BasicJson = nlohmann::json>
Result<BasicJson> ParseBounded(std::string_view text, Bounds bounds) {
  if (Status within = CheckBounds(text, bounds); !within) return std::unexpected(within.error());
  try {
    return BasicJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::FromSentinel(kErrInvalid, std::string("invalid JSON: ") + e.what()));
  }
}

// `text` with every \u0000 escape inside its strings written as \ufffd (the
// replacement character), for stores that cannot hold U+0000 in JSON, such
// as PostgreSQL's jsonb: the value keeps its shape and stores, with the
// character it cannot keep marked instead of the whole row refused. An
// escaped backslash followed by "u0000" is left as it is.
std::string ReplaceNulEscapes(std::string_view text);

// `value` as a T when it is a whole number that T holds; nullopt for a
// fraction, a number out of T's range and every other type. Readers of
// outside input use it instead of json's own get<T>(), which truncates a
// fraction and converts an out-of-range number with undefined results.
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::optional<T> WholeNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (!std::in_range<T>(u)) return std::nullopt;
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (!std::in_range<T>(i)) return std::nullopt;
    return static_cast<T>(i);
  }
  return std::nullopt;
}

// The same for readers that report a bad member by exception: throws
// std::invalid_argument "<what> is not a whole number in range".
template <std::integral T>
  requires(!std::same_as<T, bool>)
T WholeNumberOrThrow(const nlohmann::json& value, std::string_view what) {
  if (std::optional<T> n = WholeNumber<T>(value)) return *n;
  throw std::invalid_argument(std::string(what) + " is not a whole number in range");
}

// Sets `out` to the member `key` of `j` when it holds a T; an absent or null
// member, one of another type, or a `j` that is no object keeps `out`. For
// lenient settings readers, where a bad value falls back to the default.
template <typename T>
void ReadIf(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    // Another type: `out` keeps its value.
  }
}

}  // namespace ostrel::json
