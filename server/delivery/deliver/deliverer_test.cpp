/*
 * Checks Deliver against a real registry and event bus, with a recording channel in place of a
 * chat adapter. Each test builds a task with TaskOn, calls Deliver, and then reads what the
 * channel recorded and, where it matters, the event that the subscription received. The cases
 * cover a retryable and a permanent failure, the exits that send nothing, and a refused send.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/llm/errors.h"
#include "server/channel/registry.h"
#include "server/delivery/deliver/deliverer.h"
#include "server/delivery/fakes_test.h"
#include "server/events/bus.h"
#include "testing/matchers.h"

namespace ostrel::delivery::deliver {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class DelivererTest : public ::testing::Test {
 protected:
  // The adapter is registered under the name that the tests put in the task's channel,
  // "telegram:main"; without it each Deliver to that name would fail at the lookup.
  void SetUp() override {
    ASSERT_THAT(registry_.Register(telegram_), IsOk());
  }

  static gateway::domain::Task TaskOn(std::string channel, std::optional<std::string> output,
                                      gateway::domain::Metadata metadata = {{"origin_chat_id", "42"}}) {
    gateway::domain::Task t;
    t.run_id = "run-7";
    t.message.session_key = "sess";
    t.message.channel = std::move(channel);
    t.message.metadata = std::move(metadata);
    // Leaves the output unset for nullopt, so that a run without output and a run with an empty
    // answer can be tested apart.
    if (output) t.output = gateway::domain::RunOutput{.output_text = std::move(*output)};
    return t;
  }

  // Buttons and typing are both on, so a missing button in a test comes from the error and not
  // from the channel.
  std::shared_ptr<testfakes::RecordingChannel> telegram_ = std::make_shared<testfakes::RecordingChannel>(
      "telegram:main", channel::Capabilities{.text = true, .buttons = true, .typing = true});
  channel::Registry registry_;
  events::Bus bus_;
  // Members are initialized in declaration order, so the bus must stand above the subscription and
  // the deliverer that use it. Subscribing here, before a test body runs, means no delivery event
  // is missed.
  events::Subscription sub_ = *bus_.Subscribe({events::kDeliverySent, events::kDeliveryFailed});
  // A picker that returns 0 each time fixes the choice of error text, so a test can compare the
  // whole body.
  Deliverer deliverer_{registry_, &bus_, log::Default(), [](size_t) { return 0; }};
  Context ctx_ = Context::Background();
};

TEST_F(DelivererTest, ARetryableFailureAfterPartialOutputGetsTheTextAndATryAgainButton) {
  const gateway::domain::Task task = TaskOn("telegram:main", "partial\n",
                                            {{"origin_chat_id", "42"}, {"thread_id", "9"}});
  EXPECT_THAT(deliverer_.Deliver(ctx_, &task, Error(llm::kErrRateLimit)), IsOk());
  ASSERT_THAT(telegram_->sent(), SizeIs(1));
  const auto sent = telegram_->sent()[0];
  EXPECT_EQ(sent.recipient, "42");
  EXPECT_EQ(sent.thread, "");  // the thread travels in the message; SendInThread is not used
  EXPECT_EQ(sent.message.thread_id, "9");
  // The partial answer comes first, then a rule, then the error text. The output ends in one
  // newline, yet only one blank line stands before the rule.
  EXPECT_EQ(sent.message.body,
            "partial\n\n---\n\nI ran into a temporary issue and couldn't complete your request. Please try again in "
            "a moment.");
  ASSERT_TRUE(sent.message.inline_ui);
  ASSERT_THAT(sent.message.inline_ui->buttons, SizeIs(1));
  EXPECT_EQ(sent.message.inline_ui->buttons[0].label, "Try again");
  EXPECT_EQ(sent.message.inline_ui->buttons[0].id, "retry:run-7");
  EXPECT_THAT(telegram_->typing(), SizeIs(1));
  std::optional<events::Event> e = sub_.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, events::kDeliverySent);
  EXPECT_EQ(e->session_id, "sess");
  // The id comes from the receipt of the recording channel and must reach the event unchanged.
  EXPECT_EQ(std::get<events::DeliverySentPayload>(e->payload).message_id, "m1");
}

TEST_F(DelivererTest, APermanentFailureHasNoButton) {
  // With no origin_chat_id in the metadata, the reply goes to origin_sender_id. With no output,
  // the error text has to be sent on its own.
  const gateway::domain::Task task = TaskOn("telegram:main", std::nullopt, {{"origin_sender_id", "7"}});
  EXPECT_THAT(deliverer_.Deliver(ctx_, &task, Error(llm::kErrAuthentication)), IsOk());
  ASSERT_THAT(telegram_->sent(), SizeIs(1));
  EXPECT_EQ(telegram_->sent()[0].recipient, "7");
  EXPECT_FALSE(telegram_->sent()[0].message.inline_ui);
}

// Nothing to send is done; an answer whose adapter is not running is not.
TEST_F(DelivererTest, SendsNothingWithoutAnswerRecipientOrAdapter) {
  struct Case {
    const char* name;
    gateway::domain::Task task;
    bool done;
  };
  // Only "no adapter" expects a failure: it has an answer and a channel name, but "telegram:gone"
  // was not registered.
  const Case cases[] = {
      {"empty answer", TaskOn("telegram:main", ""), true},
      {"no output", TaskOn("telegram:main", std::nullopt), true},
      {"no recipient", TaskOn("telegram:main", "hi", {}), true},
      {"no adapter", TaskOn("telegram:gone", "hi"), false},
      {"no channel", TaskOn("", "hi"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deliverer_.Deliver(ctx_, &c.task, std::nullopt).has_value(), c.done);
  }
  EXPECT_THAT(deliverer_.Deliver(ctx_, nullptr, std::nullopt), IsOk());
  // Checked once at the end, as the cases share one channel: a stray send from any of them would
  // show here.
  EXPECT_THAT(telegram_->sent(), IsEmpty());
}

TEST_F(DelivererTest, AFailedSendIsPublished) {
  // Makes the single send of this test fail, after the adapter and recipient have been found.
  telegram_->FailSends(1);
  const gateway::domain::Task task = TaskOn("telegram:main", "hi");
  EXPECT_FALSE(deliverer_.Deliver(ctx_, &task, std::nullopt).has_value());
  std::optional<events::Event> e = sub_.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, events::kDeliveryFailed);
  const auto& p = std::get<events::DeliveryFailedPayload>(e->payload);
  EXPECT_EQ(p.channel, "telegram:main");
  EXPECT_EQ(p.recipient, "42");
  // The bare adapter text, without the "delivery: send" context that Deliver adds to its returned
  // error.
  EXPECT_EQ(p.error, "telegram:main: send refused");
}

}  // namespace
}  // namespace ostrel::delivery::deliver
