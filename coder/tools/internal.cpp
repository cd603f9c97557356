/*
 * Decodes tool arguments from JSON and does the file and text work beneath the tools. Arguments go
 * through ParseArgs, whose object the typed getters then read. A write starts with
 * ResolveForWrite, which yields a real path inside the workspace to hand to WriteInPlace, and that
 * opens it through OpenNoFollow. GlobMatch cuts pattern and path into segments and passes pairs of
 * them to the segment matcher, which compares decoded characters rather than bytes. LineReader
 * alone keeps state between calls; failures travel back as Result or Status values.
 */
#include "coder/tools/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "coder/schema/schema.h"
#include "lib/afs/regular_file.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/runtime/utf8.h"

namespace ostrel::coder::tools::internal {
namespace {

// A number is shown with its value, so 3.5 given for an integer reads "number 3.5"; other kinds
// appear by kind name alone.
Error Mismatch(const nlohmann::json& v, const char* key, std::string_view type) {
  std::string what(schema::KindName(v));
  if (v.is_number()) what = "number " + v.dump();
  return Error("json: cannot unmarshal " + what + " into field " + Quote(key) + " of type " + std::string(type));
}

// Works on the text without touching the disk: "/a/b" gives "/a", "/a" gives "/" and a bare "a"
// gives ".". The view may point into `path`, so it must not outlive it.
std::string_view DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The byte after the prefix must be a slash, or "/work2/a" would count as inside "/work". The root
// needs its own case because its slash is already part of the prefix.
bool Within(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// The real path of `path`: existing components with links resolved (a final
// link too, when its target exists), the missing rest appended as it is.
Result<std::string> RealLocation(const std::string& path) {
  // Components move from the end of `existing` to the front of `rest` until realpath succeeds.
  // With only "/w" present and linked to "/data", "/w/new/a.txt" fails twice, leaving `rest` as
  // "new/a.txt", and the result is "/data/new/a.txt".
  std::string existing = path;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(existing.c_str(), buf) != nullptr) {
      std::string real(buf);
      // A real path of "/" is dropped before joining, so that the result does not begin with two
      // slashes.
      if (!rest.empty()) real = (real == "/" ? "" : real) + "/" + rest;
      return real;
    }
    // Only a missing component is worth retrying one level up; a permission error or a link loop
    // ends the search at once.
    if (errno != ENOENT) return Fail(OsError("resolve", path, errno));
    const size_t slash = existing.rfind('/');
    if (slash == std::string::npos || existing == "/") return Fail(OsError("resolve", path, ENOENT));
    const std::string base = existing.substr(slash + 1);
    rest = rest.empty() ? base : base + "/" + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

// Accepts letters, marks, numbers, punctuation, symbols and the ASCII space. Control, format,
// private-use and unassigned code points fall to the default and are refused, as are the other
// separators.
bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Tab, line feed and the like are control characters by category, so they have to be listed by
// hand; wider spaces such as U+2003 are found by category.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// One character of a pattern, a backslash escaping the next; nullopt when the
// pattern ends inside an escape.
std::optional<std::pair<char32_t, size_t>> PatternChar(std::string_view p) {
  if (p.empty()) return std::nullopt;
  size_t skip = 0;
  if (p[0] == '\\') {
    if (p.size() < 2) return std::nullopt;
    skip = 1;
  }
  const utf8::Decoded d = utf8::Decode(p.substr(skip));
  // The size includes the backslash: an escaped star gives the character "*" and 2 bytes, so
  // callers can advance by it directly.
  return std::make_pair(d.code_point, skip + d.size);
}

// Parses the class that starts after "[" in `p`; on success returns whether
// `c` is in it and sets `used` to the bytes up to and including "]".
std::optional<bool> MatchClass(std::string_view p, char32_t c, size_t& used) {
  size_t i = 0;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool matched = false;
  int ranges = 0;
  for (;;) {
    // A "]" closes the class only after at least one range, so "[]" and "[^]" are malformed; a
    // literal "]" or "-" has to be escaped.
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
    auto lo = PatternChar(p.substr(i));
    if (!lo) return std::nullopt;
    i += lo->second;
    char32_t hi = lo->first;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
      auto h = PatternChar(p.substr(i));
      if (!h) return std::nullopt;
      i += h->second;
      hi = h->first;
    }
    // A single character is a range with equal ends. Parsing goes on after a hit, because `used`
    // must cover the whole class and a later syntax error must still be reported.
    if (lo->first <= c && c <= hi) matched = true;
    ++ranges;
  }
  // For "a-c]x" the closing bracket is at index 3, so `used` is 4; the caller adds 1 for the "["
  // it cut off and continues at "x".
  used = i;
  return matched != negate;
}

// Whether the segment pattern is well formed.
bool ValidSegment(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      size_t used = 0;
      // The character 0 is a dummy: the test is whether the class parses, not whether it contains
      // anything.
      if (!MatchClass(p.substr(i + 1), 0, used)) return false;
      i += 1 + used;
    } else if (p[i] == '\\') {
      if (!PatternChar(p.substr(i))) return false;
      i += PatternChar(p.substr(i))->second;
    } else {
      ++i;
    }
  }
  return true;
}

