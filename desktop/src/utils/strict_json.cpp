/*
 * Parses bounded JSON with a callback that sees each key as it is read, before repeated keys
 * collapse into one value, and records the repeats beside the result.
 */
#include "desktop/src/utils/strict_json.h"

#include <vector>

namespace ostrel::desktop::utils {

std::optional<NotedJson> parse_json_noting_duplicates(std::string_view text) {
  if (!ostrel::json::CheckBounds(text, kStrictJsonBounds)) return std::nullopt;
  NotedJson out;
  // One key set per object being read, innermost last.
  std::vector<std::set<std::string>> open;
  nlohmann::json::parser_callback_t note = [&](int depth, nlohmann::json::parse_event_t event,
                                               nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open.emplace_back();
    } else if (event == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !open.empty() && parsed.is_string()) {
      std::string key = parsed.get<std::string>();
      if (!open.back().insert(key).second) {
        // Depth is 1 for keys of an outermost object. In [{"a":1,"a":2}] the array takes that
        // level, so the repeat counts as nested.
        if (depth == 1) {
          out.top_level_duplicates.insert(std::move(key));
        } else {
          out.nested_duplicates = true;
        }
      }
    }
    return true;
  };
  out.value = nlohmann::json::parse(text, note, /*allow_exceptions=*/false);
  // The callback keeps every value, so a discarded result means that the text did not parse.
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

}  // namespace ostrel::desktop::utils
