#pragma once

// The desktop's logging, installed once at start under the lib/runtime log
// layer: every record becomes one JSON line ("timestamp", "level", "fields"
// with "message", "target") written synchronously to standard output and,
// when the application data directory is known, through a bounded
// non-blocking queue to hourly files logs/app.log.YYYY-MM-DD-HH (UTC). Each
// output filters records by their target (module path) with the directives
// of OSTREL_IO_DESKTOP_LOG, or the default list. Records still queued are
// written to the file by `drain`, which every exit path calls first.
//
// Records name their module with the field "target", which `logger` adds:
//   const auto log = utils::logging::logger("ostrel_io_desktop_lib::state");
//   log.Info("Desktop state transition: ...");
//
// Thread contract: every function is safe from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::desktop::utils::logging {

// The environment variable holding the filter directives.
inline constexpr const char* kFilterVariable = "OSTREL_IO_DESKTOP_LOG";
// Records the file writer's queue holds before further records are dropped.
inline constexpr size_t kQueueCapacity = 128'000;

// The desktop's log paths, recorded by `init` when it was given a directory.
struct LogPaths {
  std::filesystem::path logs_dir;
  std::filesystem::path app_log;  // prefix of the hourly files
  std::filesystem::path server_log;
  std::filesystem::path server_error_log;  // reserved; nothing writes it

  static LogPaths for_logs_dir(const std::filesystem::path& logs_dir);
  // {"logs_dir", "app_log", "server_log", "server_error_log"}, in that order.
  nlohmann::ordered_json to_json() const;
};

// How long and how much of the old log files the clean-up keeps.
struct RetentionLimits {
  std::chrono::seconds max_age;
  size_t max_files;  // applies to "*.log" files only
  uint64_t max_total_bytes;

  // 7 days, 10 files, 100 MiB in development; 30 days, 50 files, 500 MiB
  // otherwise.
  static RetentionLimits for_mode(bool development);
};

// The most bytes one app.log file takes: a busy hour goes on in
// app.log.YYYY-MM-DD-HH.1, .2 and so on.
inline constexpr uint64_t kMaxAppLogFileBytes = 10'485'760;

// The hourly app.log files of one logs directory. Each line goes to the file
// of its UTC hour; a file that would grow past the size cap is followed by
// the hour's next part. Starting a new file while the application runs
// cleans up the old ones by `limits`, so a desktop that lives in the tray
// for weeks stays within them. One thread at a time uses it.
class AppLogFiles {
 public:
  AppLogFiles(std::filesystem::path dir, RetentionLimits limits, uint64_t max_file_bytes = kMaxAppLogFileBytes);
  ~AppLogFiles();
  AppLogFiles(const AppLogFiles&) = delete;
  AppLogFiles& operator=(const AppLogFiles&) = delete;

  // Opens the file for `t` (the first with room), without a clean-up: the
  // caller decides when the first one runs.
  [[nodiscard]] Status open(std::chrono::system_clock::time_point t);
  // Appends `line` and a line feed to the file for `t`.
  [[nodiscard]] Status write(std::chrono::system_clock::time_point t, std::string_view line);
  void flush();
  // The name of the open file; empty before the first open.
  const std::string& current_name() const { return name_; }

 private:
  Status open_part(std::chrono::system_clock::time_point t, int part);
  void close();

  std::filesystem::path dir_;
  RetentionLimits limits_;
  uint64_t max_file_bytes_;
  std::chrono::system_clock::time_point hour_;  // the UTC hour of the open file
  int part_ = 0;
  std::string name_;
  uint64_t size_ = 0;
  std::FILE* file_ = nullptr;
};

// A parsed list of filter directives: "prefix=level" or a bare "level"
// (trace, debug, info, warn, error, off), comma-separated; the longest
// matching module prefix wins.
class EnvFilter {
 public:
  // The directives of `spec`, or nullopt when any directive does not parse.
  static std::optional<EnvFilter> parse(std::string_view spec);
  // The default list: the desktop's own modules at info, the host toolkit's
  // at info, the async runtime's at warn; nothing else.
  static EnvFilter defaults();

  // Whether a record of `target` at `level` is written.
  bool enabled(std::string_view target, log::Level level) const;
  // The lowest level any directive lets through (for the runtime's cut-off).
  log::Level lowest() const;

 private:
  struct Directive {
    std::string prefix;  // empty for a bare level
    std::optional<log::Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

// The filter of OSTREL_IO_DESKTOP_LOG when it is set and parses, else the
// default list.
EnvFilter make_env_filter();

// Starts logging. With a directory D: console output first, then D/logs is
// created, the paths recorded, the hourly file opened behind its queue, and
// old log files cleaned up by the limits of `development`. Without one, or
// when D/logs cannot be made, only the console output is installed (and the
// error is returned in the second case). A second call replaces the paths
// and the file writer and then fails with "logging already initialized".
[[nodiscard]] Status init(const std::optional<std::filesystem::path>& app_data_dir, bool development);

// Whether `init` has installed the facility (console output at least).
bool installed();

// The recorded paths; nullopt before init, or after an init without a usable
// directory.
std::optional<LogPaths> get_log_paths();

// Writes every record still queued for the file and closes the file output;
// later records go to the console only. Every exit path of the desktop calls
// it before the process ends (it is also registered with atexit).
void drain();

// A logger whose records carry `target` as their module path.
log::Logger logger(std::string_view target);

// Logs at error level "<context>: <error>".
void log_error(std::string_view context, std::string_view error_text);

// Removes old log files from `logs_dir`: "*.log" files newest first by age,
// count and running total size; the hourly app.log files (and their parts)
// in a walk of their own by age and total size, never `writing`, the file
// being written (empty: the current hour's first file). A missing directory
// is not an error; a file that cannot be deleted is logged and skipped.
[[nodiscard]] Status cleanup_old_logs(const std::filesystem::path& logs_dir, const RetentionLimits& limits,
                                      std::chrono::system_clock::time_point now, std::string_view writing = {});

// "app.log.YYYY-MM-DD-HH" for the UTC hour of `t`.
std::string hourly_file_name(std::chrono::system_clock::time_point t);

// "2026-12-14T17:20:30.123456Z" for `t` (microseconds, UTC).
std::string record_timestamp(std::chrono::system_clock::time_point t);

}  // namespace ostrel::desktop::utils::logging
