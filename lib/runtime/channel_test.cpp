/*
 * Exercises a bounded channel from one thread and from several. The single-threaded tests pin down
 * order, capacity, draining after close, and what a finished context does. The blocking tests put
 * a sender or receiver on its own thread and end its wait by cancelling, closing or making room;
 * they join that thread before reading the plain local it writes. The last test runs many threads
 * at once and checks the totals.
 */
#include "lib/runtime/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;

TEST(ChannelTest, KeepsOrderAndCapacity) {
  Channel<int> ch(2);
  EXPECT_THAT(ch.TryRecv(), ErrorIs(kErrChannelEmpty));
  EXPECT_THAT(ch.TrySend(1), IsOk());
  // One slot is still free, so this send returns without waiting.
  EXPECT_THAT(ch.Send(Context::Background(), 2), IsOk());
  EXPECT_THAT(ch.TrySend(3), ErrorIs(kErrChannelFull));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_THAT(ch.TryRecv(), IsOkAndHolds(1));
  EXPECT_THAT(ch.Recv(Context::Background()), IsOkAndHolds(2));
  EXPECT_THAT(ch.TryRecv(), ErrorIs(kErrChannelEmpty));
  EXPECT_EQ(Channel<int>(0).capacity(), 1u);
}

TEST(ChannelTest, CloseDrainsThenReportsClosed) {
  // A move-only element type makes this test fail to compile if the channel ever copies a value.
  Channel<std::unique_ptr<int>> ch(4);
  ASSERT_THAT(ch.TrySend(std::make_unique<int>(7)), IsOk());
  ASSERT_THAT(ch.TrySend(std::make_unique<int>(8)), IsOk());
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "only the first close counts";
  EXPECT_THAT(ch.TrySend(std::make_unique<int>(9)), ErrorIs(kErrChannelClosed));
  EXPECT_THAT(ch.Send(Context::Background(), nullptr), ErrorIs(kErrChannelClosed));
  auto first = ch.Recv(Context::Background());
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(**first, 7);
  auto second = ch.TryRecv();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(**second, 8);
  EXPECT_THAT(ch.Recv(Context::Background()), ErrorIs(kErrChannelClosed));
  EXPECT_THAT(ch.TryRecv(), ErrorIs(kErrChannelClosed));
}

TEST(ChannelTest, BlockedSendEndsWithItsContext) {
  Channel<int> ch(1);
  ASSERT_THAT(ch.TrySend(1), IsOk());
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  // The channel is full and nothing receives, so only the deadline can end this send.
  EXPECT_THAT(ch.Send(timed, 2), ErrorIs(kErrDeadlineExceeded));
  cancel_timed();

  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::jthread sender([&, ctx = ctx] { result = ch.Send(ctx, 3); });
  // The cancel may land before the send starts or while it waits; the result is the same, since
  // the full channel never lets the value in.
  cancel();
  sender.join();
  EXPECT_THAT(result, ErrorIs(kErrCanceled));
  EXPECT_EQ(ch.size(), 1u) << "the cancelled value was not queued";
  EXPECT_THAT(ch.TryRecv(), IsOkAndHolds(1));
}

TEST(ChannelTest, BlockedRecvEndsWithContextOrClose) {
  Channel<int> ch(1);
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  EXPECT_THAT(ch.Recv(timed), ErrorIs(kErrDeadlineExceeded));
  cancel_timed();

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<int> got = Fail("unset");
  std::jthread receiver([&, ctx = ctx] { got = ch.Recv(ctx); });
  // Closing before or after the receiver blocks gives the same error, because the queue is empty
  // either way.
  ch.Close();
  receiver.join();
  EXPECT_THAT(got, ErrorIs(kErrChannelClosed));
  cancel();
}

TEST(ChannelTest, DoneContextWinsOverReadyChannel) {
  Channel<int> ch(2);
  ASSERT_THAT(ch.TrySend(1), IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A value is waiting, yet the context is checked first, so the value stays queued and the size
  // below is still 1.
  EXPECT_THAT(ch.Recv(ctx), ErrorIs(kErrCanceled));
  EXPECT_THAT(ch.Send(ctx, 2), ErrorIs(kErrCanceled));
  EXPECT_EQ(ch.size(), 1u);
}

TEST(ChannelTest, BlockedSendResumesWhenRoomAppears) {
  Channel<int> ch(1);
  ASSERT_THAT(ch.TrySend(1), IsOk());
  // The timeout turns a lost wake-up into a failed expectation instead of a hang.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Status result = Fail("unset");
  std::jthread sender([&, ctx = ctx] { result = ch.Send(ctx, 2); });
  // Taking the 1 frees the only slot. The order holds whichever thread runs first, since 2 can
  // only be queued after 1 has left.
  EXPECT_THAT(ch.Recv(ctx), IsOkAndHolds(1));
  EXPECT_THAT(ch.Recv(ctx), IsOkAndHolds(2)) << "the blocked send went through";
  sender.join();
  EXPECT_THAT(result, IsOk());
  cancel();
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  // Eight slots for 8000 values make waits on both sides likely.
  Channel<int> ch(8);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0}, send_failures{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, ctx = ctx] {
        for (;;) {
          Result<int> v = ch.Recv(ctx);
          // Ends the consumer once the channel is closed and drained, or when the context times
          // out.
          if (!v) return;
          sum += *v;
          count++;
        }
      });
    }
    {
      // The inner scope joins the producers before Close, so no send meets a closed channel. The
      // consumers are joined only after Close, which is what ends their loops.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p, ctx = ctx] {
          for (int i = 1; i <= kPerProducer; ++i) {
            // Each number from 1 to 8000 is sent once: producer 1 starts at 1 * 2000 + 1 = 2001,
            // right after producer 0 ends.
            if (!ch.Send(ctx, p * kPerProducer + i)) send_failures++;
          }
        });
      }
    }
    ch.Close();
  }
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(send_failures.load(), 0);
  EXPECT_EQ(count.load(), n);
  // With n = 8000 this is 32,004,000; a lost or repeated value would upset the count or the sum.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  cancel();
}

}  // namespace
}  // namespace ostrel
