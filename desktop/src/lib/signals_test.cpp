// The forced shutdown as the operating system triggers it: the setup probe
// runs as a child process, gets SIGINT and then SIGTERM, and must stop the
// relay, the account tasks and the server once, in that order, and exit 0
// with the last line in its hourly log file.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/runtime/context.h"
#include "lib/runtime/process.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> log_messages(const fs::path& logs) {
  std::vector<fs::path> files;  // hourly names sort by time
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().filename().string().starts_with("app.log.")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find(R"("message":")");
      if (at == std::string::npos) continue;
      const auto start = at + 11;
      out.push_back(line.substr(start, line.find('"', start) - start));
    }
  }
  return out;
}

TEST(SignalsTest, SigintThenSigtermRunOneForcedShutdown) {
  ostrel::testing::TempDir dir;
  ProcessOptions options;
  options.argv = {OSTREL_DESKTOP_SETUP_PROBE, dir.Path("data").string()};
  options.stderr_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kNull;
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto child = Process::Start(ctx.first, options);
  ASSERT_TRUE(child.has_value()) << child.error().message();

  // Wait for "ready": the signal listeners are registered.
  std::string seen;
  char buf[256];
  while (seen.find("ready\n") == std::string::npos) {
    const ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the probe ended early: " << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(child->Signal(SIGINT));
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto status = child->Wait(ctx.first);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->code, 0) << status->ToString();

  const std::vector<std::string> messages = log_messages(dir.Path("data/logs"));
  auto count = [&](std::string_view m) { return std::count(messages.begin(), messages.end(), m); };
  auto at = [&](std::string_view m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_EQ(count("=== FORCED SHUTDOWN INITIATED ==="), 1);
  EXPECT_EQ(count("Shutdown already in progress, ignoring duplicate signal"), 1);
  EXPECT_EQ(count("SIGINT received - initiating graceful shutdown"), 1);
  EXPECT_EQ(count("SIGTERM received - initiating graceful shutdown"), 1);
  EXPECT_EQ(count("probe: relay stop app_shutdown"), 1);
  EXPECT_EQ(count("probe: server stop"), 1);
  EXPECT_LT(at("probe: relay stop app_shutdown"), at("probe: auth stop"));
  EXPECT_LT(at("probe: auth stop"), at("probe: server stop"));
  EXPECT_LT(at("probe: server stop"), at("Exiting application after forced shutdown cleanup"));
  EXPECT_EQ(count("Exiting application after forced shutdown cleanup"), 1);
}

}  // namespace
}  // namespace ostrel::desktop
