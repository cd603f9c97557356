#include "server/gateway/prompt/prompt.h"

#include <format>

namespace ostrel::gateway::prompt {

std::string FormatRequestTimestamp(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return std::format(
      "## Current Date & Time\n\n- Request started: {:%Y-%m-%d %H:%M:%S} UTC\n- This is the time "
      "when this request began executing. For tasks that run for multiple minutes, use a "
      "date/time tool or shell command to get the current time.\n",
      seconds);
}

}  // namespace ostrel::gateway::prompt
