/*
 * Runs PgStore against a PostgreSQL database, first through the typed contract suite and then
 * through tests that look behind the Store calls. PgHarness builds the store on the fixture's
 * pool, and PersonaPgStoreTest adds a background context. Its tests mostly write through pg() and
 * then read or alter the tables with SQL through db(), to check NULL columns, a kept revocation
 * time, error prefixes and the pool's ownership.
 */
#include "server/persona/pgstore/pgstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/runtime/gotext.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "server/persona/store_contract_test.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::persona::pgstore {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// A fresh database per test, migrated, with a PgStore on a pool of its own.
class PgHarness : public db::PreparedPgTest {
 protected:
  void SetUp() override {
    PreparedPgTest::SetUp();
    // The base SetUp returns normally even after skipping or failing the test, so without this
    // check a pool that was never made could be dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<PgStore>(*pool_);
  }

  void TearDown() override {
    // The store works on the fixture's pool, so it goes before the fixture is torn down; after an
    // early return from SetUp this does nothing.
    store_.reset();
    PreparedPgTest::TearDown();
  }

  Store& store() { return *store_; }
  PgStore& pg() { return *store_; }

  std::unique_ptr<PgStore> store_;
};

}  // namespace
}  // namespace ostrel::persona::pgstore

namespace ostrel::persona {
// Stands in the suite's own namespace because the macro looks the suite up unqualified; the
// harness is reachable through pgstore although it sits in an unnamed namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, PersonaStoreContractTest, pgstore::PgHarness);
}  // namespace ostrel::persona

namespace ostrel::persona::pgstore {
namespace {

class PersonaPgStoreTest : public PgHarness {
 protected:
  ostrel::Context ctx_ = ostrel::Context::Background();
};

TEST_F(PersonaPgStoreTest, EmptyTextsAreStoredAsNull) {
  Persona p;
  p.tier = kTierAudience;
  p.channel_type = "slack";
  ASSERT_THAT(pg().CreatePersona(ctx_, p), IsOk());
  Result<std::vector<std::vector<std::optional<std::string>>>> rows = db().Query(
      "SELECT channel_type, account_id IS NULL, sender_id IS NULL, identity_link IS NULL,"
      " expires_at IS NULL, tool_overrides::text FROM personas");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1u);
  // PostgreSQL writes a true boolean as "t", so the four IS NULL columns must all hold; unset tool
  // overrides are stored as an empty JSON object, not as NULL.
  const std::vector<std::optional<std::string>> want = {"slack", "t", "t", "t", "t", "{}"};
  EXPECT_EQ((*rows)[0], want);

  AudiencePolicy policy;
  policy.channel_type = "slack";
  policy.account_id = "T1";
  policy.memory_access = kMemoryNone;
  ASSERT_THAT(pg().SetAudiencePolicy(ctx_, policy), IsOk());
  AuditEntry entry{.action = "a", .actor = "b"};
  ASSERT_THAT(pg().LogAudit(ctx_, entry), IsOk());
  EXPECT_THAT(db().QueryValue("SELECT chat_id IS NULL FROM audience_policies"),
              ::ostrel::testing::IsOkAndHolds(std::optional<std::string>("t")));
  EXPECT_THAT(db().QueryValue("SELECT persona_id IS NULL FROM persona_audit_log"),
              ::ostrel::testing::IsOkAndHolds(std::optional<std::string>("t")));
}

TEST_F(PersonaPgStoreTest, RevokedAtIsStampedByTheDatabaseAndSurvivesResume) {
  Persona p;
  p.tier = kTierOperator;
  p.sender_id = "U1";
  const std::string id = pg().CreatePersona(ctx_, p).value_or("");
  ASSERT_THAT(pg().SetPersonaStatus(ctx_, id, kStatusSuspended), IsOk());
  // Backdates the revocation to a fixed time, so a resume that cleared the column or stamped it
  // anew would show up below.
  ASSERT_TRUE(
      db().Exec("UPDATE personas SET revoked_at = '2024-05-01T00:00:00Z' WHERE id = '" + id + "'")
          .has_value());
  ASSERT_THAT(pg().SetPersonaStatus(ctx_, id, kStatusActive), IsOk());
  Result<Persona> resumed = pg().GetPersona(ctx_, id);
  ASSERT_THAT(resumed, IsOk());
  ASSERT_TRUE(resumed->revoked_at.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*resumed->revoked_at), "2024-05-01T00:00:00Z");
  // The update trigger refreshed updated_at.
  EXPECT_GT(resumed->updated_at, resumed->created_at);
}

TEST_F(PersonaPgStoreTest, DatabaseFailuresCarryTheOperationPrefix) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  // The context is cancelled before the call, so the error must be the cancellation and not the
  // "not found" that an absent ID would give.
  Result<Persona> got = pg().GetPersona(ctx, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrCanceled));
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("persona pgstore: get: "));

  // Without its table each audit statement fails in the database itself; the other tests have
  // databases of their own.
  ASSERT_TRUE(db().Exec("DROP TABLE persona_audit_log").has_value());
  AuditEntry entry{.action = "a", .actor = "b"};
  ostrel::Status logged = pg().LogAudit(ctx_, entry);
  ASSERT_FALSE(logged.has_value());
  EXPECT_THAT(logged.error().message(), ::testing::StartsWith("persona pgstore: log audit: "));
  Result<std::vector<AuditEntry>> listed = pg().ListAudit(ctx_, {});
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().message(), ::testing::StartsWith("persona pgstore: list audit: "));
}

TEST_F(PersonaPgStoreTest, ClosingTheStoreLeavesTheSharedPoolOpen) {
  EXPECT_THAT(pg().Close(), IsOk());
  // The pool is the hub's; the other stores on it go on working.
  EXPECT_THAT(pg().Pool().Acquire(ctx_), IsOk());
  // A second store on the same pool must still be able to query after the first one was closed.
  PgStore other(pg().Pool());
  EXPECT_THAT(other.ListPersonas(ctx_, {}), IsOk());
}

}  // namespace
}  // namespace ostrel::persona::pgstore
