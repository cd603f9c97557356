#pragma once

// A server instance that holds the run directory's lock: the server writes
// its pid into run/server.pid beside run/server.lock, and a second server
// cannot start while the first lives. `get_conflicting_instance` reports the
// recorded process; `force_quit_instance` kills it, on the user's request,
// and removes both files. The run directory is the one the desktop's own
// server uses: in managed mode the application data directory's run/,
// otherwise $OSTREL_IO_HOME/run, else ~/.ostrel/run.
//
// Thread contract: plain synchronous functions, safe from any thread;
// `force_quit_instance` sleeps the calling thread while it waits.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/host/host.h"

namespace ostrel::desktop::sidecar {

struct ConflictingInstance {
  uint32_t pid = 0;
  bool alive = false;
  std::string pid_path;
  std::string lock_path;
  nlohmann::ordered_json to_json() const;
};

struct ForceQuitResult {
  bool success = false;
  uint32_t pid = 0;
  std::string message;
  bool pid_cleaned = false;
  bool lock_cleaned = false;
  nlohmann::ordered_json to_json() const;
};

struct ForceQuitOptions {
  int probes = 20;
  std::chrono::milliseconds probe_interval{100};
  std::string proc_dir = "/proc";
};

// The run directory as the desktop's server gets it.
std::optional<std::filesystem::path> runtime_dir(host::Host& host);

// The process recorded in server.pid (a decimal number, "+" allowed,
// surrounded by white space), or nullopt when there is none or it is not a
// pid of 1..2^31-1.
std::optional<ConflictingInstance> get_conflicting_instance(host::Host& host);

// The managed PostgreSQL a killed server of home `home` leaves running (it
// cannot stop its own database): its postmaster, recorded in
// home/postgres/data, is told to shut down fast, so nothing of the server is
// left and the next start finds the data directory free; then waits for it
// as `options` say. Only a process named postgres working in that data
// directory is signalled, held by a pidfd from the check to the signal.
void stop_left_postmaster(const std::filesystem::path& home, const ForceQuitOptions& options = {});

// Kills the recorded server instance `pid` (SIGKILL), waits for it to go and
// removes server.pid and server.lock. Acts only on a pid of 1..2^31-1 that
// equals the one in server.pid and, while alive, names a process called
// "ostrel-server"; any other pid is answered with success false and nothing
// is signalled or removed. A recorded process that is already gone only has
// its files removed.
ForceQuitResult force_quit_instance(host::Host& host, uint32_t pid, const ForceQuitOptions& options = {});

}  // namespace ostrel::desktop::sidecar
