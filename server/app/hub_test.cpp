#include "server/app/hub.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/db/prepare.h"
#include "server/events/bus.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

using ::ostrel::testing::IsOk;

class ServiceHubTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("HOME", home_.path().c_str(), 1);
  }

  // A pool on this test's database, prepared unless `prepare` is false.
  std::shared_ptr<db::Pool> OpenPool(bool prepare = true) {
    auto pool = db::NewPool(Context::Background(), params().ConnInfo());
    EXPECT_TRUE(pool) << pool.error().message();
    if (!pool) return nullptr;
    std::shared_ptr<db::Pool> shared(std::move(*pool));
    if (prepare) {
      EXPECT_THAT(db::PrepareDatabase(Context::Background(), *shared).status, IsOk());
    }
    return shared;
  }

  std::unique_ptr<dblife::ServiceHub> Hub(bool production = false) {
    return NewServiceHub(HubInputs{.bus = &bus_, .production = production, .logger = log::Default()});
  }

  // Nothing of a set is left on the pool.
  static void ExpectPoolIdle(db::Pool& pool) {
    const db::PoolStats stats = pool.Stats();
    // What the pool did, to tell a connection still held from one never given back.
    const std::string counts = "total " + std::to_string(stats.total_conns) + ", idle " +
                               std::to_string(stats.idle_conns) + ", acquires " + std::to_string(stats.acquire_count) +
                               ", waits " + std::to_string(stats.wait_count) + ", opened " +
                               std::to_string(stats.new_conns_count) + ", closed " +
                               std::to_string(stats.closed_conns_count) + ", cancels " +
                               std::to_string(stats.cancel_count);
    EXPECT_EQ(stats.listener_conns, 0) << counts;
    EXPECT_EQ(stats.acquired_conns, 0) << counts;
  }

  ostrel::testing::TempDir home_;
  events::Bus bus_;
};

TEST_F(ServiceHubTest, BootsServesAndTearsDownAgain) {
  std::shared_ptr<db::Pool> pool = OpenPool();
  std::unique_ptr<dblife::ServiceHub> hub = Hub();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<std::shared_ptr<dblife::ServiceSet>> set = hub->Boot(Context::Background(), pool);
    ASSERT_TRUE(set) << set.error().message();
    const nlohmann::ordered_json health = (*set)->ConfigHealth();
    EXPECT_EQ(health.size(), 5u);
    EXPECT_EQ(health["status"], "ok");
    EXPECT_GT(health["total_keys"].get<int>(), 0);

    auto* front_set = dynamic_cast<FrontServiceSet*>(set->get());
    ASSERT_NE(front_set, nullptr);
    rpc::ServiceGroup group = front_set->RPCHandler();
    EXPECT_NE(group.ingest, nullptr);
    EXPECT_NE(group.session, nullptr);
    EXPECT_NE(group.config, nullptr);
    EXPECT_NE(group.run_store, nullptr);
    EXPECT_NE(group.llm, nullptr) << "the hub's set tests providers";
    EXPECT_NE(group.server_info, nullptr);

    EXPECT_THAT(hub->Teardown(Context::Background(), **set), IsOk());
    ExpectPoolIdle(*pool);
    // A request that copied the group before the teardown still holds the
    // set; its members are still there to answer.
    set->reset();
    EXPECT_NE(group.keep_alive, nullptr);
  }
}

// chat.send keeps arriving on the handler groups of old sets while the hub
// tears them down and boots new ones: a request on a torn-down set is
// refused, never served from freed memory (the sanitizers watch).
TEST_F(ServiceHubTest, ChatSendDuringTeardownAndBootIsRefusedNotCrashed) {
  std::shared_ptr<db::Pool> pool = OpenPool();
  std::unique_ptr<dblife::ServiceHub> hub = Hub();

  std::mutex mu;
  std::shared_ptr<dblife::ServiceSet> current;  // guarded by mu
  auto boot = [&] {
    Result<std::shared_ptr<dblife::ServiceSet>> set = hub->Boot(Context::Background(), pool);
    ASSERT_TRUE(set) << set.error().message();
    std::lock_guard lock{mu};
    current = *set;
  };
  boot();
  ASSERT_FALSE(HasFatalFailure());

  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      int n = 0;
      while (!stop.load()) {
        std::shared_ptr<dblife::ServiceSet> set;
        {
          std::lock_guard lock{mu};
          set = current;
        }
        rpc::ServiceGroup group = dynamic_cast<FrontServiceSet&>(*set).RPCHandler();
        set.reset();  // only the group keeps the set alive now, as in a request
        // Several sends on one copied group, so many land after its teardown.
        for (int i = 0; i < 20 && !stop.load(); ++i, ++n) {
          const std::string params =
              R"({"body":"hello","session_key":"hammer-)" + std::to_string(t) + "-" + std::to_string(n % 8) + "\"}";
          rpc::Reply reply = group.ingest->Call(Context::Background(), "chat.send", params);
          (reply.ok() ? accepted : refused)++;
        }
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    std::shared_ptr<dblife::ServiceSet> old;
    {
      std::lock_guard lock{mu};
      old = current;
    }
    // Let this set serve at least one send before tearing it down, however
    // slowly a loaded machine runs: a fixed pause alone can end before the
    // first send on a new set gets through.
    const int served_before = accepted.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (accepted.load() == served_before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_THAT(hub->Teardown(Context::Background(), *old), IsOk());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    boot();
    if (HasFatalFailure()) break;
  }
  stop = true;
  for (std::thread& t : senders) t.join();
  {
    std::lock_guard lock{mu};
    EXPECT_THAT(hub->Teardown(Context::Background(), *current), IsOk());
    current.reset();
  }
  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(refused.load(), 0) << "no send met a torn-down set";
}

TEST_F(ServiceHubTest, ProductionBootFailsWithoutConfigurationAndLeavesNothingRunning) {
  std::shared_ptr<db::Pool> pool = OpenPool(/*prepare=*/false);  // no configuration tables
  Result<std::shared_ptr<dblife::ServiceSet>> set = Hub(/*production=*/true)->Boot(Context::Background(), pool);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message(), ::testing::HasSubstr("config: initial load"));
  ExpectPoolIdle(*pool);
}

TEST_F(ServiceHubTest, DevelopmentBootGoesOnWithoutConfiguration) {
  std::shared_ptr<db::Pool> pool = OpenPool();
  ASSERT_TRUE(db().Exec("DROP TABLE config_values CASCADE"));
  std::unique_ptr<dblife::ServiceHub> hub = Hub();
  Result<std::shared_ptr<dblife::ServiceSet>> set = hub->Boot(Context::Background(), pool);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ((*set)->ConfigHealth()["status"], "unhealthy");
  EXPECT_THAT(hub->Teardown(Context::Background(), **set), IsOk());
  ExpectPoolIdle(*pool);
}

}  // namespace
}  // namespace ostrel::app
