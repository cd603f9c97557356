/*
 * Keeps each session in a JSON-lines file with a metadata file beside it. Loads, saves and appends
 * check the key, turn it into a path, fetch that key's lock from a shared table and hand over to a
 * helper that expects the lock to be held. A save replaces the whole file and then refreshes the
 * metadata; an append adds lines and leaves the metadata alone. Loading replays the lines in
 * order, so a later active-message line overrides an earlier one, and lines it cannot use are
 * passed over. Reader and writers share one line limit, so what is written can be read back.
 */
#include "lib/session/jsonl_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <openssl/sha.h>

#include "lib/afs/atomic_file.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/hex.h"
#include "lib/runtime/json.h"
#include "lib/runtime/scope_exit.h"

namespace ostrel::session {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr size_t kInitialReadBuffer = 64 * 1024;
constexpr std::string_view kMetaSuffix = ".meta.json";

Error OsError(std::string_view op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// Wraps the cause instead of flattening it to text, so a sentinel such as kErrLineTooLong can
// still be matched after the prefix is added.
Error Prefixed(std::string_view what, const Error& cause) {
  return Wrap(cause, "session jsonl: " + std::string(what));
}

// Creates `dir` and its missing parents with mode 0700.
Status MkdirAll(const fs::path& dir) {
  if (dir.empty()) return OkStatus();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(OsError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Status s = MkdirAll(parent); !s) return s;
  }
  // Another thread or process can create the directory between the stat above and this call, so
  // EEXIST counts as success.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return Fail(OsError("mkdir", dir, errno));
  }
  return OkStatus();
}

// Loops because write may take just part of the data: if 4,096 of 10,000 bytes go out, the next
// turn offers the remaining 5,904. After an error, the bytes already written stay in the file. The
// message names no path; callers add the context.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Reads a whole file. The error of a missing file carries ENOENT in
// `missing`, so callers can tell it apart.
Result<std::string> ReadFile(const fs::path& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return Fail(OsError("open", path, errno));
  }
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which may overwrite errno.
      Error err = OsError("read", path, errno);
      ::close(fd);
      return Fail(std::move(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Reads lines from a file descriptor with a buffer that starts at 64 KiB and
// grows up to kMaxLineBytes; a line (line feed included) that does not fit is
// an error. A carriage return before the line feed is dropped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kInitialReadBuffer, '\0') {}

  // The next line (valid until the next call), nullopt at the end.
  Result<std::optional<std::string_view>> Next() {
    // Each turn looks for a line feed in the unread bytes and, failing that, asks Fill for more.
    // Fill may move or reallocate the buffer, which is why a returned view does not outlast the
    // next call.
    for (;;) {
      const char* data = buf_.data();
      if (const void* nl = std::memchr(data + begin_, '\n', end_ - begin_)) {
        size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - data);
        std::string_view line(data + begin_, pos - begin_);
        begin_ = pos + 1;
        return DropCR(line);
      }
      // Leftover bytes at the end of input form a last line without a line feed. It is returned
      // once; begin_ then equals end_, so the following call gives nullopt.
      if (eof_) {
        if (begin_ == end_) return std::optional<std::string_view>();
        std::string_view line(data + begin_, end_ - begin_);
        begin_ = end_;
        return DropCR(line);
      }
      if (Status s = Fill(); !s) return Fail(s.error());
    }
  }

 private:
  static std::optional<std::string_view> DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  Status Fill() {
    // Moves the unread tail to the front before growth is considered. With begin_ at 60,000 and
    // end_ at 65,536, the 5,536 unread bytes move down and 60,000 become free, so the buffer grows
    // only when one line fills all of it.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Four doublings take 64 KiB to the 1 MiB cap. Next has already searched a full buffer for a
    // line feed, so at the cap the line cannot fit. Growing also keeps the read below from asking
    // for zero bytes, whose result would look like the end of the file.
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLineBytes) {
        return Fail(Error::FromSentinel(
            kErrLineTooLong,
            "line longer than the limit of " + std::to_string(kMaxLineBytes) + " bytes"));
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error(std::strerror(errno)));
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return OkStatus();
    }
  }

  int fd_;
  std::string buf_;
  // Unread bytes are buf_[begin_, end_), with begin_ <= end_ <= buf_.size().
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// Refuses a line that the reader could not read back.
Status CheckLineLength(std::string_view line, std::string_view what) {
  // `line` comes without its line feed, hence the + 1: 1,048,575 bytes pass and 1,048,576 are
  // refused.
  if (line.size() + 1 <= kMaxLineBytes) return OkStatus();
  return Fail(Error::FromSentinel(
      kErrLineTooLong, std::string(what) + " makes a line of " + std::to_string(line.size() + 1) +
                           " bytes, over the limit of " + std::to_string(kMaxLineBytes)));
}

