#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "server/gateway/bootstrap/bootstrap.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::gateway::bootstrap {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class RunCommandTest : public ::testing::Test {
 protected:
  RunCommandTest() : policy_(dir_.path().string()) {}

  Result<std::string> Run(std::string command, RunCommandOptions options = {}) {
    return RunCommandFunc(policy_, options)(Context::Background(), {{"command", std::move(command)}});
  }

  testing::TempDir dir_;
  afs::Policy policy_;
};

TEST_F(RunCommandTest, OutputText) {
  struct Case {
    std::string name, command, want;
  };
  const Case cases[] = {
      {"plain output", "printf 'one\\ntwo\\n\\n'", "one\ntwo"},
      {"stdout and stderr", "echo ok; echo oops >&2", "ok\n[stderr] oops"},
      {"silent failure", "exit 3", "[exit code 3]"},
      {"output and failure", "echo partial; exit 1", "partial\n[exit code 1]"},
      {"nothing", "true", "(no output)"},
      {"runs in the workspace", "pwd", dir_.path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Run(c.command), testing::IsOkAndHolds(c.want));
  }
}

TEST_F(RunCommandTest, LongOutputIsCut) {
  Result<std::string> r = Run("head -c 70000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string(65536, 'a') + "\n... [output truncated]");
}

TEST_F(RunCommandTest, MissingCommand) {
  for (json args : {json::object(), json{{"command", "  "}}, json{{"command", 1}}}) {
    Result<std::string> r = RunCommandFunc(policy_)(Context::Background(), args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "command is required");
  }
}

TEST_F(RunCommandTest, TimeoutKillsTheCommand) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> r = Run("sleep 30", {.timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RunCommandTest, BackgroundChildCannotHoldTheResult) {
  // The shell ends at once; its background child keeps the output pipe open
  // until the timeout kills the command's whole process group.
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> r = Run("sleep 30 & echo started", {.timeout = std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command timed out after 300ms");
}

TEST_F(RunCommandTest, ChildSeesNoServerSecrets) {
  testing::ScopedEnv token("OSTREL_IO_AUTH_TOKEN", "bearer-secret-123");
  testing::ScopedEnv key("OSTREL_IO_CONFIG_ENCRYPTION_KEY", "enc-key-456");
  testing::ScopedEnv provider("ANTHROPIC_API_KEY", "sk-ant-789");
  testing::ScopedEnv password("OSTREL_IO_DB_PASSWORD", "db-pass-000");
  Result<std::string> r = Run("env");
  ASSERT_TRUE(r);
  for (const char* secret : {"bearer-secret-123", "enc-key-456", "sk-ant-789", "db-pass-000"}) {
    EXPECT_THAT(*r, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(*r, HasSubstr("PATH="));
}

}  // namespace
}  // namespace ostrel::gateway::bootstrap
