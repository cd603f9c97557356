#include "server/front/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <tuple>

namespace ostrel::front {
namespace {

// The most bytes one receive asks for: the library reads a head byte by
// byte, so every read is served from the buffer.
constexpr size_t kReceiveChunk = 16 << 10;

int PollTimeoutMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits up to `timeout` for `events` on `fd`; whether they came.
bool PollFor(int fd, short events, std::chrono::nanoseconds timeout) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  const auto until = Connection::Clock::now() + timeout;
  for (;;) {
    const int n = ::poll(&p, 1, PollTimeoutMillis(until - Connection::Clock::now()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One end's address as `ask` (getpeername or getsockname) gives it; empty
// when the socket does not say.
template <typename Ask>
std::pair<std::string, int> AddressOf(int fd, Ask ask) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (ask(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {"", 0};
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    port = ntohs(a->sin_port);
  }
  return {text, port};
}

}  // namespace

Connection::Connection(int fd, Options options) : fd_(fd), options_(options) {}

Connection::~Connection() { ::close(fd_); }

Connection::Fill Connection::FillNow(size_t limit) {
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  bool read_any = false;
  while (buffered().size() < limit) {
    const size_t want = std::min(kReceiveChunk, limit - buffered().size());
    const size_t old = buf_.size();
    buf_.resize(old + want);
    const ssize_t n = ::recv(fd_, buf_.data() + old, want, MSG_DONTWAIT);
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      read_any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Fill::kEnd;  // closed by the peer, or failed
  }
  return read_any ? Fill::kRead : Fill::kNothing;
}

void Connection::ReplacePrefix(size_t n, std::string_view text) {
  buf_.replace(off_, n, text);
}

void Connection::Discard() {
  buf_.clear();
  off_ = 0;
}

void Connection::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
  deadline_passed_ = false;
}

bool Connection::WaitReadable() const {
  std::chrono::nanoseconds wait = options_.read_timeout;
  if (deadline_) {
    const auto left = *deadline_ - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      deadline_passed_ = true;
      return false;
    }
    wait = std::min<std::chrono::nanoseconds>(wait, left);
  }
  if (PollFor(fd_, POLLIN, wait)) return true;
  if (deadline_ && Clock::now() >= *deadline_) deadline_passed_ = true;
  return false;
}

void Connection::BeginRequest(RequestFrame frame) {
  frame_ = std::move(frame);
  has_request_ = true;
  consumed_ = 0;
  body_read_ = false;
}

bool Connection::FramingSound() const {
  if (consumed_ < frame_.head_bytes) return false;
  if (body_read_) return true;
  return !frame_.chunked && consumed_ == frame_.head_bytes + frame_.length;
}

bool Connection::EndIsNext() {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) SetPeerClosed();
    return n == 0;
  }
}

bool Connection::ReadableWithin(std::chrono::nanoseconds wait) const { return PollFor(fd_, POLLIN, wait); }

bool Connection::is_readable() const { return off_ < buf_.size() || WaitReadable(); }

bool Connection::is_writable() const {
  // The end of the peer's input is no reason to stop: a client that has
  // half-closed after its request still reads the answer. A peer that has
  // gone entirely resets the connection at the first write, and the socket
  // then reports the error.
  if (!PollFor(fd_, POLLOUT, options_.write_timeout)) return false;
  pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
    // The gate read the whole head: a library that asks for more of it reads
    // the head otherwise than the gate did, and is refused rather than
    // waited for.
    if (consumed_ < frame_.head_bytes) return -1;
    for (;;) {
      if (!WaitReadable()) return -1;
      buf_.resize(kReceiveChunk);
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      buf_.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) break;
      if (n == 0) return 0;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }
  const size_t n = std::min(size, buf_.size() - off_);
  std::memcpy(ptr, buf_.data() + off_, n);
  off_ += n;
  consumed_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  const auto until = Clock::now() + options_.write_timeout;
  for (;;) {
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero() || !PollFor(fd_, POLLOUT, left)) return -1;
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  if (!remote_) remote_ = AddressOf(fd_, ::getpeername);
  std::tie(ip, port) = *remote_;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  if (!local_) local_ = AddressOf(fd_, ::getsockname);
  std::tie(ip, port) = *local_;
}

}  // namespace ostrel::front
