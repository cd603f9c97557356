#include "testing/secret_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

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

}  // namespace
}  // namespace ostrel::testing
