#include "server/gateway/prompt/prompt.h"

#include "coder/context/prompts.h"

namespace ostrel::gateway::prompt {

std::string FormatRequestTimestamp(std::chrono::system_clock::time_point t) {
  return coder::context::FormatRequestTimestamp(t);  // one text for every runner
}

}  // namespace ostrel::gateway::prompt
