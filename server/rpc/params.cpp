/*
 * Turns a method's raw params text into one JSON object and reads typed members out of it. Decode
 * lets through only an object, or null taken as an empty one, so the readers can look up keys
 * without checking the container. A reader changes its target only after its checks have passed,
 * so a failed read leaves the old value in place.
 */
#include "server/rpc/params.h"

#include <optional>
#include <utility>

#include "lib/runtime/json.h"

namespace ostrel::rpc {
namespace {

// For key "limit" and want "an integer" the text is: params: "limit" is not an integer.
Error WrongType(std::string_view key, std::string_view want) {
  return Error("params: \"" + std::string(key) + "\" is not " + std::string(want));
}

// Text members go to PostgreSQL, whose text values cannot hold U+0000: a
// NUL would cut the stored value short while the answer shows it whole.
bool StorableText(const nlohmann::json& v) {
  // The value must already be known to be a string, since get_ref throws for another type; callers
  // check is_string() first.
  return v.get_ref<const std::string&>().find('\0') == std::string::npos;
}

Error HasNul(std::string_view key) {
  return Error("params: \"" + std::string(key) + "\" contains a NUL character");
}

}  // namespace

Result<Params> Params::Decode(std::string_view raw) {
  if (raw.empty()) return Fail("params: absent");
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the value is used.
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("params: invalid JSON");
  if (doc.is_null()) return Params(nlohmann::json::object());
  if (!doc.is_object()) return Fail("params: not an object");
  return Params(std::move(doc));
}

const nlohmann::json* Params::Find(std::string_view key) const {
  // The pointer leads into object_ and is good only while this Params exists.
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Status Params::Get(std::string_view key, std::string& out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_string()) return Fail(WrongType(key, "a string"));
  if (!StorableText(*v)) return Fail(HasNul(key));
  out = v->get<std::string>();
  return OkStatus();
}

Status Params::Get(std::string_view key, std::optional<std::string>& out) const {
  const nlohmann::json* v = Find(key);
  // Absence is tested here as well because the string overload reports success for it, and `out`
  // would then be set to an empty text.
  if (v == nullptr || v->is_null()) return OkStatus();
  std::string text;
  if (Status st = Get(key, text); !st) return st;
  out = std::move(text);
  return OkStatus();
}

Status Params::Get(std::string_view key, int64_t& out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return OkStatus();
  // is_number_integer() holds for unsigned numbers too: one above the
  // int64 range is refused, not wrapped to a negative value.
  if (!v->is_number_integer()) return Fail(WrongType(key, "an integer"));
  std::optional<int64_t> n = ostrel::json::WholeNumber<int64_t>(*v);
  if (!n) return Fail(WrongType(key, "a 64-bit integer"));
  out = *n;
  return OkStatus();
}

Status Params::Get(std::string_view key, int& out) const {
  // Starting from the current value means an absent member writes the same number back. A member
  // of 3000000000 fits the 64-bit read but is refused by the range check.
  int64_t wide = out;
  if (Status st = Get(key, wide); !st) return st;
  if (!std::in_range<int>(wide)) return Fail(WrongType(key, "a 32-bit integer"));
  out = static_cast<int>(wide);
  return OkStatus();
}

Status Params::Get(std::string_view key, bool& out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_boolean()) return Fail(WrongType(key, "a boolean"));
  out = v->get<bool>();
  return OkStatus();
}

Status Params::Get(std::string_view key, std::map<std::string, std::string>& out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_object()) return Fail(WrongType(key, "an object"));
  // Filled on the side, so a bad entry halfway leaves `out` as it was. On success the old map is
  // replaced, not merged.
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The key is stored as text too, whatever its value.
    if (it.key().find('\0') != std::string::npos) return Fail(HasNul(key));
    // A null value keeps its key, with an empty text.
    if (it->is_null()) {
      m[it.key()] = "";
    } else if (it->is_string()) {
      if (!StorableText(*it)) return Fail(HasNul(key));
      m[it.key()] = it->get<std::string>();
    } else {
      return Fail(WrongType(key, "an object of strings"));
    }
  }
  out = std::move(m);
  return OkStatus();
}

}  // namespace ostrel::rpc
