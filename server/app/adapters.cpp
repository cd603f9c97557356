#include "server/app/adapters.h"

namespace ostrel::app {
namespace {

std::optional<gateway::runstore::Outcome> ToGateway(const std::optional<db::runstore::Outcome>& o) {
  if (!o) return std::nullopt;
  return gateway::runstore::Outcome{
      .run_id = o->run_id, .status = o->status, .result = o->result, .error = o->error};
}

}  // namespace

std::optional<gateway::runstore::Outcome> RunStoreAdapter::Get(std::string_view run_id) {
  return ToGateway(store_.Get(run_id));
}

Status RunStoreAdapter::SetCompletedWith(std::string_view run_id, const nlohmann::json& result,
                                         const gateway::domain::OutcomeWrite& write) {
  const auto* statement = dynamic_cast<const StatementWrite*>(&write);
  if (statement == nullptr) return Fail("run store: a write with an outcome must be a statement");
  return store_.SetCompletedWith(run_id, result, statement->statement);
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
  return gateway::sessionlist::KeyPage{.keys = std::move(page->keys), .total = page->total};
}

}  // namespace ostrel::app
