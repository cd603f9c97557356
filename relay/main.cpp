// ostrel-relay: holds a WebSocket tunnel to the relay service and forwards
// each tunnelled webhook request to the local server on 127.0.0.1.

#include <signal.h>

#include <string>
#include <vector>

#include "relay/run.h"

int main(int argc, char** argv) {
  // A closed pipe on standard error must not end the agent mid-shutdown.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::relay::ProgramIo io;
  io.handle_signals = true;
  return ostrel::relay::Main(args, std::move(io));
}
