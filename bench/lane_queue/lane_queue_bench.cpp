// The lane queue's own overhead: a no-op runner, so every nanosecond is the
// queue's (admission, partition lookup or creation, waking the worker, the
// hooks). Run by hand:
//
//   build/<dir>/bench/lane_queue/lane_queue_bench --benchmark_counters_tabular=true
//
// Both benchmarks spread their tasks over 1, 100 and 10,000 distinct "main:"
// keys with the admission limits off, so no task is refused. Every key's
// partition and worker is made before timing starts (BM_LaneQueueColdStart
// times that part alone); they live across iterations, since they retire
// only after a minute idle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/gateway/queue/queue.h"

namespace ostrel::gateway::queue {
namespace {

using Clock = std::chrono::steady_clock;

class NoopRunner final : public TaskRunner {
 public:
  Status Run(const Context&, domain::Task&) override { return OkStatus(); }
};

// Counts finished tasks and keeps each task's enqueue-to-start time.
class Tally {
 public:
  void Reset(size_t expected) {
    std::lock_guard lock(mu_);
    expected_ = expected;
    done_ = 0;
    samples_.assign(expected, 0);
    next_sample_.store(0);
  }
  void Started(const domain::Task& task) {
    const int64_t enqueued = std::stoll(task.message.body);
    const int64_t now = Clock::now().time_since_epoch().count();
    const size_t i = next_sample_.fetch_add(1);
    if (i < samples_.size()) samples_[i] = now - enqueued;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (++done_ == expected_) all_done_.notify_all();
  }
  void WaitAll() {
    std::unique_lock lock(mu_);
    all_done_.wait(lock, [&] { return done_ >= expected_; });
  }
  std::vector<int64_t> Samples() { return samples_; }

 private:
  std::mutex mu_;
  std::condition_variable all_done_;
  size_t expected_ = 0;  // guarded by mu_
  size_t done_ = 0;      // guarded by mu_
  std::vector<int64_t> samples_;  // one slot per task, each written once
  std::atomic<size_t> next_sample_{0};
};

Config UnlimitedConfig(Tally& tally) {
  return Config{.max_depth_per_partition = 0,
                .max_concurrent_main = 0,
                .on_task_start = [&tally](const domain::Task& t) { tally.Started(t); },
                .on_task_done = [&tally](const domain::Task&, const std::optional<Error>&) { tally.Done(); }};
}

std::vector<std::string> Keys(int64_t n) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keys.push_back("main:agent:default:web:chat-" + std::to_string(i));
  return keys;
}

domain::UnifiedMessage Stamped() {
  return domain::UnifiedMessage{.body = std::to_string(Clock::now().time_since_epoch().count()),
                                .channel = "web"};
}

void Report(benchmark::State& state, std::vector<int64_t> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return static_cast<double>(samples[static_cast<size_t>(q * (samples.size() - 1))]) / 1e3; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}

// Runs one task on every key, so each key has its partition and worker.
void WarmUp(SequentialQueue& q, Tally& tally, const std::vector<std::string>& keys) {
  tally.Reset(keys.size());
  for (const std::string& key : keys) (void)q.Enqueue(Context::Background(), key, Stamped());
  tally.WaitAll();
}

// 10,000 tasks per iteration, round-robin over the keys.
void BM_LaneQueueThroughput(benchmark::State& state) {
  constexpr size_t kTasks = 10000;
  const std::vector<std::string> keys = Keys(state.range(0));
  NoopRunner runner;
  Tally tally;
  SequentialQueue q(runner, UnlimitedConfig(tally));
  WarmUp(q, tally, keys);
  std::vector<int64_t> last;
  for (auto _ : state) {
    tally.Reset(kTasks);
    for (size_t i = 0; i < kTasks; ++i) {
      benchmark::DoNotOptimize(q.Enqueue(Context::Background(), keys[i % keys.size()], Stamped()));
    }
    tally.WaitAll();
    last = tally.Samples();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
  Report(state, std::move(last));
}
BENCHMARK(BM_LaneQueueThroughput)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One task per key per iteration: from the enqueue of a task until its start
// hook runs, with every partition's worker asleep beforehand.
void BM_LaneQueueEnqueueToStart(benchmark::State& state) {
  const std::vector<std::string> keys = Keys(state.range(0));
  NoopRunner runner;
  Tally tally;
  SequentialQueue q(runner, UnlimitedConfig(tally));
  WarmUp(q, tally, keys);
  std::vector<int64_t> all;
  for (auto _ : state) {
    tally.Reset(keys.size());
    for (const std::string& key : keys) {
      benchmark::DoNotOptimize(q.Enqueue(Context::Background(), key, Stamped()));
    }
    tally.WaitAll();
    std::vector<int64_t> s = tally.Samples();
    all.insert(all.end(), s.begin(), s.end());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  Report(state, std::move(all));
}
BENCHMARK(BM_LaneQueueEnqueueToStart)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One task on each of the keys of a fresh queue: making the partitions and
// their workers, then running; the queue's teardown is not timed.
void BM_LaneQueueColdStart(benchmark::State& state) {
  const std::vector<std::string> keys = Keys(state.range(0));
  NoopRunner runner;
  for (auto _ : state) {
    Tally tally;
    auto q = std::make_unique<SequentialQueue>(runner, UnlimitedConfig(tally));
    WarmUp(*q, tally, keys);
    state.PauseTiming();
    q.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_LaneQueueColdStart)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::gateway::queue
