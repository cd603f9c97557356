#include "testing/secret_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

TEST(SecretScanTest, SecretsAreTheLongValuesOfSecretNamedVariables) {
  EXPECT_THAT(SecretsInEnv({{"OSTREL_IO_AUTH_TOKEN", "tok-123456"},
                            {"OSTREL_IO_CONFIG_ENCRYPTION_KEY", "0123456789abcdef"},
                            {"OSTREL_IO_DB_PASSWORD", "pw"},  // too short to search for
                            {"OPENAI_API_KEY", "sk-test-key"},
                            {"SLACK_SIGNING_SECRET", "sign-abcdef"},
                            {"ANTHROPIC_API_KEY", "sk-test-key"},  // once
                            {"OSTREL_IO_PORT", "123456789"},
                            {"HOME", "/tmp/secret-home"}}),
              UnorderedElementsAre("tok-123456", "0123456789abcdef", "sk-test-key", "sign-abcdef"));
}

TEST(SecretScanTest, FindsEachSecretWhereverItOccursWithoutRepeatingIt) {
  const std::vector<std::string> secrets = {"tok-123456", "sign-abcdef"};
  EXPECT_TRUE(NoSecretIn(secrets, {{"log", "all fine\nenc:v1:AAAA\n"}, {"rows", "tok-12345 is not it"}}));
  const ::testing::AssertionResult found =
      NoSecretIn(secrets, {{"log", "line one\nBearer tok-123456 sent\nline three"}, {"rows", "x sign-abcdef"}});
  ASSERT_FALSE(found);
  EXPECT_THAT(found.message(), HasSubstr("in log: Bearer <...> sent"));
  EXPECT_THAT(found.message(), HasSubstr("in rows: x <...>"));
  EXPECT_THAT(found.message(), Not(HasSubstr("tok-123456")));
  EXPECT_THAT(found.message(), Not(HasSubstr("line one")));
}

TEST(SecretScanTest, FilesUnderReadsEveryFileBelowTheDirectory) {
  TempDir dir;
  dir.WriteFile("logs/server.log", "tok-123456\n");
  dir.WriteFile("state.json", "{}");
  const std::vector<SecretSource> files = FilesUnder(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(NoSecretIn({"tok-123456"}, files));
  EXPECT_TRUE(FilesUnder(dir.Path("missing")).empty());
}

TEST(SecretScanTest, SecretsHandedThroughTheApiAreTakenFromTheParams) {
  using nlohmann::json;
  struct Case {
    std::string method;
    json params;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"db.set", {{"host", "127.0.0.1"}, {"user", "ostrel"}, {"password", "pw-123456"}}, {"pw-123456"}},
      {"channel.slack.add",
       {{"account_id", "slack:main"}, {"bot_token", "xoxb-1-abc"}, {"signing_secret", "sign-abcdef"}},
       {"xoxb-1-abc", "sign-abcdef"}},
      {"plugin.config_set", {{"name", "p"}, {"values", {{"api_key", "s3cret"}, {"region", "eu-west"}}}}, {"s3cret"}},
      {"config.set_many", {{"values", {{"llm.openai.api_key", "sk-abcdef"}}}}, {"sk-abcdef"}},
      {"config.set", {{"key", "llm.anthropic.api_key"}, {"value", "sk-ant-abcdef"}}, {"sk-ant-abcdef"}},
      // Keys that name things, short values and masks sent back are none.
      {"config.set", {{"key", "llm.openai.base_url"}, {"value", "http://127.0.0.1:1"}}, {}},
      {"chat.send", {{"session_key", "session-one"}, {"idempotency_key", "idem-12345"}}, {}},
      {"db.set", {{"password", "pw"}}, {}},
      {"plugin.config_set", {{"values", {{"api_key", "\u2022\u2022\u2022\u2022"}, {"token", "******"}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_THAT(SecretsInParams(c.method, c.params), UnorderedElementsAreArray(c.want));
  }
}

TEST(SecretScanTest, TheRecordGivesWhatCameAfterAMark) {
  RecordTrace("API answers", "before the mark");
  const size_t mark = TraceMark();
  RecordTrace("API answers", "one");
  RecordSecret("pw-123456");
  RecordSecret("pw");  // too short to search for
  RecordTrace("model requests", "two");
  RecordTrace("API answers", "three");
  const std::vector<SecretSource> traces = TracesSince(mark);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].name, "API answers");
  EXPECT_EQ(traces[0].text, "one\nthree\n");
  EXPECT_EQ(traces[1].name, "model requests");
  EXPECT_EQ(traces[1].text, "two\n");
  EXPECT_THAT(SecretsSince(mark), ::testing::ElementsAre("pw-123456"));
}

// A child's search covers what was recorded while it lived (answers, model
// requests, secrets handed over the API), not what came before it.
TEST(SecretScanTest, AChildsSearchCoversWhatWasRecordedWhileItLived) {
  RecordTrace("API answers", "an earlier child's answer: tok-123456");
  auto child = ServerProcess::Start({.program = "/bin/true", .env = {{"OSTREL_IO_AUTH_TOKEN", "tok-123456"}}});
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->Wait(), 0);
  EXPECT_TRUE(child->NoSecretLeaked());

  RecordTrace("model requests", "{\"content\":\"the token is tok-123456\"}");
  RecordSecret("pw-handed-over");
  RecordTrace("API answers", "{\"password\":\"pw-handed-over\"}");
  const ::testing::AssertionResult found = child->NoSecretLeaked();
  ASSERT_FALSE(found);
  EXPECT_THAT(found.message(), HasSubstr("secret tok... in model requests"));
  EXPECT_THAT(found.message(), HasSubstr("secret pw-... in API answers"));
  EXPECT_THAT(found.message(), Not(HasSubstr("earlier child")));
}

}  // namespace
}  // namespace ostrel::testing
