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

namespace ostrel::json {

// Object members in ascending byte order of their keys (Go's order for maps).
std::string MarshalGo(const nlohmann::json& value);

// Object members in the order they were inserted (Go's order for struct
// fields); use it for records whose field order is part of the format.
std::string MarshalOrdered(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects in `text` (0 for a scalar),
// brackets inside strings not counted. Reads any text, valid JSON or not, in
// one pass without recursion: a reader of outside input asks it first and
// refuses texts deeper than it handles, since writing or walking a parsed
// value recurses once per level.
size_t NestingDepth(std::string_view text);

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

}  // namespace ostrel::json
