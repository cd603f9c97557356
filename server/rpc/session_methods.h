#pragma once

// The session methods: "session.get" (the active branch of one stored
// conversation, with what a client needs to offer the sibling branches),
// "session.update" (title and status), "session.delete", "session.navigate"
// (makes another message the active one; with "to_leaf" true the latest leaf
// below it, so that a branch opens down to its last message) and
// "session.list" (a page of all
// sessions, most recently updated first). session.get and session.list also
// report the run currently active in a session, from the session index.
//
// Handlers keep no state and borrow their collaborators, which must outlive
// them. Safe from any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/session/session.h"
#include "lib/session/store.h"
#include "server/gateway/runstore/runstore.h"
#include "server/gateway/sessionlist/sessionlist.h"
#include "server/rpc/family.h"

namespace ostrel::rpc {

// An optional capability of the session store: moving a session's active
// message without rewriting its tree, so that a message another writer
// appends meanwhile is kept. Without it session.navigate saves the whole
// tree it loaded.
class ActiveMessageWriter {
 public:
  virtual ~ActiveMessageWriter() = default;
  // Makes `message_id` the active message of the session under `key` and
  // refreshes its counts and update time. kErrNotFound-style failures are
  // the store's own.
  [[nodiscard]] virtual Status SetActiveMessage(const Context& ctx, std::string_view key,
                                                std::string_view message_id) = 0;
};

class SessionHandler final : public MethodFamily {
 public:
  struct Deps {
    session::Store* store = nullptr;  // null: every method answers "session store not configured"
    gateway::runstore::SessionIndex* session_index = nullptr;  // optional
    ActiveMessageWriter* active_writer = nullptr;              // optional
    const Clock* clock = &RealClock();  // the times of a new session's default metadata
  };
  explicit SessionHandler(Deps deps);

  // MethodFamily: "session.get", "session.update", "session.delete",
  // "session.navigate".
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  Reply Get(const Context& ctx, std::string_view params);
  Reply Update(const Context& ctx, std::string_view params);
  Reply Delete(const Context& ctx, std::string_view params);
  Reply Navigate(const Context& ctx, std::string_view params);

 private:
  // The answer of session.get and session.navigate for a loaded, non-empty
  // session: metadata, tree, messages of the active branch, active id.
  Reply BuildBranchResponse(const Context& ctx, std::string_view key, session::Session& session);
  session::SessionMetadata DefaultMetadata(std::string_view key) const;

  const Deps deps_;
};

class SessionListHandler final : public MethodFamily {
 public:
  struct Deps {
    gateway::sessionlist::FullLister* lister = nullptr;  // null: "session list not configured"
    gateway::runstore::SessionIndex* session_index = nullptr;  // optional
  };
  explicit SessionListHandler(Deps deps);

  // MethodFamily: "session.list" {limit?, offset?}: limit 1..100 (else 20),
  // offset 0 or more (else 0); params that do not decode count as none.
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  const Deps deps_;
};

// JSON forms of session.get's records. Times in UTC to the second
// ("2025-01-31T09:05:07Z").
nlohmann::ordered_json MetadataToJson(const session::SessionMetadata& metadata);
// {"session_key","root_id","current_leaf","node_count","leaves" (null when
// none),"branch_count","max_depth"}.
nlohmann::ordered_json TreeToJson(const session::TreeInfo& tree);

}  // namespace ostrel::rpc
