#pragma once

// ServerLogWriter owns logs/server.log, where every output line of the
// server process is kept with a UTC time stamp and its stream tag. It
// appends to the file, counts its size, rotates it into server.log.1 (newest)
// to server.log.<max_files - 1> before a line would carry it past 10 MiB,
// and reopens the file after a failed write. `log_server_output` formats one
// line and hands it to the writer.
//
// Thread contract: safe from any thread. The open file and the size count
// have locks of their own, never held together; the output monitor of one
// server start writes its lines one after the other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel::desktop::utils::server_logs {

// The live file is rotated before it would pass this many bytes.
inline constexpr uint64_t kRotationLimit = 10'485'760;

// When a line makes the writer rotate first.
enum class Rotation {
  kBeforeLimit,  // when the line would carry the file past the limit
  kAboveLimit,   // when the file already holds more than the limit
};

class ServerLogWriter {
 public:
  // Creates the parent directory of `path` (and missing ancestors); the file
  // itself is opened later. Fails with the directory's I/O error.
  [[nodiscard]] static Result<std::shared_ptr<ServerLogWriter>> create(std::filesystem::path path,
                                                                       size_t max_files,
                                                                       Rotation rotation = Rotation::kBeforeLimit);

  // Opens the live file for appending (creating it), replacing any file
  // already open, and sets the size count to its length. On failure the
  // previous state stays.
  [[nodiscard]] Status open_log_file();
  // Appends `text` and a line feed (unless it ends with one), rotating first
  // when the line would carry the file past the limit, and reopening once
  // after a failed write. A line that cannot be written is lost and the
  // error returned; with no file open after a failed rotation the line is
  // dropped and success returned.
  [[nodiscard]] Status write_line(std::string_view text);
  // Closes the live file, shifts the backups up by one (the oldest
  // replaced), renames the live file to backup 1 and opens a new one.
  [[nodiscard]] Status rotate_logs();
  const std::filesystem::path& path() const { return path_; }
  uint64_t current_size();
  // The path of backup n: "server.log.<n>".
  std::filesystem::path backup_path(size_t n) const;

 private:
  ServerLogWriter(std::filesystem::path path, size_t max_files, Rotation rotation)
      : path_(std::move(path)), max_files_(max_files), rotation_(rotation) {}
  [[nodiscard]] Status write_locked(std::string_view line);

  const std::filesystem::path path_;
  const size_t max_files_;
  const Rotation rotation_;
  std::mutex file_mu_;
  UniqueFd file_;  // guarded by file_mu_; invalid when no file is open
  std::mutex size_mu_;
  uint64_t size_ = 0;  // guarded by size_mu_
};

// Writes "<UTC %Y-%m-%d %H:%M:%S.mmm> [STDOUT]|[STDERR] <line>" through
// `writer`; a failure is logged ("Failed to write server log: ...") and the
// line lost.
void log_server_output(ServerLogWriter& writer, std::string_view line, bool is_stderr);

// Writes "[<UTC RFC 3339, offset +00:00>] <text>" through `writer`; a
// failure is logged at debug level and the line lost.
void append_log_line(ServerLogWriter& writer, std::string_view text);

}  // namespace ostrel::desktop::utils::server_logs
