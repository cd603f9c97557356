#pragma once

// Test support for the scheduler's database tests: a fresh migrated database
// with the job queue's schema too, and the task store over its pool.

#include <gtest/gtest.h>

#include <memory>

#include "server/db/pg_fixture_test.h"
#include "server/scheduler/jobqueue/jobqueue.h"
#include "server/scheduler/postgres_store.h"
#include "testing/matchers.h"

namespace ostrel::scheduler {

class SchedulerPgTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(jobqueue::Migrate(ctx_, *pool_), ::ostrel::testing::IsOk());
    store_ = std::make_unique<PostgresStore>(*pool_);
  }

  std::unique_ptr<PostgresStore> store_;
};

}  // namespace ostrel::scheduler
