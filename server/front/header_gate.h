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
// a head ReadRequestHead refuses with its status; each such connection is
// closed after the answer. The bytes buffered here for all connections
// together stay within `max_buffered_bytes`: beyond it, the connections that
// have waited longest close. A connection the gate hands on carries the
// gate's reading of its head (Connection::frame), the one everything after
// goes by.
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

#include "server/front/connection.h"

namespace ostrel::front {

// What ReadRequestHead made of the bytes at the start of a connection.
struct HeadReading {
  // 0: a whole head, accepted; -1: not whole yet, and nothing in it refused
  // so far; else the status to refuse it with.
  int status = -1;
  size_t end = 0;  // the head's bytes as they came, its empty line included
  // The head to hand on instead of those bytes, when it had to change (see
  // ReadRequestHead); frame.head_bytes counts the head handed on.
  std::optional<std::string> rewritten;
  RequestFrame frame;
};

// Reads a request head at the start of `bytes` (which may hold less or more
// than one) in the one form the HTTP library reads the same way, and
// refuses with 400 what it could read otherwise, as soon as the offending
// line is there: a line not ended by CRLF (a bare LF, which the library
// takes for no line end at all), a request line that is not exactly method,
// target and HTTP/1.0 or HTTP/1.1 apart by single blanks, a header line
// beginning with a blank (a folded line), a name that is not a token (a
// blank before the colon), a value with control bytes, a second Host or
// Authorization, Content-Length values that differ or are not one number,
// a Content-Length together with Transfer-Encoding, and a Transfer-Encoding
// that does not end in one "chunked"; other codings before "chunked" get
// 501, as this server decodes none. A request line longer than
// `max_line_bytes` gets 414, a longer header line or a head longer than
// `max_head_bytes` 431.
//
// The head is rewritten where the library would read it otherwise than
// written: a request whose method has a body but that announces none gets
// "Content-Length: 0" (the library would wait for the connection's end),
// and each "%" of a header value becomes "%25", since the library
// percent-decodes header values and must see them as they came.
HeadReading ReadRequestHead(std::string_view bytes, size_t max_line_bytes, size_t max_head_bytes);

// Whether the HTTP library reads the body of a request of `method` (POST,
// PUT, PATCH, DELETE, PRI); it leaves any other request's body on the
// connection, where it would be taken for the next request.
bool LibraryReadsBody(std::string_view method);

class HeaderGate {
 public:
  struct Options {
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
    std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);
    size_t max_waiting = 4096;
    size_t max_line_bytes = 8192;
    size_t max_head_bytes = 64 << 10;
    // The most bytes of heads and bodies held here for all waiting
    // connections together.
    size_t max_buffered_bytes = 32 << 20;
    // For a request of `method` to `path` (RequestFrame::path), the most
    // body bytes read here before the connection is handed on: requests
    // that need no token (webhooks) then take a worker only once their whole
    // body has arrived, so bodies that never come cannot take the workers
    // either. A body in chunks to such a path is answered 411. 0 (or no
    // function): the worker reads the body.
    std::function<size_t(std::string_view method, std::string_view path)> awaited_body_limit;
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

  // Waits for `conn`'s next request head (its buffer may already hold one),
  // or for the rest of the body of the request whose head it has taken.
  // After Shutdown the connection is closed at once.
  void Admit(std::unique_ptr<Connection> conn);
  // Closes `conn` after an answer that ends it: its sending side at once,
  // the rest once the peer has closed too or after `linger`, its bytes read
  // and dropped meanwhile, so that a body left unread does not reset the
  // answer away before the peer has read it.
  void Close(std::unique_ptr<Connection> conn);
  // Closes every waiting connection and stops the thread; Admit closes
  // from then on. Idempotent.
  void Shutdown();

  // Reads the request head at the start of `conn`'s buffer (blank lines
  // before it dropped) with ReadRequestHead: 0 when it is whole and
  // accepted, and then `conn` holds it rewritten as needed and its frame
  // (Connection::BeginRequest); -1 while it is incomplete; else the status
  // it must be refused with. For a worker that finds the next request
  // already read; any thread.
  int TakeHead(Connection& conn) const;
  // For a connection that has taken its head: -1 while a body the gate
  // waits for is still coming (`want` is then the bytes of head and body it
  // waits for), a status to refuse with, or 0 when a worker may serve it
  // now. Any thread.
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
  // Stops sending on the entry's connection and drops what it still sends,
  // until it closes or `linger` passes.
  void Drain(Entry& e);
  void Drop(int fd);
  void SetDeadline(Entry& e, Connection::Clock::time_point deadline);
  // Counts the entry's buffered bytes again after they changed.
  void Recount(Entry& e);
  // Closes the connections that have waited longest while the buffered
  // bytes are over their bound.
  void KeepWithinBudget();

  const Options options_;
  const Ready ready_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  struct Admitted {
    std::unique_ptr<Connection> conn;
    bool closing = false;  // Close, not Admit
  };
  std::vector<Admitted> admitted_;  // guarded by mu_
  bool shutdown_ = false;                              // guarded by mu_
  size_t waiting_count_ = 0;                           // guarded by mu_; mirrors waiting_.size()

  // Gate thread only.
  std::unordered_map<int, std::unique_ptr<Entry>> waiting_;
  std::map<uint64_t, int> by_age_;                                        // admission order -> fd
  std::multimap<Connection::Clock::time_point, int> by_deadline_;         // deadline -> fd
  std::map<uint64_t, int> buffering_;  // admission order -> fd, of the entries holding bytes
  size_t buffered_bytes_ = 0;          // the bytes those entries hold
  uint64_t next_seq_ = 0;

  std::jthread thread_;  // last: stopped before the members above go
};

}  // namespace ostrel::front