Result<std::string> EncodeMessageLine(const Message& m) {
  Result<std::string> line = MarshalMessage(m);
  if (!line) return Fail(line.error());
  if (Status s = CheckLineLength(*line, "message " + Quote(m.id)); !s) return Fail(s.error());
  line->push_back('\n');
  return line;
}

// The version key is what makes LoadFromDisk take the first line as a header, so it is written
// even when the session has none set: 0 goes out as 2, while 7 stays 7.
std::string HeaderLine(const Session& session) {
  ordered_json header = ordered_json::object();
  header["active_id"] = session.active_id;
  header["version"] = session.version == 0 ? 2 : session.version;
  return json::MarshalOrdered(header) + "\n";
}

// Has no version and no role: LoadFromDisk parses it as a message, sees the empty role and takes
// just the active ID from it.
std::string ActiveIDLine(std::string_view id) {
  ordered_json line = ordered_json::object();
  line["active_id"] = id;
  return json::MarshalOrdered(line) + "\n";
}

// The integer part of a header's version, clamped to int.
int VersionOf(const nlohmann::json& v) {
  // `v` must be a number, which the caller checks. Integers are clamped before the cast, which
  // could otherwise wrap: 5000000000 becomes 2147483647. Fractions are cut towards zero, so 1.9
  // gives 1.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      return static_cast<int>(std::min<uint64_t>(v.get<uint64_t>(),
                                                  std::numeric_limits<int>::max()));
    }
    return static_cast<int>(std::clamp<int64_t>(v.get<int64_t>(),
                                                 std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max()));
  }
  double d = std::trunc(v.get<double>());
  return static_cast<int>(std::clamp<double>(d, std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
}

// Lexically cleaned, without a trailing separator.
fs::path Clean(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  if (out.empty()) out = ".";
  return out;
}

Status WriteMetadata(const fs::path& path, const SessionMetadata& md) {
  if (Status s = MkdirAll(path.parent_path()); !s) return s;
  return afs::WriteFileAtomic(path, MarshalMetadataIndented(md), kFileMode);
}

}  // namespace

// Any key, whatever its length or characters, becomes a name of fixed length made of hex digits,
// so slashes and dots in a key do not reach the path.
std::string SafeFilename(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return HexLower(std::span(digest, 16));  // the first half of the digest
}

JSONLStore::JSONLStore(std::string base_dir, JSONLStoreOptions options)
    : base_dir_(std::move(base_dir)),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : RealClock()) {}

Timestamp JSONLStore::Now() const { return clock_.Now(); }

Result<fs::path> JSONLStore::SessionPath(std::string_view key) const {
  if (key.empty()) return Fail(kErrEmptyKey);
  if (!options_.direct_paths) {
    return (fs::path(base_dir_) / (SafeFilename(key) + ".jsonl")).lexically_normal();
  }
  // Direct mode: the key names the file, but only inside the base directory.
  auto refuse = [&](std::string_view why) {
    return Fail(Wrap(kErrInvalidKey, "session jsonl: key " + Quote(key) + ": " + std::string(why)));
  };
  // The system calls take the path as a C string, which ends at the first NUL, so the file opened
  // would differ from the one checked here.
  if (key.find('\0') != std::string_view::npos) return refuse("contains a NUL byte");
  const fs::path given{std::string(key)};
  // Looked for before the path is normalised, which would fold the element away: "b/../c.jsonl" is
  // refused although it would end up inside the base.
  for (const fs::path& part : given) {
    if (part == "..") return refuse("contains a \"..\" element");
  }
  const fs::path base = Clean(base_dir_.empty() ? fs::path(".") : fs::path(base_dir_));
  const fs::path path = given.is_absolute() ? given.lexically_normal()
                                            : (base / given).lexically_normal();
  // Compares whole path elements. With base "/a", "/ab/x.jsonl" gives "../ab/x.jsonl" and is
  // refused, where a plain prefix test would let it in. An absolute key under a relative base has
  // no relative form and gives an empty path; the base itself gives ".".
  const fs::path rel = path.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    return refuse("is outside the store directory");
  }
  if (!path.has_filename()) return refuse("names a directory");
  if (path.filename().string().ends_with(kMetaSuffix)) {
    return refuse("would clash with a metadata file");
  }
  return path;
}

