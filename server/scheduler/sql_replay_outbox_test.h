#pragma once

// A ReplayOutbox for tests of the dead-letter replay without the delivery
// system: one `notification_outbox` row in state "pending", due at once. The
// server replays through the delivery outbox itself.

#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "server/scheduler/dlq.h"

namespace ostrel::scheduler {

class SqlReplayOutbox final : public ReplayOutbox {
 public:
  void InsertPending(pqxx::work& tx, const ReplayDelivery& d) override {
    std::optional<std::string> target;
    if (!d.target_channel.empty()) target = d.target_channel;
    tx.exec(
        "INSERT INTO notification_outbox (id, idempotency_key, category, urgency, body, target_channel, "
        "session_id, state) VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending')",
        pqxx::params{d.id, d.id, d.category, d.urgency, d.body, target, d.session_id});
  }
};

}  // namespace ostrel::scheduler
