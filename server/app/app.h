#pragma once

// The server's start-up and run, called by main(). Today it loads the
// environment, sets up logging and the event lines, takes the per-user
// instance lock and holds it until SIGINT or SIGTERM; the composition of the
// services grows here.
//
// Requires: called once, from the main thread, before any other thread of
// the process exists (it changes the process environment and the signal mask
// that later threads inherit).

#include <string_view>

namespace ostrel::app {

inline constexpr std::string_view kServiceName = "ostrel-server";

// Runs the server to its end and returns the process exit status: 0 after an
// orderly stop on SIGINT or SIGTERM, 1 when start-up fails. Some failures end
// the process directly through a fatal log record (status 1).
int Run();

}  // namespace ostrel::app
