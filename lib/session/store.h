#pragma once

// Store is the persistence interface of conversation sessions: load a session
// by its key, save it whole, append new messages, delete it, and read, change
// and list its descriptive metadata. Implementations: JSONLStore (one
// JSON-lines file per session, jsonl_store.h) and the PostgreSQL store of the
// server. Implementations are safe from any thread; a loaded Session belongs
// to the caller. SessionChange holds a SaveChanges not made yet.

#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/session.h"

namespace ostrel::session {

// Every operation refuses an empty key with this error before anything else.
inline constexpr Sentinel kErrEmptyKey{"session: key must not be empty"};
// No session, or no metadata, under the key.
inline constexpr Sentinel kErrNotFound{"session: not found"};
// Stored data that cannot form a session (the cause inside a store's own
// error).
inline constexpr Sentinel kErrInvalidSessionData{"session: invalid session data"};

// A save not made yet: what SaveChanges is given, kept for a writer that
// leaves its save to be stored later, together with another write.
struct SessionChange {
  std::string key;
  Session base;     // the session as the store last had it from the writer
  Session session;  // the session as the writer left it
};

class Store {
 public:
  virtual ~Store() = default;

  // Appends `messages` as they are (nothing is filled in) to the session
  // under `key`. An empty list succeeds at once.
  [[nodiscard]] virtual Status Append(const Context& ctx, std::string_view key,
                                      const std::vector<Message>& messages) = 0;

  // Removes the session and its metadata; succeeds when there is none.
  [[nodiscard]] virtual Status Delete(const Context& ctx, std::string_view key) = 0;

  // The session's metadata; kErrNotFound when there is none.
  [[nodiscard]] virtual Result<SessionMetadata> GetMetadata(const Context& ctx,
                                                            std::string_view key) = 0;

  // Metadata of the stored sessions, filtered and paged by `options`.
  [[nodiscard]] virtual Result<std::vector<SessionMetadata>> List(const Context& ctx,
                                                                  const ListOptions& options) = 0;

  // The session under `key`; an empty session (version 2, no messages) when
  // there is none. Raises the message-ID counter above the loaded IDs.
  [[nodiscard]] virtual Result<Session> Load(const Context& ctx, std::string_view key) = 0;

  // Replaces the stored session under `key` with `session` whole.
  [[nodiscard]] virtual Status Save(const Context& ctx, std::string_view key,
                                    const Session& session) = 0;
  // The session under `key` with `message` added as its new active message
  // (below the loaded active message; an empty ID gets a new one, a zero
  // creation time now), stored before the call returns, so that the message
  // is kept whatever becomes of the caller. This default loads, then
  // appends; a store that can, does both in one step.
  [[nodiscard]] virtual Result<Session> LoadAdding(const Context& ctx, std::string_view key, Message message) {
    Result<Session> session = Load(ctx, key);
    if (!session) return session;
    session->AddMessage(std::move(message));
    if (Status appended = Append(ctx, key, {session->messages.back()}); !appended) {
      return Fail(appended.error());
    }
    return session;
  }
  // Stores `session`, which the caller loaded as `base` and then changed.
  // A store that can write the difference alone keeps what other writers
  // stored meanwhile, and writes nothing for a session deleted meanwhile
  // when `base` held messages; this default saves `session` whole.
  [[nodiscard]] virtual Status SaveChanges(const Context& ctx, std::string_view key, const Session& base,
                                           const Session& session) {
    (void)base;
    return Save(ctx, key, session);
  }

  // Changes the title and/or status; kErrNotFound when the session has no
  // metadata yet.
  [[nodiscard]] virtual Status SetMetadata(const Context& ctx, std::string_view key,
                                           const MetadataUpdate& update) = 0;
};

}  // namespace ostrel::session
