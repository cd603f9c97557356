#pragma once

// The diagnostic logger a coding-agent run may be given: one call per
// diagnostic, a message ("turn_start", "tool_end", ...) and its key/value
// fields. How records are written is the implementation's business.
// Implementations are called from the run's thread only.

#include <string_view>

#include "lib/runtime/log.h"

namespace ostrel::coder::agent {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(std::string_view message, const log::Fields& fields) = 0;
};

}  // namespace ostrel::coder::agent
