// A second launch with an "ostrel:" URL, run as the desktop entry's Exec
// line runs it, hands the URL to the running launch over the session bus and
// exits 0 at once; the running launch's handler gets the decoded code and
// state. The probe program stands in for the desktop with a recording
// sign-in completion.

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/src/host/virtual_display.h"
#include "lib/runtime/context.h"
#include "lib/runtime/process.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The desktop entry's Exec line with the program replaced by `program` and
// %u by `url`.
std::vector<std::string> exec_line(const std::string& program, const std::string& url) {
  const std::string entry = read_file(OSTREL_DESKTOP_ENTRY);
  const size_t at = entry.find("\nExec=");
  EXPECT_NE(at, std::string::npos) << entry;
  std::istringstream words(entry.substr(at + 6, entry.find('\n', at + 1) - at - 6));
  std::vector<std::string> argv;
  for (std::string word; words >> word;) {
    if (argv.empty()) argv.push_back(program);
    else argv.push_back(word == "%u" ? url : word);
  }
  return argv;
}

class DeepLinkHandoffTest : public ::testing::Test {
 protected:
  void start_primary(const std::string& pending_state) {
    std::vector<std::string> env = Environ();
    SetEnv(env, "OSTREL_PROBE_OUT", out_.string());
    SetEnv(env, "OSTREL_PROBE_STATE", pending_state);
    env_ = env;
    ProcessOptions options;
    options.argv = {OSTREL_DEEP_LINK_PROBE};
    options.env = env;
    Result<Process> started = Process::Start(ctx_.first, options);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    primary_.emplace(std::move(*started));
    ASSERT_TRUE(ostrel::testing::Eventually([&] { return lines().find("ready\n") != std::string::npos; }))
        << lines();
  }

  // A second launch as the desktop entry runs it; its exit status.
  int launch(const std::string& url) {
    ProcessOptions options;
    options.argv = exec_line(OSTREL_DEEP_LINK_PROBE, url);
    options.env = env_;
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
    Result<RunOutput> run = RunProcess(ctx.first, options);
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
    return run ? run->status.code : -1;
  }

  std::string lines() const { return read_file(out_); }
  bool saw(const std::string& prefix) const { return lines().find("\n" + prefix) != std::string::npos; }

  ~DeepLinkHandoffTest() override {
    if (primary_) {
      (void)primary_->Signal(SIGTERM);
      (void)primary_->Wait(ctx_.first);
    }
  }

  ostrel::testing::TempDir dir_;
  std::filesystem::path out_ = dir_.Path("probe.out");
  std::vector<std::string> env_;
  std::pair<Context, CancelFunc> ctx_ = WithTimeout(Context::Background(), std::chrono::seconds(120));
  std::optional<Process> primary_;
};

TEST_F(DeepLinkHandoffTest, ASecondLaunchHandsTheCallbackToTheRunningOne) {
  start_primary("st-9");
  const std::vector<std::string> argv = exec_line("prog", "U");
  EXPECT_EQ(argv, (std::vector<std::string>{"prog", "U"}));
  EXPECT_NE(read_file(OSTREL_DESKTOP_ENTRY).find("\nMimeType=x-scheme-handler/ostrel;\n"), std::string::npos);

  EXPECT_EQ(launch("ostrel://auth/callback?code=c%2Bd+e%C3%A9&state=st-9"), 0);
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return saw("completed c+d e\xC3\xA9\n"); })) << lines();
  EXPECT_EQ(primary_->Signal(0).has_value(), true) << "the running launch lives on";

  // Without a link the later launch activates the running one instead.
  ProcessOptions plain;
  plain.argv = {OSTREL_DEEP_LINK_PROBE};
  plain.env = env_;
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Result<RunOutput> run = RunProcess(ctx.first, plain);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->status.code, 0);
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return saw("activated\n"); })) << lines();
}

TEST_F(DeepLinkHandoffTest, AWrongStateReportsAuthErrorAndUsesUpThePendingSignIn) {
  start_primary("right");
  EXPECT_EQ(launch("ostrel://auth/callback?code=c&state=wrong"), 0);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return saw("auth:error"); })) << lines();
  EXPECT_EQ(launch("ostrel://auth/callback?code=c&state=right"), 0);
  ASSERT_TRUE(ostrel::testing::Eventually([&] {
    const std::string all = lines();
    return all.find("auth:error") != all.rfind("auth:error");
  })) << lines();
  EXPECT_FALSE(saw("completed")) << lines();
}

}  // namespace
}  // namespace ostrel::desktop

int main(int argc, char** argv) {
  return ostrel::desktop::host::run_tests_on_virtual_display(argc, argv);
}
