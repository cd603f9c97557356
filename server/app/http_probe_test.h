#pragma once

// Probes of the server's HTTP front over plain sockets, for the tests of
// this folder that need what an HTTP client library hides: a request whose
// announced body never (fully) arrives, and the server's memory use.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace ostrel::app::probe {

// Whether `got` holds one whole response: its head and as many body bytes
// as its Content-Length names.
inline bool WholeResponse(const std::string& got) {
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  const size_t at = got.find("Content-Length: ");
  if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
  return got.size() >= end + 4 + length;
}

// Sends `head` (request line and headers, without the empty line) and then
// `sent` bytes of body to 127.0.0.1:`port`, and returns what the server
// answers: one whole response, or what came until it closed or 20 s passed. Sending stops quietly when the
// server has closed its end.
inline std::string RawExchange(int port, const std::string& head, size_t sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return {};
  }
  const std::string start = head + "\r\n\r\n";
  (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  const std::string chunk(64 << 10, 'x');
  for (size_t done = 0; done < sent;) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), sent - done), MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  while (!WholeResponse(got)) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// The resident memory of process `pid` in KiB (VmRSS), or -1.
inline int64_t ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace ostrel::app::probe
