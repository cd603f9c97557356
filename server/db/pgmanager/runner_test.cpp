/*
 * Checks how programs are run and how their output is read back. The ExecRunner tests start small
 * system programs and look at the combined output, the status and the environment the child saw;
 * the others feed fixed text or temporary files to the parsers and compare exact results and error
 * messages. Tests that change this process's environment set the variables before Run, which reads
 * them at that moment, and remove them before the first assertion.
 */
#include "server/db/pgmanager/runner.h"

#include <stdlib.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/context.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::db::pgmanager {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::ostrel::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Success gives an empty string, so comparing with an expected message also fails when the call
// wrongly succeeds.
template <typename T>
std::string RunnerErrorText(const Result<T>& r) {
  return r ? "" : r.error().message();
}
std::string RunnerErrorText(const Status& st) { return st ? "" : st.error().message(); }

TEST(ExecRunnerTest, CombinedOutputAndExitStatus) {
  ExecRunner runner({});
  CommandResult r = runner.Run(Context::Background(), "/bin/sh",
                               {"-c", "echo out; echo err >&2; echo again; exit 3"});
  // The error line sits between the two normal ones, which holds only if both streams share one
  // buffer in the order written.
  EXPECT_EQ(r.output, "out\nerr\nagain\n");
  EXPECT_EQ(RunnerErrorText(r.status), "exit status 3");

  r = runner.Run(Context::Background(), "/bin/true", {});
  EXPECT_THAT(r.status, IsOk());
}

TEST(ExecRunnerTest, ArgumentsReachTheProgramUnchanged) {
  ExecRunner runner({});
  // printf repeats its format for each remaining argument, so every argument shows up in its own
  // brackets. A shell in between would have split the spaces, removed the quotes or expanded
  // $HOME.
  CommandResult r = runner.Run(Context::Background(), "/usr/bin/printf",
                               {"[%s]\n", "-c unix_socket_directories='/tmp/a b'", "$HOME;|*"});
  ASSERT_THAT(r.status, IsOk());
  EXPECT_EQ(r.output, "[-c unix_socket_directories='/tmp/a b']\n[$HOME;|*]\n");
}

TEST(ExecRunnerTest, OwnEntriesWinOverInheritedOnes) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ExecRunner runner({"LC_ALL=C"});
  CommandResult r = runner.Run(Context::Background(), "/usr/bin/env", {});
  ::unsetenv("LC_ALL");
  // A failed ASSERT leaves the test at once; the variable is already unset by now, so it cannot
  // leak into later tests.
  ASSERT_THAT(r.status, IsOk());
  // The line feeds on both sides pin the whole line, so a longer value such as "C.UTF-8" would not
  // match.
  EXPECT_THAT(r.output, HasSubstr("\nLC_ALL=C\n"));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("de_DE")));
}

// The server's secrets never reach the programs, the postmaster among them.
TEST(ExecRunnerTest, ProgramsGetAScrubbedEnvironment) {
  ::setenv("OSTREL_IO_AUTH_TOKEN", "secret-token-value", 1);
  ::setenv("ANTHROPIC_API_KEY", "secret-provider-key", 1);
  ::setenv("OSTREL_IO_DB_PASSWORD", "secret-db-password", 1);
  ExecRunner runner({"LC_ALL=C"});
  CommandResult r = runner.Run(Context::Background(), "/usr/bin/env", {});
  ::unsetenv("OSTREL_IO_AUTH_TOKEN");
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("OSTREL_IO_DB_PASSWORD");
  ASSERT_THAT(r.status, IsOk());
  // All three planted values contain the word "secret", so this single check covers them all.
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("secret")));
  // Scrubbing must not empty the environment: PATH and the runner's own entry still arrive.
  EXPECT_THAT(r.output, HasSubstr("PATH="));
  EXPECT_THAT(r.output, HasSubstr("LC_ALL=C"));
}

TEST(ExecRunnerTest, TimeLimitKillsTheProgram) {
  ExecRunner runner({});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = runner.Run(ctx, "/bin/sh", {"-c", "echo begun; sleep 30"});
  cancel();
  // The bound lies far above the 200 ms limit and well below the 30 s sleep: a slow machine
  // passes, a program left to finish does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(r.status, ErrorIs(kErrDeadlineExceeded));
  // What was printed before the kill is still returned.
  EXPECT_EQ(r.output, "begun\n");
}

