#pragma once

// The record of one server launch, shared by the manager's files (start and
// stop, the output monitor, the health monitor). Not part of the manager's
// interface.

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "desktop/src/sidecar/manager.h"

namespace ostrel::desktop::sidecar {

// One server process and everything that lives only as long as it does.
struct ServerManager::Launch {
  uint16_t port = 0;
  std::shared_ptr<host::Sidecar> child;  // set right after the spawn
  pid_t pid = 0;
  std::stop_source scope;       // the launch's cancellation scope
  ExitSignal exit;              // set when the process has ended
  std::atomic<bool> stopping{false};  // its end was asked for
  std::atomic<bool> starting{true};   // the start routine still waits on it
  std::atomic<bool> stop_asked{false};  // a stop ended it while it started: no failure
  StartupQueue queue;
  std::shared_ptr<RecentLogBuffer> buffer;
  std::shared_ptr<utils::server_logs::ServerLogWriter> writer;
  std::mutex output_mu;  // one output line at a time, in arrival order
  std::mutex monitor_mu;
  std::jthread monitor;  // guarded by monitor_mu: the health monitor, in scope

  // Ends the scope before the monitor thread is joined.
  ~Launch() { scope.request_stop(); }
};

}  // namespace ostrel::desktop::sidecar
