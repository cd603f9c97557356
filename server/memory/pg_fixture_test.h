#pragma once

// Test support for the memory components' database tests: a fresh migrated
// database, the PostgreSQL memory store over it (pg_), and a FlakyStore in
// front of that store (store_), the one the component under test is given,
// so that a test can fail the calls it chooses. Both live as long as the
// fixture; what a subclass builds over store_ goes first.

#include <gtest/gtest.h>

#include <memory>

#include "server/db/pg_fixture_test.h"
#include "server/memory/postgres/pg_store.h"
#include "testing/memory/memory_fakes.h"

namespace ostrel::memory {

class FlakyMemoryPgTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pg_ = std::make_unique<postgres::PgStore>(*pool_);
    store_ = std::make_unique<::ostrel::testing::FlakyStore>(*pg_);
  }

  std::unique_ptr<postgres::PgStore> pg_;
  std::unique_ptr<::ostrel::testing::FlakyStore> store_;
};

}  // namespace ostrel::memory
