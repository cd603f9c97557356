#pragma once

// Helpers the plugin folder's own decoders share (the manifest and the
// configuration schema). Not for use outside server/plugin.

#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::plugin {

// The JSON type of `v` as the decoders' complaints name it ("got number"):
// every kind of number is "number".
inline std::string_view JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace ostrel::plugin
