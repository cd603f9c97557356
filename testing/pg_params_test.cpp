#include <libpq-fe.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::testing {
namespace {

std::map<std::string, std::string> ParseConnInfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) {
    ADD_FAILURE() << "libpq rejects " << conninfo << ": " << (err ? err : "");
    PQfreemem(err);
    return {};
  }
  std::map<std::string, std::string> out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

TEST(PgParamsTest, ConnInfoSurvivesQuotesAndBackslashes) {
  const PgParams params{.host = "127.0.0.1",
                        .port = 54321,
                        .user = "o'brien",
                        .password = R"(p a\ss'w"d)",
                        .dbname = "t_x y"};
  const std::map<std::string, std::string> parsed = ParseConnInfo(params.ConnInfo());
  EXPECT_EQ(parsed.at("host"), "127.0.0.1");
  EXPECT_EQ(parsed.at("port"), "54321");
  EXPECT_EQ(parsed.at("user"), "o'brien");
  EXPECT_EQ(parsed.at("password"), R"(p a\ss'w"d)");
  EXPECT_EQ(parsed.at("dbname"), "t_x y");

  PgParams no_password = params;
  no_password.password.clear();
  EXPECT_EQ(ParseConnInfo(no_password.ConnInfo()).count("password"), 0u);
}

TEST(PgParamsTest, UrlIsPercentEncodedAndParsesBack) {
  const PgParams params{
      .host = "127.0.0.1", .port = 5432, .user = "app", .password = "p@ss:/w%rd", .dbname = "t_db"};
  EXPECT_EQ(params.Url(), "postgresql://app:p%40ss%3A%2Fw%25rd@127.0.0.1:5432/t_db");
  const std::map<std::string, std::string> parsed = ParseConnInfo(params.Url());
  EXPECT_EQ(parsed.at("password"), "p@ss:/w%rd");
  EXPECT_EQ(parsed.at("dbname"), "t_db");

  PgParams no_password = params;
  no_password.password.clear();
  EXPECT_EQ(no_password.Url(), "postgresql://app@127.0.0.1:5432/t_db");
}

// Sets the cluster variables for one test and puts the previous values back.
class ClusterEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"OSTREL_TEST_PG_HOST", "OSTREL_TEST_PG_PORT",
                                           "OSTREL_TEST_PG_USER", "OSTREL_TEST_PG_PASSWORD_USER",
                                           "OSTREL_TEST_PG_PASSWORD", "OSTREL_TEST_PG_BIN"};
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    Set("OSTREL_TEST_PG_HOST", "127.0.0.1");
    Set("OSTREL_TEST_PG_PORT", "6543");
    Set("OSTREL_TEST_PG_USER", "admin");
    Set("OSTREL_TEST_PG_PASSWORD_USER", "app");
    Set("OSTREL_TEST_PG_PASSWORD", "secret");
    Set("OSTREL_TEST_PG_BIN", nullptr);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) Set(name.c_str(), value ? value->c_str() : nullptr);
  }
  static void Set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ClusterEnvTest, ReadsTheCluster) {
  Result<PgCluster> cluster = TestClusterFromEnv();
  ASSERT_THAT(cluster, IsOk());
  EXPECT_EQ(cluster->port, 6543);
  EXPECT_EQ(cluster->bin_dir, "/usr/lib/postgresql/17/bin");
  const PgParams admin = cluster->Admin("d1");
  EXPECT_EQ(admin.user, "admin");
  EXPECT_EQ(admin.password, "");
  EXPECT_EQ(admin.dbname, "d1");
  const PgParams app = cluster->PasswordRole("d2");
  EXPECT_EQ(app.user, "app");
  EXPECT_EQ(app.password, "secret");
  EXPECT_EQ(app.host, "127.0.0.1");
}

TEST_F(ClusterEnvTest, ReportsAbsentAndMalformedVariables) {
  Set("OSTREL_TEST_PG_PORT", nullptr);
  EXPECT_THAT(TestClusterFromEnv(), ErrorIs(kErrNoTestCluster));

  for (const char* bad : {"abc", "0", "70000", "54x"}) {
    SCOPED_TRACE(bad);
    Set("OSTREL_TEST_PG_PORT", bad);
    Result<PgCluster> cluster = TestClusterFromEnv();
    ASSERT_FALSE(cluster.has_value());
    EXPECT_THAT(cluster, ::testing::Not(ErrorIs(kErrNoTestCluster)));
    EXPECT_THAT(cluster.error().message(), ::testing::HasSubstr("OSTREL_TEST_PG_PORT"));
  }

  Set("OSTREL_TEST_PG_PORT", "6543");
  Set("OSTREL_TEST_PG_PASSWORD", nullptr);
  Result<PgCluster> cluster = TestClusterFromEnv();
  ASSERT_FALSE(cluster.has_value());
  EXPECT_THAT(cluster.error().message(), ::testing::HasSubstr("OSTREL_TEST_PG_PASSWORD"));
}

}  // namespace
}  // namespace ostrel::testing
