/*
 * Turns the system's interface list into a set of address texts and reports when that set changes
 * for good. ScanInterfaces, or the scan given in Options, supplies the raw list and FilterAddrs
 * reduces it; Run stores the first result and then calls Check after each interval. Check compares
 * a scan with the stored set, waits out the debounce time, scans again, and calls the change
 * function if the second scan still differs. The mutex is held just to compare and store, not
 * during a scan, a wait or the callback.
 */
#include "relay/agent/netmon/netmon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrel::relay::netmon {
namespace {

std::string Join(const std::set<std::string>& s) {
  std::string out = "[";
  for (const std::string& a : s) {
    // Until the first address is added, out holds only "[", so a length above 1 means a separator
    // is due: a and b give "[a b]".
    if (out.size() > 1) out += " ";
    out += a;
  }
  return out + "]";
}

// Loopback or link-local unicast.
bool Ignored(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE;  // 127/8, 169.254/16
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) return true;
    // An IPv4 address written as ::ffff:a.b.c.d keeps its octets in bytes 12 to 15, so the two
    // IPv4 ranges are tested there as well.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      const uint8_t* b = v6.s6_addr + 12;
      return b[0] == 127 || (b[0] == 169 && b[1] == 254);
    }
    return false;
  }
  return true;  // not an IP address
}

}  // namespace

Result<std::vector<InterfaceAddr>> ScanInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(OsError("getifaddrs", "", errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    out.push_back({text, i->ifa_netmask != nullptr});
  }
  ::freeifaddrs(list);
  return out;
}

std::set<std::string> FilterAddrs(const std::vector<InterfaceAddr>& addrs) {
  std::set<std::string> out;
  for (const InterfaceAddr& a : addrs) {
    if (!a.has_mask || a.ip.empty() || Ignored(a.ip)) continue;
    out.insert(a.ip);
  }
  return out;
}

Monitor::Monitor(std::function<void()> on_change, const log::Logger& logger, Options options)
    : on_change_(std::move(on_change)), log_(logger.Component("netmon")), options_(std::move(options)) {}

Result<std::set<std::string>> Monitor::Scan() {
  Result<std::vector<InterfaceAddr>> r = options_.scan ? options_.scan() : ScanInterfaces();
  if (!r) return Fail(r.error());
  return FilterAddrs(*r);
}

void Monitor::Run(const Context& ctx) {
  Result<std::set<std::string>> first = Scan();
  if (!first) {
    // After a failed first scan addrs_ stays empty, so the next scan that finds a usable address
    // counts as a change.
    log_.Warn("initial interface scan failed", {{"error", first.error()}});
  } else {
    std::lock_guard lock{mu_};
    addrs_ = std::move(*first);
  }
  while (!ctx.WaitFor(options_.interval)) Check(ctx);
}

void Monitor::Check(const Context& ctx) {
  Result<std::set<std::string>> current = Scan();
  // A failed scan leaves the stored set alone, and the next interval tries again.
  if (!current) return;
  std::set<std::string> old;
  {
    std::lock_guard lock{mu_};
    if (*current == addrs_) return;
    old = addrs_;
  }
  log_.Info("network interface change detected, debouncing",
            {{"old", Join(old)}, {"new", Join(*current)}});
  // True means the context ended during the wait, so no callback is made while the agent shuts
  // down.
  if (ctx.WaitFor(options_.debounce)) return;
  Result<std::set<std::string>> stable = Scan();
  if (!stable) return;
  {
    // The second scan is compared with the stored set, not with the first scan. If the addresses
    // go from A to B and on to C within the debounce time, C is stored and the callback runs once.
    std::lock_guard lock{mu_};
    if (*stable == addrs_) return;  // the change went away
    addrs_ = *stable;
  }
  log_.Info("network change confirmed", {{"addrs", Join(*stable)}});
  // The new set is already stored and the lock released. The callback runs on Run's thread, so no
  // scan happens until it returns.
  on_change_();
}

}  // namespace ostrel::relay::netmon
