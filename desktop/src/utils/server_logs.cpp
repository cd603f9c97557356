/*
 * Appends text lines to a log file and shifts it into numbered backups as it grows. A line enters
 * through one of the two formatting functions or directly through write_line, which opens the file
 * if needed, decides on rotation, writes, and retries once after a failed write. The descriptor
 * and the byte count have a mutex each, and the two are never held together. The count is reset
 * from the file at each open and then advanced by successful writes.
 */
#include "desktop/src/utils/server_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <format>
#include <system_error>

#include "desktop/src/utils/json_time.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/process.h"

namespace ostrel::desktop::utils::server_logs {
namespace {

namespace fs = std::filesystem;

log::Logger log_() { return logging::logger("ostrel_io_desktop_lib::utils::server_logs"); }

}  // namespace

Result<std::shared_ptr<ServerLogWriter>> ServerLogWriter::create(fs::path path, size_t max_files, Rotation rotation) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail(OsError("mkdir", path.parent_path().string(), ec.value()));
  return std::shared_ptr<ServerLogWriter>(new ServerLogWriter(std::move(path), max_files, rotation));
}

// Replaces the extension instead of adding to it: server.log with n = 2 gives server.log.2.
fs::path ServerLogWriter::backup_path(size_t n) const {
  fs::path p = path_;
  p.replace_extension(std::format("log.{}", n));
  return p;
}

uint64_t ServerLogWriter::current_size() {
  std::lock_guard lock(size_mu_);
  return size_;
}

Status ServerLogWriter::open_log_file() {
  // The descriptor stays local until its size is known, so a failed open or stat leaves file_ as
  // it was. Appending keeps earlier content, which is why the size starts from fstat and not from
  // zero.
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return Fail(OsError("open", path_.string(), errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path_.string(), errno));
  {
    std::lock_guard lock(file_mu_);
    file_ = std::move(fd);
  }
  std::lock_guard lock(size_mu_);
  size_ = static_cast<uint64_t>(st.st_size);
  return OkStatus();
}

Status ServerLogWriter::write_locked(std::string_view line) {
  // Each line is written out at once, so nothing stays buffered in-process.
  if (Status written = WriteAll(file_.get(), line); !written) return written;
  return OkStatus();
}

Status ServerLogWriter::write_line(std::string_view text) {
  bool open;
  {
    std::lock_guard lock(file_mu_);
    open = file_.valid();
  }
  if (!open) {
    if (Status opened = open_log_file(); !opened) return opened;
  }
  std::string line(text);
  if (!line.ends_with('\n')) line.push_back('\n');

  const uint64_t size = current_size();
  // With kAboveLimit the line that crosses the limit still goes into the current file and the next
  // call rotates; otherwise rotation comes before the line that would cross it.
  if (rotation_ == Rotation::kAboveLimit ? size > kRotationLimit : size + line.size() > kRotationLimit) {
    log_().Debug("Rotating log file: " + Quote(path_.string()));
    if (Status rotated = rotate_logs(); !rotated) {
      log_().Error("Failed to rotate log file: " + rotated.error().message());
    }
  }

  Status first;
  {
    std::lock_guard lock(file_mu_);
    // A rotation that fails after closing the file leaves no descriptor. This line is then dropped
    // with an OK status, and the next call tries to open the file again.
    if (!file_.valid()) {
      log_().Warn("Log file not open, dropping log line");
      return OkStatus();
    }
    first = write_locked(line);
  }
  if (first) {
    std::lock_guard lock(size_mu_);
    size_ += line.size();
    return OkStatus();
  }
  log_().Warn("Write failed (" + first.error().message() + "), attempting to reopen log file");
  if (Status reopened = open_log_file(); !reopened) {
    log_().Error("Failed to reopen log file: " + reopened.error().message());
    return first;
  }
  {
    std::lock_guard lock(file_mu_);
    if (Status second = write_locked(line); !second) return second;
  }
  std::lock_guard lock(size_mu_);
  // Reopening has reset size_ to the real file length, so only the retried line is added.
  size_ += line.size();
  return OkStatus();
}

Status ServerLogWriter::rotate_logs() {
  {
    std::lock_guard lock(file_mu_);
    // Every line was written out when it came, so closing loses nothing.
    UniqueFd old = std::move(file_);
  }
  if (max_files_ >= 2) {
    // Goes from the oldest to the newest so that each target is vacated first. With max_files_ =
    // 4, n runs 2, 1, 0: .2 becomes .3, .1 becomes .2, the live file becomes .1.
    for (size_t n = max_files_ - 2 + 1; n-- > 0;) {
      const fs::path source = n == 0 ? path_ : backup_path(n);
      const fs::path target = backup_path(n + 1);
      std::error_code ec;
      if (!fs::exists(source, ec)) continue;
      if (fs::exists(target, ec)) {
        fs::remove(target, ec);
        if (ec) return Fail(OsError("remove", target.string(), ec.value()));
      }
      fs::rename(source, target, ec);
      if (ec) return Fail(OsError("rename", source.string(), ec.value()));
    }
  }
  return open_log_file();
}

void log_server_output(ServerLogWriter& writer, std::string_view line, bool is_stderr) {
  // Flooring to milliseconds makes %S print exactly three decimals, as in 05.678.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::string text =
      std::format("{:%Y-%m-%d %H:%M:%S} {} {}", now, is_stderr ? "[STDERR]" : "[STDOUT]", line);
  if (Status written = writer.write_line(text); !written) {
    log_().Error("Failed to write server log: " + written.error().message());
  }
}

void append_log_line(ServerLogWriter& writer, std::string_view text) {
  const std::string line = "[" + json_time::now() + "] " + std::string(text);
  if (Status written = writer.write_line(line); !written) {
    log_().Debug("Failed to write log line: " + written.error().message());
  }
}

}  // namespace ostrel::desktop::utils::server_logs