Result<fs::path> JSONLStore::MetadataPath(std::string_view key) const {
  Result<fs::path> session = SessionPath(key);
  if (!session) return session;
  std::string name = session->filename().string();
  // Drops the last extension alone: "c.x.jsonl" gives "c.x.meta.json", and ".jsonl" leaves an
  // empty stem and gives ".meta.json". A name without a dot is kept whole.
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return session->parent_path() / (name + std::string(kMetaSuffix));
}

std::shared_ptr<JSONLStore::KeyLock> JSONLStore::LockFor(std::string_view key) {
  // The table's mutex is held just for the lookup, not while the caller waits for the key's lock
  // or uses it, so slow disk work on one key does not hold up another. Loading a key that has no
  // file adds an entry too.
  std::lock_guard guard(locks_mu_);
  auto [it, inserted] = locks_.try_emplace(std::string(key));
  if (inserted) it->second = std::make_shared<KeyLock>();
  return it->second;
}

// ---- Load -------------------------------------------------------------------

Result<Session> JSONLStore::Load(const Context& ctx, std::string_view key) {
  if (key.empty()) return Fail(kErrEmptyKey);
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  Result<fs::path> path = SessionPath(key);
  if (!path) return Fail(path.error());
  std::shared_ptr<KeyLock> lock = LockFor(key);
  std::shared_lock guard(*lock);
  return LoadFromDisk(ctx, *path);
}

Result<Session> JSONLStore::LoadFromDisk(const Context& ctx, const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Session();
    return Fail(Prefixed("open " + path.string(), Error(std::strerror(errno))));
  }
  ScopeExit closer{[fd] { ::close(fd); }};

  Session session;
  LineReader reader(fd);
  bool first = true;
  for (;;) {
    if (Status s = ctx.Check(); !s) return Fail(s.error());
    Result<std::optional<std::string_view>> next = reader.Next();
    if (!next) return Fail(Prefixed("scan", next.error()));
    if (!next->has_value()) break;
    std::string_view line = **next;
    if (line.empty()) continue;

    // A line not JSON, over the bounds or foreign is skipped.
    const ordered_json j = json::ParseBounded<ordered_json>(line, kStoredJsonBounds).value_or(nullptr);
    // The first non-empty line is the one candidate for a header. An object with a version key
    // counts as one even if that value is unusable: {"version":"x","active_id":"msg_1"} keeps the
    // default version and still sets the active ID. Without the key the line is read as a message,
    // so files without a header lose nothing.
    if (first) {
      first = false;
      if (j.is_object() && j.contains("version")) {
        const ordered_json& v = j["version"];
        if (v.is_number()) session.version = VersionOf(nlohmann::json(v));
        if (auto a = j.find("active_id"); a != j.end() && a->is_string()) {
          if (std::string id = a->get<std::string>(); !id.empty()) session.active_id = id;
        }
        continue;
      }
    }
    if (!j.is_object()) continue;  // not JSON, or foreign: skipped
    Result<Message> parsed = MessageFromJSON(j);
    if (!parsed) continue;
    std::string active;
    // An active_id of the wrong type spoils the whole line, message included; a missing or null
    // one counts as absent. On a line with a role the value is read but not used.
    if (auto a = j.find("active_id"); a != j.end() && !a->is_null()) {
      if (!a->is_string()) continue;
      active = a->get<std::string>();
    }
    Message m = std::move(*parsed);
    // No role marks an active-message line. Later ones replace earlier ones, and an empty ID
    // changes nothing.
    if (m.role.empty()) {
      if (!active.empty()) session.active_id = std::move(active);
      continue;
    }
    if (!m.id.empty()) {
      BumpIDCounterSingle(m.id);
    } else {
      // A message without an ID is chained to the one kept before it, in file order; a parent_id
      // of its own is overwritten.
      m.id = NewMessageID();
      m.parent_id = session.messages.empty() ? "" : session.messages.back().id;
    }
    // Other keys in meta stay beside branch_marker; a meta that is not an object is replaced, so
    // that the key has an object to go into.
    if (m.role == "custom") {
      m.role = "system";
      if (!m.meta.is_object()) m.meta = nlohmann::json::object();
      m.meta["branch_marker"] = true;
    }
    if (m.created_at == kZeroTime) m.created_at = Now();
    session.messages.push_back(std::move(m));
  }

  // Decided after the whole file is read, because the header can name a message that comes later.
  // An ID no message has is dropped and the last message takes over: "msg_9" over msg_1 and msg_2
  // ends as "msg_2". With no messages the ID stays as read.
  if (!session.messages.empty()) {
    if (!session.active_id.empty() && session.Find(session.active_id) == nullptr) {
      session.active_id.clear();
    }
    if (session.active_id.empty()) session.active_id = session.messages.back().id;
  }
  BumpIDCounter(session.messages);
  return session;
}

