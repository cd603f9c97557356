#pragma once

// A loopback TCP proxy for tests that need to lose a database and get it
// back, or to see what clients send: it listens on 127.0.0.1 (a port of its
// own choosing, or the one asked for) and forwards every connection to an
// upstream address. Cut() closes every forwarded connection and, until
// Restore(), closes new ones as soon as they are accepted, so clients see a
// server that dropped them and refuses them; the listening port stays the
// same throughout. Hold() makes it a server that takes connections and
// never answers them, until Cut() or Restore() closes them. With a watched byte string (a request line, say) it
// counts how often clients sent it, on every connection, kept alive or not.
//
// One thread owned by the proxy does all the forwarding; the public methods
// are safe from any thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class TcpProxy {
 public:
  struct Options {
    int listen_port = 0;  // 0: a port of the kernel's choosing
    std::string watch;    // counted in what clients send; empty: nothing
  };

  TcpProxy(std::string upstream_host, int upstream_port) : TcpProxy(std::move(upstream_host), upstream_port, Options{}) {}
  TcpProxy(std::string upstream_host, int upstream_port, Options options)
      : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port), watch_(std::move(options.watch)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(options.listen_port));
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::runtime_error("tcp proxy: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;
  ~TcpProxy() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    for (auto& [fd, peer] : peers_) ::close(fd);
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_fd_);
  }

  int port() const { return port_; }

  // How often clients have sent the watched byte string so far.
  uint64_t watched() const {
    std::lock_guard lock(mu_);
    return watched_;
  }

  // Drops every forwarded connection and refuses new ones; returns once the
  // forwarding thread has closed them.
  void Cut() { SetMode(Mode::kCut); }
  // Drops every forwarded connection and takes new ones without a word,
  // so a client's connect waits for its own timeout.
  void Hold() { SetMode(Mode::kHold); }
  // Forwards new connections again.
  void Restore() { SetMode(Mode::kForward); }

 private:
  enum class Mode { kForward, kCut, kHold };

  void SetMode(Mode mode) {
    std::unique_lock lock(mu_);
    mode_ = mode;
    const uint64_t want = ++requested_;
    Wake();
    done_.wait_for(lock, std::chrono::seconds(10), [&] { return applied_ >= want; });
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void CloseAll() {
    for (auto& [fd, peer] : peers_) ::close(fd);
    peers_.clear();
    clients_.clear();
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

  // Counts the watched string in `data` from client `fd`, including an
  // occurrence split across two reads.
  void Watch(int fd, const char* data, size_t size) {
    if (watch_.empty()) return;
    std::string& tail = clients_[fd];
    std::string text = tail + std::string(data, size);
    uint64_t found = 0;
    size_t counted_end = 0;  // past the last occurrence counted
    for (size_t at = text.find(watch_); at != std::string::npos; at = text.find(watch_, counted_end)) {
      ++found;
      counted_end = at + watch_.size();
    }
    // Keep what could be the start of the next occurrence: never a whole
    // one, nor a byte of one already counted.
    const size_t keep = std::min(text.size() - counted_end, watch_.size() - 1);
    tail = text.substr(text.size() - keep);
    if (found == 0) return;
    std::lock_guard lock(mu_);
    watched_ += found;
  }

  void ClosePair(int fd) {
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    const int peer = it->second;
    peers_.erase(it);
    peers_.erase(peer);
    clients_.erase(fd);
    clients_.erase(peer);
    ::close(fd);
    ::close(peer);
  }

  int ConnectUpstream() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    ::inet_pton(AF_INET, upstream_host_.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Loop() {
    for (;;) {
      Mode mode = Mode::kForward;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        mode = mode_;
        if (applied_ != requested_) {
          if (mode_ != Mode::kForward) {
            CloseAll();
          } else {
            for (int fd : held_) ::close(fd);
            held_.clear();
          }
          applied_ = requested_;
          done_.notify_all();
        }
      }
      std::vector<pollfd> fds;
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (const auto& [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;

      if (fds[0].revents != 0) {
        uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        continue;  // re-read the requested state first
      }
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          const int upstream = mode == Mode::kForward ? ConnectUpstream() : -1;
          if (mode == Mode::kHold) {
            held_.push_back(client);
          } else if (upstream < 0) {
            ::close(client);
          } else {
            peers_[client] = upstream;
            peers_[upstream] = client;
            clients_[client];
          }
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        auto it = peers_.find(fd);
        if (it == peers_.end()) continue;  // closed with its peer earlier in this round
        char buf[16384];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 && clients_.contains(fd)) Watch(fd, buf, static_cast<size_t>(n));
        if (n <= 0 || !WriteAll(it->second, buf, static_cast<size_t>(n))) ClosePair(fd);
      }
    }
  }

  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  const std::string upstream_host_;
  const int upstream_port_;
  const std::string watch_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::map<int, int> peers_;            // forwarding thread only: each end to its peer
  std::map<int, std::string> clients_;  // forwarding thread only: client ends, with their unmatched tail
  std::vector<int> held_;               // forwarding thread only: connections taken while holding

  mutable std::mutex mu_;
  std::condition_variable done_;
  bool stop_ = false;       // guarded by mu_
  Mode mode_ = Mode::kForward;  // guarded by mu_
  uint64_t requested_ = 0;  // guarded by mu_; Cut/Restore calls so far
  uint64_t applied_ = 0;    // guarded by mu_; of which the thread has acted on
  uint64_t watched_ = 0;    // guarded by mu_; occurrences of watch_ seen

  std::thread thread_;  // last: joined by the destructor before the rest goes
};

}  // namespace ostrel::testing
