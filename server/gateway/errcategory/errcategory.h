#pragma once

// Run error classification: what went wrong with a failed run in the user's
// terms, and whether trying the same message again may help. The run done
// hook puts the result into the "run.failed" payload; channel error replies
// word their message from it. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::gateway::errcategory {

// "internal": a fault of the system itself, or no error; "transient": a
// passing condition; "permanent": something the user must fix first;
// "session": the conversation itself is the problem.
using ErrorCategory = std::string_view;
inline constexpr ErrorCategory kInternal = "internal";
inline constexpr ErrorCategory kTransient = "transient";
inline constexpr ErrorCategory kPermanent = "permanent";
inline constexpr ErrorCategory kSession = "session";

struct Classification {
  ErrorCategory category = kInternal;
  bool retryable = false;
  // User-facing sentences: one for an error, none without one. The caller's
  // to keep.
  std::vector<std::string> hints;
};

// The first matching rule, in order: no error; a cancelled context; an
// expired deadline; the LLM client's rate-limit, overloaded, authentication,
// context-length, tool-pairing and invalid-request kinds (all tested by
// identity through wrappings); the retry classifier's verdict; anything else.
Classification Classify(const std::optional<Error>& err);

}  // namespace ostrel::gateway::errcategory
