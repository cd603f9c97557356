#include "lib/llm/stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::llm {
namespace {

using ::ostrel::testing::ErrorIs;

StreamEvent Delta(int i) { return StreamEvent{.type = "text_delta", .delta = std::to_string(i)}; }
StreamEvent Done() { return StreamEvent{.type = "done"}; }

TEST(StreamTest, SlowConsumerLosesNoEvent) {
  WorkerThreads threads;
  constexpr int kEvents = 200;  // far more than the 16 slots
  auto it = StartStream(Context::Background(), threads, [](StreamWriter& out) {
    for (int i = 0; i < kEvents; ++i) {
      if (!out.Emit(Delta(i))) return StreamResult{.error = Error("dropped")};
    }
    out.Emit(StreamEvent{.type = "usage", .usage = TokenUsage{.input_tokens = 1}});
    out.Emit(Done());
    return StreamResult{.response = {.stop_reason = "end_turn", .model = "m"}};
  });
  int next = 0;
  std::vector<std::string> tail;
  for (StreamEvent& ev : it->Events()) {
    if (ev.type == "text_delta") {
      EXPECT_EQ(ev.delta, std::to_string(next++));
      if (next % 16 == 0) std::this_thread::yield();  // let the producer fill the queue
    } else {
      tail.push_back(ev.type);
    }
  }
  EXPECT_EQ(next, kEvents);
  EXPECT_EQ(tail, (std::vector<std::string>{"usage", "done"}));
  StreamResult r = it->Result();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.response.model, "m");
  EXPECT_EQ(r.response.stop_reason, "end_turn");
}

TEST(StreamTest, CancelWhileFullEndsTheProducer) {
  WorkerThreads threads;
  std::atomic<int> dropped{0};
  auto it = StartStream(Context::Background(), threads, [&](StreamWriter& out) {
    int i = 0;
    // Fills the queue and then blocks in Emit until Cancel ends the context.
    while (out.Emit(Delta(i))) ++i;
    ++dropped;
    Error err = *out.context().Err();
    (void)out.TryEmit(StreamEvent{.type = "error", .err = err});
    (void)out.TryEmit(Done());
    return StreamResult{.response = {.model = "m"}, .error = err};
  });
  // Take one event so the producer is surely running, then stop reading.
  std::optional<StreamEvent> first = it->Events().Receive();
  ASSERT_TRUE(first.has_value());
  it->Cancel();
  it->Cancel();
  StreamResult r = it->Result();  // returns although nobody reads the queue
  EXPECT_THAT(r.error, ErrorIs(kErrCanceled));
  EXPECT_EQ(r.response.model, "m");
  EXPECT_EQ(dropped.load(), 1);
  // What was queued is still there, then the queue is closed.
  int rest = 0;
  while (it->Events().Receive()) ++rest;
  EXPECT_GE(rest, 15);
  EXPECT_LE(rest, 16);
  // Result is the same on every call.
  EXPECT_THAT(it->Result().error, ErrorIs(kErrCanceled));
}

TEST(StreamTest, CancelFromManyThreadsAndCallerContext) {
  WorkerThreads threads;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto it = StartStream(parent, threads, [](StreamWriter& out) {
    out.context().Wait();  // a provider waiting for its next chunk
    return StreamResult{.error = *out.context().Err()};
  });
  cancel_parent();  // the caller's context reaches the producer
  EXPECT_THAT(it->Result().error, ErrorIs(kErrCanceled));
  {
    std::vector<std::jthread> cancellers;
    for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { it->Cancel(); });
  }
  EXPECT_FALSE(it->Events().Receive().has_value());
}

TEST(StreamTest, ExceptionBecomesTheResultError) {
  WorkerThreads threads;
  auto it = StartStream(Context::Background(), threads, [](StreamWriter& out) -> StreamResult {
    out.Emit(Delta(0));
    throw std::runtime_error("parser bug");
  });
  std::vector<std::string> types;
  for (StreamEvent& ev : it->Events()) types.push_back(ev.type);
  EXPECT_EQ(types, (std::vector<std::string>{"text_delta", "error", "done"}));
  StreamResult r = it->Result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "llm: stream producer failed: parser bug");
}

