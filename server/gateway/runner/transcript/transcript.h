#pragma once

// NoopWriter is the TranscriptWriter that discards every line. Stateless;
// safe from any thread.

#include "server/gateway/runner/runner.h"

namespace ostrel::gateway::runner::transcript {

class NoopWriter final : public TranscriptWriter {
 public:
  // TranscriptWriter. Never fails.
  [[nodiscard]] Status Append(const Context& /*ctx*/, std::string_view /*session_key*/,
                              const std::vector<TranscriptLine>& /*lines*/) override {
    return OkStatus();
  }
};

}  // namespace ostrel::gateway::runner::transcript
