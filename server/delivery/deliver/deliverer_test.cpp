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
  void SetUp() override {
    ASSERT_THAT(registry_.Register(telegram_), IsOk());
  }

  static gateway::domain::Task TaskOn(std::string channel, nlohmann::json result,
                                      gateway::domain::Metadata metadata = {{"origin_chat_id", "42"}}) {
    gateway::domain::Task t;
    t.run_id = "run-7";
    t.message.session_key = "sess";
    t.message.channel = std::move(channel);
    t.message.metadata = std::move(metadata);
    t.result = std::move(result);
    return t;
  }

  std::shared_ptr<testfakes::RecordingChannel> telegram_ = std::make_shared<testfakes::RecordingChannel>(
      "telegram:main", channel::Capabilities{.text = true, .buttons = true, .typing = true});
  channel::Registry registry_;
  events::Bus bus_;
  events::Subscription sub_ = *bus_.Subscribe({events::kDeliverySent, events::kDeliveryFailed});
  Deliverer deliverer_{registry_, &bus_, log::Default(), [](size_t) { return 0; }};
  Context ctx_ = Context::Background();
};

TEST_F(DelivererTest, ARetryableFailureAfterPartialOutputGetsTheTextAndATryAgainButton) {
  const gateway::domain::Task task = TaskOn("telegram:main", {{"outputText", "partial\n"}},
                                            {{"origin_chat_id", "42"}, {"thread_id", "9"}});
  deliverer_.Deliver(ctx_, &task, Error(llm::kErrRateLimit));
  ASSERT_THAT(telegram_->sent(), SizeIs(1));
  const auto sent = telegram_->sent()[0];
  EXPECT_EQ(sent.recipient, "42");
  EXPECT_EQ(sent.thread, "");  // the thread travels in the message; SendInThread is not used
  EXPECT_EQ(sent.message.thread_id, "9");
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
  EXPECT_EQ(std::get<events::DeliverySentPayload>(e->payload).message_id, "m1");
}

TEST_F(DelivererTest, APermanentFailureHasNoButton) {
  const gateway::domain::Task task = TaskOn("telegram:main", nullptr, {{"origin_sender_id", "7"}});
  deliverer_.Deliver(ctx_, &task, Error(llm::kErrAuthentication));
  ASSERT_THAT(telegram_->sent(), SizeIs(1));
  EXPECT_EQ(telegram_->sent()[0].recipient, "7");
  EXPECT_FALSE(telegram_->sent()[0].message.inline_ui);
}

TEST_F(DelivererTest, SendsNothingWithoutAnswerRecipientOrAdapter) {
  const gateway::domain::Task cases[] = {
      TaskOn("telegram:main", {{"outputText", ""}}),
      TaskOn("telegram:main", {{"outputText", 5}}),
      TaskOn("telegram:main", {{"outputText", "hi"}}, {}),
      TaskOn("telegram:gone", {{"outputText", "hi"}}),
      TaskOn("", {{"outputText", "hi"}}),
  };
  for (const auto& task : cases) deliverer_.Deliver(ctx_, &task, std::nullopt);
  deliverer_.Deliver(ctx_, nullptr, std::nullopt);
  EXPECT_THAT(telegram_->sent(), IsEmpty());
}

TEST_F(DelivererTest, AFailedSendIsPublished) {
  telegram_->FailSends(1);
  const gateway::domain::Task task = TaskOn("telegram:main", {{"outputText", "hi"}});
  deliverer_.Deliver(ctx_, &task, std::nullopt);
  std::optional<events::Event> e = sub_.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, events::kDeliveryFailed);
  const auto& p = std::get<events::DeliveryFailedPayload>(e->payload);
  EXPECT_EQ(p.channel, "telegram:main");
  EXPECT_EQ(p.recipient, "42");
  EXPECT_EQ(p.error, "telegram:main: send refused");
}

}  // namespace
}  // namespace ostrel::delivery::deliver
