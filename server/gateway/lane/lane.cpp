/*
 * Turns lane numbers into names and splits queue keys by those same names, so a renamed lane
 * changes its prefix too.
 */
#include "server/gateway/lane/lane.h"

namespace ostrel::gateway::lane {

std::string_view String(Name name) {
  switch (name) {
    case Name::kMain:
      return "main";
    case Name::kCron:
      return "cron";
    case Name::kSubagent:
      return "subagent";
    case Name::kNested:
      return "nested";
    case Name::kNone:
      break;
  }
  return "";
}

SplitKey Split(std::string_view queue_key) {
  for (Name name : {Name::kMain, Name::kCron, Name::kSubagent, Name::kNested}) {
    std::string_view prefix = String(name);
    // The size test keeps the index in range: "main" has four bytes, so there is no byte 4 to
    // read.
    if (queue_key.size() > prefix.size() && queue_key.starts_with(prefix) &&
        queue_key[prefix.size()] == ':') {
      return {.lane = name, .rest = queue_key.substr(prefix.size() + 1)};
    }
  }
  return {.lane = Name::kNone, .rest = queue_key};
}

}  // namespace ostrel::gateway::lane
