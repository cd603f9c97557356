#pragma once

// The notification outbox: every outbound notification is one row of
// notification_outbox from its submission until it is delivered, fails,
// expires or is folded into a digest, and every send attempt leaves a row in
// delivery_attempts. OutboxStore is the only code that reads and writes these
// tables. Each operation is one statement over the pool; the row state
// machine is kept by the callers' order of calls (router, worker, digest
// processor, escalator, dead-letter replay). Inserting a row notifies
// "outbox_new" with the row's id.
//
// Holds only the pool; safe from any thread. Database errors are returned
// unwrapped; the store retries and logs nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/delivery/delivery.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::delivery::outbox {

// Row states.
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateRouting = "routing";
inline constexpr std::string_view kStateDelivering = "delivering";
inline constexpr std::string_view kStateDelivered = "delivered";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateExpired = "expired";
inline constexpr std::string_view kStateHeldQuietHours = "held_quiet_hours";
inline constexpr std::string_view kStateHeldForDigest = "held_for_digest";
inline constexpr std::string_view kStateDeliveredViaDigest = "delivered_via_digest";

// Attempt states the worker writes.
inline constexpr std::string_view kAttemptSent = "sent";
inline constexpr std::string_view kAttemptFailed = "failed";

// The notification every insert raises, with the new row's id as payload.
inline constexpr std::string_view kNotifyChannel = "outbox_new";

// The inserting half of the outbox: what the router and the escalator write
// through. OutboxStore implements it; tests of the writers may fake it.
class Writer {
 public:
  virtual ~Writer() = default;
  // A row in state "pending". A taken idempotency key fails with the
  // database's unique violation and writes nothing.
  [[nodiscard]] virtual Status Insert(const Context& ctx, const OutboundDelivery& delivery) = 0;
  // "pending" rows for all of `deliveries` in one transaction, or none of
  // them (the copies of one fan-out: a half-written fan-out would make its
  // caller send the notification again some other way).
  [[nodiscard]] virtual Status InsertAll(const Context& ctx, const std::vector<OutboundDelivery>& deliveries) = 0;
  // A row in state "held_quiet_hours", scheduled_for = `until`.
  [[nodiscard]] virtual Status InsertHeldQuietHours(const Context& ctx, TimePoint until,
                                                    const OutboundDelivery& delivery) = 0;
  // A row in state "held_for_digest".
  [[nodiscard]] virtual Status InsertHeldForDigest(const Context& ctx, const OutboundDelivery& delivery) = 0;
};

struct OutboxOptions {
  // Rows in "routing" or "delivering" untouched this long go back to
  // "pending" (RecoverStale).
  std::chrono::nanoseconds stale_after = std::chrono::minutes(5);
  // This server's run owner instance, written on the rows it claims: rows a
  // server that has gone claimed go back to "pending" at once (RecoverStale).
  // None: claims carry no owner and only the stale interval counts.
  std::optional<int32_t> owner;
  // The worker's "now" for ClaimPending. Must outlive the store.
  const Clock* clock = &RealClock();
};

class OutboxStore final : public Writer {
 public:
  // `pool` must outlive the store.
  explicit OutboxStore(db::Pool& pool, OutboxOptions options = {});
  OutboxStore(const OutboxStore&) = delete;
  OutboxStore& operator=(const OutboxStore&) = delete;

  // Writer. StructuredData that does not encode fails "marshal
  // structured_data: ..."; blocks likewise "marshal blocks: ...". Title,
  // origin, target, session, run and escalation ids are NULL when empty;
  // max_attempts is always 3; attachments are not stored.
  [[nodiscard]] Status Insert(const Context& ctx, const OutboundDelivery& delivery) override;
  [[nodiscard]] Status InsertAll(const Context& ctx, const std::vector<OutboundDelivery>& deliveries) override;
  [[nodiscard]] Status InsertHeldQuietHours(const Context& ctx, TimePoint until,
                                            const OutboundDelivery& delivery) override;
  [[nodiscard]] Status InsertHeldForDigest(const Context& ctx, const OutboundDelivery& delivery) override;
  // Insert as a "pending" row on the caller's transaction (the dead-letter
  // replay commits its claim and the new row together). Throws what libpqxx
  // throws, and the marshal errors as std::runtime_error.
  static void InsertPendingIn(pqxx::work& tx, const OutboundDelivery& delivery);

