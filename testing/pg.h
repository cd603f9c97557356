#pragma once

// Access to the PostgreSQL 17 test cluster and a fresh database per test.
//
// One throwaway cluster serves a whole test run: scripts/test starts it with
// testing/pg_test_cluster and passes its connection facts to every test
// through the environment (OSTREL_TEST_PG_*, listed in that script). To run a
// database test binary by hand, start one around it:
//
//   testing/pg_test_cluster run build/dev/server/server_tests --gtest_filter='PoolTest.*'
//
// Without those variables a PgTest skips with a message saying so, unless
// OSTREL_TEST_PG_REQUIRED=1 (set by scripts/test), which makes it fail.
//
// The cluster has two roles: a superuser that is trusted without a password,
// and an ordinary role (LOGIN, CREATEDB) that must give its password
// (scram-sha-256). Every role other than the superuser needs a password, so a
// wrong one is refused. The `vector` and `uuid-ossp` extensions are
// available; a fresh database has neither installed (`vector` needs the
// superuser to create it).
//
//   class StoreTest : public ostrel::testing::PgTest {};
//   TEST_F(StoreTest, Roundtrip) {
//     auto pool = db::OpenPool(ctx, db().AdminParams().ConnInfo());
//     ...
//   }

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/error.h"

namespace ostrel::testing {

// Returned by TestClusterFromEnv when the environment names no cluster.
inline constexpr Sentinel kErrNoTestCluster{"no PostgreSQL test cluster"};

// Plain connection parameters for one database.
struct PgParams {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;  // empty: connect without one
  std::string dbname;

  // libpq key/value form with every value quoted:
  // "host='127.0.0.1' port='5432' user='u' password='p' dbname='d'"
  // (the password only when set).
  std::string ConnInfo() const;
  // "postgresql://user:password@host:port/dbname", parts percent-encoded.
  std::string Url() const;
};

// The running test cluster's connection facts.
struct PgCluster {
  std::string host;
  int port = 0;
  std::string admin_user;     // superuser, no password
  std::string password_user;  // ordinary role with a password
  std::string password;
  std::string bin_dir;  // initdb, pg_ctl, postgres, psql

  // Parameters for `dbname` as the superuser, or as the password role.
  PgParams Admin(std::string dbname = "postgres") const;
  PgParams PasswordRole(std::string dbname = "postgres") const;
};

// The cluster described by OSTREL_TEST_PG_*. kErrNoTestCluster when
// OSTREL_TEST_PG_PORT is unset; an error naming the variable when one is
// malformed.
[[nodiscard]] Result<PgCluster> TestClusterFromEnv();

// A fresh, empty database on the cluster, made through the superuser
// connection and dropped (its remaining connections terminated) when the
// object goes away. Not copyable; safe to use from one thread at a time.
class PgDatabase {
 public:
  struct Options {
    // Folded into the database name to make it recognisable ("store_test").
    std::string name_hint;
    // Owner of the database and hence of its `public` schema. The default,
    // the password role, lets both roles create objects; false makes the
    // superuser the owner, and the password role may then only connect.
    bool owned_by_password_role = true;
    // A database to copy (see TemplateDatabase); empty copies the cluster's
    // empty template.
    std::string copy_of;
  };

  // Creates a database with a name unique across the cluster.
  [[nodiscard]] static Result<std::unique_ptr<PgDatabase>> Create(const PgCluster& cluster,
                                                                  Options options);
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;
  ~PgDatabase();

  const std::string& name() const { return name_; }
  const PgCluster& cluster() const { return cluster_; }
  // Connection parameters for this database as the superuser / the password role.
  PgParams AdminParams() const { return cluster_.Admin(name_); }
  PgParams PasswordParams() const { return cluster_.PasswordRole(name_); }

  // Runs `sql` (one or more statements) in this database as the superuser.
  [[nodiscard]] Status Exec(std::string_view sql) const;
  // Runs a query as the superuser and returns its rows as text; NULL is nullopt.
  [[nodiscard]] Result<std::vector<std::vector<std::optional<std::string>>>> Query(
      std::string_view sql) const;
  // The first column of the first row; an error when there is no row.
  [[nodiscard]] Result<std::optional<std::string>> QueryValue(std::string_view sql) const;

  // Drops the database now; the destructor then does nothing.
  [[nodiscard]] Status Drop();

 private:
  PgDatabase(PgCluster cluster, std::string name);
  PgCluster cluster_;
  std::string name_;
  bool dropped_ = false;
};

// The name of a database on `cluster` that `build` filled once, for later
// databases to copy (PgDatabase::Options::copy_of). `key` names what it holds
// and must change whenever `build` would make something else (a digest of
// the schema, say); letters, digits and "_", at most 40 of them count. The
// processes of a run take turns on an advisory lock, so one builds and the
// others wait and copy; a build that fails leaves nothing behind.
[[nodiscard]] Result<std::string> TemplateDatabase(const PgCluster& cluster, std::string_view key,
                                                   const std::function<Status(const PgParams&)>& build);

// A fixture giving each test its own fresh database.
//
// A derived fixture that overrides SetUp must call PgTest::SetUp() first and
// return when the test was skipped or failed:
//
//   void SetUp() override {
//     PgTest::SetUp();
//     if (IsSkipped() || HasFatalFailure()) return;
//     ...
//   }
class PgTest : public ::testing::Test {
 protected:
  // The database's options; override to change the owner or the name hint
  // (by default "<suite>_<test>").
  virtual PgDatabase::Options DatabaseOptions() const;
  // The database to copy for each test (see TemplateDatabase); by default
  // none, an empty database.
  virtual Result<std::string> DatabaseToCopy(const PgCluster& cluster);

  void SetUp() override;
  void TearDown() override;

  PgDatabase& db() { return *db_; }
  const PgCluster& cluster() const { return db_->cluster(); }
  // The superuser's parameters for this test's database.
  PgParams params() const { return db_->AdminParams(); }

 private:
  std::unique_ptr<PgDatabase> db_;
};

}  // namespace ostrel::testing