// ---- Save -------------------------------------------------------------------

Status JSONLStore::Save(const Context& ctx, std::string_view key, const Session& session) {
  if (key.empty()) return Fail(kErrEmptyKey);
  if (Status s = ctx.Check(); !s) return s;
  Result<fs::path> path = SessionPath(key);
  if (!path) return Fail(path.error());
  std::shared_ptr<KeyLock> lock = LockFor(key);
  std::unique_lock guard(*lock);
  return AtomicSave(key, *path, session);
}

Status JSONLStore::AtomicSave(std::string_view key, const fs::path& path,
                              const Session& session) {
  if (Status s = MkdirAll(path.parent_path()); !s) return Fail(Prefixed("mkdir", s.error()));

  // The whole file is built in memory first, so a message that fails to encode returns before the
  // old file is touched.
  std::string data = HeaderLine(session);
  if (Status s = CheckLineLength(std::string_view(data).substr(0, data.size() - 1), "header");
      !s) {
    return Fail(Prefixed("write header", s.error()));
  }
  for (const Message& m : session.messages) {
    Result<std::string> line = EncodeMessageLine(m);
    if (!line) return Fail(Prefixed("write message", line.error()));
    data += *line;
  }
  if (Status s = afs::WriteFileAtomic(path, data, kFileMode); !s) {
    return Fail(Prefixed("save", s.error()));
  }

  // The session file is in place; the metadata follows. What it describes of
  // the session is recomputed; what only SetMetadata (or another writer)
  // sets is carried over.
  Result<fs::path> meta_path = MetadataPath(key);
  if (!meta_path) return OkStatus();  // cannot happen: SessionPath accepted the key
  // If the old metadata is absent or does not parse, md keeps its defaults and this save starts a
  // new record.
  SessionMetadata md;
  bool missing = false;
  if (Result<std::string> old = ReadFile(*meta_path, &missing); old) {
    if (Result<SessionMetadata> prev = UnmarshalMetadata(*old); prev) md = std::move(*prev);
  }
  md.session_key = std::string(key);
  if (md.status.empty()) md.status = std::string(kStatusActive);
  md.message_count = static_cast<int64_t>(session.messages.size());
  {
    // A branch ends at a message that is nobody's parent. With msg_2 and msg_3 both under msg_1,
    // the map holds msg_1 and two leaves remain. The keys are views into the session's own
    // strings, which outlive the map.
    std::unordered_map<std::string_view, bool> parents;
    for (const Message& m : session.messages) {
      if (!m.parent_id.empty()) parents[m.parent_id] = true;
    }
    int64_t leaves = 0;
    for (const Message& m : session.messages) leaves += parents.contains(m.id) ? 0 : 1;
    md.branch_count = leaves;
  }
  md.updated_at = Now();
  md.created_at = session.messages.empty() ? md.updated_at : session.messages.front().created_at;
  (void)WriteMetadata(*meta_path, md);  // not reported: the session itself is saved
  return OkStatus();
}

