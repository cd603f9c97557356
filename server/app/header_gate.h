#pragma once

// Where the HTTP front's connections wait for a request head. One thread
// watches every waiting connection's socket (epoll), reads what arrives into
// the connection's buffer and hands the connection on once its buffer holds
// a whole request head. No worker is spent on a connection that is idle
// between requests or still sending its header, so connections that never
// finish a header cannot take the workers complete requests need.
//
// Bounds: a connection waits at most `idle_timeout` for the first byte of a
// request, and at most `header_timeout` from that first byte to the end of
// the head, however slowly the bytes come. At most `max_waiting` connections
// wait at once: one more closes the one that has waited longest. A request
// line longer than `max_line_bytes` is answered 414, a longer head 431, and
// a head CheckRequestHead refuses with its status; each such connection is
// closed after the answer.
//
// Safe from any thread. `ready` is called on the gate's thread and must not
// block.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/app/connection.h"

namespace ostrel::app {

// What CheckRequestHead made of a request head.
struct HeadCheck {
  int status = 0;                 // 0: acceptable; else the status to answer with
  std::optional<std::string> rewritten;  // the head to serve instead, when it had to change
  uint64_t length = 0;            // the Content-Length announced, 0 when none
  bool chunked = false;           // the body comes in chunks
};

// Checks a whole request head (request line, header lines and the empty
// line) for what the HTTP library would take ambiguously: more than one
// Host header, Content-Length values that differ or are not numbers, a
// Content-Length together with Transfer-Encoding, and a Transfer-Encoding
// that does not end in one "chunked" are refused with 400; other codings
// before "chunked" with 501, as this server decodes none. A
// head with neither announces an empty body: it is rewritten with
// "Content-Length: 0", so that the body is not waited for until the
// connection closes.
HeadCheck CheckRequestHead(std::string_view head);

// The first line of `head` split at its blanks: the request target, empty
// when there is none.
std::string_view RequestTarget(std::string_view head);

class HeaderGate {
 public:
  struct Options {
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
    std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);
    size_t max_waiting = 4096;
    size_t max_line_bytes = 8192;
    size_t max_head_bytes = 64 << 10;
    // For a request to `path` (the target without its query), the most body
    // bytes read here before the connection is handed on: requests that need
    // no token (webhooks) then take a worker only once their whole body has
    // arrived, so bodies that never come cannot take the workers either. A
    // body in chunks to such a path is answered 411. 0 (or no function): the
    // worker reads the body.
    std::function<size_t(std::string_view path)> awaited_body_limit;
    // How long a refused connection's further bytes are read and dropped
    // after the answer, so that closing it does not reset the answer away.
    std::chrono::nanoseconds linger = std::chrono::seconds(1);
  };
  // Called with a connection whose buffer begins with a whole, checked
  // request head; `started` is when the head's first byte arrived.
  using Ready = std::function<void(std::unique_ptr<Connection> conn, Connection::Clock::time_point started)>;

  // Starts the gate's thread.
  HeaderGate(Options options, Ready ready);
  HeaderGate(const HeaderGate&) = delete;
  HeaderGate& operator=(const HeaderGate&) = delete;
  // Shutdown.
  ~HeaderGate();

  // Waits for `conn`'s next request head (its buffer may already hold one).
  // After Shutdown the connection is closed at once.
  void Admit(std::unique_ptr<Connection> conn);
  // Closes every waiting connection and stops the thread; Admit closes
  // from then on. Idempotent.
  void Shutdown();

  // Looks for a whole request head at the start of `conn`'s buffer (blank
  // lines before it dropped) and checks it: 0 when there is one, accepted
  // (and rewritten, see CheckRequestHead); -1 while it is incomplete; else
  // the status it must be refused with. For a worker that finds the next
  // request already read; any thread.
  int TakeHead(Connection& conn) const;
  // For a connection whose buffer begins with a whole, accepted head: -1
  // while a body the gate waits for is still coming (`want` is then the
  // bytes of head and body it waits for), a status to refuse with, or 0 when
  // a worker may serve it now. Any thread.
  int AwaitBody(const Connection& conn, size_t* want) const;

  // Connections waiting now (for tests and metrics).
  size_t waiting() const;

 private:
  struct Entry;
  void Loop(std::stop_token stop);
  // Registers what Admit queued. Gate thread only.
  void TakeAdmitted();
  // Looks at the entry's buffer after new bytes: hands it on, refuses it or
  // leaves it waiting. Gate thread only.
  void Examine(int fd);
  void Refuse(int fd, int status);
  void Drop(int fd);
  void SetDeadline(Entry& e, Connection::Clock::time_point deadline);

  const Options options_;
  const Ready ready_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> admitted_;  // guarded by mu_
  bool shutdown_ = false;                              // guarded by mu_
  size_t waiting_count_ = 0;                           // guarded by mu_; mirrors waiting_.size()

  // Gate thread only.
  std::unordered_map<int, std::unique_ptr<Entry>> waiting_;
  std::map<uint64_t, int> by_age_;                                        // admission order -> fd
  std::multimap<Connection::Clock::time_point, int> by_deadline_;         // deadline -> fd
  uint64_t next_seq_ = 0;

  std::jthread thread_;  // last: stopped before the members above go
};

}  // namespace ostrel::app
