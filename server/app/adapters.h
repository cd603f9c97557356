#pragma once

// Adapters from the PostgreSQL stores to the interfaces the gateway and the
// coding agent declare for them: neither may include the database layer, so
// the composition root forwards. A chat's conversation reaches the database
// here by one of two routes: the coding agent's own saves, a failed run's
// last one included (CoderSessionStore::SaveChanges), and a successful run's
// last save, stored with its outcome by the done hook
// (RunStoreAdapter::SetCompletedWith). Each adapter holds its stores by
// reference (they must outlive it) and is as thread-safe as they are: safe
// from any thread.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "coder/agent/session_store.h"
#include "server/db/idempotency/idempotency_store.h"
#include "server/db/outage.h"
#include "server/db/runstore/run_store.h"
#include "server/db/sessionstore/session_tree_store.h"
#include "server/gateway/idempotency/idempotency.h"
#include "server/gateway/runner/runner.h"
#include "server/gateway/runstore/runstore.h"
#include "server/gateway/sessionlist/sessionlist.h"
#include "server/rpc/session_methods.h"

namespace ostrel::app {

// The runners' view of the conversations, waiting out a short database
// outage (db::RetryWhileUnreachable) in both directions: a run whose answer
// came while the database was away stores it once the database is back, and
// a run that starts meanwhile reads its conversation then, instead of either
// losing the turn. Forwards to `next`, which must outlive it.
class OutageTolerantHistory final : public gateway::runner::SessionHistory {
 public:
  OutageTolerantHistory(gateway::runner::SessionHistory& next, db::OutageWait wait = {}) : next_(next), wait_(wait) {}

  // gateway::runner::SessionHistory
  [[nodiscard]] Status Append(const Context& ctx, std::string_view session_key,
                              const gateway::runner::Messages& messages) override {
    return db::RetryWhileUnreachable(ctx, wait_, [&] { return next_.Append(ctx, session_key, messages); });
  }
  [[nodiscard]] Result<gateway::runner::Messages> Load(const Context& ctx, std::string_view session_key) override {
    return db::RetryWhileUnreachable(ctx, wait_, [&] { return next_.Load(ctx, session_key); });
  }
  [[nodiscard]] Result<gateway::runner::Messages> LoadAdding(const Context& ctx, std::string_view session_key,
                                                             const gateway::runner::Message& user) override {
    return db::RetryWhileUnreachable(ctx, wait_, [&] { return next_.LoadAdding(ctx, session_key, user); });
  }

 private:
  gateway::runner::SessionHistory& next_;
  const db::OutageWait wait_;
};

// The conversation-tree store as the coding agent's session store; the
// session key is the identifier. A run's saves, a failed run's last one
// included, come here (SaveChanges); a successful run's last save goes with
// its outcome through RunStoreAdapter::SetCompletedWith below. The reads a
// run starts with wait out a short database outage, as
// OutageTolerantHistory's do: a message accepted meanwhile is kept and
// answered once the database is back, instead of its run failing at once.
class CoderSessionStore final : public coder::agent::SessionStore {
 public:
  explicit CoderSessionStore(db::sessionstore::SessionTreeStore& store, db::OutageWait wait = {})
      : store_(store), wait_(wait) {}

  // coder::agent::SessionStore: the tree store's answers.
  Status Append(const Context& ctx, std::string_view id, const std::vector<session::Message>& messages) override;
  Result<session::Session> Load(const Context& ctx, std::string_view id) override;
  // The load and the user's message in one statement, which stores nothing
  // unless it passes: made again while the database cannot be reached.
  Result<session::Session> LoadAdding(const Context& ctx, std::string_view id, session::Message message) override;
  Status Save(const Context& ctx, std::string_view id, const session::Session& session) override;
  // Writes only the run's difference, so changes made meanwhile stay.
  Status SaveChanges(const Context& ctx, std::string_view id, const session::Session& base,
                     const session::Session& session) override;

