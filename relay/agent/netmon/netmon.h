#pragma once

// Monitor watches the machine's network addresses and calls its change
// function once a change has held for the debounce time (a new Wi-Fi, a VPN
// coming up), so the tunnel can reconnect over the new route at once. It
// scans every `interval`; loopback and link-local addresses do not count.
// Run is called from one thread; the address set is guarded by a mutex.

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::relay::netmon {

// One address of an interface as the scan reports it.
struct InterfaceAddr {
  std::string ip;         // "192.168.1.20", "fe80::1"
  bool has_mask = false;  // the address came with a network mask
};

// Lists the machine's interface addresses.
using ScanFunc = std::function<Result<std::vector<InterfaceAddr>>()>;
// The real scan, over getifaddrs.
Result<std::vector<InterfaceAddr>> ScanInterfaces();

// The texts of the addresses that carry an IP and a mask, without loopback
// and link-local unicast addresses.
std::set<std::string> FilterAddrs(const std::vector<InterfaceAddr>& addrs);

struct Options {
  std::chrono::milliseconds interval{std::chrono::seconds(3)};
  std::chrono::milliseconds debounce{500};
  ScanFunc scan;  // empty: ScanInterfaces
};

class Monitor {
 public:
  // `logger` gets the field "component" = "netmon".
  Monitor(std::function<void()> on_change, const log::Logger& logger, Options options = {});

  // Scans once, then every interval until `ctx` ends.
  void Run(const Context& ctx);

 private:
  void Check(const Context& ctx);
  Result<std::set<std::string>> Scan();

  const std::function<void()> on_change_;
  const log::Logger log_;
  const Options options_;
  std::mutex mu_;
  std::set<std::string> addrs_;  // guarded by mu_
};

}  // namespace ostrel::relay::netmon
