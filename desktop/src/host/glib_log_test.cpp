/*
 * Checks the mapping from GLib domains to log targets, then the whole route: messages logged
 * through g_log are read back from the log files as JSON records and compared by level and target.
 */
#include "desktop/src/host/glib_log.h"

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/utils/logging.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::host {
namespace {

namespace fs = std::filesystem;

TEST(GlibLogTest, TargetsNameTheToolkitFamilyAndTheDomain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "gtk"},
      {"Gtk", "gtk::gtk"},
      {"GLib-GIO", "gtk::glib_gio"},
      {"WebKit", "webkit::webkit"},
      {"JavaScriptCore", "webkit::javascriptcore"},
      {"libayatana-appindicator", "gtk::libayatana_appindicator"},
  };
  for (const auto& [domain, target] : cases) EXPECT_EQ(glib_log_target(domain), target) << domain;
}

// Toolkit messages reach app.log under the default directives, at their own
// levels; debug messages stay out as the "gtk=info" directive says.
TEST(GlibLogTest, ToolkitMessagesReachTheAppLog) {
  ostrel::testing::TempDir dir;
  route_glib_logs();
  // The writer asks on each record whether logging is installed, so it can be routed before init;
  // the messages below must come after it, or they would go to GLib's default writer.
  ASSERT_TRUE(utils::logging::init(dir.path(), /*development=*/false));
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a toolkit warning %d", 7);
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a web view message");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "a debug line");
  // Records are queued, so they have to be written out before the files are read; this also makes
  // the missing debug line below mean filtered, not late.
  utils::logging::drain();

  std::vector<nlohmann::json> records;
  // Reads whatever files the directory holds, one JSON object per line, so the test does not
  // depend on a file name.
  for (const auto& entry : fs::directory_iterator(dir.path() / "logs")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  }
  // The pointer refers into records, which must not grow while a result is in use.
  auto find = [&](const std::string& message) -> const nlohmann::json* {
    for (const auto& r : records) {
      if (r["fields"]["message"] == message) return &r;
    }
    return nullptr;
  };
  const nlohmann::json* warning = find("a toolkit warning 7");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ((*warning)["level"], "WARN");
  EXPECT_EQ((*warning)["target"], "gtk::gtk");
  const nlohmann::json* message = find("a web view message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ((*message)["level"], "INFO");
  EXPECT_EQ((*message)["target"], "webkit::webkit");
  EXPECT_EQ(find("a debug line"), nullptr);
}

}  // namespace
}  // namespace ostrel::desktop::host
