#pragma once

// Where a coding-agent run keeps its conversation between runs: append new
// messages, load a session, save it whole or save what changed since it was
// loaded. The identifier's meaning is the store's (a file path, a session
// key). Implemented by the JSONL store below
// and by the server's PostgreSQL store; implementations are safe from any
// thread, and a loaded Session belongs to the caller.

#include <memory>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/session.h"

namespace ostrel::coder::agent {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  [[nodiscard]] virtual Status Append(const Context& ctx, std::string_view id,
                                      const std::vector<session::Message>& messages) = 0;
  // An empty session when nothing is stored under `id`.
  [[nodiscard]] virtual Result<session::Session> Load(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Status Save(const Context& ctx, std::string_view id,
                                    const session::Session& session) = 0;
  // The session under `id` with `message` added as its new active message
  // (below the loaded active one), stored before the call returns: a run
  // keeps its user's message from its start. This default loads, then
  // appends; a store that can does both in one round trip.
  [[nodiscard]] virtual Result<session::Session> LoadAdding(const Context& ctx, std::string_view id,
                                                            session::Message message) {
    Result<session::Session> session = Load(ctx, id);
    if (!session) return session;
    session->AddMessage(std::move(message));
    if (Status appended = Append(ctx, id, {session->messages.back()}); !appended) return Fail(appended.error());
    return session;
  }
  // Stores `session`, which this writer loaded as `base` (or last saved as
  // it) and then changed. A store that can write the difference alone keeps
  // what other writers stored meanwhile; this one saves `session` whole.
  [[nodiscard]] virtual Status SaveChanges(const Context& ctx, std::string_view id, const session::Session& base,
                                           const session::Session& session) {
    (void)base;
    return Save(ctx, id, session);
  }
};

// A SessionStore over the JSONL session store in direct-path mode: the
// identifier is the session file's path, an absolute one used unchanged and a
// relative one taken from the working directory. Errors are the JSONL
// store's.
std::unique_ptr<SessionStore> NewJSONLStore();

}  // namespace ostrel::coder::agent
