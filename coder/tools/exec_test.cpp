/*
 * Runs real shell commands through ExecTool in a temporary workspace and checks the text that
 * comes back. The fixture's Exec turns a JSON object into the call, so a test gives a command,
 * perhaps a timeout, and options. Exit status, limits, environment and process cleanup are checked
 * on live processes. The last test crosses tools: a command makes a symlink, and the file tools
 * must then refuse to follow it.
 */
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "coder/tools/tools.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::coder::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ExecToolTest : public ::testing::Test {
 protected:
  ExecToolTest() : policy_(dir_.path().string()) {}
  ToolResult Exec(const nlohmann::json& args, Options o = Options{}) {
    return ExecTool(Context::Background(), policy_, "c", args.dump(), o);
  }
  // Must stay declared before policy_: members are initialized in this order, and the constructor
  // builds the policy from this directory's path.
  testing::TempDir dir_;
  afs::Policy policy_;
};

TEST_F(ExecToolTest, OutputAndExitStatus) {
  ToolResult r = Exec({{"command", "echo hi; echo err >&2; exit 3"}});
  // A command that fails is still a successful tool call; its status is told in the output, not
  // through the error flag.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "hi\nerr\nEXIT: exit status 3");
  // "pwd -P" prints the path with links resolved, so the root is made canonical before the
  // comparison.
  EXPECT_EQ(Exec({{"command", "pwd -P"}}).output, std::filesystem::canonical(policy_.WorkspaceRoot()).string());
  EXPECT_EQ(Exec({{"command", "printf 'a\\n\\n'"}}).output, "a\n");  // one final line feed goes
  EXPECT_EQ(Exec({{"command", ""}}).output, "error: command is required");
  Options short_commands;
  short_commands.max_command_len = 5;
  EXPECT_EQ(Exec({{"command", "echo hello"}}, short_commands).output,
            "error: command exceeds maximum length of 5 characters");
  Options no_shell;
  no_shell.shell = "no-such-shell-here";
  ToolResult missing = Exec({{"command", "true"}}, no_shell);
  EXPECT_FALSE(missing.error);
  // The text starts with a line feed because no command output comes before the EXIT line.
  EXPECT_THAT(missing.output, ::testing::StartsWith("\nEXIT: exec: \"no-such-shell-here\": executable file not found"));
}

TEST_F(ExecToolTest, ChildSeesTheToolEnvironmentOnly) {
  testing::ScopedEnv token("OSTREL_IO_AUTH_TOKEN", "secret-token-value-that-must-not-leak");
  testing::ScopedEnv password("OSTREL_IO_DB_PASSWORD", "db-secret");
  const std::string out = Exec({{"command", "env"}}).output;
  EXPECT_THAT(out, HasSubstr("PATH="));
  EXPECT_THAT(out, HasSubstr("HOME="));
  // Parts of the values are searched for, not the variable names, so a secret passed on under
  // another name is found too.
  EXPECT_THAT(out, Not(HasSubstr("secret-token-value")));
  EXPECT_THAT(out, Not(HasSubstr("db-secret")));
}

TEST_F(ExecToolTest, TheCallsTimeoutIsCappedByTheOptions) {
  Options capped;
  capped.exec_timeout_max_sec = 1;
  const auto start = std::chrono::steady_clock::now();
  // The call asks for 3600 seconds and the options allow 1. The 60 second bound lies between that
  // cap and the 300 second sleep, so neither the request nor the sleep can have decided the end.
  ToolResult r = Exec({{"command", "sleep 300"}, {"timeout", 3600}}, capped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_THAT(r.output, HasSubstr("EXIT: "));
  Options defaults;
  ApplyDefaults(defaults);
  EXPECT_EQ(defaults.exec_timeout_max_sec, 600);
}

TEST_F(ExecToolTest, TimeoutKillsTheProcessGroupAndReturns) {
  const auto start = std::chrono::steady_clock::now();
  // The shell itself ends at once with status 0, so no EXIT line follows; only the background
  // sleep is left running.
  ToolResult r = Exec({{"command", "sleep 300 & echo $! > bg.pid; echo x"}, {"timeout", 1}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.output, "x");
  EXPECT_LT(took, std::chrono::seconds(60));  // the background sleep does not hold the result
  pid_t bg = 0;
  std::ifstream(dir_.Path("bg.pid")) >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(testing::Eventually([&] {
    // Signal 0 delivers nothing; the call only tells whether the process id still exists.
    if (::kill(bg, 0) != 0) return true;
    // Reparented and not yet reaped by init: a zombie no longer runs.
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    // The third blank-separated field is the state, as the name "(sleep)" holds no blank.
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state == "Z";
  }));

  ToolResult killed = Exec({{"command", "echo started; sleep 60"}, {"timeout", 1}});
  EXPECT_EQ(killed.output, "started\nEXIT: signal: killed");
  EXPECT_FALSE(killed.error);
}

TEST_F(ExecToolTest, LongOutputIsCutWithinTheLimit) {
  ToolResult r = Exec({{"command", "head -c 40000 /dev/zero | tr '\\0' a"}});
  // The notice is 16 bytes long, so 29984 + 16 gives exactly 30000.
  EXPECT_EQ(r.output, std::string(29984, 'a') + "\n... [truncated]");
  // A failed command loses its exit line to the cut.
  ToolResult failed = Exec({{"command", "head -c 40000 /dev/zero | tr '\\0' a; exit 1"}});
  EXPECT_EQ(failed.output.size(), 30000u);
  EXPECT_THAT(failed.output, Not(HasSubstr("EXIT:")));
  // A cut never splits a character: 'é' is two bytes.
  Options o;
  o.max_exec_output_len = 21;
  // Of 21 bytes the notice takes 16, which leaves 5. The fifth byte is the first half of 'é', so
  // only the 4 bytes of "abcd" stay.
  EXPECT_EQ(Exec({{"command", "printf 'abcd\\303\\251\\303\\251xxxxxxxxxxxxxxxx'"}}, o).output, "abcd\n... [truncated]");
}

// A link made by a command in the workspace cannot lead a later write out.
TEST_F(ExecToolTest, LinkMadeByExecCannotLeadWritesOutside) {
  testing::TempDir outside;
  const std::string target = outside.WriteFile("victim.txt", "keep me\n").string();
  // Empty output means ln succeeded, so the link exists before the file tools run.
  ASSERT_EQ(Exec({{"command", "ln -s '" + target + "' link.txt"}}).output, "");
  const Context ctx = Context::Background();
  const ToolResult results[] = {
      WriteTool(ctx, policy_, "c", R"({"path":"link.txt","content":"x"})", Options{}),
      EditTool(ctx, policy_, "c", R"({"path":"link.txt","oldText":"keep","newText":"lost"})", Options{}),
      TruncateFileTool(ctx, policy_, "c", R"({"path":"link.txt","mode":"head","lines":1})", Options{}),
  };
  for (const ToolResult& r : results) {
    EXPECT_TRUE(r.error);
    EXPECT_THAT(r.output, ::testing::StartsWith("error: afs: path is outside workspace"));
  }
  EXPECT_EQ(outside.ReadFile("victim.txt"), "keep me\n");
}

}  // namespace
}  // namespace ostrel::coder::tools
