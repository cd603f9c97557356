/*
 * Connects the database stores to the interfaces that the gateway and the coding agent use. Each
 * method forwards to the wrapped store; where the two sides have separate types for the same data,
 * the fields are copied across, and an absent entry stays absent. Two methods do more: session
 * loads are retried while the database is unreachable, and SetCompletedWith joins a run's outcome
 * with its last session save.
 */
#include "server/app/adapters.h"

#include <utility>

namespace ostrel::app {
namespace {

// Shared by Get and Wait, so both report a missing outcome as nullopt.
std::optional<gateway::runstore::Outcome> ToGateway(const std::optional<db::runstore::Outcome>& o) {
  if (!o) return std::nullopt;
  return gateway::runstore::Outcome{
      .run_id = o->run_id, .status = o->status, .result = o->result, .error = o->error};
}

}  // namespace

std::optional<gateway::runstore::Outcome> RunStoreAdapter::Get(std::string_view run_id) {
  return ToGateway(store_.Get(run_id));
}

// A single attempt, as with Save and SaveChanges: unlike the loads, a failure goes straight back
// to the caller.
Status CoderSessionStore::Append(const Context& ctx, std::string_view id, const std::vector<session::Message>& messages) {
  return store_.Append(ctx, id, messages);
}

Result<session::Session> CoderSessionStore::Load(const Context& ctx, std::string_view id) {
  return db::RetryWhileUnreachable(ctx, wait_, [&] { return store_.Load(ctx, id); });
}

Result<session::Session> CoderSessionStore::LoadAdding(const Context& ctx, std::string_view id,
                                                       session::Message message) {
  // The lambda may run several times, so `message` is passed without std::move; moving it would
  // leave later attempts with an emptied message.
  return db::RetryWhileUnreachable(ctx, wait_, [&] { return store_.LoadAdding(ctx, id, message); });
}

Status CoderSessionStore::Save(const Context& ctx, std::string_view id, const session::Session& session) {
  return store_.Save(ctx, id, session);
}

// A chat's conversation is stored by one of the two functions below: the
// coding agent's saves while it runs and a failed run's last save come here
// from the agent (through its session store); a successful run's last save
// comes with the run's outcome, from the done hook
// (gateway::runhooks::RunHooks::OnTaskDone).
Status CoderSessionStore::SaveChanges(const Context& ctx, std::string_view id, const session::Session& base,
                                      const session::Session& session) {
  return store_.SaveChanges(ctx, id, base, session);
}

Status RunStoreAdapter::SetCompletedWith(std::string_view run_id, const nlohmann::json& result,
                                         const session::SessionChange& last_save) {
  Result<std::optional<db::Statement>> changes =
      sessions_.ChangesStatement(last_save.key, last_save.base, last_save.session);
  // Returns before any outcome is recorded, so the run is not marked completed when its last save
  // could not be prepared.
  if (!changes) return Fail(changes.error());
  // `changes` holds an optional inside a Result: the test above was for an error, this one is for
  // a missing statement. With no statement to run, the outcome is stored alone.
  if (!*changes) {
    store_.SetOutcome(run_id, gateway::runstore::kStatusCompleted, result, "");
    return OkStatus();
  }
  // The statement goes to the store in the same call as the result, so the store has both the
  // outcome and the session change in hand.
  return store_.SetCompletedWith(run_id, result, **changes);
}

std::optional<gateway::runstore::Outcome> RunStoreAdapter::Wait(const Context& ctx,
                                                                std::string_view run_id,
                                                                std::chrono::nanoseconds timeout) {
  return ToGateway(store_.Wait(ctx, run_id, timeout));
}

std::optional<gateway::idempotency::Entry> IdempotencyAdapter::Get(std::string_view key) {
  std::optional<db::idempotency::Entry> e = store_.Get(key);
  if (!e) return std::nullopt;
  return gateway::idempotency::Entry{
      .run_id = e->run_id, .status = e->status, .error = e->error, .result = e->result};
}

// The entry is rebuilt field by field as the database type, while the key and ttl pass through
// unchanged.
void IdempotencyAdapter::Set(std::string_view key, const gateway::idempotency::Entry& entry,
                             std::chrono::nanoseconds ttl) {
  store_.Set(key,
             db::idempotency::Entry{
                 .run_id = entry.run_id, .status = entry.status, .error = entry.error, .result = entry.result},
             ttl);
}

Result<gateway::sessionlist::KeyPage> SessionDiscoveryAdapter::ListKeys(const Context& ctx, int limit,
                                                                        int offset) {
  Result<db::sessionstore::KeyPage> page = store_.ListKeys(ctx, limit, offset);
  if (!page) return Fail(page.error());
  // `page` is a local about to go, so its keys are moved out instead of copied.
  return gateway::sessionlist::KeyPage{.keys = std::move(page->keys), .total = page->total};
}

}  // namespace ostrel::app
