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

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::json {

// Object members in ascending byte order of their keys (Go's order for maps).
std::string MarshalGo(const nlohmann::json& value);

// Object members in the order they were inserted (Go's order for struct
// fields); use it for records whose field order is part of the format.
std::string MarshalOrdered(const nlohmann::ordered_json& value);

}  // namespace ostrel::json
