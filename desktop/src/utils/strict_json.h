#pragma once

// JSON reading that notices repeated object keys, which nlohmann's reader
// silently collapses (the last one wins). Readers of the desktop's strict
// formats (server event lines, the health answer, pg_state.json) refuse a
// repeated key; this reader tells them where one occurred. Pure functions,
// safe from any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"

namespace ostrel::desktop::utils {

struct NotedJson {
  nlohmann::json value;
  // Keys given more than once in the outermost object.
  std::set<std::string> top_level_duplicates;
  // Whether any object below the outermost one repeats a key.
  bool nested_duplicates = false;

  bool any_duplicates() const { return nested_duplicates || !top_level_duplicates.empty(); }
};

// The bounds of those formats: flat records whose values are copied and
// written again, each far below both.
inline constexpr ostrel::json::Bounds kStrictJsonBounds{ostrel::json::kMaxOutsideDepth, size_t{16} << 20};

// One JSON value with nothing but white space around it, or nullopt when the
// text is not that or is over kStrictJsonBounds.
std::optional<NotedJson> parse_json_noting_duplicates(std::string_view text);

}  // namespace ostrel::desktop::utils
