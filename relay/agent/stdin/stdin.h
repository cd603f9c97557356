#pragma once

// The control lines the desktop writes to the agent's standard input: first
// an init line ({"type":"init","subdomain":...}), then port changes
// ({"type":"port_changed","port":N}). Each line is one JSON object ended by
// a newline, at most 64 KiB. The end of the input stops the agent.
//
// A LineScanner and a Reader are used from one thread at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/runtime/channel.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::relay::stdin {

// Longest line, its newline included.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::chrono::seconds kInitTimeout{5};
inline constexpr size_t kPortChannelCapacity = 4;

// A wait of LineScanner::Next passed its deadline.
inline constexpr Sentinel kErrTimeout{"timeout"};

// Reads lines from a file descriptor it does not own, keeping what it read
// past a line for the next call. A trailing "\r" is dropped with the "\n".
class LineScanner {
 public:
  explicit LineScanner(int fd);
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;
  ~LineScanner();

  // The next line; nullopt at the end of the input. Errors: a line over
  // kMaxLineBytes ("line too long"), a read failure, kErrTimeout when
  // `deadline` passes, the context's error when `ctx` ends first.
  [[nodiscard]] Result<std::optional<std::string>> Next(
      const Context& ctx, SteadyTime deadline = SteadyTime::max());

 private:
  const int fd_;
  int wake_fd_ = -1;  // an eventfd that a context's end writes to
  std::string buffer_;
  bool eof_ = false;
};

struct InitMessage {
  std::string type;
  std::string subdomain;  // empty when absent or null
};

struct InitResult {
  InitMessage message;
  std::unique_ptr<LineScanner> scanner;  // positioned after the init line
};

// Reads the init line from `fd` within `timeout`. Errors: "parse init
// message: ...", "expected type \"init\", got \"x\"", "stdin closed before
// init message", "read stdin: ...", "stdin init timeout after 5s".
[[nodiscard]] Result<InitResult> ReadInit(int fd, std::chrono::nanoseconds timeout = kInitTimeout);

// Reads the lines after the init line and offers each valid port change to
// `ports` without waiting; anything else is skipped without a message.
class Reader {
 public:
  // `ports` must outlive the reader.
  Reader(std::unique_ptr<LineScanner> scanner, Channel<int>& ports, log::Logger logger);

  // Reads until the input ends, fails, or `ctx` ends, then calls `cancel`.
  void Run(const Context& ctx, const CancelFunc& cancel);

 private:
  void HandleLine(const std::string& line);

  std::unique_ptr<LineScanner> scanner_;
  Channel<int>& ports_;
  log::Logger log_;
};

}  // namespace ostrel::relay::stdin
