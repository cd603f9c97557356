/*
 * Runs the relay agent as a child process and moves its input and output. Spawning ties the
 * child's output callbacks to one shared output task, which turns event lines on standard error
 * into queue entries and sends other lines to the logs. The reader drains the queue while a handle
 * guards writes to the child's standard input. The queue ends in two ways: closing comes from the
 * output side and still lets queued events out, while releasing comes from the reader and discards
 * them. The pid file written at spawn is what a later orphan cleanup reads to find a leftover
 * agent.
 */
#include "desktop/src/relay/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "desktop/src/sidecar/port.h"
#include "desktop/src/sidecar/protocol.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/process.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

namespace ostrel::desktop::relay {
namespace {

namespace ae = error::app_errors;
namespace fs = std::filesystem;
using utils::server_logs::append_log_line;

log::Logger process_log() { return utils::logging::logger("ostrel_io_desktop_lib::relay::process"); }

// A process this desktop did not start, held by a pidfd: a signal reaches
// the process that was checked, and its group only while it still leads it
// (a group whose leader lives keeps its id).
class PidProcess final : public host::Sidecar {
 public:
  explicit PidProcess(sidecar::HeldProcess held) : held_(std::move(held)) {}
  pid_t pid() const override { return held_.pid(); }
  Status write_stdin(std::string_view) override { return Fail("no standard input"); }
  void close_stdin() override {}
  Status signal(int sig) override {
    if (held_.signal(sig)) return OkStatus();
    return Fail(kErrProcessDone);
  }
  // A negative pid makes kill address the process group with that id, so a living process that
  // leads no group gets the error text of errno here instead of a signal.
  Status signal_group(int sig) override {
    if (!held_.alive()) return Fail(kErrProcessDone);
    if (::kill(-held_.pid(), sig) == 0) return OkStatus();
    return Fail(std::string(std::strerror(errno)));
  }

