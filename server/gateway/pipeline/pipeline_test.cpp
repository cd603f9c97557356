/*
 * Drives a pipeline of recording stub stages to pin down order, early stop, cancellation and
 * metadata, then the rate limiter and the tool-start event. The stubs append to one vector owned
 * by the test, so its contents are the exact order of execution. The limiter tests move a fake
 * clock by hand to reach window edges precisely, while the concurrency test uses the default clock
 * with an hour-long window. The event test reads back what was published through a subscription
 * made before the first publish.
 */
#include "server/gateway/pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/events/bus.h"
#include "server/gateway/loop/errors.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::gateway::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A stage that records that it ran and fails when told to.
class ScriptedStage final : public Stage {
 public:
  // `ran` is kept by reference, so the test's vector must outlive the pipeline that owns the
  // stage.
  ScriptedStage(std::string name, std::vector<std::string>& ran, bool fail = false)
      : name_(std::move(name)), ran_(ran), fail_(fail) {}
  Status Execute(const Context&, CallContext& call) override {
    // The name goes in before the failure branch, so a failing stage also appears in `ran`.
    ran_.push_back(name_);
    call.result += name_ + ";";
    // Joining keeps the sentinel findable with ErrorIs while the message still tells which stage
    // failed.
    if (fail_) return Fail(Error::Join({Error(loop::kErrPolicyBlocked), Error("stage " + name_)}));
    return OkStatus();
  }
  std::string_view Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string>& ran_;
  bool fail_;
};

// `failing` is the index of the stage that fails: 2 picks "policy", and -1 equals no index, so all
// eight pass.
Pipeline EightStages(std::vector<std::string>& ran, int failing) {
  std::vector<std::unique_ptr<Stage>> stages;
  const char* names[] = {"validate", "persona_gate", "policy",    "judge",
                         "execute",  "postprocess",  "redaction", "audit"};
  for (int i = 0; i < 8; ++i) stages.push_back(std::make_unique<ScriptedStage>(names[i], ran, i == failing));
  return NewPipeline(log::Default(), std::move(stages));
}

TEST(PipelineTest, EmptyPipelineOnlyStampsTheStart) {
  Pipeline p = NewPipeline(log::Default(), {});
  CallContext call;
  EXPECT_THAT(p.Run(Context::Background(), call), testing::IsOk());
  // A default time_point stands for "not started", so any other value shows that Run set it.
  EXPECT_NE(call.started_at, std::chrono::steady_clock::time_point{});
  EXPECT_TRUE(call.metadata.is_null());
  EXPECT_THAT(p.Stages(), IsEmpty());
}

TEST(PipelineTest, RunsEveryStageInOrder) {
  std::vector<std::string> ran;
  Pipeline p = EightStages(ran, /*failing=*/-1);
  CallContext call;
  // Five seconds in the past, so a stamp taken by Run itself could not equal it by chance.
  const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  call.started_at = start;
  ASSERT_THAT(p.Run(Context::Background(), call), testing::IsOk());
  EXPECT_EQ(call.started_at, start);  // a given start is kept
  EXPECT_EQ(ran, p.Stages());
  EXPECT_THAT(p.Stages(), ElementsAre("validate", "persona_gate", "policy", "judge", "execute", "postprocess",
                                      "redaction", "audit"));
  EXPECT_FALSE(call.error.has_value());
  for (const std::string& name : ran) EXPECT_TRUE(call.GetMeta(StageDurationKey(name)).has_value()) << name;
}

