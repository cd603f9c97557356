// The loopback asset server of the browser tests, as they start it: the
// answers of the lookup with their headers, and the fixture UI booting in
// headless Chromium under the production policy.

#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "lib/runtime/context.h"
#include "lib/runtime/process.h"

namespace ostrel::desktop::host {
namespace {

// Starts a separate server process for each test and stops it afterwards, so tests share neither a
// port nor state.
class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions options;
    // Port 0 lets the server pick a free port, which avoids clashes between parallel runs; the
    // real one is learned from its first output line.
    options.argv = {OSTREL_ASSET_SERVER, "--port", "0", "--dir", OSTREL_FIXTURE_UI_DIR};
    options.stdout_mode = Stdio::kPipe;
    Result<Process> started = Process::Start(Context::Background(), options);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_.emplace(std::move(*started));
    // Reading up to the line break doubles as the wait for readiness, since the server prints this
    // line after binding its port. If it exits early, the read ends and the prefix check below
    // fails instead of hanging.
    std::string line;
    char c;
    while (::read(server_->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string prefix = "listening on ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    url_ = line.substr(prefix.size());
  }
  void TearDown() override {
    // Empty when the process could not be started; googletest calls TearDown even after a fatal
    // failure in SetUp.
    if (server_) {
      (void)server_->Signal(SIGTERM);
      (void)server_->Wait(Context::Background());
    }
  }

  std::optional<Process> server_;
  std::string url_;
};

TEST_F(AssetServerTest, AnswersAsTheDesktopSchemeDoes) {
  httplib::Client client(url_);
  struct Case {
    std::string path, type;
    bool index;
  };
  // "/settings" and the missing chunk name no stored file, so they get the index page with status
  // 200 and type text/html, even though the chunk's path ends in ".js". The other paths return
  // their own file.
  const Case cases[] = {
      {"/", "text/html", true},
      {"/settings", "text/html", true},
      {"/_app/immutable/chunks/missing.js", "text/html", true},
      {"/_app/env.js", "text/javascript", false},
      {"/_app/immutable/assets/shell.css", "text/css", false},
      {"/_app/version.json", "application/json", false},
      {"/fonts/body/body-400.woff2", "font/woff2", false},
  };
  std::string first_nonce_header;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Result res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res->body.find("<title>Ostrel I/O</title>") != std::string::npos, c.index);
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_EQ(!csp.empty(), c.type == "text/html");
    if (c.index) {
      // The hashes are appended directly after 'self', so this text shows that the served header
      // carries them and not just the base policy.
      EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos);
      EXPECT_EQ(res->body.find("__OSTREL_STYLE_NONCE__"), std::string::npos);
    }
  }
}

TEST_F(AssetServerTest, TheUiBootsInChromiumAndAnInjectedScriptDoesNot) {
  if (!LookPath("chromium").has_value()) GTEST_SKIP() << "chromium not found";
  ProcessOptions options;
  options.argv = {"chromium",         "--headless",         "--no-sandbox", "--disable-gpu",
                  "--user-data-dir=" + (std::filesystem::temp_directory_path() /
                                        ("ostrel-asset-server-test-" + std::to_string(::getpid())))
                                           .string(),
                  "--virtual-time-budget=5000", "--dump-dom", url_ + "/settings"};
  // The limit is generous because a browser start can be slow on a loaded machine.
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(120));
  Result<RunOutput> run = RunProcess(ctx.first, options);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::error_code ec;
  // Index 4 is the --user-data-dir argument, so inserting an option before it would break this
  // cleanup. The error_code overload keeps a failed removal from throwing and hiding the test's
  // result.
  std::filesystem::remove_all(options.argv[4].substr(std::string("--user-data-dir=").size()), ec);
  // The dumped page must show both outcomes: the marker of the UI's own start is present, and the
  // marker an injected script would leave is absent.
  EXPECT_NE(run->out.find("data-started=\"true\""), std::string::npos) << run->out;
  EXPECT_EQ(run->out.find("data-injected"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace ostrel::desktop::host
