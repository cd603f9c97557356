/*
 * Drives the limiter on a fake clock whose sleep function advances that clock and notes the wait,
 * so minutes of pacing run without real sleeping. Each test builds its limiter from the fixture's
 * options, spends a bucket's burst with Wait, then reads the recorded waits to learn how long the
 * next token took. Chat buckets and the bot-wide one stay in force together, so the tests for one
 * chat keep their total well under the bot's 30 tokens.
 */
#include "server/channel/telegram/rate_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "server/channel/channel.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::channel::telegram {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using std::chrono::milliseconds;

// A limiter on a fake clock whose waits advance the clock and are recorded.
class RateLimiterTest : public ::testing::Test {
 protected:
  // The options point at clock_ and the lambda captures the fixture, so a limiter must end before
  // the fixture does; here each one is local to its test body.
  RateLimiter::Options Options() {
    return {.clock = &clock_, .sleep = [this](const Context&, std::chrono::nanoseconds d) -> Status {
              std::lock_guard lock{mu_};
              waits_.push_back(std::chrono::duration_cast<milliseconds>(d));
              // Advancing by the whole wait lets the bucket refill as if the caller had slept. The
              // cast is needed where the system clock ticks more coarsely than nanoseconds.
              clock_.Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
              return OkStatus();
            }};
  }
  // Empties the record as it reads it, so each expectation covers just the waits since the
  // previous call.
  std::vector<milliseconds> TakeWaits() {
    std::lock_guard lock{mu_};
    return std::exchange(waits_, {});
  }

  FakeClock clock_;
  std::mutex mu_;
  std::vector<milliseconds> waits_;
  Context ctx_ = Context::Background();
};

TEST_F(RateLimiterTest, BurstsThenPacesByChatKind) {
  RateLimiter limiter(Options());
  for (int i = 0; i < 4; ++i) ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  EXPECT_THAT(TakeWaits(), ::testing::ElementsAre(1000ms)) << "three at once, the fourth after 1 s";
  for (int i = 0; i < 6; ++i) ASSERT_THAT(limiter.Wait(ctx_, -2, "group"), IsOk());
  EXPECT_THAT(TakeWaits(), ::testing::ElementsAre(3000ms)) << "five at once, the sixth after 3 s";
}

// Every chat here spends one token of its own burst of 3, so no chat bucket causes a wait. The
// 31st send finds the 30 shared tokens gone and waits 1/30 s, recorded as 33 ms after truncation,
// hence the tolerance of 1.
TEST_F(RateLimiterTest, TheBotAsAWholeTakesThirtyASecond) {
  RateLimiter limiter(Options());
  for (int chat = 100; chat < 131; ++chat) ASSERT_THAT(limiter.Wait(ctx_, chat, "private"), IsOk());
  const std::vector<milliseconds> waits = TakeWaits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_NEAR(static_cast<double>(waits[0].count()), 1000.0 / 30, 1);
}

TEST_F(RateLimiterTest, BackoffPausesRefillButKeepsHeldTokens) {
  RateLimiter limiter(Options());
  ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());  // two tokens left
  limiter.Backoff(1, 3s);
  ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  EXPECT_TRUE(TakeWaits().empty());
  // The bucket is empty and paused for 3 s, and one token takes 1 s to refill: 3 + 1 = 4 s, still
  // under the default max_wait of 5 s.
  ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  EXPECT_THAT(TakeWaits(), ::testing::ElementsAre(4000ms)) << "the pause, then one token's refill";

  limiter.Backoff(999, 5s);  // unknown chat: nothing happens
  EXPECT_EQ(limiter.ChatCount(), 1u);
}

TEST_F(RateLimiterTest, OverlappingBackoffsEndWithTheFirstToRunOut) {
  RateLimiter limiter(Options());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  limiter.Backoff(1, 10s);
  limiter.Backoff(1, 2s);
  ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  // The 2 s pause ends first and one token's refill adds 1 s. Had the 10 s pause counted, the wait
  // of 11 s would exceed max_wait and fail.
  EXPECT_THAT(TakeWaits(), ::testing::ElementsAre(3000ms));
}

// A wait longer than max_wait is not slept: the caller gets it back at once
// and the claim is returned, so the chat's next token is still the first.
TEST_F(RateLimiterTest, ALongPauseFailsAtOnceWithItsWait) {
  RateLimiter limiter(Options());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  limiter.Backoff(1, 300s);
  Status s = limiter.Wait(ctx_, 1, "private");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "rate: chat paused for 5m1s");
  EXPECT_EQ(RetryAfter(s.error()), 301s);
  EXPECT_TRUE(TakeWaits().empty());
  ASSERT_THAT(limiter.Wait(ctx_, 2, "private"), IsOk()) << "other chats go on";
  // This uses up exactly the pause, leaving the bucket at zero. A claim still held would put it at
  // -1 and make the next wait 2 s instead of 1 s.
  clock_.Advance(300s);
  ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  EXPECT_THAT(TakeWaits(), ::testing::ElementsAre(1000ms)) << "the refused claim was given back";
}

TEST_F(RateLimiterTest, EndedOrTooShortContextsTakeNothing) {
  RateLimiter limiter(Options());
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_THAT(limiter.Wait(ended, 1, "private"), ::ostrel::testing::ErrorIs(kErrCanceled));
  for (int i = 0; i < 3; ++i) ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk()) << "the failed wait took no token";
  // The next token is 1 s away, beyond the 100 ms deadline, so Wait refuses without calling the
  // sleep function.
  auto [short_ctx, cancel_short] = WithTimeout(ctx_, 100ms);
  Status s = limiter.Wait(short_ctx, 1, "private");
  cancel_short();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "rate: Wait(n=1) would exceed context deadline");
  ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  EXPECT_THAT(TakeWaits(), ::testing::ElementsAre(1000ms)) << "the refused claim was given back";
}

TEST_F(RateLimiterTest, IdleChatsAreEvicted) {
  RateLimiter limiter(Options());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  ASSERT_THAT(limiter.Wait(ctx_, 2, "private"), IsOk());
  clock_.Advance(59min);
  ASSERT_THAT(limiter.Wait(ctx_, 2, "private"), IsOk());
  // Chat 1 has now been idle for 59 + 2 = 61 minutes, past the one-hour limit, while chat 2 was
  // used 2 minutes ago and stays.
  clock_.Advance(2min);
  limiter.EvictIdle();
  EXPECT_EQ(limiter.ChatCount(), 1u) << "chat 1, idle for 61 minutes, is gone";
  TakeWaits();
  for (int i = 0; i < 3; ++i) ASSERT_THAT(limiter.Wait(ctx_, 1, "private"), IsOk());
  EXPECT_TRUE(TakeWaits().empty()) << "a fresh, full bucket";
}

}  // namespace
}  // namespace ostrel::channel::telegram