// ---- Append -----------------------------------------------------------------

Status JSONLStore::Append(const Context& ctx, std::string_view key,
                          const std::vector<Message>& messages) {
  if (key.empty()) return Fail(kErrEmptyKey);
  // Tested before the context, so an empty batch succeeds even when the context is cancelled, and
  // creates no file.
  if (messages.empty()) return OkStatus();
  if (Status s = ctx.Check(); !s) return s;
  Result<fs::path> path = SessionPath(key);
  if (!path) return Fail(path.error());
  std::shared_ptr<KeyLock> lock = LockFor(key);
  std::unique_lock guard(*lock);
  return AppendToDisk(ctx, *path, messages);
}

Status JSONLStore::AppendToDisk(const Context& ctx, const fs::path& path,
                                const std::vector<Message>& messages) {
  if (Status s = MkdirAll(path.parent_path()); !s) return Fail(Prefixed("mkdir", s.error()));

  // Encode the whole batch first, so that a message that cannot be written
  // leaves the file as it was.
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  std::string last_id;
  for (const Message& m : messages) {
    Result<std::string> line = EncodeMessageLine(m);
    if (!line) return Fail(Prefixed("write message", line.error()));
    lines.push_back(std::move(*line));
    // Takes the last ID in the batch that is not empty: for "a" followed by a message without an
    // ID, "a" becomes active.
    if (!m.id.empty()) last_id = m.id;
  }
  std::string active_line;
  if (!last_id.empty()) {
    active_line = ActiveIDLine(last_id);
    if (Status s = CheckLineLength(std::string_view(active_line).substr(0, active_line.size() - 1),
                                   "active message ID");
        !s) {
      return Fail(Prefixed("write active_id", s.error()));
    }
  }

  // O_APPEND puts each write at the current end of the file; read access is needed by the pread
  // below, which looks at the last byte.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Prefixed("open for append", Error(std::strerror(errno))));
  ScopeExit closer{[fd] { ::close(fd); }};  // a failure to close is ignored

  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Prefixed("stat", Error(std::strerror(errno))));
  if (st.st_size == 0) {
    if (Status s = WriteAll(fd, "{\"version\":2}\n"); !s) {
      return Fail(Prefixed("write header", s.error()));
    }
  } else {
    // A writer killed mid-line leaves a torn last line. End it here, so that
    // only that line is lost and not the first line of this batch with it.
    char last = '\n';
    ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n == 1 && last != '\n') {
      if (Status s = WriteAll(fd, "\n"); !s) return Fail(Prefixed("write message", s.error()));
    }
  }
  for (const std::string& line : lines) {
    // Stopping here leaves the earlier lines of the batch in the file without an active-message
    // line, so a later load goes by whatever was named before.
    if (Status s = ctx.Check(); !s) return s;
    if (Status s = WriteAll(fd, line); !s) return Fail(Prefixed("write message", s.error()));
  }
  if (!active_line.empty()) {
    if (Status s = WriteAll(fd, active_line); !s) {
      return Fail(Prefixed("write active_id", s.error()));
    }
  }
  // One sync covers the whole batch; without it, success could be reported for lines that a power
  // loss would still take.
  if (::fsync(fd) != 0) return Fail(Prefixed("sync", Error(std::strerror(errno))));
  return OkStatus();
}

// ---- Delete -----------------------------------------------------------------

Status JSONLStore::Delete(const Context& /*ctx*/, std::string_view key) {
  if (key.empty()) return Fail(kErrEmptyKey);
  Result<fs::path> path = SessionPath(key);
  if (!path) return Fail(path.error());
  Result<fs::path> meta_path = MetadataPath(key);
  std::shared_ptr<KeyLock> lock = LockFor(key);
  std::unique_lock guard(*lock);
  ::unlink(path->c_str());
  if (meta_path) ::unlink(meta_path->c_str());
  // Dropped while still held: a writer that fetched this lock before goes on
  // after us; later callers make a fresh one.
  std::lock_guard table(locks_mu_);
  if (auto it = locks_.find(std::string(key)); it != locks_.end() && it->second == lock) {
    locks_.erase(it);
  }
  return OkStatus();
}

