/*
 * Tests how RetryProvider repeats failed calls, using an inner provider that fails by script and
 * sleepers that record or end a wait instead of sleeping. Each test hands the script to
 * ScriptedProvider, wraps it in a RetryProvider, makes a call and then compares the inner call
 * count, the recorded waits and the final error or response. The inner provider is held by
 * shared_ptr so the test can still read its count after the wrapper has used it. One test leaves
 * the sleeper unset, to run the real one against a short deadline.
 */
#include "lib/llm/retry_provider.h"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "lib/llm/errors.h"
#include "testing/matchers.h"

namespace ostrel::llm {
namespace {

using ::ostrel::testing::ErrorIs;
using namespace std::chrono_literals;

// Fails each call with the next planned error, then succeeds. Stream hands out
// an iterator whose stream fails, to show that nothing retries it.
class ScriptedProvider final : public Provider {
 public:
  // With `forever` the first error is returned on every call and later ones are never reached;
  // otherwise each error is used once, so two errors mean the third call succeeds.
  explicit ScriptedProvider(std::vector<Error> failures, bool forever = false)
      : failures_(failures.begin(), failures.end()), forever_(forever) {}

  Result<Response> Complete(const Context&, const Request& req) override {
    if (std::optional<Error> err = Next()) return Fail(*err);
    // Echoes the model, so a test can tell that the request came through the retries intact.
    return Response{.model = req.model};
  }
  Result<std::unique_ptr<StreamIterator>> Stream(const Context& ctx, const Request& req) override {
    if (std::optional<Error> err = Next()) return Fail(*err);
    // The producer runs on a worker thread and may outlive this call, so it copies the model
    // rather than keeping a reference to `req`.
    return StartStream(ctx, SharedWorkerThreads(), [model = req.model](StreamWriter& out) {
      Error err = KindError(kErrRateLimit, "mid-stream");
      out.Emit(StreamEvent{.type = "error", .err = err});
      out.Emit(StreamEvent{.type = "done"});
      return StreamResult{.response = {.model = model}, .error = err};
    });
  }
  int calls() {
    std::lock_guard lock{mu_};
    return calls_;
  }

 private:
  // Complete and Stream both draw from this one script, and the successful call is counted too.
  // The count and the queue change under the same lock.
  std::optional<Error> Next() {
    std::lock_guard lock{mu_};
    ++calls_;
    if (failures_.empty()) return std::nullopt;
    Error e = failures_.front();
    if (!forever_) failures_.pop_front();
    return e;
  }
  std::mutex mu_;
  std::deque<Error> failures_;
  bool forever_;
  int calls_ = 0;
};

// Stands in for the real sleep: it notes the requested wait and returns at once with the context's
// state. The sleeper keeps a pointer to this Recorder, which must therefore outlive the provider's
// use of it.
struct Recorder {
  std::vector<std::chrono::nanoseconds> waits;
  Sleeper sleeper() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
      waits.push_back(d);
      return ctx.Check();
    };
  }
};

