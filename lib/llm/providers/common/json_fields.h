#pragma once

// Lenient field access for the JSON answers of the LLM APIs: a missing
// member, a member of another type, or a value that is not an object at all
// reads as the empty value, so that decoders walk a partial or unexpected
// answer without a chain of checks. Works for nlohmann::json and
// nlohmann::ordered_json alike. Pure functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::llm::providers::common {

// The text member `key` of `j`; "" when absent or not a text.
template <typename Json>
std::string StringAt(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : "";
}

// The integer member `key` of `j`; 0 when absent or not an integer.
template <typename Json>
int64_t IntAt(const Json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->template get<int64_t>() : 0;
}

// The member `key` of `j`; a null value when absent. The reference lives as
// long as `j`, or for ever for the null.
template <typename Json>
const Json& At(const Json& j, std::string_view key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it != j.end() ? *it : kNull;
}

}  // namespace ostrel::llm::providers::common