 private:
  db::sessionstore::SessionTreeStore& store_;
  const db::OutageWait wait_;
};

// The run store, with the conversations for a successful run's last save.
class RunStoreAdapter final : public gateway::runstore::Store {
 public:
  RunStoreAdapter(db::runstore::RunStore& store, db::sessionstore::SessionTreeStore& sessions)
      : store_(store), sessions_(sessions) {}

  // gateway::runstore::Store
  std::optional<gateway::runstore::Outcome> Get(std::string_view run_id) override;
  void SetAccepted(std::string_view run_id) override { store_.SetAccepted(run_id); }
  void SetOutcome(std::string_view run_id, std::string_view status, const nlohmann::json& result,
                  std::string_view error) override {
    store_.SetOutcome(run_id, status, result, error);
  }
  // The save's changes (SessionTreeStore::ChangesStatement) and the
  // completion in one statement; a save that changes nothing leaves the
  // completion alone, as SetOutcome.
  Status SetCompletedWith(std::string_view run_id, const nlohmann::json& result,
                          const session::SessionChange& last_save) override;
  void SetRunning(std::string_view run_id) override { store_.SetRunning(run_id); }
  std::optional<gateway::runstore::Outcome> Wait(const Context& ctx, std::string_view run_id,
                                                 std::chrono::nanoseconds timeout) override;

 private:
  db::runstore::RunStore& store_;
  db::sessionstore::SessionTreeStore& sessions_;
};

class IdempotencyAdapter final : public gateway::idempotency::Store {
 public:
  explicit IdempotencyAdapter(db::idempotency::IdempotencyStore& store) : store_(store) {}

  // gateway::idempotency::Store
  std::optional<gateway::idempotency::Entry> Get(std::string_view key) override;
  void Set(std::string_view key, const gateway::idempotency::Entry& entry,
           std::chrono::nanoseconds ttl) override;
  bool Claim(std::string_view key, std::chrono::nanoseconds ttl) override { return store_.Claim(key, ttl); }
  void RecordAccepted(std::string_view key, std::string_view run_id, std::chrono::nanoseconds) override {
    store_.RecordAccepted(key, run_id);
  }
  void Unclaim(std::string_view key) override { store_.Unclaim(key); }

 private:
  db::idempotency::IdempotencyStore& store_;
};

// The conversation store as the session lister sees it: discovery and
// metadata listing.
class SessionDiscoveryAdapter final : public gateway::sessionlist::SessionDiscovery,
                                      public gateway::sessionlist::MetadataSource {
 public:
  explicit SessionDiscoveryAdapter(db::sessionstore::SessionTreeStore& store) : store_(store) {}

  // gateway::sessionlist::SessionDiscovery
  Status EnsureExists(const Context& ctx, std::string_view session_key) override {
    return store_.EnsureExists(ctx, session_key);
  }
  Status EnsureExistsWithChannel(const Context& ctx, std::string_view session_key,
                                 std::string_view channel_type) override {
    return store_.EnsureExistsWithChannel(ctx, session_key, channel_type);
  }
  Result<gateway::sessionlist::KeyPage> ListKeys(const Context& ctx, int limit, int offset) override;

  // gateway::sessionlist::MetadataSource
  Result<std::vector<session::SessionMetadata>> List(const Context& ctx,
                                                     const session::ListOptions& options) override {
    return store_.List(ctx, options);
  }

 private:
  db::sessionstore::SessionTreeStore& store_;
};

// The conversation store's move of the active message, for session.navigate:
// only the header changes, so a message a running turn appends is kept.
class ActiveMessageAdapter final : public rpc::ActiveMessageWriter {
 public:
  explicit ActiveMessageAdapter(db::sessionstore::SessionTreeStore& store) : store_(store) {}

  // rpc::ActiveMessageWriter
  Status SetActiveMessage(const Context& ctx, std::string_view key, std::string_view message_id) override {
    return store_.SetActiveMessage(ctx, key, message_id);
  }

 private:
  db::sessionstore::SessionTreeStore& store_;
};

}  // namespace ostrel::app
