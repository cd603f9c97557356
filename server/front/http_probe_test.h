#pragma once

// Probes of the server's HTTP front over plain sockets, for the front's tests
// and the server's process tests that need what an HTTP client library
// hides: a request whose announced body never (fully) arrives, and the
// server's memory use.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::front::probe {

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

// A socket connected to 127.0.0.1:`port`, or -1.
inline int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `head` (request line and headers, without the empty line) and then
// `sent` bytes of body to 127.0.0.1:`port`, and returns what the server
// answers: one whole response, or what came until it closed or 20 s passed. Sending stops quietly when the
// server has closed its end.
inline std::string RawExchange(int port, const std::string& head, size_t sent) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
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

// What a connection got until the server closed it or a wait ran out.
struct Conversation {
  std::string got;
  enum class End { kClosed, kReset, kTimeout } end = End::kTimeout;

  // The answers' status lines' codes in `got`, in order ("200", "400").
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
      out.push_back(got.substr(at + 9, 3));
    }
    return out;
  }
};

// Sends `bytes` to 127.0.0.1:`port` as they are, half-closes when
// `half_close`, and reads until the server closes or `wait` has passed
// without a byte.
inline Conversation Converse(int port, std::string_view bytes, bool half_close = false,
                             std::chrono::milliseconds wait = std::chrono::seconds(3)) {
  Conversation c;
  const int fd = Connect(port);
  if (fd < 0) return c;
  // Held back (MSG_MORE) when the half-close follows, so that the bytes and
  // the end arrive together even when this thread is held up between the
  // two calls: a server can only say its answer closes the connection when
  // the end came before it wrote the answer.
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (half_close ? MSG_MORE : 0));
  if (half_close) ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) {
      c.end = Conversation::End::kClosed;
      break;
    }
    if (n < 0) {
      c.end = Conversation::End::kReset;
      break;
    }
    c.got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return c;
}

// Whether the server has closed `fd` (its end read, or a reset), reading
// away any answer before it; waits at most `wait`.
inline bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) return true;
  }
}

// Sends `start` to 127.0.0.1:`port` at once, then one byte of `filler` every
// `every`, until the server closes the connection or `limit` passes. How
// long after the first byte the server closed it; nullopt when it never did.
inline std::optional<std::chrono::milliseconds> TrickleUntilClosed(int port, std::string_view start, char filler,
                                                                   std::chrono::milliseconds every,
                                                                   std::chrono::milliseconds limit) {
  const int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> closed;
  if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) >= 0) {
    while (std::chrono::steady_clock::now() - began < limit) {
      if (ClosedByServer(fd, every) || ::send(fd, &filler, 1, MSG_NOSIGNAL) < 0) {
        closed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        break;
      }
    }
  }
  ::close(fd);
  return closed;
}

// The threads of process `pid` (Threads in its status), or -1.
inline int64_t Threads(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoll(line.substr(8));
  }
  return -1;
}

// The resident memory of process `pid` in KiB (VmRSS), or -1.
inline int64_t ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace ostrel::front::probe