 private:
  const sidecar::HeldProcess held_;
};

// Zero comes back as a value, so the caller has to rule it out. Ten characters is the length of
// 4294967295, which also keeps the 64-bit sum from overflowing: "4294967296" passes the length
// check and fails the range check. Leading zeros count towards the ten.
std::optional<uint32_t> parse_pid(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a char above 127 must pass through
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The output task of one agent: logs every line, keeps relay.log and feeds
// the event queue.
struct OutputTask {
  std::shared_ptr<RelayEventQueue> queue;
  std::shared_ptr<utils::server_logs::ServerLogWriter> log;

  void append(const std::string& text) const {
    // The request may carry no log writer; lines then reach only the process log.
    if (log) append_log_line(*log, text);
  }
  // Invalid UTF-8 is replaced before anything else sees the line. A line that parses as an event
  // goes to the queue and the debug log but not to the log writer.
  void on_stderr(std::string raw) const {
    const std::string line = utf8::ReplaceInvalid(raw);
    if (std::optional<RelayEvent> event = parse_relay_event(line)) {
      // The text is built here because the next statement moves the event away.
      process_log().Debug("[RELAY EVENT] " + event->debug());
      (void)queue->offer(std::move(*event));  // a full queue drops it; the next event carries the facts
      return;
    }
    const std::string text = sidecar::strip_ansi(line);
    process_log().Warn("[RELAY STDERR] " + text);
    append("STDERR: " + text);
  }
  // Standard output is not searched for events: a JSON line arriving here is logged as plain text.
  void on_stdout(std::string raw) const {
    const std::string text = sidecar::strip_ansi(utf8::ReplaceInvalid(raw));
    process_log().Debug("[RELAY] " + text);
    append(text);
  }
  // Ends the stream without an exit event, so the reader gets what is still queued and then
  // kClosed.
  void on_error(std::string message) const {
    process_log().Error("[RELAY ERROR] " + message);
    append("ERROR: " + message);
    process_log().Info("Relay agent process output stream ended");
    queue->close();
  }
  void on_exit(std::optional<int> code, std::optional<int> signal) const {
    const std::string c = optional_text(code), s = optional_text(signal);
    process_log().Info("Relay agent process terminated: code=" + c + ", signal=" + s);
    append("TERMINATED: code=" + c + " signal=" + s);
    // This can block the calling thread while the queue is full. It has to come before close(), or
    // a reader could find the queue empty and closed and leave before the exit event arrives.
    if (!queue->send_waiting(RelayEvent::process_exited(code, signal))) {
      process_log().Error("Failed to send ProcessExited event — receiver dropped");
    }
    // The host reports the end after the last output line.
    process_log().Info("Relay agent process output stream ended");
    queue->close();
  }
};

}  // namespace

bool RelayEventQueue::offer(RelayEvent event) {
  {
    std::lock_guard lock(mu_);
    // The check and the push share one lock, so two senders cannot both take the last free place.
    if (released_ || closed_ || events_.size() >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  // One condition variable serves the reader and waiting senders, so everyone is woken; a single
  // wake-up could go to a thread that cannot proceed.
  cv_.notify_all();
  return true;
}

bool RelayEventQueue::send_waiting(RelayEvent event) {
  {
    std::unique_lock lock(mu_);
    // closed_ is left out of this condition on purpose of the wait: with a full queue, only a
    // receive or a release ends it.
    cv_.wait(lock, [&] { return released_ || events_.size() < capacity_; });
    // Tested again after the wait because release() also empties the queue, which would otherwise
    // look like room.
    if (released_) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

void RelayEventQueue::close() {
  {
    std::lock_guard lock(mu_);
    // Queued events stay in place; only later offers are refused.
    closed_ = true;
  }
  cv_.notify_all();
}

void RelayEventQueue::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    events_.clear();
  }
  cv_.notify_all();
}

RelayEventQueue::Item RelayEventQueue::receive_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !events_.empty() || closed_ || released_; };
  if (deadline) {
    // The condition is checked before the time, so a deadline already past still yields an event
    // that is waiting.
    if (!cv_.wait_until(lock, *deadline, ready)) return {Item::Kind::kTimeout, {}};
  } else {
    cv_.wait(lock, ready);
  }
  // Having passed the wait, an empty queue means closed or released. With two events queued at
  // close(), the reader gets kEvent twice and then kClosed.
  if (events_.empty()) return {Item::Kind::kClosed, {}};
  Item item{Item::Kind::kEvent, std::move(events_.front())};
  events_.pop_front();
  lock.unlock();
  cv_.notify_all();  // a sender may wait for room
  return item;
}

// pid_ is declared before child_ and so initialised first, which lets it read the pid before the
// pointer is moved.
RelayProcessHandle::RelayProcessHandle(std::shared_ptr<host::Sidecar> child)
    : pid_(child->pid()), child_(std::move(child)) {}

Status RelayProcessHandle::write_line(std::string_view line) {
  // Held across the write, so lines from two threads cannot mix and take_child() cannot remove the
  // child in the middle of one.
  std::lock_guard lock(mu_);
  if (!child_) return Fail("the relay agent is not running");
  return child_->write_stdin(line);
}

error::AppResult<void> RelayProcessHandle::write_port_changed(uint16_t port) {
  const std::string line = port_changed_line(port);
  std::lock_guard lock(mu_);
  if (!child_) return error::app_fail(ae::RelayNotRunning{});
  if (Status written = child_->write_stdin(line); !written) {
    process_log().Error("Relay stdin write failed: " + written.error().message());
    return error::app_fail(ae::RelayStdinWriteFailed{});
  }
  process_log().Info("Sent port_changed to relay agent: port=" + std::to_string(port));
  return {};
}

std::shared_ptr<host::Sidecar> RelayProcessHandle::take_child() {
  std::shared_ptr<host::Sidecar> child;
  {
    std::lock_guard lock(mu_);
    // Moving from a shared_ptr leaves it null, so later writes report that the agent is not
    // running and a second call neither closes the input again nor returns a child.
    child = std::move(child_);
  }
  if (child) child->close_stdin();
  return child;
}

std::shared_ptr<host::Sidecar> RelayProcessHandle::child() const {
  std::lock_guard lock(mu_);
  return child_;
}

bool relay_binary_exists(host::Host& host) {
  Result<fs::path> exe = host.executable_path();
  if (!exe) {
    process_log().Debug("Relay binary not found: " + exe.error().message());
    return false;
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(exe->parent_path() / kRelayProgram, ec);
  // On failure file_size returns the largest possible value, which would pass the size test below,
  // so the error is checked first.
  if (ec) return false;
  if (size <= kPlaceholderBytes) {
    process_log().Debug("Relay binary too small (" + std::to_string(size) + " bytes), likely placeholder");
    return false;
  }
  process_log().Debug("Relay binary found (" + std::to_string(size) + " bytes)");
  return true;
}

std::shared_ptr<host::Sidecar> unowned_process(sidecar::HeldProcess held) {
  return std::make_shared<PidProcess>(std::move(held));
}

void cleanup_orphan_relay(const fs::path& data_dir, const OrphanKill& kill, const std::string& proc_dir) {
  const fs::path path = data_dir / kPidFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed read leaves the file in place, so a later run can try again.
  if (in.bad()) return;
  in.close();
  // Pid 0 would mean the caller's own group to kill, and values above 0x7FFFFFFF do not fit a
  // 32-bit pid_t: 4294967295 would turn into -1.
  if (std::optional<uint32_t> pid = parse_pid(text); pid && *pid != 0 && *pid <= 0x7FFFFFFF) {
    const auto p = static_cast<pid_t>(*pid);
    // Held before its name is read, so the kill reaches the process checked.
    if (std::optional<sidecar::HeldProcess> held = sidecar::HeldProcess::open(p)) {
      const std::string name = lower(sidecar::process_name(p, proc_dir));
      if (name.find("ostrel-relay") != std::string::npos || name.find("ostrel_relay") != std::string::npos) {
        process_log().Info("Killing orphaned relay agent (PID " + std::to_string(p) + ")");
        // An empty std::function throws when called.
        if (kill) kill(std::move(*held));
      }
    }
  }
  // Reached for unreadable numbers and unrelated processes too, so a stale file is considered
  // once.
  fs::remove(path, ec);  // an error leaves nothing to do
}

std::vector<std::string> relay_args(const RelayConfig& config, uint16_t port) {
  return {"--relay-url", config.relay_url, "--port",      std::to_string(port), "--stdin", "--sidecar-events",
          "--log-level", config.log_level, "--base-domain", config.base_domain};
}

error::AppResult<SpawnedRelay> spawn_relay_process(host::Host& host, const RelayConfig& config,
                                                   const SpawnRequest& request) {
  auto queue = std::make_shared<RelayEventQueue>();
  // Queue and task exist before the spawn because output may arrive as soon as the child runs.
  // Each callback holds the task, which keeps the queue and log writer alive as long as the
  // callbacks are.
  auto task = std::make_shared<OutputTask>(OutputTask{queue, request.log});
  host::SidecarEvents events;
  events.on_stderr = [task](std::string line) { task->on_stderr(std::move(line)); };
  events.on_stdout = [task](std::string line) { task->on_stdout(std::move(line)); };
  events.on_error = [task](std::string message) { task->on_error(std::move(message)); };
  events.on_exit = [task](std::optional<int> code, std::optional<int> signal) { task->on_exit(code, signal); };

  host::SidecarSpec spec;
  spec.program = std::string(kRelayProgram);
  spec.args = relay_args(config, request.port);
  Result<std::unique_ptr<host::Sidecar>> spawned = host.spawn_sidecar(std::move(spec), std::move(events));
  if (!spawned) return error::app_fail(ae::RelaySpawnFailed{spawned.error().message()});
  std::shared_ptr<host::Sidecar> child = std::move(*spawned);
  const std::string pid = std::to_string(child->pid());
  process_log().Info("Spawned relay agent process with PID: " + pid);

  {
    std::ofstream out(request.data_dir / kPidFile, std::ios::binary | std::ios::trunc);
    out << pid;
    // Closed before the check so that an error while flushing shows in the stream state.
    out.close();
    if (!out) process_log().Warn("Failed to write relay PID file: " + std::string(std::strerror(errno)));
  }

  auto handle = std::make_shared<RelayProcessHandle>(child);
  if (Status sent = handle->write_line(init_line(request.subdomain)); !sent) {
    // An agent that never got its init line would wait for it forever.
    (void)child->signal_group(SIGKILL);
    return error::app_fail(
        ae::RelaySpawnFailed{"Failed to write init message to relay stdin: " + sent.error().message()});
  }
  process_log().Info("Sent init message to relay agent (PID " + pid + ")");
  return SpawnedRelay{std::move(handle), std::move(queue)};
}

}  // namespace ostrel::desktop::relay
