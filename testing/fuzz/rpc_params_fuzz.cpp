// A method's params as the server's methods read them: the input is the
// params text, and each of its members (and a member it lacks) is read as
// every kind of target the methods use.
//
// What a read gives is what the member holds: an absent or null member
// leaves the target as it was; a text (or any key or value of a text map)
// never holds a NUL, which the stores cannot keep; a whole number is one,
// and one held as int is in int's range; a refused read says which member.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/rpc/params.h"
#include "testing/fuzz/fuzz_support.h"

using ostrel::fuzz::Check;
using ostrel::rpc::Params;

namespace {

constexpr char kUntouched[] = "untouched";

bool NoNul(const std::string& s) { return s.find('\0') == std::string::npos; }

void CheckRefusal(const ostrel::Status& st, const std::string& key) {
  if (st) return;
  Check(st.error().message().starts_with("params: \"" + key + "\" "));
}

void ReadEveryWay(const Params& params, const std::string& key) {
  const nlohmann::json* member = params.Find(key);
  const bool absent = member == nullptr || member->is_null();

  std::string text = kUntouched;
  ostrel::Status st = params.Get(key, text);
  CheckRefusal(st, key);
  if (st) {
    if (absent) {
      Check(text == kUntouched);
    } else {
      Check(member->is_string() && text == member->get<std::string>() && NoNul(text));
    }
  }

  std::optional<std::string> maybe;
  st = params.Get(key, maybe);
  CheckRefusal(st, key);
  if (st) Check(absent ? !maybe.has_value() : (maybe.has_value() && NoNul(*maybe)));

  int64_t wide = -7;
  st = params.Get(key, wide);
  CheckRefusal(st, key);
  if (st && absent) Check(wide == -7);
  if (st && !absent) {
    Check(member->is_number_integer());
    if (member->is_number_unsigned()) {
      Check(wide >= 0 && static_cast<uint64_t>(wide) == member->get<uint64_t>());
    } else {
      Check(wide == member->get<int64_t>());
    }
  }

  int narrow = -7;
  st = params.Get(key, narrow);
  CheckRefusal(st, key);
  if (st) Check(absent ? narrow == -7 : static_cast<int64_t>(narrow) == wide);

  bool flag = true;
  st = params.Get(key, flag);
  CheckRefusal(st, key);
  if (st && !absent) Check(member->is_boolean() && flag == member->get<bool>());

  std::map<std::string, std::string> map{{"kept", "yes"}};
  st = params.Get(key, map);
  CheckRefusal(st, key);
  if (st) {
    if (absent) {
      Check(map.size() == 1 && map.at("kept") == "yes");
    } else {
      Check(member->is_object() && map.size() == member->size());
      for (const auto& [k, v] : map) Check(NoNul(k) && NoNul(v));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText raw(data, size);
  ostrel::Result<Params> params = Params::Decode(raw);
  if (!params) {
    Check(params.error().message().starts_with("params: "));
    return 0;
  }
  Check(params->object().is_object());
  std::vector<std::string> keys{"absent member"};
  for (const auto& [key, value] : params->object().items()) keys.push_back(key);
  for (const std::string& key : keys) ReadEveryWay(*params, key);

  // Several members at once: the first refusal wins, the reads before it
  // are kept.
  std::string a;
  int64_t b = 0;
  bool c = false;
  const ostrel::Status all = params->GetAll(ostrel::rpc::Field(keys.back(), a), ostrel::rpc::Field("limit", b),
                                            ostrel::rpc::Field("enabled", c));
  if (!all) Check(all.error().message().starts_with("params: \""));
  return 0;
}
