// Speed of the delivery worker, printed as plain lines, on a throwaway
// database of the PostgreSQL test cluster (run it under
// testing/pg_test_cluster run ...):
//
//   throughput  --rows pending rows (2,000 by default) inserted at once,
//               then drained by a running worker through a channel that
//               sends nothing: rows per second from the first claim to the
//               last delivered mark. The worker's lane claims one row
//               at a time, as the server does.
//   latency     --samples single rows (200 by default) inserted one at a
//               time while the worker waits: p50, p95 and max of the time
//               from the insert's return to the channel's Send, the path
//               the "outbox_new" notification wakes.
//
//   testing/pg_test_cluster run build/dev/bench/delivery/delivery_bench --rows=5000

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "server/channel/registry.h"
#include "server/db/migrate.h"
#include "server/db/pool.h"
#include "server/delivery/outbox/outbox.h"
#include "server/delivery/worker/worker.h"
#include "testing/pg.h"

namespace {

using namespace ostrel;
using SteadyClock = std::chrono::steady_clock;

int Flag(int argc, char** argv, std::string_view name, int fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with(prefix)) return std::atoi(std::string(arg.substr(prefix.size())).c_str());
  }
  return fallback;
}

// A channel that sends nothing and notes when each send happened.
class NoopChannel final : public channel::Channel {
 public:
  channel::Capabilities Capabilities() const override { return {.text = true}; }
  channel::HealthStatus Health() const override { return {.connected = true}; }
  std::string Name() const override { return "bench"; }
  Result<std::optional<channel::DeliveryReceipt>> Send(const Context&, std::string_view,
                                                       const channel::OutboundMessage&) override {
    {
      std::lock_guard lock{mu_};
      ++sent_;
      last_ = SteadyClock::now();
    }
    cv_.notify_all();
    return std::optional<channel::DeliveryReceipt>();
  }
  Status SendTyping(const Context&, std::string_view) override { return OkStatus(); }
  Status Start(const Context& ctx, channel::EnvelopeHandler) override {
    ctx.Wait();
    return OkStatus();
  }
  Status Stop(const Context&) override { return OkStatus(); }

  // Waits until `n` sends happened in all; the time of the n-th, or nullopt
  // after a minute without it.
  std::optional<SteadyClock::time_point> WaitFor(int n) {
    std::unique_lock lock{mu_};
    if (!cv_.wait_for(lock, std::chrono::minutes(1), [&] { return sent_ >= n; })) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sent_ = 0;                   // guarded by mu_
  SteadyClock::time_point last_;   // guarded by mu_
};

delivery::OutboundDelivery Row(int i) {
  return delivery::OutboundDelivery{.id = delivery::NewID(),
                                    .idempotency_key = "bench-" + std::to_string(i),
                                    .category = "response",
                                    .urgency = "medium",
                                    .origin = delivery::OriginChannel{.channel_name = "bench", .recipient_id = "r"},
                                    .body = "benchmark notification " + std::to_string(i),
                                    .target_channel = "bench"};
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = Flag(argc, argv, "rows", 2000);
  const int samples = Flag(argc, argv, "samples", 200);
  const Context ctx = Context::Background();

  Result<ostrel::testing::PgCluster> cluster = ostrel::testing::TestClusterFromEnv();
  if (!cluster) {
    std::fprintf(stderr, "delivery_bench: %s (run it under testing/pg_test_cluster run)\n",
                 cluster.error().message().c_str());
    return 2;
  }
  Result<std::unique_ptr<ostrel::testing::PgDatabase>> database =
      ostrel::testing::PgDatabase::Create(*cluster, {.name_hint = "delivery_bench"});
  if (!database) {
    std::fprintf(stderr, "delivery_bench: %s\n", database.error().message().c_str());
    return 1;
  }
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(ctx, (*database)->AdminParams().ConnInfo());
  if (!pool) {
    std::fprintf(stderr, "delivery_bench: %s\n", pool.error().message().c_str());
    return 1;
  }
  if (Status s = db::Migrate(ctx, **pool); !s) {
    std::fprintf(stderr, "delivery_bench: %s\n", s.error().message().c_str());
    return 1;
  }

  delivery::outbox::OutboxStore outbox(**pool);
  channel::Registry registry;
  auto channel = std::make_shared<NoopChannel>();
  if (Status s = registry.Register(channel); !s) return 1;

  for (int i = 0; i < rows; ++i) {
    if (Status s = outbox.Insert(ctx, Row(i)); !s) {
      std::fprintf(stderr, "delivery_bench: insert: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  // Polling as often as the claims can go, so the backlog drains at the
  // worker's own pace rather than the poll tick's.
  delivery::worker::Worker worker(
      {.poll_interval = std::chrono::milliseconds(1)},
      {.outbox = outbox, .registry = registry, .pool = pool->get()});
  const auto start = SteadyClock::now();
  worker.Start(ctx);
  std::optional<SteadyClock::time_point> drained = channel->WaitFor(rows);
  if (!drained) {
    std::fprintf(stderr, "delivery_bench: the backlog did not drain\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(*drained - start).count();
  std::printf("throughput  rows=%d  %.0f rows/s  (%.2f s)\n", rows, rows / seconds, seconds);
  worker.Stop();

  // Latency with the server's poll interval: only the notification makes a
  // send quick.
  delivery::worker::Worker waiting({}, {.outbox = outbox, .registry = registry, .pool = pool->get()});
  waiting.Start(ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the listener gets into LISTEN
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    if (Status s = outbox.Insert(ctx, Row(rows + i)); !s) return 1;
    const auto inserted = SteadyClock::now();
    std::optional<SteadyClock::time_point> sent = channel->WaitFor(rows + i + 1);
    if (!sent) {
      std::fprintf(stderr, "delivery_bench: sample %d was never sent\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*sent - inserted).count());
  }
  waiting.Stop();
  std::printf("latency     samples=%d  p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", samples, Percentile(ms, 0.5),
              Percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()));
  return 0;
}
