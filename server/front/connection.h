#pragma once

// One accepted connection of the HTTP front: its socket, which it owns and
// closes, and the bytes read from it that no request has consumed yet. It is
// the stream the HTTP library reads a request from and writes the answer to.
// The header gate fills its buffer until a whole request head is there, so
// the library finds the head already read and only a body (or the answer)
// waits on the socket. A read of the body waits at most the read timeout
// for each piece, and never past the read deadline when one is set.
//
// The connection also keeps the gate's reading of the request it serves
// (RequestFrame) and counts the bytes the library takes of it, so that after
// an answer the front knows whether the next bytes begin the next request.
//
// One thread at a time: the gate's while the connection waits for a head,
// then the worker serving its request.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::front {

// A request head as the header gate read it: the one reading of the head
// that the public-path test, the deadlines, the body wait and the framing
// all go by.
struct RequestFrame {
  size_t head_bytes = 0;  // the head in the buffer, its empty line included
  std::string method;
  // The target's path (before '?' and '#') decoded as the HTTP library
  // decodes it for routing.
  std::string path;
  uint64_t length = 0;   // the Content-Length, 0 when none
  bool chunked = false;  // the body comes in chunks (then length is 0)
};

class Connection final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);   // per wait for bytes
    std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);  // per wait to send
  };

  // Takes ownership of `fd`.
  Connection(int fd, Options options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the socket.
  ~Connection() override;

  // What one FillNow found.
  enum class Fill {
    kRead,     // bytes were added to the buffer
    kNothing,  // the socket had nothing to read yet
    kEnd,      // the peer closed its end, or the socket failed
  };
  // Reads what the socket holds now, without waiting, into the buffer, at
  // most `limit` bytes in all.
  Fill FillNow(size_t limit);
  // The unconsumed bytes.
  std::string_view buffered() const { return std::string_view(buf_).substr(off_); }
  // Replaces the first `n` unconsumed bytes with `text`: a request head
  // rewritten by the gate.
  void ReplacePrefix(size_t n, std::string_view text);
  // Drops the unconsumed bytes.
  void Discard();
  // Whether the socket has bytes to read within `wait` (or has reached its
  // end, which a read then finds).
  bool ReadableWithin(std::chrono::nanoseconds wait) const;

  // The peer has closed its sending side: what is buffered is all that will
  // come.
  void SetPeerClosed() { peer_closed_ = true; }
  bool peer_closed() const { return peer_closed_; }
  // Whether the socket's next read would find the peer's end, with no byte
  // before it; reads nothing. Then SetPeerClosed() has been called.
  bool EndIsNext();

  // The request whose head begins the buffer now; counting of the bytes the
  // library reads starts again from here.
  void BeginRequest(RequestFrame frame);
  // The request has been served: the next bytes need a head read anew.
  void EndRequest() { has_request_ = false; }
  // Between BeginRequest and EndRequest.
  bool HasRequest() const { return has_request_; }
  const RequestFrame& frame() const { return frame_; }
  // The library has read the request's body whole (a route handler runs).
  void BodyRead() { body_read_ = true; }
  // Whether the library has read exactly the request's head and body, so
  // that the bytes after them begin the next request: false after a head it
  // stopped reading, or a body left unread or read in part.
  bool FramingSound() const;

  // Reads wait no later than `deadline`; a read that would is refused and
  // DeadlinePassed() turns true. nullopt: only the read timeout applies.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  bool DeadlinePassed() const { return deadline_passed_; }

  // The connection closes after the answer being written now.
  void CloseAfterAnswer() { close_after_answer_ = true; }
  bool ClosesAfterAnswer() const { return close_after_answer_; }

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Waits until the socket is readable, at most the read timeout and never
  // past the deadline; whether it is.
  bool WaitReadable() const;

  const int fd_;
  const Options options_;
  std::string buf_;  // buf_[off_..] is unconsumed
  size_t off_ = 0;
  std::optional<Clock::time_point> deadline_;
  mutable bool deadline_passed_ = false;
  bool close_after_answer_ = false;
  bool peer_closed_ = false;
  // The two ends' addresses, asked of the socket once: every request of the
  // connection reports them.
  mutable std::optional<std::pair<std::string, int>> remote_;  // IP and port
  mutable std::optional<std::pair<std::string, int>> local_;
  RequestFrame frame_;
  bool has_request_ = false;
  uint64_t consumed_ = 0;  // bytes of the request read by the library so far
  bool body_read_ = false;
};

}  // namespace ostrel::front
