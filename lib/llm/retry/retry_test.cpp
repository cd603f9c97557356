/*
 * Checks the delay formula, the error classifier and the hint parser on their own, then the retry
 * loop and the provider wrapper built on them. Most loop tests inject a Recorder as the policy's
 * sleeper, so they see the exact waits without spending the time. The context test keeps the
 * default sleeper, because it needs a real wait to be cut short by a deadline.
 */
#include "lib/llm/retry/retry.h"

#include <gtest/gtest.h>

#include "lib/llm/errors.h"
#include "testing/matchers.h"

namespace ostrel::llm::retry {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;

// The jitter is random, so each case is drawn many times and held to a range around its centre,
// the capped delay before jitter. The centres divide evenly by 4 in nanoseconds, which makes both
// bounds exact.
TEST(BackoffTest, JitterStaysWithinAQuarter) {
  struct Case {
    int attempt;
    std::chrono::nanoseconds base, max, centre;
  };
  // Attempt 3 gives 100 ms * 8 = 800 ms, and a negative attempt counts as 0. Attempt 10 would give
  // 102.4 s, so it is capped to 10 s and may land anywhere from 7.5 s to 12.5 s.
  const Case cases[] = {
      {0, 100ms, 10s, 100ms}, {3, 100ms, 10s, 800ms}, {-2, 100ms, 10s, 100ms},
      {10, 100ms, 10s, 10s},  // capped before the jitter, which may exceed max
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    for (int i = 0; i < 200; ++i) {
      std::chrono::nanoseconds d = Backoff(c.attempt, c.base, c.max);
      EXPECT_GE(d, c.centre - c.centre / 4);
      EXPECT_LE(d, c.centre + c.centre / 4);
    }
  }
  // Zero is returned before any jitter, so these three results are exact.
  EXPECT_EQ(Backoff(64, 1s, 10s), 0ns);
  EXPECT_EQ(Backoff(3, 0s, 10s), 0ns);
  EXPECT_EQ(Backoff(3, 1s, 0s), 0ns);
}

TEST(IsRetryableTest, KindsThenTexts) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // Several rows pair a kind with a text that points the other way, such as an authentication
  // error saying "503 retry", to pin down that kinds win. The wrapped rows need the kind to be
  // found through the wrapping. Cancellation and deadline errors have no kind check in
  // IsRetryable, so their texts decide.
  const Case cases[] = {
      {"503 in text", Error("upstream said 503"), true},
      {"prompt too long", Error("Prompt is too long for this model, retry later"), false},
      {"token count exceeds", Error("input token count 9000 exceeds the limit"), false},
      {"no substring", Error("file not found"), false},
      {"wrapped overloaded", Wrap(KindError(kErrProviderOverloaded, "x"), "call"), true},
      {"rate limit kind", KindError(kErrRateLimit, "x"), true},
      {"auth kind beats text", KindError(kErrAuthentication, "503 retry"), false},
      {"context kind", KindError(kErrContextLength, "timeout"), false},
      {"invalid request kind", Wrap(KindError(kErrInvalidRequest, "network"), "x"), false},
      {"timeout", Error("read tcp: i/o timeout"), true},
      {"connection reset", Error("Connection reset by peer"), true},
      {"unexpected eof", Error("unexpected EOF"), true},
      {"canceled is not retryable", Error(kErrCanceled), false},
      {"deadline exceeded text", Error(kErrDeadlineExceeded), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryable(c.err), c.want);
  }
}

TEST(RetryAfterSecondsTest, Hints) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Millisecond values are divided by 1000 and rounded down, but stay at least 1: 250 gives 1 and
  // 2500 gives 2. The 23-digit number saturates while being parsed and then meets the 600 second
  // cap.
  const Case cases[] = {
      {"Please retry after 30 seconds", 30},
      {"retry_after_ms: 1500", 1},
      {"retry-after: 20000", 600},
      {"wait 250 ms", 1},
      {"wait 2500ms", 2},
      {"Retry in 5s", 5},
      {"retry after 1200 milliseconds", 1},
      {"retry_after=0", 0},
      {"retry after 0 seconds; retry_after: 7", 7},  // a zero moves on to the next pattern
      {"rate limited", 0},
      {"retry after 99999999999999999999999 seconds", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RetryAfterSeconds(Error(c.text)), c.want);
  }
}

// Stands in for the sleeper: it notes each requested wait and returns at once with the state of
// the context. The returned function keeps a pointer to this object, so the Recorder must outlive
// the policy and must not be moved.
struct Recorder {
  std::vector<std::chrono::nanoseconds> waits;
  llm::Sleeper sleeper() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
      waits.push_back(d);
      return ctx.Check();
    };
  }
};

