#pragma once

// The relay agent as a child process of the desktop: the check that a real
// `ostrel-relay` lies beside the executable, the removal of an agent left
// over from an earlier run (by relay.pid), the spawn with its command line,
// relay.pid and init line, the handle through which its standard input is
// written, and the output task that keeps logs/relay.log and turns the
// agent's event lines into RelayEvents on a bounded queue.
//
// Thread contract: every function and member is safe from any thread. The
// output callbacks run on the host's reader threads of the child.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/relay/config.h"
#include "desktop/src/relay/protocol.h"
#include "desktop/src/sidecar/port.h"
#include "desktop/src/utils/server_logs.h"

namespace ostrel::desktop::relay {

inline constexpr size_t kEventQueueCapacity = 64;
inline constexpr uint64_t kPlaceholderBytes = 1'000'000;
inline constexpr std::string_view kRelayProgram = "ostrel-relay";
inline constexpr std::string_view kPidFile = "relay.pid";

// The events of one agent process. Lines are offered without waiting (and
// dropped when the queue is full or no longer read); the process end waits
// for room until the reader lets go, so it is never dropped while someone
// reads.
class RelayEventQueue {
 public:
  explicit RelayEventQueue(size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}

  // False when the event was dropped.
  bool offer(RelayEvent event);
  // Waits for room; false when the reader has let go.
  bool send_waiting(RelayEvent event);
  // The output has ended: the reader sees it once the queue is empty.
  void close();
  // The reader is done: waiting senders return, later events are dropped.
  void release();

  struct Item {
    enum class Kind { kEvent, kClosed, kTimeout };
    Kind kind = Kind::kClosed;
    RelayEvent event;
  };
  // The next event; kTimeout once `deadline` (when given) has passed.
  Item receive_until(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RelayEvent> events_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool released_ = false;          // guarded by mu_
};

// The running agent: its child (absent once a stop took it) and its pid.
// Writes to its standard input are serialised.
class RelayProcessHandle {
 public:
  explicit RelayProcessHandle(std::shared_ptr<host::Sidecar> child);

  pid_t pid() const { return pid_; }
  // Writes the port change line. RelayNotRunning without a child,
  // RelayStdinWriteFailed when the write fails.
  [[nodiscard]] error::AppResult<void> write_port_changed(uint16_t port);
  // Writes `line` as it is; the write's error otherwise.
  [[nodiscard]] Status write_line(std::string_view line);
  // Takes the child out of the handle and closes its standard input, which
  // the agent takes as the request to stop. Null when already taken.
  std::shared_ptr<host::Sidecar> take_child();
  // The child, still in the handle (null once taken).
  std::shared_ptr<host::Sidecar> child() const;

 private:
  const pid_t pid_;
  mutable std::mutex mu_;
  std::shared_ptr<host::Sidecar> child_;  // guarded by mu_
};

// Whether `ostrel-relay` beside the executable is larger than a placeholder
// (more than 1,000,000 bytes).
bool relay_binary_exists(host::Host& host);

// A process this desktop did not start, held since it was checked, for
// stopping an agent that an earlier run left behind. Signals go to that
// process (and its process group while it leads it); once it has ended
// they fail with kErrProcessDone. It has no standard input.
std::shared_ptr<host::Sidecar> unowned_process(sidecar::HeldProcess held);

// Shuts one leftover agent down (without waiting for it here).
using OrphanKill = std::function<void(sidecar::HeldProcess held)>;

// Reads relay.pid in `data_dir`: a pid (blanks around it and one leading
// "+" allowed) of a living process whose name contains "ostrel-relay" or
// "ostrel_relay" is handed to `kill`. The file is then removed, unless it
// could not be read.
void cleanup_orphan_relay(const std::filesystem::path& data_dir, const OrphanKill& kill,
                          const std::string& proc_dir = "/proc");

struct SpawnedRelay {
  std::shared_ptr<RelayProcessHandle> handle;
  std::shared_ptr<RelayEventQueue> events;
};

struct SpawnRequest {
  uint16_t port = 0;
  std::optional<std::string> subdomain;
  std::filesystem::path data_dir;
  // Where the output task writes relay.log.
  std::shared_ptr<utils::server_logs::ServerLogWriter> log;
};

// The agent's arguments, in order: --relay-url, --port, --stdin,
// --sidecar-events, --log-level, --base-domain.
std::vector<std::string> relay_args(const RelayConfig& config, uint16_t port);

// Spawns `ostrel-relay` beside the executable with relay_args, writes
// relay.pid (a failure is only logged) and the init line, and starts the
// output task. RelaySpawnFailed when the spawn or the init line fails (a
// child whose init line failed is killed).
[[nodiscard]] error::AppResult<SpawnedRelay> spawn_relay_process(host::Host& host, const RelayConfig& config,
                                                                 const SpawnRequest& request);

}  // namespace ostrel::desktop::relay
