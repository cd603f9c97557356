#include "server/gateway/errcategory/errcategory.h"

#include "lib/llm/errors.h"
#include "lib/llm/retry/retry.h"
#include "lib/runtime/context.h"

namespace ostrel::gateway::errcategory {
namespace {

struct Rule {
  const Sentinel& sentinel;
  ErrorCategory category;
  bool retryable;
  std::string_view hint;
};

}  // namespace

Classification Classify(const std::optional<Error>& err) {
  if (!err.has_value()) return {.category = kInternal, .retryable = false, .hints = {}};
  static const Rule kRules[] = {
      {kErrCanceled, kTransient, true, "The request was interrupted. Please try again."},
      {kErrDeadlineExceeded, kTransient, true,
       "The request took too long and timed out. Please try again."},
      {llm::kErrRateLimit, kTransient, true, "The service is rate-limited. Try again in a moment."},
      {llm::kErrProviderOverloaded, kTransient, true, "The AI service is temporarily overloaded."},
      {llm::kErrAuthentication, kPermanent, false, "Check your API key configuration."},
      {llm::kErrContextLength, kSession, false,
       "The conversation is too long. Try starting a new session."},
      {llm::kErrToolPairing, kSession, true, "Session state became inconsistent. Retrying may fix it."},
      {llm::kErrInvalidRequest, kPermanent, false, "The request was rejected by the AI service."},
  };
  for (const Rule& rule : kRules) {
    if (Is(*err, rule.sentinel)) {
      return {.category = rule.category, .retryable = rule.retryable, .hints = {std::string(rule.hint)}};
    }
  }
  if (llm::retry::IsRetryable(*err)) {
    return {.category = kTransient, .retryable = true,
            .hints = {"A temporary error occurred. Try again shortly."}};
  }
  return {.category = kInternal, .retryable = false, .hints = {"An unexpected error occurred."}};
}

}  // namespace ostrel::gateway::errcategory
