#pragma once

// Checks and canonical forms of configuration values. A definition's value
// type picks the check and its validation rules ("min_length", "max_length",
// "regex", "min", "max", "enum") bound it. Failures are ValidationError
// errors (records.h) carrying the definition's key. Pure functions apart from
// a process-wide cache of compiled patterns; safe from any thread.

#include <string>
#include <string_view>

#include "lib/runtime/error.h"
#include "server/config/store/records.h"

namespace ostrel::config::store {

// OK when `value` is acceptable for `def`. An empty value is acceptable
// unless the key is required ("value is required"). Errors answer
// Is(err, kErrValidation) and carry the ValidationError with the key.
[[nodiscard]] Status ValidateValue(std::string_view value, const Definition& def);

// The canonical stored form of an acceptable value: "true"/"false" for
// bools, the plain decimal for ints, the shortest exact decimal without
// exponent for floats, the value unchanged otherwise. Errors as
// ValidateValue.
[[nodiscard]] Result<std::string> CoerceValue(std::string_view value, const Definition& def);

}  // namespace ostrel::config::store