TEST(ExecRunnerTest, MissingProgramFailsWithoutOutput) {
  ExecRunner runner({});
  CommandResult r = runner.Run(Context::Background(), "/nonexistent/pg_ctl", {"--version"});
  EXPECT_FALSE(r.status.has_value());
  // A program that cannot be started reports its failure through the status alone.
  EXPECT_EQ(r.output, "");
}

TEST(CommandErrorTest, OutputIsCutAt1024Bytes) {
  const std::string output(3000, 'x');
  Error err = CommandError("initdb", Error("exit status 1"), output);
  EXPECT_EQ(err.message(), "initdb failed: exit status 1\noutput: " + std::string(1024, 'x') + "... (truncated)");
  EXPECT_EQ(CommandError("pg_ctl start", Error("exit status 1"), "short").message(),
            "pg_ctl start failed: exit status 1\noutput: short");
  // The boundary case: exactly 1024 bytes come back without the mark.
  EXPECT_EQ(TruncateOutput(std::string(1024, 'y')), std::string(1024, 'y'));
}

TEST(ParseVersionTest, FirstMajorMinorPair) {
  Result<PGVersion> v = ParseVersion("pg_ctl (PostgreSQL) 18.3\n");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->text, "18.3");
  // 18 * 10000 + 3; the minor number has four decimal places to itself.
  EXPECT_EQ(v->num, 180003);
  EXPECT_EQ(v->major, 18);

  // The packaging suffix repeats the version, and its "17.6-0" must not disturb the first match.
  v = ParseVersion("pg_ctl (PostgreSQL) 17.6 (Debian 17.6-0+deb13u1)\n");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->text, "17.6");
  EXPECT_EQ(v->num, 170006);

  EXPECT_EQ(RunnerErrorText(ParseVersion("pg_ctl (PostgreSQL) 18")), "cannot parse version from: pg_ctl (PostgreSQL) 18");
  // The major number has the right shape but exceeds int, so the parse error is reported, not
  // "cannot parse version".
  EXPECT_THAT(RunnerErrorText(ParseVersion("99999999999.1")), HasSubstr("parse major version: "));
}

TEST(ParseControlDataTest, SplitsAtFirstColon) {
  auto table = ParseControlData(
      "pg_control version number:            1700\n"
      "Database cluster state:               in production\n"
      "Data page checksum version:           1\n"
      "a: b: c\n"
      "no colon here\n"
      ": empty key\n"
      "Database cluster state: shut down\n");
  EXPECT_EQ(table.at("Data page checksum version"), "1");
  EXPECT_EQ(table.at("a"), "b: c");
  EXPECT_EQ(table.at("Database cluster state"), "shut down") << "a later line wins";
  // Of seven lines, the one without a colon and the one with an empty key are dropped, and the
  // cluster state appears twice but counts once: four keys.
  EXPECT_EQ(table.size(), 4u);
}

TEST(ReadPostmasterPIDTest, ReadsFirstLine) {
  TempDir tmp;
  tmp.WriteFile("postmaster.pid", "  4242 \n/data\n1700000000\n5434\n");
  EXPECT_THAT(ReadPostmasterPID(tmp.path().string(), 1ms), IsOkAndHolds(4242));

  struct Case {
    std::string content, want;
  };
  // "abc" is no integer at all, while "-5" and "0" parse and are then refused for their value,
  // hence the two forms of message.
  for (const Case& c : {Case{"abc\n", "invalid PID in postmaster.pid: \"abc\""},
                        Case{"-5\n", "invalid PID -5 in postmaster.pid"},
                        Case{"0\n", "invalid PID 0 in postmaster.pid"}}) {
    tmp.WriteFile("postmaster.pid", c.content);
    EXPECT_EQ(RunnerErrorText(ReadPostmasterPID(tmp.path().string(), 1ms)), c.want);
  }
}

TEST(ReadPostmasterPIDTest, RetriesEmptyAndMissingFiles) {
  TempDir tmp;
  // Line feeds alone trim to nothing, so this counts as empty and is read again.
  tmp.WriteFile("postmaster.pid", "\n\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunnerErrorText(ReadPostmasterPID(tmp.path().string(), 50ms)),
            "read postmaster.pid after retries: postmaster.pid is empty");
  // Three reads have two pauses of 50 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "two pauses";

  Result<int> missing = ReadPostmasterPID(tmp.Path("nowhere").string(), 1ms);
  // A missing file is retried too, and the wrapped error can still be recognised as "does not
  // exist".
  EXPECT_THAT(missing, ErrorIs(kErrNotExist));
  EXPECT_THAT(RunnerErrorText(missing), HasSubstr("read postmaster.pid after retries: open "));
}

}  // namespace
}  // namespace ostrel::db::pgmanager
