// The desktop program itself: without a display it ends with the fatal
// error; on a virtual display it starts hidden, the embedded UI shows its
// window through show_main_window, and SIGTERM ends it with status 0. With a
// session bus it runs once per session: a second launch with a sign-in
// callback, run as the desktop entry runs it, hands the link over and exits
// 0, and the running program takes it through its deep-link handler.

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

std::vector<std::string> child_env(const ostrel::testing::TempDir& dir, bool display) {
  std::vector<std::string> env = Environ();
  SetEnv(env, "XDG_DATA_HOME", dir.Path("data").string());
  // No session bus: the keyring lookup fails at once instead of starting a
  // keyring daemon that would keep its files outside the test's directory.
  SetEnv(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Path("no-bus").string());
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (!display && (e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY="))) continue;
    out.push_back(e);
  }
  return out;
}

TEST(DesktopProgramTest, WithoutADisplayItEndsWithTheFatalError) {
  ostrel::testing::TempDir dir;
  ProcessOptions options;
  options.argv = {OSTREL_DESKTOP_PROGRAM};
  options.env = child_env(dir, /*display=*/false);
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<RunOutput> run = RunProcess(ctx.first, options);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->status.code, 1);
  EXPECT_TRUE(run->err.find("Fatal error: ") != std::string::npos) << run->err;
  EXPECT_TRUE(run->err.ends_with("\n"));
}

// The map state of the program's main window on the virtual display: the
// window titled "Ostrel I/O" of the program's own class (without a panel
// the tray shows as a small window of that title too).
std::string window_map_state() {
  auto run = [](std::vector<std::string> argv) -> std::string {
    ProcessOptions options;
    options.argv = std::move(argv);
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
    Result<RunOutput> out = RunProcess(ctx.first, options);
    return out && out->status.success() ? out->out : "";
  };
  const std::string tree = run({"xwininfo", "-root", "-tree"});
  std::istringstream lines(tree);
  std::string id;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"Ostrel I/O\": (\"ostrel_io_desktop\"") == std::string::npos) continue;
    std::istringstream words(line);
    words >> id;
    break;
  }
  if (id.empty()) return "";
  const std::string info = run({"xwininfo", "-id", id});
  const size_t at = info.find("Map State: ");
  return at == std::string::npos ? "" : info.substr(at + 11, info.find('\n', at) - at - 11);
}

TEST(DesktopProgramTest, TheEmbeddedUiShowsTheHiddenWindowAndSigtermEndsIt) {
  ostrel::testing::TempDir dir;
  ProcessOptions options;
  options.argv = {OSTREL_DESKTOP_PROGRAM};
  options.env = child_env(dir, /*display=*/true);
  options.stderr_mode = Stdio::kInherit;
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(120));
  Result<Process> child = Process::Start(ctx.first, options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_TRUE(ostrel::testing::Eventually([] { return window_map_state() == "IsViewable"; },
                                          std::chrono::seconds(60)));
  ASSERT_TRUE(child->Signal(SIGTERM).has_value());
  Result<ExitStatus> status = child->Wait(ctx.first);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->code, 0) << status->ToString();
}

// Every line of the program's hourly log files.
std::string app_logs(const std::filesystem::path& logs_dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs_dir, ec)) {
    if (!entry.path().filename().string().starts_with("app.log")) continue;
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

TEST(DesktopProgramTest, ASecondLaunchHandsItsSignInCallbackToTheRunningProgram) {
  ostrel::testing::TempDir dir;
  std::vector<std::string> env = Environ();
  SetEnv(env, "XDG_DATA_HOME", dir.Path("data").string());
  SetEnv(env, "HOME", dir.Path("home").string());
  // Services the private bus starts for the program (the keyring) keep
  // their files in the test's directory too.
  {
    ProcessOptions update;
    update.argv = {"dbus-update-activation-environment", "HOME=" + dir.Path("home").string(),
                   "XDG_DATA_HOME=" + dir.Path("data").string(), "XDG_CACHE_HOME=" + dir.Path("cache").string(),
                   "XDG_CONFIG_HOME=" + dir.Path("config").string()};
    auto update_ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
    Result<RunOutput> updated = RunProcess(update_ctx.first, update);
    ASSERT_TRUE(updated.has_value() && updated->status.success())
        << (updated ? updated->err : updated.error().message());
  }
  // The first launch's own link reaches the handler too, once setup
  // registered it.
  ProcessOptions options;
  options.argv = {OSTREL_DESKTOP_PROGRAM, "ostrel://auth/callback?code=first&state=launch"};
  options.env = env;
  // A sanitizer's report of the program reaches the test's output.
  options.stderr_mode = Stdio::kInherit;
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(180));
  Result<Process> child = Process::Start(ctx.first, options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const std::filesystem::path logs = dir.Path("data") / "io.ostrel.desktop" / "logs";
  ASSERT_TRUE(ostrel::testing::Eventually(
      [&] { return app_logs(logs).find("Application menu created") != std::string::npos; }, std::chrono::seconds(60)))
      << app_logs(logs);

  // The desktop entry's Exec line, %u replaced by the link.
  std::ifstream entry_file(OSTREL_DESKTOP_ENTRY);
  std::stringstream entry;
  entry << entry_file.rdbuf();
  EXPECT_NE(entry.str().find("\nExec=ostrel_io_desktop %u\n"), std::string::npos) << entry.str();
  ProcessOptions second;
  second.argv = {OSTREL_DESKTOP_PROGRAM, "ostrel://auth/callback?code=abc&state=xyz"};
  second.env = env;
  auto second_ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Result<RunOutput> handed = RunProcess(second_ctx.first, second);
  ASSERT_TRUE(handed.has_value()) << handed.error().message();
  EXPECT_EQ(handed->status.code, 0) << handed->err;

  // No sign-in is pending in this program, so each completion reports it.
  auto count = [&](const std::string& text) {
    const std::string all = app_logs(logs);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return count("Auth callback failed: ") == 2; },
                                          std::chrono::seconds(60)))
      << app_logs(logs);
  EXPECT_EQ(count("Received auth deep link callback"), 2u);

  ASSERT_TRUE(child->Signal(SIGTERM).has_value());
  Result<ExitStatus> status = child->Wait(ctx.first);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->code, 0) << status->ToString() << "\n" << app_logs(logs);
}

}  // namespace
}  // namespace ostrel::desktop

int main(int argc, char** argv) {
  return ostrel::desktop::host::run_tests_on_virtual_display(argc, argv);
}