TEST(StreamTest, ReceiveWithContextKeepsEventsQueued) {
  StreamEventQueue q(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] { cancel(); });
  EXPECT_FALSE(q.Receive(ctx).has_value());  // nothing queued; ends with ctx
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(q.Send(Context::Background(), Delta(1)));
  EXPECT_TRUE(q.Send(ctx, Delta(2)));   // a free slot is taken even after the end
  EXPECT_FALSE(q.Send(ctx, Delta(3)));  // full and ended: dropped without waiting
  EXPECT_FALSE(q.TrySend(Delta(4)));
  std::optional<StreamEvent> ev = q.Receive(ctx);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->delta, "1");
  q.Close();
  EXPECT_FALSE(q.TrySend(Delta(5)));
  EXPECT_EQ(q.Receive()->delta, "2");
  EXPECT_FALSE(q.Receive().has_value());
}

TEST(StreamTest, DeadlineWakesABlockedSend) {
  StreamEventQueue q(1);
  ASSERT_TRUE(q.TrySend(Delta(0)));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(q.Send(ctx, Delta(1)));
  EXPECT_THAT(ctx.Err(), ErrorIs(kErrDeadlineExceeded));
  cancel();
}

TEST(StreamTest, DestroyingAnUnreadStreamJoinsTheProducer) {
  WorkerThreads threads;
  std::atomic<bool> finished{false};
  {
    auto it = StartStream(Context::Background(), threads, [&](StreamWriter& out) {
      while (out.Emit(Delta(0))) {
      }
      finished = true;
      return StreamResult{};
    });
    (void)it->Events().Receive();  // the producer is running
  }
  EXPECT_TRUE(finished.load());
}

// A stream's producer runs on a thread an earlier stream's producer left
// waiting, as long as one waits; the producer's captures are gone once its
// stream is, as with a thread of the stream's own; and streams that overlap
// each get a thread.
TEST(StreamTest, ProducerThreadsAreReusedAndReleaseTheProducer) {
  WorkerThreads threads;
  auto run_one = [&threads](std::shared_ptr<int> held) {
    std::thread::id ran_on;
    auto it = StartStream(Context::Background(), threads, [&ran_on, held = std::move(held)](StreamWriter& out) {
      ran_on = std::this_thread::get_id();
      (void)out.Emit(Done());
      return StreamResult{};
    });
    while (it->Events().Receive()) {
    }
    (void)it->Result();
    return ran_on;
  };
  // Threads of the test's own, none of them busy.
  const WorkerThreadCounts before = threads.CountsForTest();
  EXPECT_EQ(before.idle, before.total);
  auto held = std::make_shared<int>(1);
  const std::thread::id first = run_one(held);
  EXPECT_EQ(held.use_count(), 1);  // the first producer's copy went with its stream
  // Once its stream is gone the thread waits for the next one...
  const WorkerThreadCounts after_first = threads.CountsForTest();
  EXPECT_EQ(after_first.total, std::max<size_t>(before.total, 1));
  EXPECT_EQ(after_first.idle, after_first.total);
  // ...and the next streams take a waiting thread rather than a new one.
  for (int i = 0; i < 3; ++i) {
    const std::thread::id next = run_one(held);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(threads.CountsForTest().total, after_first.total);
    if (after_first.total == 1) {
      EXPECT_EQ(next, first);  // the one waiting thread took it
    }
  }

  // Two streams at once: the second cannot wait for the first's thread.
  std::atomic<bool> release{false};
  auto blocking = [&release](StreamWriter& out) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)out.Emit(Done());
    return StreamResult{};
  };
  auto a = StartStream(Context::Background(), threads, blocking);
  auto b = StartStream(Context::Background(), threads, [&](StreamWriter& out) {
    release = true;  // runs while `a` still holds its thread
    (void)out.Emit(Done());
    return StreamResult{};
  });
  EXPECT_EQ(b->Events().Receive()->type, "done");
  EXPECT_EQ(a->Events().Receive()->type, "done");
}

}  // namespace
}  // namespace ostrel::llm
