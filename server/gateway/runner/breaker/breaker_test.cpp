#include "server/gateway/runner/breaker/breaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "testing/matchers.h"

namespace ostrel::gateway::runner::breaker {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;

// Answers with the queued outcomes and counts its calls.
class Scripted final : public InferenceProvider {
 public:
  Result<Completion> Complete(const Context&, const CompletionRequest&, const ModelConfig&) override {
    ++calls;
    bool ok = outcomes.empty() || outcomes.front();
    if (!outcomes.empty()) outcomes.pop_front();
    if (!ok) return Fail("provider down");
    return Completion{.text = "ok"};
  }
  std::deque<bool> outcomes;
  int calls = 0;
};

// A steady time source the test moves by hand.
struct SteadyFake {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  void Advance(std::chrono::nanoseconds d) { now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d); }
  SteadyNow Source() {
    return [this] { return now; };
  }
};

TEST(CircuitTest, OpensOnThirdFailureInARowAndRecoversHalfOpen) {
  Scripted inner;
  SteadyFake clock;
  Circuit circuit(inner, Config{.failure_threshold = 3, .success_threshold = 1, .open_timeout = 30s}, clock.Source());
  auto call = [&] { return circuit.Complete(Context::Background(), {}, {}); };

  // Two failures, a success resetting the count, then three in a row.
  inner.outcomes = {false, false, true, false, false};
  for (int i = 0; i < 5; ++i) (void)call();
  EXPECT_EQ(circuit.state(), State::kClosed);
  inner.outcomes = {false};
  EXPECT_FALSE(call().has_value());
  EXPECT_EQ(circuit.state(), State::kOpen);

  // Open: refused without a call until 30 s have passed.
  const int calls = inner.calls;
  clock.Advance(29s);
  EXPECT_THAT(call(), ErrorIs(kErrCircuitOpen));
  EXPECT_EQ(inner.calls, calls);

  // Half-open: a failure reopens for another 30 s...
  clock.Advance(1s);
  inner.outcomes = {false};
  EXPECT_FALSE(call().has_value());
  EXPECT_EQ(inner.calls, calls + 1);
  EXPECT_EQ(circuit.state(), State::kOpen);
  clock.Advance(10s);
  EXPECT_THAT(call(), ErrorIs(kErrCircuitOpen));

  // ...and after that a success closes it.
  clock.Advance(20s);
  inner.outcomes = {true};
  EXPECT_THAT(call(), IsOk());
  EXPECT_EQ(circuit.state(), State::kClosed);
  // Closed again with a fresh failure count: two failures keep it closed.
  inner.outcomes = {false, false};
  (void)call();
  (void)call();
  EXPECT_EQ(circuit.state(), State::kClosed);
}

TEST(CircuitTest, HalfOpenNeedsEnoughSuccesses) {
  Scripted inner;
  SteadyFake clock;
  Circuit circuit(inner, Config{.failure_threshold = 1, .success_threshold = 2, .open_timeout = 1s}, clock.Source());
  inner.outcomes = {false};
  (void)circuit.Complete(Context::Background(), {}, {});
  ASSERT_EQ(circuit.state(), State::kOpen);
  clock.Advance(1s);
  EXPECT_THAT(circuit.Complete(Context::Background(), {}, {}), IsOk());
  EXPECT_EQ(circuit.state(), State::kHalfOpen);
  EXPECT_THAT(circuit.Complete(Context::Background(), {}, {}), IsOk());
  EXPECT_EQ(circuit.state(), State::kClosed);
}

}  // namespace
}  // namespace ostrel::gateway::runner::breaker
