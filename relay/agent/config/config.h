#pragma once

// The agent's command line. Each flag may be written with one or two leading
// dashes, its value as the next argument or after "="; a boolean flag takes
// no value of its own ("--stdin", or "--stdin=false"). Parsing stops at "--"
// or at the first argument that is not a flag. Pure functions, safe from any
// thread.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::relay::config {

// The command line is malformed (an unknown flag, a bad value, a missing
// value): the program prints the message and Usage() and exits with 2.
inline constexpr Sentinel kErrUsage{"usage"};
// "-h", "-help" (or with two dashes): the program prints Usage() and exits 0.
inline constexpr Sentinel kErrHelp{"flag: help requested"};

struct Config {
  std::string relay_url = "ws://localhost:8080/tunnel";
  int64_t port = 0;
  std::string subdomain;
  std::string log_level = "info";
  bool sidecar_events = false;
  bool stdin = false;
  std::string base_domain;
};

// Parses `args` (without the program name). Without --stdin the port must
// be given and lie in 1..65535 ("--port is required", "--port must be
// between 1 and 65535"); with --stdin it is checked after the init line.
[[nodiscard]] Result<Config> ParseFlags(const std::vector<std::string>& args);

// The usage text, ending with a newline.
std::string Usage();

}  // namespace ostrel::relay::config
