/*
 * Checks which notification a finished run yields and whether it is submitted. The first test
 * calls ScheduledRunNotification directly; the others drive ScheduledRunNotifier with a
 * RecordingSink and no scheduler, so they cover the delivery half of OnTaskDone and not the
 * recording of executions.
 */
#include "server/app/scheduler_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "server/delivery/errmsg/errmsg.h"
#include "testing/matchers.h"

namespace ostrel::app {
namespace {

// A nullopt `output` leaves the task without any output record, unlike an empty string; both have
// to count as no output.
gateway::domain::Task FinishedRun(std::string channel, gateway::domain::Metadata meta,
                                  std::optional<std::string> output) {
  gateway::domain::Task t;
  t.run_id = "run-1";
  t.message.channel = std::move(channel);
  t.message.session_key = "scheduler:t:e";
  t.message.metadata = std::move(meta);
  if (output) t.output = gateway::domain::RunOutput{.output_text = std::move(*output)};
  return t;
}

TEST(ScheduledRunNotificationTest, BodyFollowsTheOutcome) {
  const gateway::domain::Metadata to_slack = {{"scheduler_notify_channel", "slack"}};
  const gateway::domain::Metadata silent = {{"scheduler_silent_on_empty", "true"}};
  const gateway::domain::Metadata not_quite_silent = {{"scheduler_silent_on_empty", "TRUE"}};

  auto answer = ScheduledRunNotification(FinishedRun("scheduler", to_slack, "Here you go"), std::nullopt);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "Here you go");
  EXPECT_EQ(answer->target_channel, "slack");
  EXPECT_EQ(answer->category, "task_complete");
  EXPECT_EQ(answer->urgency, "medium");
  EXPECT_EQ(answer->session_id, "scheduler:t:e");
  EXPECT_EQ(answer->run_id, "run-1");

  EXPECT_FALSE(ScheduledRunNotification(FinishedRun("scheduler", silent, ""), std::nullopt).has_value());
  EXPECT_FALSE(ScheduledRunNotification(FinishedRun("web", {}, "x"), std::nullopt).has_value());
  auto placeholder = ScheduledRunNotification(FinishedRun("scheduler", not_quite_silent, std::nullopt), std::nullopt);
  ASSERT_TRUE(placeholder.has_value());
  EXPECT_EQ(placeholder->body, "(scheduled task completed with no output)");
  EXPECT_EQ(placeholder->target_channel, "");

  // A failure is reported even when silence on empty was asked for.
  auto failed = ScheduledRunNotification(FinishedRun("scheduler", silent, "half an answer \n"),
                                         Error("model exploded"));
  ASSERT_TRUE(failed.has_value());
  std::vector<std::string> worded;
  for (size_t i = 0; i < 3; ++i) {
    // The third argument chooses the wording, so the list holds the ones for 0, 1 and 2, and the
    // body must equal one of them. The expected text lacks the trailing space and newline given to
    // the task, so the body has to come out trimmed.
    worded.push_back(delivery::errmsg::FormatErrorMessage("internal", "half an answer", [i](size_t) { return i; }));
  }
  EXPECT_THAT(worded, ::testing::Contains(failed->body));
}

class RecordingSink final : public SchedulerDeliverySink {
 public:
  Status Submit(const Context&, const SchedulerNotification& n) override {
    // Stored before the failure check, so refused submissions are counted too.
    submitted.push_back(n);
    if (fail) return Fail("router down");
    return OkStatus();
  }
  std::vector<SchedulerNotification> submitted;
  bool fail = false;
};

TEST(ScheduledRunNotifierTest, SubmitsOrSkipsWithoutDelivery) {
  const auto done = FinishedRun("scheduler", {}, "ok");
  // With a null sink it is enough that the call returns.
  ScheduledRunNotifier(nullptr, {}, log::Default(), Context::Background()).OnTaskDone(done, std::nullopt);

  RecordingSink sink;
  ScheduledRunNotifier notifier(&sink, {}, log::Default(), Context::Background());
  notifier.OnTaskDone(done, std::nullopt);
  notifier.OnTaskDone(FinishedRun("web", {}, "ok"), std::nullopt);
  sink.fail = true;
  notifier.OnTaskDone(done, Error("boom"));  // logged, not thrown
  // These are the "ok" run and the refused "boom" run; the web task never reaches the sink.
  ASSERT_EQ(sink.submitted.size(), 2u);
  EXPECT_EQ(sink.submitted[0].body, "ok");
}

// A run dropped by the stop, or cut short by it, is made again: nobody is
// told it failed. One that finished while the server stops still answers.
TEST(ScheduledRunNotifierTest, ARunTheStopEndedTellsNoOne) {
  RecordingSink sink;
  bool stopping = false;
  // The lambda reads `stopping` by reference, so flipping the variable changes what this same
  // notifier sees.
  ScheduledRunNotifier notifier(&sink, {}, log::Default(), Context::Background(), [&] { return stopping; });
  const auto run = FinishedRun("scheduler", {}, "half an answer");
  // Owed through the error alone, since `stopping` is still false.
  notifier.OnTaskDone(run, Error(gateway::queue::kErrShuttingDown));
  stopping = true;
  // This error does not mention a shutdown; only the flag makes the run owed.
  notifier.OnTaskDone(run, Error("context canceled"));
  notifier.OnTaskDone(run, std::nullopt);
  // Only the last call got through: it has no error, so it is not owed even though the server is
  // stopping.
  ASSERT_EQ(sink.submitted.size(), 1u);
  EXPECT_EQ(sink.submitted[0].body, "half an answer");
}

}  // namespace
}  // namespace ostrel::app
