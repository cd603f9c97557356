/*
 * Tests the registry against a fake channel that counts its calls and can be told to fail its
 * Start or Stop. Start tasks run on other threads, so the tests wait on a condition variable for a
 * Start to begin and use the registry's destructor to know that it has ended. Between them the
 * tests cover refused registrations, name order, removal, starting, shutdown and a stop that goes
 * on past failures.
 */
#include "server/channel/registry.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::channel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A channel whose Start waits for its context (or fails at once) and whose
// Stop may fail; it counts the calls.
class FakeChannel final : public Channel {
 public:
  explicit FakeChannel(std::string name, bool fail_start = false, bool fail_stop = false)
      : name_(std::move(name)), fail_start_(fail_start), fail_stop_(fail_stop) {}

  channel::Capabilities Capabilities() const override { return {.text = true}; }
  HealthStatus Health() const override { return {.connected = true}; }
  std::string Name() const override { return name_; }
  Result<std::optional<DeliveryReceipt>> Send(const Context&, std::string_view, const OutboundMessage&) override {
    return std::optional<DeliveryReceipt>();
  }
  Status SendTyping(const Context&, std::string_view) override { return OkStatus(); }
  Status Start(const Context& ctx, EnvelopeHandler) override {
    {
      // Raised under the lock that WaitStarted holds while it checks the count, so the wake-up
      // cannot fall between its check and its wait.
      std::lock_guard lock{mu_};
      ++starts_;
    }
    cv_.notify_all();
    if (fail_start_) return Fail("cannot start");
    // Blocks the task until the context ends, as a long-running adapter would; ended_ is then set
    // before the return, so a joined task implies a true flag.
    ctx.Wait();
    ended_ = true;
    return Fail(*ctx.Err());
  }
  Status Stop(const Context&) override {
    ++stops_;
    if (fail_stop_) return Fail("cannot stop");
    return OkStatus();
  }

  ::testing::AssertionResult WaitStarted() {
    std::unique_lock lock{mu_};
    // The predicate also covers a Start that ran before this wait began. The five-second bound
    // turns a Start that never comes into a failed test instead of a hang.
    if (cv_.wait_for(lock, std::chrono::seconds(5), [&] { return starts_ > 0; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << name_ << " never started";
  }

  // Atomic because Start and Stop may run on a different thread from the test that reads these.
  std::atomic<int> stops_{0};
  std::atomic<bool> ended_{false};

 private:
  const std::string name_;
  const bool fail_start_;
  const bool fail_stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int starts_ = 0;  // guarded by mu_
};

TEST(ChannelRegistryTest, RegisterRefusesNilEmptyAndDuplicateNames) {
  Registry r;
  Status nil = r.Register(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "channel is nil");
  Status empty = r.Register(std::make_shared<FakeChannel>(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "channel name is empty");

  // Kept in a variable so that the last check can show that the refused duplicate did not replace
  // the first channel.
  auto first = std::make_shared<FakeChannel>("telegram:main");
  ASSERT_THAT(r.Register(first), testing::IsOk());
  Status dup = r.Register(std::make_shared<FakeChannel>("telegram:main"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), R"(channel "telegram:main" already registered)");
  EXPECT_EQ(r.Get("telegram:main"), first);
}

TEST(ChannelRegistryTest, NamesSortedAndUnregister) {
  Registry r;
  EXPECT_THAT(r.Names(), IsEmpty());
  EXPECT_THAT(r.HealthAll(), IsEmpty());
  // Registered out of order, so the expected list shows sorting rather than insertion order.
  for (const char* n : {"web", "cli", "slack:T1"}) ASSERT_THAT(r.Register(std::make_shared<FakeChannel>(n)), testing::IsOk());
  EXPECT_THAT(r.Names(), ElementsAre("cli", "slack:T1", "web"));
  // Removing an unknown name must leave the others alone.
  r.Unregister("nothing");
  r.Unregister("cli");
  EXPECT_THAT(r.Names(), ElementsAre("slack:T1", "web"));
  EXPECT_EQ(r.Get("cli"), nullptr);
  auto health = r.HealthAll();
  ASSERT_EQ(health.size(), 2u);
  EXPECT_TRUE(health["web"].connected);
}

TEST(ChannelRegistryTest, StartAllRunsEveryChannelUntilTheContextEnds) {
  auto a = std::make_shared<FakeChannel>("a");
  // Returns from Start at once with an error, while "a" stays blocked on its context.
  auto b = std::make_shared<FakeChannel>("b", /*fail_start=*/true);
  Registry r;
  ASSERT_THAT(r.Register(a), testing::IsOk());
  ASSERT_THAT(r.Register(b), testing::IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  r.StartAll(ctx, [](const Context&, const Envelope&) { return OkStatus(); });
  EXPECT_TRUE(a->WaitStarted());
  EXPECT_TRUE(b->WaitStarted());
  EXPECT_THAT(r.Names(), ElementsAre("a", "b"));  // a failed Start stays registered
  cancel();
}

TEST(ChannelRegistryTest, DestructorEndsStartTasks) {
  auto a = std::make_shared<FakeChannel>("a");
  {
    Registry r;
    ASSERT_THAT(r.Register(a), testing::IsOk());
    // The background context does not end by itself, so the blocked Start can end just through the
    // child context that the destructor cancels. The null handler is fine here: the fake ignores
    // it.
    r.StartAll(Context::Background(), nullptr);
    ASSERT_TRUE(a->WaitStarted());
  }
  // No wait is needed: the destructor has joined the task by now.
  EXPECT_TRUE(a->ended_);
}

TEST(ChannelRegistryTest, StopAllStopsEveryEntryDespiteFailures) {
  // "a" sorts before "b", so its failure comes first and the count of "b" proves that the loop
  // went on.
  auto a = std::make_shared<FakeChannel>("a", false, /*fail_stop=*/true);
  auto b = std::make_shared<FakeChannel>("b");
  Registry r;
  ASSERT_THAT(r.Register(a), testing::IsOk());
  ASSERT_THAT(r.Register(b), testing::IsOk());
  r.StopAll(Context::Background());
  EXPECT_EQ(a->stops_, 1);
  EXPECT_EQ(b->stops_, 1);
  EXPECT_THAT(r.Names(), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace ostrel::channel
