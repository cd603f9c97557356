#pragma once

// JSONLStore keeps each session as a JSON-lines file: a header line
// ({"active_id":...,"version":2} after a save, {"version":2} when an append
// starts the file), one line per message, and after each appended batch an
// {"active_id":...} line. Beside each session file lies a metadata file (the
// session file's name with its extension replaced by ".meta.json"), written
// by Save and SetMetadata.
//
// File names: normally the first 16 bytes of the key's SHA-256 digest in
// lowercase hex plus ".jsonl", in the base directory. In direct mode the key
// is the session file's path: relative to the base directory, or absolute
// inside it. Keys that would leave the base directory (".." parts, absolute
// paths elsewhere) or collide with metadata files are refused with
// kErrInvalidKey.
//
// Lines are at most 1 MiB (1,048,576 bytes, line feed included): the reader
// refuses a longer line, making the session unloadable, so the writers refuse
// to write one (kErrLineTooLong) and write nothing of that save or batch.
//
// Threads: safe from any thread. Within one process, loads of a key share
// that key's lock and exclude its saves, appends, deletes and metadata
// changes, which exclude each other; different keys never wait for each
// other. GetMetadata and List take no lock and see a metadata file either
// whole before or whole after a replacement. There is no locking between
// processes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/session/store.h"

namespace ostrel::session {

// A direct-mode key that would place a file outside the base directory, or
// over another session's metadata file.
inline constexpr Sentinel kErrInvalidKey{"session: invalid key"};
// A line longer than the reader's limit.
inline constexpr Sentinel kErrLineTooLong{"session: line too long"};

// Longest line the reader accepts, line feed included.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

struct JSONLStoreOptions {
  // Direct mode: the key is the session file's path.
  bool direct_paths = false;
  // Time of metadata updates and of loaded messages without a time;
  // RealClock() when null. Not owned; must outlive the store.
  Clock* clock = nullptr;
};

class JSONLStore final : public Store {
 public:
  // `base_dir` may be empty (the working directory); it is created on the
  // first write, with mode 0700 like every directory this store makes.
  explicit JSONLStore(std::string base_dir, JSONLStoreOptions options = {});
  JSONLStore(const JSONLStore&) = delete;
  JSONLStore& operator=(const JSONLStore&) = delete;

  // Store
  // Errors: the context's, "session jsonl: mkdir: %w", "session jsonl: open
  // for append: %w", "session jsonl: stat: %w", "session jsonl: write
  // header|message|active_id: %w", "session jsonl: sync: %w". A batch holding
  // a message that cannot be encoded (content that is not JSON, a line over
  // the limit) writes nothing. The context is checked between messages; lines
  // already written stay.
  Status Append(const Context& ctx, std::string_view key,
                const std::vector<Message>& messages) override;
  // Removes both files; missing files and failures to remove are ignored.
  Status Delete(const Context& ctx, std::string_view key) override;
  // kErrNotFound when the metadata file is missing; "session jsonl: read
  // metadata: %w", "session jsonl: parse metadata: %w".
  Result<SessionMetadata> GetMetadata(const Context& ctx, std::string_view key) override;
  // Scans the base directory's ".meta.json" files (unreadable ones skipped),
  // filters on agent, channel and status, sorts by updated_at, newest first,
  // and pages (limit 50 when not positive; a negative offset counts as 0).
  // A missing base directory gives an empty list.
  Result<std::vector<SessionMetadata>> List(const Context& ctx,
                                            const ListOptions& options) override;
  // "session jsonl: open %s: %w", "session jsonl: scan: %w" (a read failure
  // or a line over the limit). Lines that do not parse are skipped, so a torn
  // last line loses only itself.
  Result<Session> Load(const Context& ctx, std::string_view key) override;
  // Writes the whole file through a synced temporary file renamed over it,
  // then rewrites the metadata (counts, times) keeping the title, status,
  // agent, channel and archive time it already had ("active" when new). A
  // failure to write the metadata is not reported.
  Status Save(const Context& ctx, std::string_view key, const Session& session) override;
  // Sets the given fields and updated_at. kErrNotFound before the first Save.
  Status SetMetadata(const Context& ctx, std::string_view key,
                     const MetadataUpdate& update) override;

  // The session file of `key`; kErrEmptyKey or kErrInvalidKey for refused
  // keys.
  [[nodiscard]] Result<std::filesystem::path> SessionPath(std::string_view key) const;
  // The metadata file beside it.
  [[nodiscard]] Result<std::filesystem::path> MetadataPath(std::string_view key) const;

 private:
  using KeyLock = std::shared_mutex;
  // The lock of `key`, made on first use.
  std::shared_ptr<KeyLock> LockFor(std::string_view key);
  Timestamp Now() const;

  Result<Session> LoadFromDisk(const Context& ctx, const std::filesystem::path& path);
  Status AtomicSave(std::string_view key, const std::filesystem::path& path,
                    const Session& session);
  Status AppendToDisk(const Context& ctx, const std::filesystem::path& path,
                      const std::vector<Message>& messages);

  // Constant after construction.
  const std::string base_dir_;
  const JSONLStoreOptions options_;
  Clock& clock_;

  std::mutex locks_mu_;
  // Key to its lock; guarded by locks_mu_. Shared so that Delete can drop an
  // entry while callers that fetched the lock still hold it.
  std::unordered_map<std::string, std::shared_ptr<KeyLock>> locks_;
};

// The normal-mode file name stem of `key`: the first 16 bytes of its SHA-256
// digest as 32 lowercase hex characters.
std::string SafeFilename(std::string_view key);

}  // namespace ostrel::session
