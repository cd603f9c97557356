#include "testing/pg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "testing/matchers.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

class PgDatabaseTest : public PgTest {};

// Connects with `conninfo` and returns the error text, or nullopt on success.
std::optional<std::string> ConnectError(const std::string& conninfo) {
  try {
    pqxx::connection conn{conninfo};
    pqxx::nontransaction tx{conn};
    tx.exec("SELECT 1");
    return std::nullopt;
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST_F(PgDatabaseTest, DatabaseIsFreshEmptyAndNamedForTheTest) {
  EXPECT_THAT(db().name(), HasSubstr("pgdatabasetest_databaseisfresh"));
  EXPECT_LE(db().name().size(), 63u);
  EXPECT_THAT(db().QueryValue("SELECT current_database()"), IsOkAndHolds(Optional(db().name())));
  EXPECT_THAT(db().QueryValue(R"(SELECT count(*) FROM pg_class c JOIN pg_namespace n
                                 ON n.oid = c.relnamespace WHERE n.nspname = 'public')"),
              IsOkAndHolds(Optional(std::string("0"))));
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM pg_extension WHERE extname <> 'plpgsql'"),
              IsOkAndHolds(Optional(std::string("0"))));
}

TEST_F(PgDatabaseTest, DatabasesAreIsolatedAndDropped) {
  ASSERT_THAT(db().Exec("CREATE TABLE items (id int); INSERT INTO items VALUES (1), (2)"), IsOk());

  Result<std::unique_ptr<PgDatabase>> other = PgDatabase::Create(cluster(), {.name_hint = "other"});
  ASSERT_THAT(other, IsOk());
  EXPECT_NE((*other)->name(), db().name());
  EXPECT_THAT((*other)->QueryValue("SELECT to_regclass('public.items')::text"),
              IsOkAndHolds(std::optional<std::string>()));
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM items"), IsOkAndHolds(Optional(std::string("2"))));

  // Dropping succeeds while a client still holds a connection to it.
  const std::string name = (*other)->name();
  pqxx::connection held{(*other)->AdminParams().ConnInfo()};
  ASSERT_THAT((*other)->Drop(), IsOk());
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM pg_database WHERE datname = '" + name + "'"),
              IsOkAndHolds(Optional(std::string("0"))));
}

TEST_F(PgDatabaseTest, ExtensionsAreAvailable) {
  ASSERT_THAT(db().Exec(R"(CREATE EXTENSION vector; CREATE EXTENSION "uuid-ossp")"), IsOk());
  EXPECT_THAT(db().QueryValue("SELECT '[1,2,3]'::vector <-> '[1,2,4]'::vector"),
              IsOkAndHolds(Optional(std::string("1"))));
  EXPECT_THAT(db().QueryValue("SELECT length(uuid_generate_v4()::text)"),
              IsOkAndHolds(Optional(std::string("36"))));
}

TEST_F(PgDatabaseTest, PasswordRoleNeedsItsPassword) {
  const PgParams good = db().PasswordParams();
  EXPECT_EQ(ConnectError(good.ConnInfo()), std::nullopt);
  EXPECT_EQ(ConnectError(good.Url()), std::nullopt);

  PgParams wrong = good;
  wrong.password = "not-the-password";
  EXPECT_THAT(ConnectError(wrong.ConnInfo()), Optional(HasSubstr("password authentication failed")));

  PgParams none = good;
  none.password.clear();
  EXPECT_THAT(ConnectError(none.ConnInfo() + " connect_timeout=5"), Optional(::testing::_));

  // The role owns the database, so it can create what it needs.
  pqxx::connection conn{good.ConnInfo()};
  pqxx::work tx{conn};
  tx.exec("CREATE TABLE owned (id int)");
  tx.commit();
  EXPECT_THAT(db().QueryValue("SELECT tableowner FROM pg_tables WHERE tablename = 'owned'"),
              IsOkAndHolds(Optional(good.user)));
}

// A template is built once, by one of many racing callers, and each copy
// holds what the build made; a build that fails leaves no database behind.
TEST_F(PgDatabaseTest, TemplateIsBuiltOnceAndCopied) {
  const std::string key = "template_test_" + db().name();
  std::atomic<int> builds{0};
  auto build = [&](const PgParams& params) -> Status {
    ++builds;
    pqxx::connection conn{params.ConnInfo()};
    pqxx::work tx{conn};
    tx.exec("CREATE TABLE seeded (v text); INSERT INTO seeded VALUES ('from the template')");
    tx.commit();
    return OkStatus();
  };
  std::vector<std::thread> racers;
  std::vector<Result<std::string>> names(4);
  for (auto& name : names) racers.emplace_back([&] { name = TemplateDatabase(cluster(), key, build); });
  for (auto& t : racers) t.join();
  for (const auto& name : names) ASSERT_THAT(name, IsOkAndHolds(names.front().value()));
  EXPECT_EQ(builds.load(), 1);

  Result<std::unique_ptr<PgDatabase>> copy =
      PgDatabase::Create(cluster(), {.name_hint = "copy", .copy_of = *names.front()});
  ASSERT_THAT(copy, IsOk());
  EXPECT_THAT((*copy)->QueryValue("SELECT v FROM seeded"), IsOkAndHolds(Optional(std::string("from the template"))));

  const std::string failing = "failing_" + db().name();
  Result<std::string> failed = TemplateDatabase(cluster(), failing, [](const PgParams&) -> Status {
    return Fail("no schema today");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("no schema today"));
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM pg_database WHERE datname LIKE 'tmpl_failing%'"),
              IsOkAndHolds(Optional(std::string("0"))));
  ASSERT_THAT(db().Exec("DROP DATABASE IF EXISTS " + names.front().value()), IsOk());
}

class AdminOwnedDatabaseTest : public PgTest {
 protected:
  PgDatabase::Options DatabaseOptions() const override {
    PgDatabase::Options options = PgTest::DatabaseOptions();
    options.owned_by_password_role = false;
    return options;
  }
};

TEST_F(AdminOwnedDatabaseTest, PasswordRoleMayOnlyConnect) {
  pqxx::connection conn{db().PasswordParams().ConnInfo()};
  pqxx::work tx{conn};
  EXPECT_THROW(tx.exec("CREATE TABLE t (id int)"), pqxx::insufficient_privilege);
}

}  // namespace
}  // namespace ostrel::testing
