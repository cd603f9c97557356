#include "desktop/src/utils/logging.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::utils::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(LoggingTest, FilterDirectives) {
  const EnvFilter defaults = EnvFilter::defaults();
  EXPECT_TRUE(defaults.enabled("ostrel_io_desktop_lib::sidecar::manager", log::Level::kInfo));
  EXPECT_FALSE(defaults.enabled("ostrel_io_desktop_lib::sidecar::manager", log::Level::kDebug));
  EXPECT_FALSE(defaults.enabled("ostrel::http", log::Level::kInfo)) << "other modules are not written";
  EXPECT_FALSE(defaults.enabled("ostrel_io_desktop_libx", log::Level::kError)) << "prefixes end at a module";

  auto parsed = EnvFilter::parse("warn,ostrel_io_desktop_lib=info,ostrel_io_desktop_lib::state=trace");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->enabled("ostrel_io_desktop_lib::state::startup", log::Level::kTrace));
  EXPECT_FALSE(parsed->enabled("ostrel_io_desktop_lib::utils", log::Level::kDebug));
  EXPECT_TRUE(parsed->enabled("anything", log::Level::kWarn));
  EXPECT_EQ(parsed->lowest(), log::Level::kTrace);
  auto off = EnvFilter::parse("ostrel_io_desktop_lib=off");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled("ostrel_io_desktop_lib", log::Level::kError));

  for (const char* bad : {"loud", "a=b", "=info", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(EnvFilter::parse(bad).has_value());
  }
  ostrel::testing::ScopedEnv env(kFilterVariable, "not a filter");
  EXPECT_TRUE(make_env_filter().enabled("ostrel_io_desktop", log::Level::kInfo)) << "falls back to the defaults";
}

TEST(LoggingTest, RecordTimesAndHourlyNames) {
  const system_clock::time_point t =
      std::chrono::sys_days{2026y / 12 / 14} + 17h + 20min + 30s + 123456us + 789ns;
  EXPECT_EQ(record_timestamp(t), "2026-12-14T17:20:30.123456Z");
  EXPECT_EQ(hourly_file_name(t), "app.log.2026-12-14-17");
}

class RetentionTest : public ::testing::Test {
 protected:
  // A file of `bytes` whose modification time is `age` before now_.
  void file(const std::string& name, size_t bytes, std::chrono::seconds age) {
    const fs::path p = dir_.WriteFile(name, std::string(bytes, 'x'));
    fs::last_write_time(p, std::chrono::clock_cast<std::chrono::file_clock>(now_ - age));
  }
  std::set<std::string> left() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
    return names;
  }
  Status clean(RetentionLimits limits) { return cleanup_old_logs(dir_.path(), limits, now_); }

  ostrel::testing::TempDir dir_;
  const system_clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(system_clock::now());
};

TEST_F(RetentionTest, KeepsTheNewestLogFilesUpToTheCount) {
  for (int i = 0; i < 12; ++i) file("f" + std::to_string(i) + ".log", 10, std::chrono::seconds(100 * (i + 1)));
  ASSERT_TRUE(clean({30 * 24h, 10, 1 << 20}));
  const auto names = left();
  EXPECT_EQ(names.size(), 10u);
  EXPECT_FALSE(names.contains("f10.log"));
  EXPECT_FALSE(names.contains("f11.log"));
}

TEST_F(RetentionTest, AgeSizeAndFutureTimes) {
  file("old.log", 10, 31 * 24h);
  file("future.log", 10, -3600s);  // counts as age zero
  file("big.log", 900, 10s);
  file("huge.log", 2000, 20s);       // would carry the total past 1000
  file("small-older.log", 50, 30s);  // still fits after huge.log was refused
  file("server.log.1", 10, 365 * 24h);
  ASSERT_TRUE(clean({30 * 24h, 50, 1000}));
  EXPECT_EQ(left(), (std::set<std::string>{"future.log", "big.log", "small-older.log", "server.log.1"}));
}

TEST_F(RetentionTest, HourlyFilesHaveAWalkOfTheirOwn) {
  const std::string current = hourly_file_name(now_);
  file(current, 600, 40 * 24h);  // the file being written is never removed
  file("app.log.2020-01-01-00", 10, 40 * 24h);  // too old
  file("app.log.2026-01-01-01", 600, 2h);
  file("app.log.2026-01-01-00", 600, 3h);  // past the total size with the newer one
  file("app.log.2025-12-31-23", 300, 4h);
  file("relay.log", 10, 1h);
  ASSERT_TRUE(clean({30 * 24h, 1, 1000}));
  EXPECT_EQ(left(), (std::set<std::string>{current, "app.log.2026-01-01-01", "app.log.2025-12-31-23", "relay.log"}));
}

