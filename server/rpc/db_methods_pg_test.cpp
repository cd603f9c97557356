/*
 * Runs PgSchemaWiper against a real PostgreSQL database that the PgTest fixture supplies. One test
 * wipes a filled public schema and checks that the connecting role can work in the new one. The
 * other makes the wipe fail at two different steps and checks the error prefix of each, and that a
 * refused drop loses no table.
 */
#include "server/rpc/db_methods.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::rpc {
namespace {

class PgSchemaWiperTest : public testing::PgTest {
 protected:
  // The password is a parameter so that a test can pass a wrong one; the rest describes the
  // fixture's role.
  DBConnectParams Params(std::string password) {
    testing::PgParams p = db().PasswordParams();
    return DBConnectParams{.host = p.host, .port = p.port, .database = p.dbname, .user = p.user,
                           .password = std::move(password)};
  }
};

TEST_F(PgSchemaWiperTest, EmptiesThePublicSchema) {
  ASSERT_THAT(db().Exec("CREATE TABLE public.runs (id int); INSERT INTO public.runs VALUES (1);"), testing::IsOk());
  PgSchemaWiper wiper;
  ASSERT_THAT(wiper.Wipe(Context::Background(), Params(db().PasswordParams().password)), testing::IsOk());
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
              testing::IsOkAndHolds(std::optional<std::string>("0")));
  // An empty table list would also fit a schema that is gone; this holds only if public exists
  // again and the role may create in it.
  EXPECT_THAT(db().QueryValue("SELECT has_schema_privilege('" + db().PasswordParams().user +
                              "', 'public', 'CREATE')::text"),
              testing::IsOkAndHolds(std::optional<std::string>("true")));
}

TEST_F(PgSchemaWiperTest, FailuresNameTheirStep) {
  ASSERT_THAT(db().Exec("CREATE TABLE public.keep (id int);"), testing::IsOk());
  PgSchemaWiper wiper;
  Status refused = wiper.Wipe(Context::Background(), Params("wrong password"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("reconnect: ")) << refused.error().message();

  // A schema the role may not drop: the superuser owns it.
  ASSERT_THAT(db().Exec("ALTER SCHEMA public OWNER TO " + db().AdminParams().user + ";"), testing::IsOk());
  ASSERT_THAT(db().Exec("ALTER DATABASE \"" + db().name() + "\" OWNER TO " + db().AdminParams().user + ";"),
              testing::IsOk());
  Status denied = wiper.Wipe(Context::Background(), Params(db().PasswordParams().password));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().message().starts_with("drop schema: ")) << denied.error().message();
  // The table outlives the failed wipe, so nothing was dropped for good.
  EXPECT_THAT(db().QueryValue("SELECT count(*) FROM pg_tables WHERE tablename = 'keep'"),
              testing::IsOkAndHolds(std::optional<std::string>("1")));
}

}  // namespace
}  // namespace ostrel::rpc
