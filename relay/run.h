#pragma once

// The ostrel-relay program: its command line, console log, event lines,
// init and port lines on standard input, the tunnel, and its exit codes (0
// after a signal or the end of standard input, 1 on a fatal error, 2 for a
// malformed command line). main() calls Main; tests call it in-process with
// their own streams, clock and limits.

#include <chrono>
#include <string>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/error.h"
#include "relay/agent/sidecar/sidecar.h"
#include "relay/agent/tunnel/tunnel.h"

namespace ostrel::relay {

struct ProgramIo {
  int stdin_fd = 0;
  int stdout_fd = 1;  // the console log
  // Event lines and the fatal line; empty: standard error.
  sidecar::Emitter::Writer stderr_writer;
  // End the run on SIGINT and SIGTERM. Requires: called before the process
  // starts any other thread, so that those threads inherit the blocked set.
  bool handle_signals = false;
  // Install the console log on stdout_fd (tests that share the process's
  // log may leave it off).
  bool install_log_sink = true;
  // The clock of event timestamps, the heartbeat and the reconnection
  // window; null: the real clock.
  const Clock* clock = nullptr;
  std::chrono::nanoseconds init_timeout{std::chrono::seconds(5)};
  tunnel::Options tunnel;
};

// The agent's run: returns its final error (OK after a signal or the end of
// standard input).
[[nodiscard]] Status Run(const std::vector<std::string>& args, ProgramIo& io);

// Run, then the exit code; prints the usage text (exit 2) or
// "fatal: <error>" (exit 1) on the program's standard error.
int Main(const std::vector<std::string>& args, ProgramIo io);

}  // namespace ostrel::relay
