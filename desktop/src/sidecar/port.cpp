#include "desktop/src/sidecar/port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "desktop/src/sidecar/instance.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel::desktop::sidecar {
namespace {

namespace ae = error::app_errors;

log::Logger port_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::port"); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool accepts_connection(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr = loopback(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}



// The parent pid from /proc/<pid>/stat (after the parenthesised name), or -1.
pid_t parent_of(const std::string& proc, pid_t pid) {
  const std::string stat = read_proc_file(proc + "/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Whether process `pid` runs one of `programs`.
bool runs_one_of(const std::string& proc, pid_t pid, const std::vector<std::string>& programs) {
  // The kernel keeps 15 bytes of a program's name.
  const std::string comm = process_name(pid, proc);
  return std::any_of(programs.begin(), programs.end(),
                     [&](const std::string& name) { return !comm.empty() && comm == name.substr(0, 15); });
}

}  // namespace

std::string read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

std::string process_name(pid_t pid, const std::string& proc_dir) {
  std::string comm = read_proc_file(proc_dir + "/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

bool is_port_available(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr = loopback(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

error::AppResult<uint16_t> find_available_port() {
  constexpr size_t kSamples = 10;
  port_log().Debug("Attempting to find port via random sampling (" + std::to_string(kSamples) + " attempts)");
  std::vector<uint16_t> all(kPortRangeEnd - kPortRangeStart + 1);
  std::iota(all.begin(), all.end(), kPortRangeStart);
  std::vector<uint16_t> sample;
  std::sample(all.begin(), all.end(), std::back_inserter(sample), kSamples, std::mt19937{std::random_device{}()});
  std::shuffle(sample.begin(), sample.end(), std::mt19937{std::random_device{}()});
  for (uint16_t port : sample) {
    if (is_port_available(port)) {
      port_log().Info("Found available port " + std::to_string(port) + " (via random sampling)");
      return port;
    }
  }
  port_log().Debug("Random sampling exhausted, falling back to full scan");
  for (uint16_t port : all) {
    if (is_port_available(port)) {
      port_log().Info("Found available port " + std::to_string(port) + " (via full scan)");
      return port;
    }
  }
  return error::app_fail(ae::NoAvailablePorts{kPortRangeStart, kPortRangeEnd});
}

namespace {

// The value of `name` in a process's environment as /proc gives it (entries
// separated by NULs); nullopt when it is not set.
std::optional<std::string> environ_value(std::string_view environ, std::string_view name) {
  for (size_t start = 0; start < environ.size();) {
    size_t end = environ.find('\0', start);
    if (end == std::string_view::npos) end = environ.size();
    const std::string_view entry = environ.substr(start, end - start);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_orphan_server(pid_t pid, const OrphanOptions& options) {
  const std::string& proc = options.proc_dir;
  if (process_name(pid, proc).find("ostrel-server") == std::string::npos) return false;
  const std::string environ = read_proc_file(proc + "/" + std::to_string(pid) + "/environ");
  if (environ_value(environ, "OSTREL_IO_SIDECAR_EVENTS") != "1") return false;
  const pid_t ppid = parent_of(proc, pid);
  if (ppid < 0) return false;
  if (runs_one_of(proc, ppid, options.desktop_programs)) return false;
  // Reparented to the system's reaper or a service manager, or a parent that
  // no longer exists: a server whose parent still runs (a test program, a
  // shell) is left alone.
  return ppid <= 1 || !std::filesystem::exists(proc + "/" + std::to_string(ppid)) ||
         runs_one_of(proc, ppid, options.reapers);
}

std::optional<HeldProcess> HeldProcess::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  return HeldProcess(UniqueFd(static_cast<int>(fd)), pid);
}

bool HeldProcess::signal(int sig) const {
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
}

void cleanup_orphan_processes(const OrphanOptions& options) {
  std::error_code ec;
  // Processes come and go while /proc is listed: the non-throwing increment
  // ends the scan on an error instead of raising it.
  for (std::filesystem::directory_iterator it(options.proc_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Held first: what the checks read is this process's, or it has ended
    // and the kill below fails.
    std::optional<HeldProcess> held = HeldProcess::open(pid);
    if (!held || !is_orphan_server(pid, options)) continue;
    for (uint32_t port = kPortRangeStart; port <= kPortRangeEnd; ++port) {
      if (!accepts_connection(static_cast<uint16_t>(port))) continue;
      // Read while it lives: the home the desktop gave it, where its managed
      // PostgreSQL keeps its data.
      const std::optional<std::string> home =
          environ_value(read_proc_file(options.proc_dir + "/" + name + "/environ"), "OSTREL_IO_HOME");
      port_log().Warn("Found orphan ostrel-server process (PID " + std::to_string(pid) + "), killing it");
      // A process of another user stays, and so does its database.
      if (held->signal(SIGKILL) && home && !home->empty()) {
        stop_left_postmaster(*home, ForceQuitOptions{.proc_dir = options.proc_dir});
      }
      break;
    }
  }
  std::this_thread::sleep_for(options.settle);
}

}  // namespace ostrel::desktop::sidecar
