// The configuration value checks. The input's first byte picks the value
// type, its second whether the key is required; the rest, up to a zero
// byte, is the value, and after it a JSON object of validation rules
// ("min_length", "max_length", "regex", "min", "max", "enum").
//
// A check never throws and never reads outside the value; a refusal names
// the key; an accepted value has a canonical form that is itself accepted
// and is its own canonical form.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/config/store/records.h"
#include "server/config/store/validators.h"
#include "testing/fuzz/fuzz_support.h"

namespace store = ostrel::config::store;
using ostrel::fuzz::Check;

namespace {

constexpr std::string_view kTypes[] = {store::kTypeString, store::kTypeInt,    store::kTypeFloat,
                                       store::kTypeBool,   store::kTypeDuration, store::kTypeEnum,
                                       store::kTypeSecret, store::kTypeUrl,    store::kTypeJson,
                                       "color"};

void CheckRefusal(const ostrel::Error& error) {
  Check(ostrel::Is(error, store::kErrValidation));
  Check(error.message().find("fuzz.key") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  store::Definition def;
  def.key = "fuzz.key";
  def.value_type = std::string(kTypes[data[0] % std::size(kTypes)]);
  def.required = (data[1] & 1) != 0;
  auto [value_text, rules_text] = ostrel::fuzz::SplitAtNul(data + 2, size - 2);
  const nlohmann::json rules = nlohmann::json::parse(rules_text, nullptr, /*allow_exceptions=*/false);
  if (rules.is_object()) {
    for (const auto& [name, rule] : rules.items()) def.validation[name] = rule;
  }
  const ostrel::fuzz::ExactText value(value_text);

  const ostrel::Status valid = store::ValidateValue(value, def);
  if (!valid) CheckRefusal(valid.error());
  ostrel::Result<std::string> coerced = store::CoerceValue(value, def);
  Check(coerced.has_value() == valid.has_value());
  if (!coerced) {
    CheckRefusal(coerced.error());
    return 0;
  }
  const ostrel::fuzz::ExactText canonical(*coerced);
  Check(store::ValidateValue(canonical, def).has_value());
  ostrel::Result<std::string> again = store::CoerceValue(canonical, def);
  Check(again.has_value() && *again == *coerced);
  return 0;
}
