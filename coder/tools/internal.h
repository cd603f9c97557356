#pragma once

// Helpers shared by the tool files of this folder: argument decoding, the
// link-safe file access of the writing tools, the line reader, binary
// sniffing and the glob matcher.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/afs/policy.h"
#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel::coder::tools::internal {

// The raw arguments as a JSON object (null as an empty one). The error text
// is the decoder's message.
[[nodiscard]] Result<nlohmann::json> ParseArgs(std::string_view raw);

// Typed members of decoded arguments; absent and null leave `out` alone.
[[nodiscard]] Status GetString(const nlohmann::json& args, const char* key, std::string& out);
[[nodiscard]] Status GetInt(const nlohmann::json& args, const char* key, int64_t& out);
[[nodiscard]] Status GetBool(const nlohmann::json& args, const char* key, bool& out);

// The real location (links resolved, also a final one) of `raw_path`
// resolved for writing through the policy: the file a writer must open, with
// OpenNoFollow, so that a link cannot lead the write outside the workspace.
// Errors: the policy's, or "resolve <path>: ..." when the real location
// cannot be found.
[[nodiscard]] Result<std::string> ResolveForWrite(const afs::Policy& policy, std::string_view raw_path);

// afs::OpenRegularFile with O_NOFOLLOW added: a final link is never
// followed, and a FIFO or device is refused rather than waited on. Errors as
// "open <path>: <reason>" and "not a regular file: <path>".
[[nodiscard]] Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0644);

// The whole content of an open file.
[[nodiscard]] Result<std::string> ReadAll(int fd, const std::string& path);

// Replaces the content of `path` in place (O_TRUNC), creating it with `mode`
// (less the umask) when missing; an existing file keeps its permissions.
[[nodiscard]] Status WriteInPlace(const std::string& path, std::string_view data, mode_t mode = 0644);

// mkdir -p with `mode` (less the umask) for each directory made.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);

// Reads an open file line by line: a line ends at a line feed, which is not
// part of it, and a carriage return just before it is dropped; the last line
// needs no line feed. A line that with its line feed does not fit in
// kMaxLineBytes is an error.
inline constexpr size_t kMaxLineBytes = 1048576;
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // True with the next line in `line` (valid until the next call); false at
  // the end. Errors: "line too long (exceeds 1048576 bytes)" or a read error.
  [[nodiscard]] Result<bool> Next(std::string_view& line);

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;   // start of the unread part of buf_
  bool eof_ = false;
};

// Whether the first block of the file looks binary: a NUL byte, or more than
// 30 % of the bytes standing for undecodable or non-printable, non-space
// characters. Reads at most 8192 bytes with one read from the start of `fd`.
[[nodiscard]] Result<bool> LooksBinary(int fd, const std::string& path);

// Whether slash-separated `path` matches slash-separated `pattern`: "*", "?",
// "[...]" and "\" within a segment, and "**" segments that match any number
// of segments between the fixed start and end of the pattern.
bool GlobMatch(std::string_view pattern, std::string_view path);

}  // namespace ostrel::coder::tools::internal
