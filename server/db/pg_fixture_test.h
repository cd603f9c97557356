#pragma once

// Test support for the database stores: a fresh database of the test's own,
// migrated to the current schema, with a pool over it. The pool lives as
// long as the fixture; members a subclass adds (a store over the pool) go
// first, as subclass members do.

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/migrate.h"
#include "server/db/pool.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db {

class MigratedPgTest : public ::ostrel::testing::PgTest {
 protected:
  // The pool's options; override for other limits.
  virtual std::vector<PoolOption> PoolOptions() const { return {}; }

  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result<std::unique_ptr<Pool>> pool = NewPool(ctx_, params().ConnInfo(), PoolOptions());
    ASSERT_THAT(pool, ::ostrel::testing::IsOk());
    pool_ = std::move(*pool);
    ASSERT_THAT(Migrate(ctx_, *pool_), ::ostrel::testing::IsOk());
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<Pool> pool_;
};

}  // namespace ostrel::db