TEST(PipelineTest, StopsAtTheFirstFailingStage) {
  std::vector<std::string> ran;
  Pipeline p = EightStages(ran, /*failing=*/2);
  CallContext call;
  Status s = p.Run(Context::Background(), call);
  EXPECT_THAT(s, testing::ErrorIs(loop::kErrPolicyBlocked));
  // The joined error prints one part per line, the sentinel's text first.
  EXPECT_EQ(s.error().message(), "tool blocked by policy\nstage policy");
  EXPECT_THAT(ran, ElementsAre("validate", "persona_gate", "policy"));
  ASSERT_TRUE(call.error.has_value());
  EXPECT_THAT(*call.error, testing::ErrorIs(loop::kErrPolicyBlocked));
  // The failing stage is timed as well. "judge" comes right after it and "audit" is last, so
  // neither the next stage nor the final one runs after a failure.
  EXPECT_TRUE(call.GetMeta("stage.policy.duration_ms").has_value());
  EXPECT_FALSE(call.GetMeta("stage.judge.duration_ms").has_value());
  EXPECT_FALSE(call.GetMeta("stage.audit.duration_ms").has_value());
}

TEST(PipelineTest, DoneContextStopsBeforeAnyStage) {
  std::vector<std::string> ran;
  Pipeline p = EightStages(ran, /*failing=*/-1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Run starts, so the check made ahead of the first stage is the one under test.
  cancel();
  CallContext call;
  EXPECT_THAT(p.Run(ctx, call), testing::ErrorIs(kErrCanceled));
  EXPECT_THAT(ran, IsEmpty());
  EXPECT_TRUE(call.metadata.is_null());
  // Cancellation comes back only as the returned status; unlike a stage's failure it is not stored
  // in the call.
  EXPECT_FALSE(call.error.has_value());
}

TEST(CallContextTest, MetadataIsMadeOnFirstWrite) {
  CallContext call;
  // The read comes first on purpose: with no metadata at all it must give an empty result.
  EXPECT_FALSE(call.GetMeta("x").has_value());
  call.SetMeta("x", 3);
  EXPECT_EQ(call.GetMeta("x"), nlohmann::json(3));
  EXPECT_FALSE(call.GetMeta("y").has_value());
}

// Traces a limit of 2 per minute: calls at 0 s and 10 s fill it, and the one at 60 s fits because
// the first has just dropped out. The calls at 10 s and 60 s then fill it again.
TEST(PipelineRateLimiterTest, SlidingWindow) {
  testing::FakeClock clock;
  RateLimiter limiter(clock);
  const auto minute = std::chrono::minutes(1);
  EXPECT_TRUE(limiter.Allow("read:s1", 2, minute));
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(limiter.Allow("read:s1", 2, minute));
  EXPECT_FALSE(limiter.Allow("read:s1", 2, minute));  // third within the minute
  EXPECT_TRUE(limiter.Allow("read:s2", 2, minute));   // another key
  // The first call is exactly one window old: it no longer counts. The
  // refused call was not recorded, so one slot is free.
  clock.Advance(std::chrono::seconds(50));
  EXPECT_TRUE(limiter.Allow("read:s1", 2, minute));
  EXPECT_FALSE(limiter.Allow("read:s1", 2, minute));

  // The bucket is full at this moment, so the next call can pass only if Reset forgot the recorded
  // calls.
  limiter.Reset();
  EXPECT_TRUE(limiter.Allow("read:s1", 2, minute));
}

// Keys name sessions: the buckets of sessions whose calls have all left the
// window go, or a server would keep one for every session it has seen.
TEST(PipelineRateLimiterTest, BucketsOfPastCallsGo) {
  testing::FakeClock clock;
  RateLimiter limiter(clock);
  const auto minute = std::chrono::minutes(1);
  // Each key is used once against a limit of 2, so no call is refused and each leaves a bucket of
  // its own.
  for (int i = 0; i < 3000; ++i) {
    EXPECT_TRUE(limiter.Allow("read:s" + std::to_string(i), 2, minute));
  }
  EXPECT_GT(limiter.BucketCountForTest(), 1000u);
  clock.Advance(std::chrono::minutes(2));
  // A session still within its window keeps its count through the sweeps.
  EXPECT_TRUE(limiter.Allow("read:live", 1, std::chrono::hours(1)));
  // Ten keys take 300 calls each, far below the limit of 1000. The many calls give the limiter
  // occasion to sweep without the test knowing when it does.
  for (int i = 0; i < 3000; ++i) {
    EXPECT_TRUE(limiter.Allow("write:t" + std::to_string(i % 10), 1000, minute));
  }
  // Ten "write:t" buckets plus "read:live" make eleven; the 3000 old "read:s" buckets must be
  // gone.
  EXPECT_LE(limiter.BucketCountForTest(), 11u);
  // With a limit of 1 this is refused only if the bucket and its single call survived the sweeps.
  EXPECT_FALSE(limiter.Allow("read:live", 1, std::chrono::hours(1)));
}

TEST(PipelineRateLimiterTest, ZeroCountOrWindowAllowsWithoutRecording) {
  testing::FakeClock clock;
  RateLimiter limiter(clock);
  // Had these ten calls been recorded, the limit of 1 used after the loop would already be spent.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.Allow("k", 0, std::chrono::minutes(1)));
    EXPECT_TRUE(limiter.Allow("k", 1, std::chrono::nanoseconds(0)));
  }
  // Nothing was recorded under "k".
  EXPECT_TRUE(limiter.Allow("k", 1, std::chrono::minutes(1)));
  // The refusal proves that the call just before it was recorded, so the key works normally once
  // count and window are positive.
  EXPECT_FALSE(limiter.Allow("k", 1, std::chrono::minutes(1)));
}

