#pragma once

// Test support for the database stores: a fresh database of the test's own,
// migrated to the current schema (MigratedPgTest) or prepared as the server
// prepares one at start (PreparedPgTest), with a pool over it. The pool
// lives as long as the fixture; members a subclass adds (a store over the
// pool) go first, as subclass members do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/migrate.h"
#include "server/db/pool.h"
#include "server/db/prepare.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db {

// A digest of the embedded migrations, naming the migrated template the
// test databases are copied from: a changed migration makes a new one.
inline std::string MigrationsDigest() {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xFF) * 1099511628211ull;
  };
  for (const auto& [path, text] : EmbeddedMigrations()) {
    mix(path);
    mix(text);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

class MigratedPgTest : public ::ostrel::testing::PgTest {
 protected:
  // Migrating takes a good part of a second; copying a database migrated
  // once takes a fraction of that. The copy is migrated again below, which
  // finds nothing to do, so a test still sees a database Migrate prepared.
  Result<std::string> DatabaseToCopy(const ::ostrel::testing::PgCluster& cluster) override {
    return ::ostrel::testing::TemplateDatabase(
        cluster, "migrated_" + MigrationsDigest(), [](const ::ostrel::testing::PgParams& params) -> Status {
          const Context ctx = Context::Background();
          Result<std::unique_ptr<Pool>> pool = NewPool(ctx, params.ConnInfo());
          if (!pool) return Fail(pool.error());
          Status migrated = Migrate(ctx, **pool);
          (*pool)->Close();
          return migrated;
        });
  }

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

  // The first column of the first row of `sql` as text, "<null>" for SQL
  // NULL; a failed query (no row included) fails the test and gives "<null>".
  std::string Value(const std::string& sql) {
    auto v = db().QueryValue(sql);
    EXPECT_THAT(v, ::ostrel::testing::IsOk()) << sql;
    return v && *v ? **v : "<null>";
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<Pool> pool_;
};

// MigratedPgTest with a StoreT over the pool, made in SetUp: the fixture of
// a store's own tests. `store_` lives until the fixture goes, after what a
// subclass adds over it.
template <typename StoreT>
class MigratedStoreTest : public MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<StoreT>(*pool_);
  }

  std::unique_ptr<StoreT> store_;
};

// A fresh database as PrepareDatabase leaves it, with a pool over it; the
// pool is closed in TearDown, after a subclass's TearDown closed what it
// opened over the pool.
class PreparedPgTest : public ::ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result<std::unique_ptr<Pool>> pool = NewPool(Context::Background(), params().ConnInfo());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = std::move(*pool);
    Partial<DBPrepareResult> prepared = PrepareDatabase(Context::Background(), *pool_);
    ASSERT_TRUE(prepared.status.has_value()) << prepared.status.error().message();
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    PgTest::TearDown();
  }

  std::unique_ptr<Pool> pool_;
};

}  // namespace ostrel::db
