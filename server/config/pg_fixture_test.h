#pragma once

// Test support for this folder's database tests: a fresh database migrated
// to the current schema with the pool over it, and a LISTEN helper that
// collects `config_changed` notifications up to a marker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/pool.h"
#include "server/db/prepare.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::config {

class ConfigPgTest : public ::ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result<std::unique_ptr<db::Pool>> pool = db::NewPool(ctx_, params().ConnInfo());
    ASSERT_THAT(pool, ::ostrel::testing::IsOk());
    pool_ = std::move(*pool);
    db::Partial<db::DBPrepareResult> prepared = db::PrepareDatabase(ctx_, *pool_, log::Default());
    ASSERT_THAT(prepared.status, ::ostrel::testing::IsOk());
  }
  void TearDown() override {
    pool_.reset();
    PgTest::TearDown();
  }

  db::Pool& pool() { return *pool_; }

  // Listens on config_changed; Collect() then returns the payloads that
  // arrived, in commit order, up to a marker notification it sends itself.
  class ChangeListener {
   public:
    explicit ChangeListener(ConfigPgTest& test) : test_(test) {
      Result<db::Listener> l = test.pool().AcquireListener(test.ctx_);
      EXPECT_THAT(l, ::ostrel::testing::IsOk());
      if (!l) return;
      listener_ = std::make_unique<db::Listener>(std::move(*l));
      EXPECT_THAT(listener_->Listen(test.ctx_, "config_changed"), ::ostrel::testing::IsOk());
    }
    std::vector<std::string> Collect() {
      std::vector<std::string> payloads;
      if (listener_ == nullptr) return payloads;
      // Notifications arrive in commit order, so the marker comes last.
      EXPECT_THAT(test_.db().Exec("NOTIFY config_changed, '--marker--'"), ::ostrel::testing::IsOk());
      for (;;) {
        Result<std::optional<db::Notification>> n =
            listener_->Wait(test_.ctx_, std::chrono::seconds(10));
        if (!n || !n->has_value()) {
          ADD_FAILURE() << "marker notification did not arrive";
          return payloads;
        }
        if ((*n)->payload == "--marker--") return payloads;
        payloads.push_back((*n)->payload);
      }
    }

   private:
    ConfigPgTest& test_;
    std::unique_ptr<db::Listener> listener_;
  };

  const Context ctx_ = Context::Background();

 private:
  std::unique_ptr<db::Pool> pool_;
};

}  // namespace ostrel::config