TEST(RetryProviderTest, RetriesByKind) {
  struct Case {
    std::string name;
    Error err;
    int want_calls;
  };
  // Three kinds stop after one call; the others, including an error with no kind at all, use up
  // the three attempts. The wrapped rows show that the kind is found through Wrap: a wrapped rate
  // limit is still retried, a wrapped invalid request still is not.
  const Case cases[] = {
      {"rate limit", KindError(kErrRateLimit, "slow"), 3},
      {"wrapped rate limit", Wrap(KindError(kErrRateLimit, "slow"), "gateway"), 3},
      {"authentication", KindError(kErrAuthentication, "bad key"), 1},
      {"context length", KindError(kErrContextLength, "long"), 1},
      {"invalid request", Wrap(KindError(kErrInvalidRequest, "no"), "adapter"), 1},
      {"overloaded", KindError(kErrProviderOverloaded, "busy"), 3},
      {"tool pairing", KindError(kErrToolPairing, "pairs"), 3},
      {"unmapped", Error("503 service unavailable"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<ScriptedProvider>(std::vector<Error>{c.err}, /*forever=*/true);
    Recorder rec;
    RetryProvider p(inner, RetryOptions{.max_attempts = 3,
                                        .initial_backoff = 1s,
                                        .max_backoff = 30s,
                                        .sleep = rec.sleeper()});
    Result<Response> r = p.Complete(Context::Background(), Request{.model = "m"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err.message());  // the last error, unchanged
    EXPECT_EQ(inner->calls(), c.want_calls);
    // Waits fall only between attempts: three calls give two waits, one call gives none.
    EXPECT_EQ(rec.waits.size(), static_cast<size_t>(c.want_calls - 1));
  }
}

TEST(RetryProviderTest, WaitsGrowDeterministically) {
  auto inner = std::make_shared<ScriptedProvider>(std::vector<Error>{KindError(kErrRateLimit, "x")},
                                                  /*forever=*/true);
  Recorder rec;
  RetryProvider p(inner, RetryOptions{.max_attempts = 3, .initial_backoff = 1s, .max_backoff = 30s,
                                      .sleep = rec.sleeper()});
  (void)p.Complete(Context::Background(), Request{});
  // The third failure is returned without a wait, so only attempts 0 and 1 appear here.
  EXPECT_EQ(rec.waits, (std::vector<std::chrono::nanoseconds>{1s, 2100ms}));

  // `attempt` counts from zero, so 0 is the wait after the first failure.
  struct Case {
    int attempt;
    std::chrono::nanoseconds initial, max, want;
  };
  // The wait doubles per attempt and then grows by 5% for each step of attempt mod 11. Attempt 2
  // from 1 s gives 4 s, plus 10%, so 4.4 s; attempt 4 gives 16 s plus 20%, so 19.2 s; attempt 5
  // would pass 32 s and is held at 30 s.
  const Case cases[] = {
      {0, 1s, 30s, 1s},
      {1, 1s, 30s, 2100ms},
      {2, 1s, 30s, 4400ms},
      {1, 10s, 15s, 15s},  // capped after the growth factor too, not 15.75 s
      {4, 1s, 30s, 19200ms},
      {5, 1s, 30s, 30s},
      {11, 1ms, 1h, 2048ms},  // 11 mod 11 = 0: no growth
      {64, 1s, 30s, 0s},
      {70, 1s, 30s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(RetryBackoff(c.attempt, c.initial, c.max), c.want);
  }
}

TEST(RetryProviderTest, SucceedsAfterTransientFailures) {
  // One error with a kind and one without, so success comes on the third call only if both are
  // retried.
  auto inner = std::make_shared<ScriptedProvider>(
      std::vector<Error>{KindError(kErrProviderOverloaded, "busy"), Error("connection reset")});
  Recorder rec;
  RetryProvider p(inner, RetryOptions{.sleep = rec.sleeper()});
  Result<Response> r = p.Complete(Context::Background(), Request{.model = "m"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(inner->calls(), 3);
}

TEST(RetryProviderTest, ZeroOptionsTakeDefaults) {
  // A negative backoff counts as unset, just like zero. The sleeper is filled in as well, so that
  // a wait has something to call.
  RetryProvider p(std::make_shared<ScriptedProvider>(std::vector<Error>{}),
                  RetryOptions{.max_attempts = 0, .initial_backoff = -1s, .max_backoff = 0s});
  EXPECT_EQ(p.options().max_attempts, 3);
  EXPECT_EQ(p.options().initial_backoff, 1s);
  EXPECT_EQ(p.options().max_backoff, 30s);
  EXPECT_TRUE(static_cast<bool>(p.options().sleep));
}

TEST(RetryProviderTest, ContextEndingDuringAWaitWins) {
  auto inner = std::make_shared<ScriptedProvider>(std::vector<Error>{KindError(kErrRateLimit, "x")},
                                                  /*forever=*/true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling inside the sleeper puts the end of the context exactly between the first failure
  // and the second attempt, with no timing involved.
  RetryProvider p(inner, RetryOptions{.sleep = [&](const Context& c, std::chrono::nanoseconds) -> Status {
                                        cancel();  // the caller gives up during the wait
                                        return c.Check();
                                      }});
  Result<Response> r = p.Complete(ctx, Request{});
  EXPECT_THAT(r, ErrorIs(kErrCanceled));
  // The cancellation replaces the rate limit error that led to the wait, and no second attempt is
  // made.
  EXPECT_FALSE(Is(r.error(), kErrRateLimit));
  EXPECT_EQ(inner->calls(), 1);
}

TEST(RetryProviderTest, RealSleeperHonoursTheContext) {
  auto inner = std::make_shared<ScriptedProvider>(std::vector<Error>{KindError(kErrRateLimit, "x")},
                                                  /*forever=*/true);
  // The first wait would last an hour, so the test ends quickly only if the 20 ms deadline
  // interrupts it. The maximum is raised too, since the 30 s default would cap the wait.
  RetryProvider p(inner, RetryOptions{.initial_backoff = 1h, .max_backoff = 1h});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_THAT(p.Complete(ctx, Request{}), ErrorIs(kErrDeadlineExceeded));
  cancel();
}

TEST(RetryProviderTest, OnlyTheOpeningOfAStreamIsRetried) {
  auto inner = std::make_shared<ScriptedProvider>(
      std::vector<Error>{KindError(kErrRateLimit, "open 1"), KindError(kErrRateLimit, "open 2")});
  Recorder rec;
  RetryProvider p(inner, RetryOptions{.sleep = rec.sleeper()});
  auto it = p.Stream(Context::Background(), Request{.model = "m"});
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(inner->calls(), 3);  // two failed openings, then one stream
  std::vector<std::string> types;
  // Runs until the queue closes, so a reopened stream's extra events would show up in `types`.
  for (StreamEvent& ev : (*it)->Events()) types.push_back(ev.type);
  EXPECT_EQ(types, (std::vector<std::string>{"error", "done"}));
  EXPECT_THAT((*it)->Result().error, ErrorIs(kErrRateLimit));
  EXPECT_EQ(inner->calls(), 3);  // the failed stream was not reopened

  // The script holds a single error, so a wrongly retried opening would succeed and break both
  // expectations.
  auto auth = std::make_shared<ScriptedProvider>(std::vector<Error>{KindError(kErrAuthentication, "k")});
  RetryProvider q(auth, RetryOptions{.sleep = rec.sleeper()});
  EXPECT_THAT(q.Stream(Context::Background(), Request{}), ErrorIs(kErrAuthentication));
  EXPECT_EQ(auth->calls(), 1);
}

}  // namespace
}  // namespace ostrel::llm
