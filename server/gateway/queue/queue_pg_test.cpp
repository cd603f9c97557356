// The lane queue with the run store on the test cluster: after Close, every
// accepted run reaches a final state, so nobody waiting for one waits forever.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/db/migrate.h"
#include "server/db/pool.h"
#include "server/db/runstore/run_store.h"
#include "server/gateway/queue/queue.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::gateway::queue {
namespace {

using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;

// Runs block until their context is cancelled.
class UntilCancelled final : public TaskRunner {
 public:
  // Holds each started task until Close cancels the shared run context, then returns that
  // context's error, so a cancelled run can be told from a dropped one.
  Status Run(const Context& ctx, domain::Task& task) override {
    {
      std::lock_guard lock(mu_);
      started_.push_back(task.run_id);
      cv_.notify_all();
    }
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  [[nodiscard]] bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return started_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
};

class LaneQueuePgTest : public ::ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the connection data is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = db::NewPool(Context::Background(), params().ConnInfo());
    ASSERT_THAT(pool, IsOk());
    pool_ = std::move(*pool);
    ASSERT_THAT(db::Migrate(Context::Background(), *pool_), IsOk());
    runs_ = db::runstore::NewRunStore(*pool_, threads_);
  }
  void TearDown() override {
    // The store was built on the pool, so it goes first.
    runs_.reset();
    pool_.reset();
    PgTest::TearDown();
  }

  std::unique_ptr<db::Pool> pool_;
  // Declared before runs_, which uses it, and so destroyed after it.
  WorkerThreads threads_;
  std::unique_ptr<db::runstore::RunStore> runs_;
};

TEST_F(LaneQueuePgTest, AfterCloseEveryAcceptedRunIsFinal) {
  UntilCancelled runner;
  db::runstore::RunStore& runs = *runs_;
  SequentialQueue q(runner, Config{
      .max_concurrent_main = 10,
      .on_task_start = [&](const domain::Task& t) { runs.SetRunning(t.run_id); },
      .on_task_done =
          [&](const domain::Task& t, const std::optional<Error>& err) {
            runs.SetOutcome(t.run_id, err ? "failed" : "completed", domain::ResultJson(t), err ? err->message() : "");
          },
  });

  std::vector<std::string> ids;
  // Six tasks on three keys: main:a has three, main:b two and the scheduler key one, so 2 + 1 + 0
  // = 3 wait behind a running one. The five main-lane tasks fit in the ten slots.
  for (const char* key : {"main:a", "main:a", "main:a", "main:b", "scheduler:t:e", "main:b"}) {
    Result<std::string> id = q.Enqueue(Context::Background(), key, domain::UnifiedMessage{.body = key});
    ASSERT_THAT(id, IsOk());
    // The worker may already have called SetRunning for this ID, since the task was filed before
    // this line.
    runs.SetAccepted(*id);
    ids.push_back(*id);
  }
  // Without this wait Close could drop a task that was meant to be running, and the counts below
  // would shift.
  ASSERT_TRUE(runner.WaitStarted(3));  // one per key; the other three wait
  q.Close();

  int dropped = 0;
  int cancelled = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // Cancelled runs reach the done hook on their workers, possibly after Close has returned, so
    // each outcome is waited for.
    std::optional<db::runstore::Outcome> out = runs.Wait(Context::Background(), id, 30s);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->IsTerminal()) << out->status;
    EXPECT_EQ(out->status, "failed");
    // Both kinds end as "failed"; only the error text tells them apart.
    if (out->error == "server shutting down") ++dropped;
    if (out->error == "context canceled") ++cancelled;
  }
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(cancelled, 3);
}

}  // namespace
}  // namespace ostrel::gateway::queue
