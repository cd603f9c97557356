#pragma once

// Decoding of a method's "params" text the way the method operations expect
// it: an absent member (empty text) does not decode, null decodes as an
// empty object, anything but an object does not decode. Members are read by
// key; an absent or null member leaves the target as it was, a value of the
// wrong type fails (an integer target refuses fractions and exponents, a
// text target refuses a NUL character, which the stores cannot keep).
// Unknown members are ignored. A Params is a plain value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::rpc {

class Params {
 public:
  // Fails for an empty text (no params), invalid JSON and non-objects.
  [[nodiscard]] static Result<Params> Decode(std::string_view raw);

  [[nodiscard]] Status Get(std::string_view key, std::string& out) const;
  // A present, non-null member sets `out`, even to the empty string.
  [[nodiscard]] Status Get(std::string_view key, std::optional<std::string>& out) const;
  [[nodiscard]] Status Get(std::string_view key, int64_t& out) const;
  // The same for the many members held as int (limits, offsets, counts): a
  // whole number outside int's range is refused, not cut to 32 bits.
  [[nodiscard]] Status Get(std::string_view key, int& out) const;
  [[nodiscard]] Status Get(std::string_view key, bool& out) const;
  [[nodiscard]] Status Get(std::string_view key, std::map<std::string, std::string>& out) const;

  // Reads several members; the first failure wins.
  template <typename... Fields>
  [[nodiscard]] Status GetAll(Fields&&... fields) const {
    Status st = OkStatus();
    ((st = st ? GetPair(fields) : st), ...);
    return st;
  }

  // The member, or nullptr when absent.
  const nlohmann::json* Find(std::string_view key) const;
  const nlohmann::json& object() const { return object_; }

 private:
  template <typename P>
  Status GetPair(P& p) const {
    return Get(p.first, p.second);
  }
  explicit Params(nlohmann::json object) : object_(std::move(object)) {}
  nlohmann::json object_;
};

// Pairs for Params::GetAll: Field("key", target).
template <typename T>
std::pair<std::string_view, T&> Field(std::string_view key, T& target) {
  return {key, target};
}

}  // namespace ostrel::rpc
