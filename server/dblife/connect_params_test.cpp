/*
 * Checks the refusals, defaults and JSON reading of connection parameters, and the JSON text
 * written for the life cycle's results. Most Validate cases start from one valid set and change a
 * few members, so a refusal can be traced to that change. Exact strings are compared for messages,
 * the connection string and result JSON, which makes their wording and member order part of what
 * is tested. No database is needed.
 */
#include "server/dblife/connect_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "server/dblife/results.h"
#include "testing/matchers.h"

namespace ostrel::dblife {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// Valid as it stands, with every member set, so a test can break or clear just what it needs. The
// port equals the default, which is why port 0 is tested apart.
ConnectParams Good() { return ConnectParams{"db.local", 5432, "app", "alice", "pw", "require"}; }

TEST(ValidateTest, RefusesInOrderWithFixedTexts) {
  struct Case {
    std::string name;
    ConnectParams params;
    std::string want;  // empty: valid
  };
  // Changes a fresh copy, so one case can't leak into the next.
  auto with = [](auto change) {
    ConnectParams p = Good();
    change(p);
    return p;
  };
  const Case cases[] = {
      {"valid", Good(), ""},
      {"defaults left empty", with([](ConnectParams& p) {
         p.port = 0;
         p.ssl_mode = "";
         p.password = "";
       }),
       ""},
      {"highest port", with([](ConnectParams& p) { p.port = 65535; }), ""},
      {"blank host", with([](ConnectParams& p) { p.host = " \t\n"; }), "host is required"},
      {"blank host wins over everything", ConnectParams{"", -1, "", "", "", "bogus"},
       "host is required"},
      {"database before user", with([](ConnectParams& p) {
         p.database = " ";
         p.user = "";
       }),
       "database is required"},
      {"blank user", with([](ConnectParams& p) { p.user = ""; }), "user is required"},
      {"negative port", with([](ConnectParams& p) { p.port = -1; }), "port must be 0-65535"},
      {"port too high", with([](ConnectParams& p) { p.port = 65536; }), "port must be 0-65535"},
      {"unknown sslmode", with([](ConnectParams& p) { p.ssl_mode = "Require"; }),
       "invalid sslmode \"Require\""},
      {"sslmode quoted as %q", with([](ConnectParams& p) { p.ssl_mode = "a\"b\n"; }),
       "invalid sslmode \"a\\\"b\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ostrel::Status got = Validate(c.params);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      // ASSERT rather than EXPECT, because error() on the next line needs a failed status. It ends
      // the whole test, so later cases don't run after a miss here.
      ASSERT_THAT(got, ErrorIs(kErrInvalidConnectParams));
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // The list repeats the accepted modes instead of sharing kSSLModes, so dropping one there fails
  // here.
  for (const char* mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
    SCOPED_TRACE(mode);
    EXPECT_THAT(Validate(with([&](ConnectParams& p) { p.ssl_mode = mode; })), IsOk());
  }
}

TEST(ToDBConfigTest, FillsDefaultsAndNothingElse) {
  const db::DBConfig defaulted = ToDBConfig(ConnectParams{"h", 0, "d", "u", "", ""});
  EXPECT_EQ(defaulted.host, "h");
  EXPECT_EQ(defaulted.port, 5432);
  EXPECT_EQ(defaulted.database, "d");
  EXPECT_EQ(defaulted.user, "u");
  EXPECT_EQ(defaulted.password, "");
  EXPECT_EQ(defaulted.ssl_mode, "disable");
  // Members that ConnectParams has no counterpart for must keep the defaults of DBConfig.
  EXPECT_EQ(defaulted.ssl_cert, "");
  EXPECT_EQ(defaulted.ssl_key, "");
  EXPECT_EQ(defaulted.ssl_root_cert, "");
  EXPECT_EQ(defaulted.max_conns, 0);

  const db::DBConfig given = ToDBConfig(Good());
  EXPECT_EQ(given.port, 5432);
  EXPECT_EQ(given.password, "pw");
  EXPECT_EQ(given.ssl_mode, "require");
  EXPECT_EQ(given.ConnectionString(),
            "host=db.local port=5432 dbname=app user=alice password=pw sslmode=require");
}

TEST(ConnectParamsFromJsonTest, ReadsTheApiForm) {
  auto full = ConnectParamsFromJson(nlohmann::json::parse(
      R"({"host":"h","port":6543,"database":"d","user":"u","password":"p","sslmode":"prefer","extra":1})"));
  // The unknown member "extra" is ignored rather than refused.
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(*full, (ConnectParams{"h", 6543, "d", "u", "p", "prefer"}));

  auto sparse =
      ConnectParamsFromJson(nlohmann::json::parse(R"({"host":"h","port":null,"password":null})"));
  ASSERT_THAT(sparse, IsOk());
  // Null and absent members give the same result: port 0 and empty strings, with no default filled
  // in yet; ToDBConfig does that.
  EXPECT_EQ(*sparse, (ConnectParams{"h", 0, "", "", "", ""}));

  // The writer's form reads back unchanged.
  auto round = ConnectParamsFromJson(nlohmann::json::parse(Good().ToJSON().dump()));
  ASSERT_THAT(round, IsOk());
  EXPECT_EQ(*round, Good());
}

TEST(ConnectParamsFromJsonTest, RefusesWrongTypes) {
  // The first two are no objects, 5432.5 is a float, and 99999999999 is an integer beyond int; the
  // rest are members of the wrong JSON type.
  for (const char* text :
       {R"([1])", R"("h")", R"({"host":1})", R"({"port":"5432"})", R"({"port":5432.5})",
        R"({"port":99999999999})", R"({"sslmode":true})"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(ConnectParamsFromJson(nlohmann::json::parse(text)),
                ErrorIs(kErrDecodeConnectParams));
  }
}

TEST(ResultsJsonTest, LeavesOutEmptyMembers) {
  // A Status whose port and migrations are not set writes neither, not even as 0.
  EXPECT_EQ(ToJson(Status{.state = "disconnected"}).dump(), R"({"state":"disconnected"})");
  EXPECT_EQ(
      ToJson(Status{.state = "ready",
                    .since = "2025-01-01T00:00:00Z",
                    .host = "h",
                    .port = 5433,
                    .database = "d",
                    .server_version = "17.2",
                    .migrations = 26})
          .dump(),
      R"({"state":"ready","since":"2025-01-01T00:00:00Z","host":"h","port":5433,"database":"d",)"
      R"("server_version":"17.2","migrations":26})");
  EXPECT_EQ(
      ToJson(Status{.state = "error", .error = "e", .error_category = "c", .error_action = "a"})
          .dump(),
      R"({"state":"error","error":"e","error_category":"c","error_action":"a"})");

  // Unlike migrations in Status, migrations_run is written even when it is 0.
  EXPECT_EQ(ToJson(SetResult{.state = "error", .error = "x"}).dump(),
            R"({"state":"error","migrations_run":0,"error":"x"})");
  EXPECT_EQ(
      ToJson(SetResult{.state = "ready",
                       .server_version = "17.2",
                       .schema_was = "empty",
                       .migrations_run = 26})
          .dump(),
      R"({"state":"ready","server_version":"17.2","schema_was":"empty","migrations_run":26})");

  // `ok` is written even when false, so a reader needn't tell absent from false.
  EXPECT_EQ(ToJson(TestResult{}).dump(), R"({"ok":false})");
  TestResult ok;
  ok.ok = true;
  ok.latency = "12ms";
  ok.server_version = "17.2";
  ok.has_pgvector = true;
  ok.has_uuid_ossp = true;
  // Inside the schema object zero counts stay: applied appears as 0 in the expected text.
  ok.schema = db::SchemaState{.state = "empty", .applied = 0, .available = 26, .pending = 26};
  EXPECT_EQ(
      ToJson(ok).dump(),
      R"({"ok":true,"latency":"12ms","server_version":"17.2","has_pgvector":true,"has_uuid_ossp":true,)"
      R"("schema":{"state":"empty","applied":0,"available":26,"pending":26}})");
}

}  // namespace
}  // namespace ostrel::dblife
