#pragma once

// UniqueFd owns one POSIX file descriptor and closes it when destroyed. Move
// only; one thread at a time (the descriptor itself may be used from any).

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/runtime/error.h"

namespace ostrel {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  // The descriptor, or -1. Valid while this object owns it.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; returns the descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (ignoring errors) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the owned descriptor and reports a failure of close(2); the
  // descriptor is released either way. OK when none is owned.
  Status Close() {
    if (fd_ < 0) return OkStatus();
    if (::close(release()) != 0 && errno != EINTR) return Fail(OsError("close", "", errno));
    return OkStatus();
  }

 private:
  int fd_ = -1;
};

}  // namespace ostrel