TEST(PipelineRateLimiterTest, HoldsUnderConcurrentCalls) {
  RateLimiter limiter;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 200;
  constexpr int kLimit = 150;
  std::atomic<int> allowed{0};
  std::atomic<int> other_allowed{0};
  {
    // A jthread joins when destroyed, so the end of this scope waits for all threads before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCallsEach; ++i) {
          // 8 threads with 200 calls each make 1600 tries for 150 slots. The exact comparison
          // below catches a lost update as well as a slot wrongly refused.
          if (limiter.Allow("shared", kLimit, std::chrono::hours(1))) allowed.fetch_add(1);
          if (limiter.Allow("other", 7, std::chrono::hours(1))) other_allowed.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(allowed.load(), kLimit);
  EXPECT_EQ(other_allowed.load(), 7);
}

TEST(EmitToolStartTest, PublishesArgumentsWithSecretsHidden) {
  events::Bus bus;
  auto sub = bus.Subscribe({events::kToolStart});
  ASSERT_TRUE(sub);
  CallContext call;
  call.tool_name = "write_file";
  call.call_id = "write_file-101010.000-1";
  call.session_id = "s";
  call.run_id = "r";
  // The secret sits one level down; the expected text shows the whole "auth" value replaced, not
  // just the token.
  call.args = {{"path", "a.txt"}, {"auth", {{"token", "t0p"}}}};
  EmitToolStart(Context::Background(), &bus, call);
  EmitToolStart(Context::Background(), nullptr, call);  // no bus: nothing

  std::optional<events::Event> e = sub->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session_id, "s");
  EXPECT_EQ(e->run_id, "r");
  const auto& payload = std::get<events::ToolStartPayload>(e->payload);
  EXPECT_EQ(payload.tool_name, "write_file");
  EXPECT_EQ(payload.call_id, "write_file-101010.000-1");
  // The keys come out sorted, "auth" before "path", although they were given the other way round:
  // the JSON library's default object is an ordered map.
  EXPECT_EQ(payload.args, R"({"auth":"[redacted]","path":"a.txt"})");
  // One event only, so the call with a null bus published nothing.
  EXPECT_FALSE(sub->TryReceive());

  // Null arguments must give an empty string and not the JSON text "null".
  call.args = nullptr;
  EmitToolStart(Context::Background(), &bus, call);
  e = sub->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<events::ToolStartPayload>(e->payload).args, "");
}

}  // namespace
}  // namespace ostrel::gateway::pipeline