bool MatchSegmentFrom(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p[0] == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      if (p.empty()) return true;
      // Tries the rest of the pattern at each character boundary of `s`, the empty end included.
      // For "*.go" against "a.go", ".go" fails at offset 0 and matches at offset 1.
      for (size_t k = 0; k <= s.size(); k += (k < s.size() ? utf8::Decode(s.substr(k)).size : 1)) {
        if (MatchSegmentFrom(p, s.substr(k))) return true;
        if (k == s.size()) break;
      }
      return false;
    }
    // Past the star case, what is left at the front of the pattern consumes exactly one character,
    // so an exhausted `s` cannot match.
    if (s.empty()) return false;
    const utf8::Decoded d = utf8::Decode(s);
    if (p[0] == '?') {
      p.remove_prefix(1);
    } else if (p[0] == '[') {
      size_t used = 0;
      std::optional<bool> in = MatchClass(p.substr(1), d.code_point, used);
      if (!in || !*in) return false;
      p.remove_prefix(1 + used);
    } else {
      auto pc = PatternChar(p);
      if (!pc || pc->first != d.code_point) return false;
      p.remove_prefix(pc->second);
    }
    s.remove_prefix(d.size);
  }
  return s.empty();
}

// A malformed pattern such as "[a" matches nothing and raises no error.
bool MatchSegment(std::string_view p, std::string_view s) { return ValidSegment(p) && MatchSegmentFrom(p, s); }

// Empty pieces are kept: "a//b" gives three segments, and an empty string gives one empty segment.
// The views point into `s`.
std::vector<std::string_view> Segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

Result<nlohmann::json> ParseArgs(std::string_view raw) {
  // The bounds are tested on the raw text, before the parser builds a tree from it.
  if (Status within = json::CheckBounds(raw, json::kModelTextBounds); !within) return Fail(within.error());
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
    // The first parse reports failure only as a discarded value, so the text is parsed again with
    // exceptions on to obtain the decoder's message.
    try {
      nlohmann::json again = nlohmann::json::parse(raw);
      (void)again;
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string(e.what()));
    }
    return Fail("invalid JSON");
  }
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return Fail("json: cannot unmarshal " + std::string(schema::KindName(v)) + " into an argument object");
  return v;
}

// On a type mismatch `out` is left as it was, as for an absent key, so a default placed there
// beforehand survives. The other two getters work the same way.
Status GetString(const nlohmann::json& args, const char* key, std::string& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Fail(Mismatch(*it, key, "string"));
  out = it->get<std::string>();
  return OkStatus();
}

Status GetInt(const nlohmann::json& args, const char* key, int64_t& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return OkStatus();
  // The parser stores non-negative integers as unsigned, so -5 is taken here and 5 by the next
  // test. A value with a fraction part, even 1.0, is a float and reaches the error.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return OkStatus();
  }
  // Values above INT64_MAX, from 9223372036854775808 on, are refused because the cast would not
  // preserve them.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return OkStatus();
  }
  return Fail(Mismatch(*it, key, "integer"));
}

Status GetBool(const nlohmann::json& args, const char* key, bool& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return OkStatus();
  if (!it->is_boolean()) return Fail(Mismatch(*it, key, "boolean"));
  out = it->get<bool>();
  return OkStatus();
}

Result<std::string> ResolveForWrite(const afs::Policy& policy, std::string_view raw_path) {
  Result<std::string> resolved = policy.Resolve(raw_path, afs::Op::kWrite);
  if (!resolved) return Fail(resolved.error());
  Result<std::string> real = RealLocation(*resolved);
  if (!real) return Fail(real.error());
  // The policy looked at the same place a moment ago; looking again keeps a
  // link swapped in since then from leading outside.
  Result<std::string> root = RealLocation(policy.WorkspaceRoot());
  if (!root) return Fail(root.error());
  // Both sides have their links resolved. For a workspace "/w" that is a link to "/data/w",
  // "/data/w/a" is compared with "/data/w"; against the unresolved root it would seem to lie
  // outside.
  if (!Within(*real, *root)) {
    // Asking the policy about the real path lets its own error be returned if it refuses. If it
    // accepts, the call still fails, with the outside-workspace sentinel.
    Result<std::string> again = policy.Resolve(*real, afs::Op::kWrite);
    if (!again) return Fail(again.error());
    return Fail(Error::FromSentinel(afs::kErrOutsideWorkspace,
                                    std::string(afs::kErrOutsideWorkspace.text()) + "\n  resolved: " + *real));
  }
  return real;
}

Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  // The flag is added here so that no caller can leave it out. It matters when a link's target is
  // missing: RealLocation then keeps the link's own name as the last component.
  return afs::OpenRegularFile(path, flags | O_NOFOLLOW, mode);
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  struct stat st {};
  // The size is just a hint for the allocation. The loop below reads until end of file, so a file
  // that grows or reports size 0 is still read through, starting at the descriptor's current
  // offset.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    return Fail(OsError("read", path, errno));
  }
}

