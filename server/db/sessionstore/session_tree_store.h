#pragma once

// SessionTreeStore keeps every conversation of the server in PostgreSQL: one
// header row per session in `sessions` (active message, title, status,
// agent, channel, message and leaf counts, times) and one row per message in
// `session_messages`. It implements the session Store interface and the
// three operations of session discovery (EnsureExists,
// EnsureExistsWithChannel, ListKeys).
//
// Save and Append are each one transaction: all or nothing. Append writes
// the header with its first statement, so appends to one session queue
// behind each other's row lock and none is lost; their messages are taken as
// given (parents are not compared with the stored tree, so two writers that
// loaded the same active message make a branch). A message whose ID is
// already stored under the key is skipped, never changed. Message content
// and meta are stored as JSONB and come back in the database's normalised
// JSON text; times are kept to the microsecond.
//
// Safe from any thread; the store keeps no state of its own beyond the pool.
// A cancelled context ends the statement in progress with its error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/store.h"
#include "server/db/statement.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::db::sessionstore {

// Append given a message without an ID; nothing was stored.
inline constexpr Sentinel kErrEmptyMessageID{"session store: append: message has empty ID"};
// SetMetadata given a status other than "idle", "active", "archived",
// "deleted": "session store: invalid status <quoted status>".
inline constexpr Sentinel kErrInvalidStatus{"session store: invalid status"};

// One page of ListKeys.
struct KeyPage {
  std::vector<std::string> keys;  // most recently updated first
  int64_t total = 0;              // sessions not "deleted", counted apart from the page
};

struct SessionTreeStoreOptions {
  // Gives the creation time of messages stored without one. Not owned;
  // RealClock() when null.
  Clock* clock = nullptr;
};

class SessionTreeStore final : public session::Store {
 public:
  // `pool` must outlive the store.
  explicit SessionTreeStore(Pool& pool, SessionTreeStoreOptions options = {});
  SessionTreeStore(const SessionTreeStore&) = delete;
  SessionTreeStore& operator=(const SessionTreeStore&) = delete;

  // Every operation taking a key fails with session::kErrEmptyKey for an
  // empty one before touching the database. Other failures read
  // "session store: <step>[ <quoted key>]: <cause>".

  // session::Store
  // Adds `messages` in order and makes the last one active, creating the
  // session when needed; the counts are recomputed. kErrEmptyMessageID when
  // any message lacks an ID. An empty list succeeds at once. A message
  // without a creation time gets the clock's time.
  Status Append(const Context& ctx, std::string_view key,
                const std::vector<session::Message>& messages) override;
  // Removes the header and, through the cascade, the messages, and drops what
  // was kept of their parsed contents (session::ForgetParsedContent). Succeeds
  // when nothing is stored under the key.
  Status Delete(const Context& ctx, std::string_view key) override;
  // session::kErrNotFound when no header exists.
  Result<session::SessionMetadata> GetMetadata(const Context& ctx, std::string_view key) override;
  // Filtered by agent, channel and status (each when not empty), newest
  // creation first for order_by "created_at", else most recent update first;
  // at most `limit` (50 when zero or less) from `offset`. Negative limits or
  // offsets are refused by the database.
  Result<std::vector<session::SessionMetadata>> List(const Context& ctx,
                                                     const session::ListOptions& options) override;
  // The stored session, messages by creation time then ID. No header: an
  // empty session. The active message is the stored one when it is among the
  // messages, the last message when it names none, and none when it is
  // empty. Raises the message-ID counter above the loaded IDs. A message
  // whose stored meta is not a JSON object fails the whole load.
  Result<session::Session> Load(const Context& ctx, std::string_view key) override;
  // The stored session with `message` added below its active message and
  // made active, stored in the same statement as the load (the session is
  // created when there is none): a turn's first message is kept from the
  // moment its run starts. An ID the session already holds is replaced by
  // the session's next free "msg_<n>"; an empty one gets NewMessageID, a
  // zero creation time the clock's.
  Result<session::Session> LoadAdding(const Context& ctx, std::string_view key, session::Message message) override;
  // Replaces the stored messages and active ID with `session`'s; title,
  // status, agent, channel and archive time stay. Of two messages with one
  // ID, the first wins.
  Status Save(const Context& ctx, std::string_view key, const session::Session& session) override;
  // Stores what `session` changed against `base`, the copy the caller loaded
  // (or last saved) and then changed, in one transaction: its new messages
  // are added, the messages it dropped are removed (a compaction's summary
  // replaces them) and the ones it changed are updated. Messages stored by
  // other writers meanwhile stay. The active message becomes `session`'s
  // when the stored one is still `base`'s (or was removed), so a navigation
  // made meanwhile stays. When `base` held messages and the session is no
  // longer stored it was deleted meanwhile, and nothing is written. The cost
  // follows the size of the change, not of the session.
  Status SaveChanges(const Context& ctx, std::string_view key, const session::Session& base,
                     const session::Session& session) override;
  // SaveChanges as a statement, to be run later (alone or with another
  // write); nullopt when `session` changed nothing against `base`. Fails
  // as SaveChanges fails before the database.
  [[nodiscard]] Result<std::optional<Statement>> ChangesStatement(std::string_view key,
                                                                 const session::Session& base,
                                                                 const session::Session& session);
  // Sets the title and/or status (kErrInvalidStatus, before the database,
  // for an unknown status). Setting the status sets archived_at to now for
  // "archived" and clears it otherwise. An update with neither succeeds at
  // once; a missing session gives session::kErrNotFound.
  Status SetMetadata(const Context& ctx, std::string_view key,
                     const session::MetadataUpdate& update) override;

  // Makes `message_id` the active message of the session under `key` and
  // recomputes its counts, leaving every stored message as it is (a message
  // appended meanwhile stays). session::kErrNotFound when the session holds
  // no such message.
  [[nodiscard]] Status SetActiveMessage(const Context& ctx, std::string_view key, std::string_view message_id);

  // Session discovery.
  // Makes an "active" header for `key` when there is none; else nothing.
  [[nodiscard]] Status EnsureExists(const Context& ctx, std::string_view key);
  // As EnsureExists with `channel_id`; an existing session gets the channel
  // only when its own is empty. Either way an existing session's updated_at
  // moves.
  [[nodiscard]] Status EnsureExistsWithChannel(const Context& ctx, std::string_view key,
                                               std::string_view channel_id);
  // The keys of the sessions not "deleted", most recently updated first,
  // `limit` from `offset` (handed to the database as they are), and their
  // total.
  [[nodiscard]] Result<KeyPage> ListKeys(const Context& ctx, int limit, int offset);

 private:
  Pool& pool_;
  Clock& clock_;
};

}  // namespace ostrel::db::sessionstore
