#include "server/channel/stub.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::channel {
namespace {

TEST(StubAdapterTest, DeclaresItselfAndAcceptsEverySend) {
  testing::FakeClock clock;
  auto tracker = std::make_unique<HealthTracker>(clock);
  tracker->MarkConnected();
  StubAdapter a("stub", "markdown", std::move(tracker), clock);
  EXPECT_EQ(a.Name(), "stub");
  EXPECT_EQ(a.Capabilities(), (channel::Capabilities{.text = true, .streaming = true, .rich_text_format = "markdown",
                                                     .max_message_len = 32768}));
  EXPECT_TRUE(a.Health().connected);

  for (std::string recipient : {"", "42"}) {
    SCOPED_TRACE(recipient);
    auto receipt = a.Send(Context::Background(), recipient, OutboundMessage{.body = "x"});
    ASSERT_TRUE(receipt.has_value() && receipt->has_value());
    EXPECT_EQ(**receipt, (DeliveryReceipt{.timestamp = clock.Now(), .channel = "stub", .recipient = recipient}));
  }
  EXPECT_THAT(a.SendTyping(Context::Background(), "42"), testing::IsOk());
  EXPECT_EQ(a.Health().stats->messages_sent, 0);
}

TEST(StubAdapterTest, StartWaitsForTheContextAndStopChangesNothing) {
  StubAdapter a("stub", "", std::make_unique<HealthTracker>(), RealClock());
  EXPECT_THAT(a.Stop(Context::Background()), testing::IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status started;
  std::thread runner([&] { started = a.Start(ctx, [](const Context&, const Envelope&) { return OkStatus(); }); });
  cancel();
  runner.join();
  EXPECT_THAT(started, testing::ErrorIs(kErrCanceled));
  EXPECT_THAT(a.Stop(Context::Background()), testing::IsOk());
}

}  // namespace
}  // namespace ostrel::channel