Status WriteInPlace(const std::string& path, std::string_view data, mode_t mode) {
  Result<UniqueFd> fd = OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return Fail(fd.error());
  while (!data.empty()) {
    const ssize_t n = ::write(fd->get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    // write may take fewer bytes than asked, so the loop goes on with what is left; empty data
    // skips it and leaves an empty file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A delayed write error can surface at close, so its result is checked. Releasing the descriptor
  // first keeps the UniqueFd destructor from closing it a second time.
  if (::close(fd->release()) != 0) return Fail(OsError("close", path, errno));
  return OkStatus();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  const std::string parent(DirOf(path));
  // Parents are made first, by recursion; it stops at "/", at "." and at the first directory that
  // already exists.
  if (parent != path && parent != "/" && parent != ".") {
    if (Status s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may have made the directory since the stat. It also
  // arises for "a/b/", whose parent step has just made "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return OkStatus();
}

Result<bool> LineReader::Next(std::string_view& line) {
  for (;;) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      // The line feed counts towards the limit, so 1048575 bytes plus the line feed still fit.
      // `pos_` does not move on this error, so a repeated call fails again.
      if (nl - pos_ + 1 > kMaxLineBytes) return Fail("line too long (exceeds 1048576 bytes)");
      size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      line = std::string_view(buf_).substr(pos_, end - pos_);
      pos_ = nl + 1;
      return true;
    }
    // With this many unread bytes and no line feed among them, the line can no longer fit, so
    // reading stops here instead of growing the buffer.
    if (buf_.size() - pos_ >= kMaxLineBytes) return Fail("line too long (exceeds 1048576 bytes)");
    if (eof_) {
      if (pos_ >= buf_.size()) return false;
      line = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      return true;
    }
    // Keep the unread part, then read more behind it.
    if (pos_ > 0) {
      // Moving the unread part to the front is what invalidates the view returned by the previous
      // call.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + 65536);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, 65536);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Cuts off the space added for the read, which would otherwise be taken for file content.
      buf_.resize(old);
      return Fail(OsError("read", "", errno));
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

Result<bool> LooksBinary(int fd, const std::string& path) {
  char buf[8192];
  ssize_t n;
  do {
    // pread leaves the file offset alone, so a later ReadAll or LineReader on the same descriptor
    // still starts where it would have.
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(OsError("read", path, errno));
  const std::string_view data(buf, static_cast<size_t>(n));
  if (data.empty()) return false;
  if (data.find('\0') != std::string_view::npos) return true;
  size_t suspicious = 0;
  for (size_t i = 0; i < data.size();) {
    const utf8::Decoded d = utf8::Decode(data.substr(i));
    if (d.code_point == utf8::kReplacement) {
      ++suspicious;  // an undecodable byte, or a literal U+FFFD
    } else if (!IsPrintable(d.code_point) && !IsSpace(d.code_point)) {
      ++suspicious;
    }
    i += d.size;
  }
  // The threshold itself is not binary: 3 control bytes such as 0x01 in 10 bytes give 0.3 and pass
  // as text, 4 give 0.4 and do not.
  return static_cast<double>(suspicious) / static_cast<double>(data.size()) > 0.3;
}

bool GlobMatch(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> p = Segments(pattern);
  const std::vector<std::string_view> s = Segments(path);
  size_t first = p.size(), last = p.size();
  for (size_t k = 0; k < p.size(); ++k) {
    if (p[k] == "**") {
      if (first == p.size()) first = k;
      last = k;
    }
  }
  // Without a "**" segment the counts must be equal, since "*" cannot cross a slash: "*.h" does
  // not match "a/b.h".
  if (first == p.size()) {
    if (p.size() != s.size()) return false;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!MatchSegment(p[k], s[k])) return false;
    }
    return true;
  }
  const size_t head = first;              // segments before the first "**"
  const size_t tail = p.size() - last - 1;  // segments after the last "**"
  if (s.size() < head + tail) return false;
  for (size_t k = 0; k < head; ++k) {
    if (!MatchSegment(p[k], s[k])) return false;
  }
  for (size_t k = 0; k < tail; ++k) {
    if (!MatchSegment(p[last + 1 + k], s[s.size() - tail + k])) return false;
  }
  return true;
}

}  // namespace ostrel::coder::tools::internal
