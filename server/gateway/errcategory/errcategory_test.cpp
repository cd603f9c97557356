#include "server/gateway/errcategory/errcategory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/llm/errors.h"
#include "lib/runtime/context.h"

namespace ostrel::gateway::errcategory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ClassifyTest, RulesInOrder) {
  struct Case {
    std::string name;
    Error err;
    ErrorCategory category;
    bool retryable;
    std::string hint;
  };
  const Case cases[] = {
      {"cancelled", Wrap(Error(kErrCanceled), "llm complete"), kTransient, true,
       "The request was interrupted. Please try again."},
      {"deadline", Wrap(Error(kErrDeadlineExceeded), "run"), kTransient, true,
       "The request took too long and timed out. Please try again."},
      {"cancelled beats rate limit",
       Error::Join({Error(kErrCanceled), llm::KindError(llm::kErrRateLimit, "429")}), kTransient, true,
       "The request was interrupted. Please try again."},
      {"rate limit", Wrap(llm::KindError(llm::kErrRateLimit, "429"), "llm complete"), kTransient, true,
       "The service is rate-limited. Try again in a moment."},
      {"overloaded", llm::KindError(llm::kErrProviderOverloaded, "529"), kTransient, true,
       "The AI service is temporarily overloaded."},
      {"authentication", Wrap(llm::KindError(llm::kErrAuthentication, "401"), "llm complete"), kPermanent,
       false, "Check your API key configuration."},
      {"context length", Wrap(llm::KindError(llm::kErrContextLength, "too long"), "x"), kSession, false,
       "The conversation is too long. Try starting a new session."},
      {"tool pairing", Wrap(llm::KindError(llm::kErrToolPairing, "orphan"), "x"), kSession, true,
       "Session state became inconsistent. Retrying may fix it."},
      {"invalid request", llm::KindError(llm::kErrInvalidRequest, "bad"), kPermanent, false,
       "The request was rejected by the AI service."},
      {"look-alike text is no kind", Error("llm: authentication failed"), kInternal, false,
       "An unexpected error occurred."},
      {"retryable by the classifier", Error("dial tcp: connection refused"), kTransient, true,
       "A temporary error occurred. Try again shortly."},
      {"anything else", Error("session: key must not be empty"), kInternal, false,
       "An unexpected error occurred."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Classification got = Classify(c.err);
    EXPECT_EQ(got.category, c.category);
    EXPECT_EQ(got.retryable, c.retryable);
    EXPECT_THAT(got.hints, ElementsAre(c.hint));
  }
}

TEST(ClassifyTest, NoErrorIsInternalWithoutHint) {
  Classification got = Classify(std::nullopt);
  EXPECT_EQ(got.category, kInternal);
  EXPECT_FALSE(got.retryable);
  EXPECT_THAT(got.hints, IsEmpty());
}

}  // namespace
}  // namespace ostrel::gateway::errcategory
