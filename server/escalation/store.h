#pragma once

// Where approval requests are kept: the `Store` interface and PostgresStore,
// its implementation over the table `escalations`. A trigger on that table
// notifies the channel kChannelResolved with the id whenever a row leaves
// "pending", whoever wrote it.
//
// Decisions are conditional updates on status 'pending', so of a decision and
// an expiry (or two decisions) racing for one row the first to commit wins
// and the other sees nothing changed. A request is decidable only until its
// expires_at (by the database's clock): reads show a pending row past it as
// "expired", and a decision after it expires the row. Reads return the stored columns only:
// the persona fields and escalate_to_owner read as empty and false. A list
// read stops at the first row that cannot be read and fails.
//
// PostgresStore borrows its pool, which must outlive it. Safe from any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/escalation/types.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace pqxx {
class params;
}  // namespace pqxx

namespace ostrel::escalation {

// The NOTIFY channel of decisions and expiries; the payload is the id.
inline constexpr std::string_view kChannelResolved = "escalation_resolved";

// How many rows ListAll returns at most.
inline constexpr int kListAllLimit = 200;

class Store {
 public:
  virtual ~Store() = default;

  // Inserts a new record (id, run, session, tool, call id, summary, risk,
  // reason, confidence, status, channel, recipient, created and expires);
  // the rest take their defaults. Fails for a second pending request of the
  // same run and non-empty tool call id, and for a run id without a run.
  [[nodiscard]] virtual Status Create(const Context& ctx, const Escalation& e) = 0;
  // Expires every pending row whose expires_at has passed (by the database's
  // clock) or whose run has ended ("completed" or "failed") in one
  // statement; the ids it expired.
  [[nodiscard]] virtual Result<std::vector<std::string>> ExpireStale(const Context& ctx) = 0;
  // kErrNotFound when there is no such row.
  [[nodiscard]] virtual Result<Escalation> Get(const Context& ctx, std::string_view id) = 0;
  // The run's newest row; kErrNotFound when it has none.
  [[nodiscard]] virtual Result<Escalation> GetByRunID(const Context& ctx, std::string_view run_id) = 0;
  // The kListAllLimit newest rows, newest first.
  [[nodiscard]] virtual Result<std::vector<Escalation>> ListAll(const Context& ctx) = 0;
  // The session's rows, newest first.
  [[nodiscard]] virtual Result<std::vector<Escalation>> ListBySession(const Context& ctx,
                                                                     std::string_view session_id) = 0;
  // Every pending row not yet past its expires_at, oldest first.
  [[nodiscard]] virtual Result<std::vector<Escalation>> ListPending(const Context& ctx) = 0;
  // Records the decision on a pending row. kErrExpired when the row was past
  // its expires_at (the row is then expired by this call),
  // kErrAlreadyResolved when the row is no longer pending, kErrNotFound when
  // there is none. Any decision text
  // is accepted; the handler validates it.
  [[nodiscard]] virtual Status Resolve(const Context& ctx, const Resolution& r) = 0;
  // Sets the row's notice message id; a missing row is not an error.
  [[nodiscard]] virtual Status UpdateNotifyMessageID(const Context& ctx, std::string_view id,
                                                     std::string_view message_id) = 0;
  // Sets the run of escalation `id` from "paused_escalation" back to
  // "running", unless another escalation of that run is still pending. Any
  // other run status stays as it is (a run that finished keeps its
  // outcome). True when the run changed.
  [[nodiscard]] virtual Result<bool> ResumeRun(const Context& ctx, std::string_view id) = 0;
  // Deletes the rows no longer pending that were decided (or expired, or
  // created, when they carry no decision time) longer than `age` ago; the
  // rows deleted.
  [[nodiscard]] virtual Result<int64_t> DeleteDecidedBefore(const Context& ctx, std::chrono::nanoseconds age) = 0;
};

class PostgresStore final : public Store {
 public:
  // `pool` and `clock` (the time of decisions) must outlive the store.
  explicit PostgresStore(db::Pool& pool, const Clock& clock = RealClock()) : pool_(pool), clock_(clock) {}
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  Status Create(const Context& ctx, const Escalation& e) override;
  Result<std::vector<std::string>> ExpireStale(const Context& ctx) override;
  Result<Escalation> Get(const Context& ctx, std::string_view id) override;
  Result<Escalation> GetByRunID(const Context& ctx, std::string_view run_id) override;
  Result<std::vector<Escalation>> ListAll(const Context& ctx) override;
  Result<std::vector<Escalation>> ListBySession(const Context& ctx, std::string_view session_id) override;
  Result<std::vector<Escalation>> ListPending(const Context& ctx) override;
  Status Resolve(const Context& ctx, const Resolution& r) override;
  Status UpdateNotifyMessageID(const Context& ctx, std::string_view id, std::string_view message_id) override;
  Result<bool> ResumeRun(const Context& ctx, std::string_view id) override;
  Result<int64_t> DeleteDecidedBefore(const Context& ctx, std::chrono::nanoseconds age) override;

 private:
  Result<std::vector<Escalation>> List(const Context& ctx, std::string_view sql, pqxx::params params);

  db::Pool& pool_;
  const Clock& clock_;
};

}  // namespace ostrel::escalation