  // Claims up to `limit` due pending rows (scheduled_for and next_attempt_at
  // absent or not after the clock's now), oldest first, setting them
  // "routing". A row is not due while an earlier row of its chat (same lane,
  // same recipient) is still on its way: pending for a retry or a pause,
  // routing or delivering; so a chat's rows are sent in the order they were
  // queued. Concurrent claimers never get the same row. A read error
  // returns the error; the claimed rows then wait for RecoverStale.
  [[nodiscard]] Result<std::vector<OutboxEntry>> ClaimPending(const Context& ctx, int limit);
  // The same for the rows of one lane: those whose target channel, else
  // origin channel, is `lane` (empty: rows with neither, still to be routed).
  [[nodiscard]] Result<std::vector<OutboxEntry>> ClaimPendingOf(const Context& ctx, std::string_view lane,
                                                                int limit);
  // The lanes (as ClaimPendingOf keys them) that have due pending rows, the
  // one with the oldest such row first.
  [[nodiscard]] Result<std::vector<std::string>> DueLanes(const Context& ctx);
  // Routes a claimed row that names no channel: it goes back to "pending"
  // with `target` as its target (attempts as they were), and `copies` (the
  // other targets' rows) are inserted "pending", all in one transaction. A
  // copy whose idempotency key is taken already is kept as it is. A row no
  // longer "routing" is left alone.
  [[nodiscard]] Status Route(const Context& ctx, std::string_view id, std::string_view target,
                             const std::vector<OutboundDelivery>& copies);
  // A claimed row ("routing" or "delivering") back to "pending" as it was,
  // due at once and with no attempt counted: its send was cut short by a
  // stop. A row in any other state is left alone.
  [[nodiscard]] Status Release(const Context& ctx, std::string_view id);

  // Per-row updates by id, without a state condition; updated_at = now().
  [[nodiscard]] Status SetDelivering(const Context& ctx, std::string_view id, std::string_view channel);
  [[nodiscard]] Status SetDelivered(const Context& ctx, std::string_view id);
  [[nodiscard]] Status SetFailed(const Context& ctx, std::string_view id, std::string_view error);
  // Back to "pending" with attempt_count + 1, the error and the time.
  [[nodiscard]] Status ScheduleRetry(const Context& ctx, std::string_view id, std::string_view error,
                                     TimePoint next_attempt);

  // Back to "pending" until `next_attempt` without counting an attempt: the
  // platform asked for the pause, the message did not fail.
  [[nodiscard]] Status Postpone(const Context& ctx, std::string_view id, std::string_view error,
                                TimePoint next_attempt);
  // Appends a delivered part's platform id to sent_parts (and touches
  // updated_at, so a long send in parts is not taken for stale).
  [[nodiscard]] Status AddSentPart(const Context& ctx, std::string_view id, std::string_view part_id);

  // Maintenance, against the database's now(); each returns the rows changed.
  // Pending, routing and quiet-hours rows past deliver_by become "expired".
  [[nodiscard]] Result<int64_t> SetExpired(const Context& ctx);
  // Quiet-hours rows whose scheduled_for has come become "pending" with
  // scheduled_for cleared.
  [[nodiscard]] Result<int64_t> ReleaseHeldQuietHours(const Context& ctx);
  // Routing and delivering rows older than stale_after, or claimed by
  // another owner that holds no owner lock any more (SQL run_owner_alive;
  // only with an owner of our own), become "pending"; the attempt count is
  // unchanged, and the parts recorded as sent stay recorded.
  [[nodiscard]] Result<int64_t> RecoverStale(const Context& ctx);

  // Deletes the rows that ended (delivered, failed, expired or delivered
  // through a digest) longer than `age` ago, their attempts with them; the
  // rows deleted. Rows still on their way are never touched.
  [[nodiscard]] Result<int64_t> DeleteEndedBefore(const Context& ctx, std::chrono::nanoseconds age);

  // Appends one delivery_attempts row; the provider id and the error are NULL
  // when empty.
  [[nodiscard]] Status RecordAttempt(const Context& ctx, std::string_view notification_id,
                                     std::string_view channel_name, std::string_view recipient_id,
                                     std::string_view state, std::string_view provider_msg_id,
                                     std::string_view error, int64_t latency_ms);

  // Stamps read_at on the row with an attempt of `provider_msg_id` while it is
  // unread; returns its id and escalation id. No such unread row is two
  // empty strings and success.
  [[nodiscard]] Result<std::pair<std::string, std::string>> MarkRead(const Context& ctx,
                                                                     std::string_view provider_msg_id);

  // Every "held_for_digest" row, oldest first.
  [[nodiscard]] Result<std::vector<OutboxEntry>> GetHeldForDigest(const Context& ctx);
  // Back to "pending" only while the row is still "held_for_digest".
  [[nodiscard]] Status ReleaseToPending(const Context& ctx, std::string_view id);
  // "delivered_via_digest" with delivered_at = now().
  [[nodiscard]] Status SetDeliveredViaDigest(const Context& ctx, std::string_view id);
  // The same for the rows still "held_for_digest" that the digest row keyed
  // `digest_key` names in its structured_data "digest_of"; the rows changed.
  [[nodiscard]] Result<int64_t> SetDigestedBy(const Context& ctx, std::string_view digest_key);

 private:
  [[nodiscard]] Result<std::vector<OutboxEntry>> Claim(const Context& ctx, int limit,
                                                       std::optional<std::string_view> lane);
  [[nodiscard]] Status InsertState(const Context& ctx, const OutboundDelivery& delivery, std::string_view state);
  // `first` on a transaction, then `insert` for each of `deliveries` as a
  // pending row, then the commit.
  [[nodiscard]] Status InsertTogether(const Context& ctx, const std::vector<OutboundDelivery>& deliveries,
                                      const char* insert, const std::function<void(pqxx::work&)>& first);

  db::Pool& pool_;
  const OutboxOptions options_;
};

}  // namespace ostrel::delivery::outbox