// ---- Metadata ---------------------------------------------------------------

Result<SessionMetadata> JSONLStore::GetMetadata(const Context& /*ctx*/, std::string_view key) {
  if (key.empty()) return Fail(kErrEmptyKey);
  Result<fs::path> path = MetadataPath(key);
  if (!path) return Fail(path.error());
  bool missing = false;
  Result<std::string> text = ReadFile(*path, &missing);
  if (!text) {
    if (missing) return Fail(kErrNotFound);
    return Fail(Prefixed("read metadata", text.error()));
  }
  Result<SessionMetadata> md = UnmarshalMetadata(*text);
  if (!md) return Fail(Prefixed("parse metadata", md.error()));
  return md;
}

Status JSONLStore::SetMetadata(const Context& ctx, std::string_view key,
                               const MetadataUpdate& update) {
  if (key.empty()) return Fail(kErrEmptyKey);
  Result<fs::path> path = MetadataPath(key);
  if (!path) return Fail(path.error());
  // Under the key's lock, so a Save in progress cannot carry over the values
  // from before this change.
  std::shared_ptr<KeyLock> lock = LockFor(key);
  std::unique_lock guard(*lock);
  // GetMetadata takes no lock itself, which is what allows the call here: a std::shared_mutex must
  // not be locked again by the thread that holds it.
  Result<SessionMetadata> md = GetMetadata(ctx, key);
  if (!md) return Fail(md.error());
  if (update.title) md->title = *update.title;
  if (update.status) md->status = *update.status;
  md->updated_at = Now();
  return WriteMetadata(*path, *md);
}

// ---- List -------------------------------------------------------------------

Result<std::vector<SessionMetadata>> JSONLStore::List(const Context& ctx,
                                                      const ListOptions& options) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  std::vector<SessionMetadata> found;
  if (base_dir_.empty()) return found;  // no directory to scan, as with a missing one
  std::error_code ec;
  fs::directory_iterator it(base_dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return found;
    return Fail(Prefixed("list dir", Error(ec.message())));
  }
  // Goes over the top level of the base directory; subdirectories are not entered. An increment
  // that fails sets ec and leaves the iterator at its end, so the loop stops and the check after
  // it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (fs::is_directory(entry.symlink_status(type_ec))) continue;
    if (!entry.path().filename().string().ends_with(kMetaSuffix)) continue;
    bool missing = false;
    Result<std::string> text = ReadFile(entry.path(), &missing);
    if (!text) continue;
    Result<SessionMetadata> md = UnmarshalMetadata(*text);
    if (!md) continue;
    if (!options.agent_id.empty() && md->agent_id != options.agent_id) continue;
    if (!options.channel_id.empty() && md->channel_id != options.channel_id) continue;
    if (!options.status.empty() && md->status != options.status) continue;
    found.push_back(std::move(*md));
  }
  if (ec) return Fail(Prefixed("list dir", Error(ec.message())));

  // Records with the same time keep the order in which the directory gave them.
  std::stable_sort(found.begin(), found.end(), [](const SessionMetadata& a,
                                                  const SessionMetadata& b) {
    return a.updated_at > b.updated_at;
  });
  const size_t limit = options.limit > 0 ? static_cast<size_t>(options.limit) : kDefaultListLimit;
  const size_t offset = options.offset > 0 ? static_cast<size_t>(options.offset) : 0;
  if (offset >= found.size()) return std::vector<SessionMetadata>();
  // The offset is below found.size() here, so the range is valid: 61 records, offset 59 and limit
  // 5 give min(61, 64) = 61, the last two records.
  const size_t end = std::min(found.size(), offset + limit);
  return std::vector<SessionMetadata>(std::make_move_iterator(found.begin() + offset),
                                      std::make_move_iterator(found.begin() + end));
}

}  // namespace ostrel::session
