/*
 * Checks that the selector returns its configuration unchanged under a live context and gives the
 * context's own error after cancellation.
 */
#include "server/gateway/runner/model/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::gateway::runner::model {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOkAndHolds;

TEST(StaticSelectorTest, AnswersItsConfigUntilTheContextEnds) {
  const ModelConfig config{.provider = "openai", .model = "gpt-4o", .endpoint = "http://x"};
  StaticSelector selector(config);
  domain::Task task{.queue_key = "cron:x"};
  EXPECT_THAT(selector.Select(Context::Background(), task, lane::Name::kCron), IsOkAndHolds(config));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Select checks the context before it returns anything, so the selector that just succeeded now
  // gives only the cancellation error.
  EXPECT_THAT(selector.Select(ctx, task, lane::Name::kMain), ErrorIs(kErrCanceled));
}

}  // namespace
}  // namespace ostrel::gateway::runner::model