// A long run: a busy hour goes on in numbered parts, and each new file
// cleans up the old ones as it starts, not only the next launch.
TEST_F(RetentionTest, AppLogFilesCapEachFileAndCleanUpWhileRunning) {
  const system_clock::time_point hour = std::chrono::floor<std::chrono::hours>(now_);
  const std::string line(99, 'r');  // 100 bytes with its line feed
  {
    file(hourly_file_name(hour), 1000, 30s);  // an earlier run filled this hour's first file
    AppLogFiles files(dir_.path(), RetentionLimits{30 * 24h, 50, 2400}, /*max_file_bytes=*/1000);
    ASSERT_TRUE(files.open(hour));
    EXPECT_EQ(files.current_name(), hourly_file_name(hour) + ".1");
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(files.write(hour + 1s, line));
    files.flush();
    EXPECT_EQ(files.current_name(), hourly_file_name(hour) + ".3");
    // The file being written aside, the first file and two parts would hold
    // 3000 bytes: the oldest went when the last part started.
    EXPECT_EQ(left(), (std::set<std::string>{hourly_file_name(hour) + ".1", hourly_file_name(hour) + ".2",
                                             hourly_file_name(hour) + ".3"}));
    EXPECT_EQ(fs::file_size(dir_.path() / (hourly_file_name(hour) + ".1")), 1000u);
    EXPECT_EQ(fs::file_size(dir_.path() / (hourly_file_name(hour) + ".3")), 500u);

    // A new hour starts its own first file and cleans up again (the parts
    // dated apart, so their order does not rest on the clock's grain).
    for (int part : {1, 2}) {
      fs::last_write_time(dir_.path() / (hourly_file_name(hour) + "." + std::to_string(part)),
                          std::chrono::clock_cast<std::chrono::file_clock>(now_ - std::chrono::seconds(30 - 10 * part)));
    }
    ASSERT_TRUE(files.write(hour + 1h, line));
    files.flush();
    EXPECT_EQ(files.current_name(), hourly_file_name(hour + 1h));
    EXPECT_EQ(left(), (std::set<std::string>{hourly_file_name(hour) + ".2", hourly_file_name(hour) + ".3",
                                             hourly_file_name(hour + 1h)}));
  }
  // A line longer than the cap still goes somewhere whole.
  AppLogFiles files(dir_.path(), RetentionLimits{30 * 24h, 50, 1 << 20}, /*max_file_bytes=*/10);
  ASSERT_TRUE(files.write(hour + 2h, line));
  files.flush();
  EXPECT_EQ(fs::file_size(dir_.path() / hourly_file_name(hour + 2h)), 100u);
}

TEST_F(RetentionTest, MissingDirectoryIsNotAnError) {
  EXPECT_TRUE(cleanup_old_logs(dir_.Path("nothing-here"), RetentionLimits::for_mode(false), now_));
}

// The process-wide facility through its life in order, from a process in
// which nothing has logged yet. Other tests of this program install it too,
// so the walk runs in a fresh copy of the test program (the threadsafe death
// test style starts one), and the failures it records are written to its
// standard error, which a failed check below shows.
void walk_through_the_facility() {
  ostrel::testing::TempDir dir;
  EXPECT_FALSE(get_log_paths().has_value());

  // A data "directory" that is a file: the logs directory cannot be made, the
  // console still gets the records and no paths are recorded.
  const fs::path not_a_dir = dir.WriteFile("file", "");
  ::testing::internal::CaptureStdout();
  Status failed = init(not_a_dir, /*development=*/false);
  logger("ostrel_io_desktop_lib::test").Info("to the console");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(get_log_paths().has_value());
  ASSERT_FALSE(console.empty());
  const auto record = nlohmann::ordered_json::parse(console.substr(0, console.find('\n')));
  EXPECT_EQ(record.dump().substr(0, 14), R"({"timestamp":")");
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_EQ(record["fields"]["message"], "to the console");
  EXPECT_EQ(record["target"], "ostrel_io_desktop_lib::test");
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));

  // With a usable directory the file output joins (the console was already
  // installed, so init reports that, but the file writer is in place).
  const fs::path data = dir.Path("data");
  (void)init(data, /*development=*/false);
  auto paths = get_log_paths();
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->to_json().dump(),
            nlohmann::ordered_json({{"logs_dir", (data / "logs").string()},
                                    {"app_log", (data / "logs/app.log").string()},
                                    {"server_log", (data / "logs/server.log").string()},
                                    {"server_error_log", (data / "logs/server-error.log").string()}})
                .dump());
  const auto before = system_clock::now();
  for (int i = 0; i < 2000; ++i) logger("ostrel_io_desktop_lib::test").Info("queued " + std::to_string(i));
  logger("ostrel::other").Info("filtered out");
  drain();
  const auto after = system_clock::now();
  std::string text;
  for (const auto& name : std::set<std::string>{hourly_file_name(before), hourly_file_name(after)}) {
    if (fs::exists(data / "logs" / name)) text += dir.ReadFile("data/logs/" + name);
  }
  EXPECT_NE(text.find(R"("message":"queued 1999")"), std::string::npos) << "drain writes what was queued";
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
}

TEST(LoggingInitTest, ConsoleFirstThenHourlyFileDrainedOnExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray failures;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
          walk_through_the_facility();
        }
        for (int i = 0; i < failures.size(); ++i) {
          const ::testing::TestPartResult& f = failures.GetTestPartResult(i);
          std::fprintf(stderr, "%s:%d: %s\n", f.file_name() ? f.file_name() : "?", f.line_number(), f.message());
        }
        std::exit(failures.size() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::desktop::utils::logging
