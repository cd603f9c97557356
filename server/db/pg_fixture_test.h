#pragma once

// Test support for the database stores: a fresh database of the test's own,
// migrated to the current schema, with a pool over it. The pool lives as
// long as the fixture; members a subclass adds (a store over the pool) go
// first, as subclass members do.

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

  Context ctx_ = Context::Background();
  std::unique_ptr<Pool> pool_;
};

}  // namespace ostrel::db