// Calls are one more than max_attempts when the error is retryable, and exactly one when retries
// are off or the error is final.
TEST(DoTest, AttemptCounts) {
  struct Case {
    std::string name;
    int max_attempts;
    Error err;
    int want_calls;
  };
  const Case cases[] = {
      {"two retries", 2, Error("503"), 3},
      {"no retry policy", 0, Error("503"), 1},
      {"negative", -1, Error("503"), 1},
      {"not retryable", 5, Error("bad input"), 1},
      {"auth kind", 5, KindError(kErrAuthentication, "503"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    int calls = 0;
    Policy policy{.max_attempts = c.max_attempts, .base_delay = 1ms, .max_delay = 10ms,
                  .sleep = rec.sleeper()};
    Status s = Do(Context::Background(), policy, [&]() -> Status {
      ++calls;
      return Fail(c.err);
    });
    EXPECT_EQ(calls, c.want_calls);
    ASSERT_FALSE(s.has_value());
    // The last error must come back with its text untouched.
    EXPECT_EQ(s.error().message(), c.err.message());
  }
}

// The first call fails with a 20 second hint and the second succeeds, so exactly one wait is
// recorded for each row.
TEST(DoTest, RetryAfterHintLengthensButNeverShortens) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds computed, max_delay, want;
  };
  // The hint counts only when it exceeds the computed delay, and is then limited by max_delay: 4 s
  // becomes 10 s under a 10 s limit and 20 s under a 60 s one. A limit of 0 still calls the
  // sleeper, with a wait of 0.
  const Case cases[] = {
      {"hint capped at max delay", 4s, 10s, 10s},
      {"longer computed wait kept", 25s, 30s, 25s},
      {"hint within max", 4s, 60s, 20s},
      {"max delay 0 means no wait", 4s, 0s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    int calls = 0;
    Policy policy{.max_attempts = 1,
                  .max_delay = c.max_delay,
                  .backoff_func = [&](int) { return c.computed; },
                  .sleep = rec.sleeper()};
    Status s = Do(Context::Background(), policy, [&]() -> Status {
      if (++calls == 1) return Fail("429: retry after 20 seconds");
      return OkStatus();
    });
    EXPECT_THAT(s, IsOk());
    EXPECT_EQ(rec.waits, std::vector<std::chrono::nanoseconds>{c.want});
  }
}

// The error text carries no hint, so the waits are just what backoff_func returned, uncapped
// although max_delay is left at 0. The fourth failure returns before a delay is asked for, hence
// no attempt 3.
TEST(DoTest, BackoffFuncGetsTheAttemptNumber) {
  Recorder rec;
  std::vector<int> attempts;
  Policy policy{.max_attempts = 3,
                .backoff_func = [&](int a) {
                  attempts.push_back(a);
                  return std::chrono::milliseconds(a);
                },
                .sleep = rec.sleeper()};
  (void)Do(Context::Background(), policy, [] { return Status(Fail("timeout")); });
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(rec.waits, (std::vector<std::chrono::nanoseconds>{0ms, 1ms, 2ms}));
}

TEST(DoTest, EndedContextStopsTheLoop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Policy policy{.max_attempts = 5, .base_delay = 1ms, .max_delay = 1ms};
  Status s = Do(ctx, policy, [&]() -> Status {
    ++calls;
    // Cancelling inside the call makes the context end before Do looks at the failure, so the
    // retryable "503" gives way to the cancellation error.
    cancel();
    return Fail("503");
  });
  EXPECT_THAT(s, ErrorIs(kErrCanceled));
  EXPECT_EQ(calls, 1);

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  // Even with jitter the first wait would be at least 45 minutes, so the test can finish quickly
  // only if the 20 ms deadline interrupts it.
  Policy slow{.max_attempts = 5, .base_delay = 1h, .max_delay = 1h};
  EXPECT_THAT(Do(timed, slow, [] { return Status(Fail("503")); }), ErrorIs(kErrDeadlineExceeded));
  cancel_timed();
}

// Complete fails twice with a retryable kind, then succeeds and puts the call number in the model
// field. Stream fails each time with a kind that Do would retry, so a count of one shows that no
// loop was involved.
class FlakyProvider final : public llm::Provider {
 public:
  Result<Response> Complete(const Context&, const Request&) override {
    if (++calls < 3) return Fail(KindError(kErrProviderOverloaded, "busy"));
    return Response{.model = "answer " + std::to_string(calls)};
  }
  Result<std::unique_ptr<StreamIterator>> Stream(const Context&, const Request&) override {
    ++stream_calls;
    return Fail(KindError(kErrRateLimit, "open"));
  }
  int calls = 0;
  int stream_calls = 0;
};

TEST(RetryLayerProviderTest, CompleteUnderDoStreamPassesThrough) {
  auto inner = std::make_shared<FlakyProvider>();
  Recorder rec;
  // Three retries are allowed but two are enough, which gives two waits and the answer of call 3.
  Provider p(inner, Policy{.max_attempts = 3, .base_delay = 1s, .max_delay = 2s, .sleep = rec.sleeper()});
  Result<Response> r = p.Complete(Context::Background(), Request{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model, "answer 3");
  EXPECT_EQ(rec.waits.size(), 2u);

  EXPECT_THAT(p.Stream(Context::Background(), Request{}), ErrorIs(kErrRateLimit));
  EXPECT_EQ(inner->stream_calls, 1);
}

}  // namespace
}  // namespace ostrel::llm::retry
