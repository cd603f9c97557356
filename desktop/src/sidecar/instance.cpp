/*
 * Finds the server recorded in the run directory and, on request, ends it and clears its files.
 * Both entry points resolve the directory with `runtime_dir` and read the pid through the same
 * strict parser, afresh on each call, so nothing is cached between them. A force-quit runs in a
 * fixed order: open a hold on the process, check record and name, kill, wait, stop the database
 * left behind, and remove the files last. A step that fails before the removal leaves both files
 * in place.
 */
#include "desktop/src/sidecar/instance.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "desktop/src/sidecar/port.h"
#include "desktop/src/state/pg_state.h"
#include "desktop/src/sidecar/protocol.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

namespace ostrel::desktop::sidecar {
namespace {

log::Logger instance_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::instance"); }

// pid_t is a signed 32-bit number, so a larger value would turn negative in the cast: 4294967295
// becomes -1, which kill() takes as every process it may signal.
constexpr uint32_t kMaxPid = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

std::string quoted_path(const std::filesystem::path& p) { return debug_quote(p.string()); }

// These texts end up in JSON, and nlohmann's dump throws by default on bytes that are not UTF-8.
std::string path_text(const std::filesystem::path& p) { return utf8::ReplaceInvalid(p.string()); }

// Accepts decimal digits with one optional "+": "+17" gives 17, while "+", "++17" and "-17" give
// nullopt. Zero and values above kMaxPid pass, so callers check the range themselves.
std::optional<uint32_t> parse_pid(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `value` is below 2^32 when multiplied and the 64-bit sum cannot
    // overflow. 4294967296 is refused at its last digit.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> read_pid_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The whole file has to be one number: "12\n34" is refused because of the inner line break. A
  // file that cannot be opened gives the same nullopt.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return parse_pid(text);
}

// Signal 0 delivers nothing and just tests whether the pid can be signalled. A zombie still
// passes, which is why `still_running` looks further.
bool probe(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Whether a killed process is still there: a zombie waiting for its parent
// to collect it has gone as far as it can.
bool still_running(const std::string& proc, uint32_t pid) {
  if (!probe(pid)) return false;
  const std::string stat = read_proc_file(proc + "/" + std::to_string(pid) + "/stat");
  // The program name in stat may itself contain ")", so the last one is searched; the state letter
  // stands two characters on. In "42 (a) b) Z 1" that finds Z. A short or empty text counts as
  // running, and the next probe decides.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}


// Removes `path`; success or "not found" counts as cleaned.
bool remove_file(const std::filesystem::path& path, std::string_view what) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  instance_log().Warn("Failed to remove " + std::string(what) + " " + quoted_path(path) + ": " + std::strerror(errno));
  return false;
}

// Waits until the held process has ended, as far as the options let it.
bool wait_gone(const HeldProcess& process, const ForceQuitOptions& options) {
  // With the defaults this polls 20 times at 100 ms, about two seconds at most. `alive` asks the
  // hold, so a new process under the same pid is not waited for; `still_running` ends the wait at
  // a zombie.
  for (int i = 0; i < options.probes && process.alive() && still_running(options.proc_dir, process.pid()); ++i) {
    std::this_thread::sleep_for(options.probe_interval);
  }
  // Asked once more, since the process may have ended during the last sleep.
  return !process.alive() || !still_running(options.proc_dir, process.pid());
}

}  // namespace

nlohmann::ordered_json ConflictingInstance::to_json() const {
  nlohmann::ordered_json out;
  out["pid"] = pid;
  out["alive"] = alive;
  out["pid_path"] = pid_path;
  out["lock_path"] = lock_path;
  return out;
}

nlohmann::ordered_json ForceQuitResult::to_json() const {
  nlohmann::ordered_json out;
  out["success"] = success;
  out["pid"] = pid;
  out["message"] = message;
  out["pid_cleaned"] = pid_cleaned;
  out["lock_cleaned"] = lock_cleaned;
  return out;
}

void stop_left_postmaster(const std::filesystem::path& home, const ForceQuitOptions& options) {
  const std::filesystem::path data = home / "postgres" / "data";
  std::ifstream in(data / "postmaster.pid");
  std::string first;
  // postmaster.pid has more lines after the pid, so just the first is parsed, unlike server.pid,
  // which is read whole.
  if (!in || !std::getline(in, first)) return;
  const std::optional<uint32_t> pid = parse_pid(first);
  if (!pid || *pid == 0 || *pid > kMaxPid) return;
  // The hold comes before the checks on name and directory, so they and the signal concern one
  // process.
  std::optional<HeldProcess> postmaster = HeldProcess::open(static_cast<pid_t>(*pid));
  if (!postmaster) return;
  std::error_code ec;
  const std::filesystem::path cwd =
      std::filesystem::read_symlink(options.proc_dir + "/" + std::to_string(*pid) + "/cwd", ec);
  // `ec` from read_symlink is tested first because `equivalent` writes to it again. `equivalent`
  // compares the files themselves, not their spelling, so a data directory reached through a
  // symbolic link still matches.
  if (ec || process_name(postmaster->pid(), options.proc_dir) != "postgres" ||
      !std::filesystem::equivalent(cwd, data, ec)) {
    return;
  }
  instance_log().Info("Stopping the managed PostgreSQL of the killed server (pid " + std::to_string(*pid) + ")");
  // SIGINT asks PostgreSQL for a fast shutdown, which disconnects clients; SIGTERM would wait for
  // them to leave.
  if (!postmaster->signal(SIGINT)) return;  // it has ended meanwhile
  if (!wait_gone(*postmaster, options)) {
    instance_log().Warn("The managed PostgreSQL (pid " + std::to_string(*pid) + ") is still stopping; "
                        "the next start finishes it");
  }
}

std::optional<std::filesystem::path> runtime_dir(host::Host& host) {
  // A managed-mode server is given the application data directory as its
  // home; the others inherit the desktop's own.
  if (Result<std::filesystem::path> data = host.app_data_dir()) {
    // Needs a successful read, a stored state and managed mode; otherwise the environment below
    // decides.
    auto pg = state::read_pg_state(*data);
    if (pg && *pg && (*pg)->mode == state::PgMode::kManaged) return *data / "run";
  }
  if (const char* home = std::getenv("OSTREL_IO_HOME"); home != nullptr) return std::filesystem::path(home) / "run";
  if (const char* user_home = std::getenv("HOME"); user_home != nullptr && *user_home != '\0') {
    return std::filesystem::path(user_home) / ".ostrel" / "run";
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir) / ".ostrel" / "run";
  }
  return std::nullopt;
}

std::optional<ConflictingInstance> get_conflicting_instance(host::Host& host) {
  std::optional<std::filesystem::path> dir = runtime_dir(host);
  if (!dir) return std::nullopt;
  const std::filesystem::path pid_path = *dir / "server.pid";
  std::optional<uint32_t> pid = read_pid_file(pid_path);
  // 0 and values above 2^31-1 name a process group or every process, not a
  // server.
  if (!pid || *pid == 0 || *pid > kMaxPid) return std::nullopt;
  // A dead pid is still reported, with alive false, so leftover files can be cleared through
  // `force_quit_instance`.
  return ConflictingInstance{*pid, probe(*pid), path_text(pid_path), path_text(*dir / "server.lock")};
}

ForceQuitResult force_quit_instance(host::Host& host, uint32_t pid, const ForceQuitOptions& options) {
  ForceQuitResult result;
  result.pid = pid;
  std::optional<std::filesystem::path> dir = runtime_dir(host);
  if (!dir) {
    result.message = "Could not resolve runtime directory.";
    return result;
  }
  const std::filesystem::path pid_path = *dir / "server.pid";
  const std::filesystem::path lock_path = *dir / "server.lock";

  // Only the recorded server instance: a pid from the page is checked against
  // the pid file and the process's name before anything is signalled.
  // The process is held by a pidfd before its name is read, so the name
  // checked and the process killed are one, even if the pid is handed on.
  const std::optional<uint32_t> recorded = read_pid_file(pid_path);
  const bool in_range = pid >= 1 && pid <= kMaxPid;
  std::optional<HeldProcess> held = in_range ? HeldProcess::open(static_cast<pid_t>(pid)) : std::nullopt;
  // An empty `recorded` equals no pid, so a missing or malformed pid file refuses the request. An
  // empty `held` passes as a process already gone: the kill is skipped and the files are removed.
  if (!in_range || recorded != pid || (held && process_name(held->pid(), options.proc_dir) != "ostrel-server")) {
    result.message =
        "Process " + std::to_string(pid) + " is not the server instance recorded in " + path_text(pid_path) + ".";
    return result;
  }

  if (held) {
    if (!held->signal(SIGKILL)) {
      // Saved at once, because the `alive` call may overwrite errno. A failed signal to a process
      // that has ended meanwhile is no failure and goes on to the wait.
      const int err = errno;
      if (held->alive()) {
        result.message = "Failed to kill process " + std::to_string(pid) + ": " + std::strerror(err);
        return result;
      }
    }
    if (!wait_gone(*held, options)) {
      result.message =
          "Process " + std::to_string(pid) + " did not exit after SIGKILL. It may require manual intervention.";
      return result;
    }
    // The killed server could not stop its own database.
    stop_left_postmaster(dir->parent_path(), options);
  }

  result.pid_cleaned = remove_file(pid_path, "PID file");
  result.lock_cleaned = remove_file(lock_path, "lock file");
  // Success means the process is gone. A file that could not be removed shows in its flag and the
  // message; if both remain, the message names the PID file.
  result.success = true;
  const std::string p = std::to_string(pid);
  if (result.pid_cleaned && result.lock_cleaned) {
    result.message = "Process " + p + " terminated and files cleaned up.";
  } else if (result.pid_cleaned) {
    result.message = "Process " + p + " terminated but could not remove lock file. You may need to delete " +
                     path_text(lock_path) + " manually.";
  } else {
    result.message = "Process " + p + " terminated but could not remove PID file. You may need to delete " +
                     path_text(pid_path) + " manually.";
  }
  return result;
}

}  // namespace ostrel::desktop::sidecar
