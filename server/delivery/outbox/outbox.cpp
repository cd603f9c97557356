/*
 * Keeps the notification queue in a database table and moves its rows from state to state. Rows
 * enter as pending or held; a claim turns due ones into routing, and from there they go on to
 * delivering and then to an end state, or back to pending for another try. Housekeeping calls
 * expire, recover, release and delete rows. Concurrent servers are coordinated by the state column
 * and the WHERE clauses, since the store itself holds just the pool and its options. Columns and
 * parameters are matched by position, so the SQL and the C++ lists must change together.
 */
#include "server/delivery/outbox/outbox.h"

#include <functional>
#include <optional>
#include <stdexcept>

#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::delivery::outbox {
namespace {

// The 24 columns of an OutboxEntry, in field order.
#define OSTREL_OUTBOX_COLUMNS                                                                                   \
  "id::text, idempotency_key, category, urgency, title, body, structured_data::text, blocks::text, "           \
  "origin_channel, origin_recipient, origin_thread_id, origin_message_id, target_channel, session_id, run_id, " \
  "escalation_id, state, attempt_count, max_attempts, " OSTREL_DB_EPOCH_US("next_attempt_at") ", "              \
  OSTREL_DB_EPOCH_US("scheduled_for") ", " OSTREL_DB_EPOCH_US("deliver_by") ", " OSTREL_DB_EPOCH_US("created_at") \
  ", array_to_json(sent_parts)::text"

// Takes twenty parameters in the order InsertParams supplies them. JSON travels as text and is
// cast, and times travel as microseconds. Columns not named here, such as attempt_count and
// created_at, get the table's defaults.
#define OSTREL_OUTBOX_INSERT                                                                                   \
  "INSERT INTO notification_outbox (id, idempotency_key, category, urgency, title, body, structured_data, "     \
  "blocks, origin_channel, origin_recipient, origin_thread_id, origin_message_id, target_channel, session_id, " \
  "run_id, escalation_id, state, max_attempts, scheduled_for, deliver_by) VALUES ($1, $2, $3, $4, $5, $6, "    \
  "$7::jsonb, $8::jsonb, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, " OSTREL_DB_FROM_US("$19") ", "       \
  OSTREL_DB_FROM_US("$20") ")"

// With this form a key that is already queued makes the insert fail.
constexpr const char* kInsert = OSTREL_OUTBOX_INSERT;
// A routed row's copy: one queued under its key already is the same copy (a
// route that a crash interrupted after its copies, as earlier servers wrote
// them one by one before they sent the row).
constexpr const char* kInsertCopy = OSTREL_OUTBOX_INSERT " ON CONFLICT (idempotency_key) DO NOTHING";

// Stores an empty string as NULL. The lane and chat expressions depend on this: COALESCE falls
// through to the origin channel when the target is NULL, but would stop at an empty string.
std::optional<std::string> Nullable(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// An unset time becomes NULL, which the queries read as no restriction: a NULL scheduled_for does
// not delay a row, and a NULL deliver_by does not let it expire.
std::optional<int64_t> NullableTime(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return db::ToMicros(*t);
}

// The reverse of Nullable: NULL and an empty string look the same once read.
std::string Text(const pqxx::field& f) { return f.is_null() ? std::string() : f.as<std::string>(); }

std::optional<TimePoint> Time(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return db::FromMicros(f.as<int64_t>());
}

// A row of the 24 columns. Stored JSON that does not decode leaves the field
// empty.
OutboxEntry ScanEntry(const pqxx::row& r) {
  // The indexes follow OSTREL_OUTBOX_COLUMNS. A column added in the middle shifts those behind it,
  // and every later index here has to move as well.
  OutboxEntry e;
  e.id = Text(r[0]);
  e.idempotency_key = Text(r[1]);
  e.category = Text(r[2]);
  e.urgency = Text(r[3]);
  e.title = Text(r[4]);
  e.body = Text(r[5]);
  if (const std::string data = Text(r[6]); !data.empty()) {
    // With exceptions turned off, text that does not parse gives a discarded value instead of a
    // throw, so the rest of the row is still read.
    nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_discarded()) e.structured_data = std::move(j);
  }
  if (const std::string blocks = Text(r[7]); !blocks.empty()) {
    nlohmann::json j = nlohmann::json::parse(blocks, nullptr, false);
    // A discarded value is not an array either, so this one test covers both broken text and JSON
    // of another shape.
    if (j.is_array()) {
      std::vector<channel::ContentBlock> out;
      // The list is kept whole or not at all: one block that cannot be decoded drops them all, so
      // the entry does not carry a message with a gap in it.
      bool ok = true;
      for (const nlohmann::json& b : j) {
        Result<channel::ContentBlock> block = channel::ContentBlockFromJson(b);
        if (!block) {
          ok = false;
          break;
        }
        out.push_back(std::move(*block));
      }
      if (ok) e.blocks = std::move(out);
    }
  }
  e.origin_channel = Text(r[8]);
  e.origin_recipient = Text(r[9]);
  e.origin_thread_id = Text(r[10]);
  e.origin_message_id = Text(r[11]);
  e.target_channel = Text(r[12]);
  e.session_id = Text(r[13]);
  e.run_id = Text(r[14]);
  e.escalation_id = Text(r[15]);
  e.state = Text(r[16]);
  // as<int>() throws on NULL, so unlike the text and time columns these two must hold a value.
  e.attempt_count = r[17].as<int>();
  e.max_attempts = r[18].as<int>();
  e.next_attempt_at = Time(r[19]);
  e.scheduled_for = Time(r[20]);
  e.deliver_by = Time(r[21]);
  // A NULL here becomes the clock's epoch, which sorts the entry ahead of the others in Claim.
  e.created_at = Time(r[22]).value_or(TimePoint{});
  // The SQL array arrives as JSON text, and a NULL array as empty text. Elements that are not
  // strings, such as a NULL inside the array, are skipped.
  if (const std::string parts = Text(r[23]); !parts.empty()) {
    nlohmann::json j = nlohmann::json::parse(parts, nullptr, false);
    if (j.is_array()) {
      for (const nlohmann::json& id : j) {
        if (id.is_string()) e.sent_parts.push_back(id.get<std::string>());
      }
    }
  }
  return e;
}

// The insert's parameters; the encoding failures come back as errors.
Result<pqxx::params> InsertParams(const OutboundDelivery& d, std::string_view state) {
  std::optional<std::string> data;
  if (d.structured_data) {
    try {
      // dump() throws on strings that are not valid UTF-8, which is turned into an error for the
      // caller. Without structured data the parameter stays unset and is stored as NULL.
      data = d.structured_data->dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(Wrap(Error(e.what()), "marshal structured_data"));
    }
  }
  std::optional<std::string> blocks;
  if (!d.blocks.empty()) {
    try {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const channel::ContentBlock& b : d.blocks) list.push_back(channel::ToJson(b));
      blocks = list.dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(Wrap(Error(e.what()), "marshal blocks"));
    }
  }
  // Without an origin all four of its fields are empty and so become NULL. If the target is empty
  // too, the row lands in the empty lane and still has to be routed.
  const OriginChannel origin = d.origin.value_or(OriginChannel{});
  // The order is that of $1 to $20 in the insert. Each row starts with a max_attempts of 3, and
  // expires_at goes into the column deliver_by.
  return pqxx::params{d.id,
                      d.idempotency_key,
                      d.category,
                      d.urgency,
                      Nullable(d.title),
                      d.body,
                      data,
                      blocks,
                      Nullable(origin.channel_name),
                      Nullable(origin.recipient_id),
                      Nullable(origin.thread_id),
                      Nullable(origin.message_id),
                      Nullable(d.target_channel),
                      Nullable(d.session_id),
                      Nullable(d.run_id),
                      Nullable(d.escalation_id),
                      std::string(state),
                      3,
                      NullableTime(d.scheduled_for),
                      NullableTime(d.expires_at)};
}

// Tells whether the statement ran, not whether it changed anything: an update whose WHERE matched
// no row is a success too.
Status Done(const Result<pqxx::result>& r) {
  if (!r) return Fail(r.error());
  return OkStatus();
}

Result<int64_t> Count(const Result<pqxx::result>& r) {
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->affected_rows());
}

}  // namespace

// The pool is kept by reference and must outlive the store. Claim and DueLanes dereference the
// options' clock, so it has to be set before either is called.
OutboxStore::OutboxStore(db::Pool& pool, OutboxOptions options) : pool_(pool), options_(options) {}

// The parameters are encoded before the database is asked for anything, so a delivery that cannot
// be encoded leaves no trace there.
Status OutboxStore::InsertState(const Context& ctx, const OutboundDelivery& d, std::string_view state) {
  Result<pqxx::params> params = InsertParams(d, state);
  if (!params) return Fail(params.error());
  return Done(db::ExecOne(ctx, pool_, kInsert, std::move(*params), ""));
}

Status OutboxStore::Insert(const Context& ctx, const OutboundDelivery& d) { return InsertState(ctx, d, kStatePending); }

// Uses the plain insert, so a single taken key undoes the whole set.
Status OutboxStore::InsertAll(const Context& ctx, const std::vector<OutboundDelivery>& deliveries) {
  return InsertTogether(ctx, deliveries, kInsert, [](pqxx::work&) {});
}

// The row's new target and its copies are committed together, so a crash leaves both or neither.
// The row returns to pending with its target set, and a later claim then finds it under that
// channel's lane. The check for 'routing' keeps a row that has since expired or been recovered
// from being changed here.
Status OutboxStore::Route(const Context& ctx, std::string_view id, std::string_view target,
                          const std::vector<OutboundDelivery>& copies) {
  return InsertTogether(ctx, copies, kInsertCopy, [&](pqxx::work& tx) {
    tx.exec("UPDATE notification_outbox SET target_channel = $2, state = 'pending', updated_at = NOW() WHERE id = $1 "
            "AND state = 'routing'",
            pqxx::params{id, target});
  });
}

Status OutboxStore::InsertTogether(const Context& ctx, const std::vector<OutboundDelivery>& deliveries,
                                   const char* insert, const std::function<void(pqxx::work&)>& first) {
  // All rows are encoded before the transaction begins, so one bad delivery fails the call without
  // opening it.
  std::vector<pqxx::params> rows;
  for (const OutboundDelivery& d : deliveries) {
    Result<pqxx::params> params = InsertParams(d, kStatePending);
    if (!params) return Fail(params.error());
    rows.push_back(std::move(*params));
  }
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "insert outbox rows");
  if (!work) return Fail(work.error());
  try {
    // Runs inside the same transaction and ahead of the inserts, so its change is undone along
    // with them if one fails.
    first(work->tx());
    for (pqxx::params& p : rows) work->tx().exec(insert, std::move(p));
    // An exception before this point skips the commit, and the transaction rolls back when it is
    // destroyed.
    work->tx().commit();
  } catch (const std::exception& e) {
    return Fail(work->lease().ToError(e));
  }
  return OkStatus();
}

Status OutboxStore::InsertHeldQuietHours(const Context& ctx, TimePoint until, const OutboundDelivery& d) {
  // Works on a copy because `until` replaces whatever scheduled time the delivery had.
  // ReleaseHeldQuietHours later compares that time with the present and clears it.
  OutboundDelivery held = d;
  held.scheduled_for = until;
  return InsertState(ctx, held, kStateHeldQuietHours);
}

// Such a row waits for the digest calls further down: neither the claim nor SetExpired looks at
// this state.
Status OutboxStore::InsertHeldForDigest(const Context& ctx, const OutboundDelivery& d) {
  return InsertState(ctx, d, kStateHeldForDigest);
}

// Runs in the caller's transaction, so the row exists only if the caller commits. An encoding
// failure is thrown like a database error, which gives the caller one way to abandon the
// transaction.
void OutboxStore::InsertPendingIn(pqxx::work& tx, const OutboundDelivery& d) {
  Result<pqxx::params> params = InsertParams(d, kStatePending);
  if (!params) throw std::runtime_error(params.error().message());
  tx.exec(kInsert, std::move(*params));
}

namespace {

// A row's channel as the worker's lanes key it: the target, else the origin,
// else empty (a row that still has to be routed).
#define OSTREL_OUTBOX_LANE_OF(t) "COALESCE(" t ".target_channel, " t ".origin_channel, '')"
// The chat a row goes to within its lane: the origin's recipient when the
// row goes to the origin's account, else '' for the account's default
// recipient (as the worker resolves it).
#define OSTREL_OUTBOX_CHAT_OF(t)                                                                     \
  "CASE WHEN " t ".origin_channel IS NULL OR " t ".origin_channel = " OSTREL_OUTBOX_LANE_OF(t)     \
  " THEN COALESCE(" t ".origin_recipient, '') ELSE '' END"
// Pending rows of `o` due at $1 that no earlier row of their chat holds back:
// one still on its way (waiting for its retry or for a pause the platform
// asked for, or being sent) goes first, so that a chat's messages arrive in
// the order they were queued. A row whose scheduled time has not come holds
// back nothing, and rows still to be routed are not held.
#define OSTREL_OUTBOX_CLAIMABLE                                                                                 \
  "o.state = 'pending' AND (o.scheduled_for IS NULL OR o.scheduled_for <= " OSTREL_DB_FROM_US("$1")            \
  ") AND (o.next_attempt_at IS NULL OR o.next_attempt_at <= " OSTREL_DB_FROM_US("$1") ") AND NOT EXISTS "      \
  "(SELECT 1 FROM notification_outbox b WHERE " OSTREL_OUTBOX_LANE_OF("o") " <> '' AND "                        \
  OSTREL_OUTBOX_LANE_OF("b") " = " OSTREL_OUTBOX_LANE_OF("o") " AND " OSTREL_OUTBOX_CHAT_OF("b") " = "          \
  OSTREL_OUTBOX_CHAT_OF("o") " AND b.created_at < o.created_at AND b.state IN ('pending', 'routing', "          \
  "'delivering') AND (b.scheduled_for IS NULL OR b.scheduled_for <= " OSTREL_DB_FROM_US("$1") "))"

}  // namespace

Result<std::vector<OutboxEntry>> OutboxStore::ClaimPending(const Context& ctx, int limit) {
  return Claim(ctx, limit, std::nullopt);
}

// An empty lane differs from no lane: '' picks rows with neither target nor origin, whereas
// ClaimPending passes no lane and takes rows from all of them.
Result<std::vector<OutboxEntry>> OutboxStore::ClaimPendingOf(const Context& ctx, std::string_view lane, int limit) {
  return Claim(ctx, limit, lane);
}

// Picking and marking happen in one statement, so two servers do not get the same row. FOR UPDATE
// locks the picked rows, and SKIP LOCKED passes over those another claim holds instead of waiting
// for them. The owner is written along so that RecoverStale can tell whose rows they were.
Result<std::vector<OutboxEntry>> OutboxStore::Claim(const Context& ctx, int limit,
                                                    std::optional<std::string_view> lane) {
  // At most one row per chat of a non-empty lane normally comes back. With rows queued for one
  // chat at 10:00 and 10:01, a limit of 10 still yields just the first; the second becomes
  // claimable once the first is delivered, failed or expired.
  Result<pqxx::result> rows = db::ExecOne(
      ctx, pool_,
      "UPDATE notification_outbox SET state = 'routing', owner_instance = $4, updated_at = NOW() WHERE id IN "
      "(SELECT o.id FROM notification_outbox o WHERE " OSTREL_OUTBOX_CLAIMABLE " AND ($3::text IS NULL OR "
      OSTREL_OUTBOX_LANE_OF("o") " = $3) ORDER BY o.created_at ASC LIMIT $2 FOR UPDATE OF o SKIP LOCKED) RETURNING "
      OSTREL_OUTBOX_COLUMNS,
      pqxx::params{db::ToMicros(options_.clock->Now()), limit,
                   lane ? std::optional<std::string>(*lane) : std::optional<std::string>(), options_.owner},
      "");
  if (!rows) return Fail(rows.error());
  Result<std::vector<OutboxEntry>> entries = db::ScanRows<OutboxEntry>(*rows, ScanEntry);
  if (!entries) return Fail(entries.error());
  // UPDATE ... RETURNING gives no order; the worker sends oldest first.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const OutboxEntry& a, const OutboxEntry& b) { return a.created_at < b.created_at; });
  return entries;
}

// Applies the same condition as Claim, so the two agree on what is due, and lists the lane with
// the oldest due row first. It takes no locks: another server may have claimed the rows by the
// time the caller asks for them, and the claim then returns nothing.
Result<std::vector<std::string>> OutboxStore::DueLanes(const Context& ctx) {
  Result<pqxx::result> rows =
      db::ExecOne(ctx, pool_,
                  "SELECT " OSTREL_OUTBOX_LANE_OF("o") " FROM notification_outbox o WHERE " OSTREL_OUTBOX_CLAIMABLE
                  " GROUP BY 1 ORDER BY min(o.created_at)",
                  pqxx::params{db::ToMicros(options_.clock->Now())}, "");
  if (!rows) return Fail(rows.error());
  std::vector<std::string> lanes;
  for (const pqxx::row& r : *rows) lanes.push_back(Text(r[0]));
  return lanes;
}

// Removes rows in an end state, counting their age from the last change by the database's clock.
// Seven days, for instance, is passed as 604800000000 microseconds. MarkRead also sets updated_at,
// so a row that is read late is kept longer.
Result<int64_t> OutboxStore::DeleteEndedBefore(const Context& ctx, std::chrono::nanoseconds age) {
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_,
      "DELETE FROM notification_outbox WHERE state IN ('delivered', 'failed', 'expired', 'delivered_via_digest') "
      "AND updated_at < NOW() - $1::bigint * INTERVAL '1 microsecond'",
      pqxx::params{std::chrono::duration_cast<std::chrono::microseconds>(age).count()}, "");
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->affected_rows());
}

// Hands a claimed row back without counting an attempt. The state check keeps a late call from
// reopening a row that has already been delivered, failed or expired.
Status OutboxStore::Release(const Context& ctx, std::string_view id) {
  return Done(db::ExecOne(ctx, pool_,
                          "UPDATE notification_outbox SET state = 'pending', updated_at = NOW() WHERE id = $1 AND "
                          "state IN ('routing', 'delivering')",
                          pqxx::params{id}, ""));
}

// Storing the channel as the target also fixes the row's lane: if it goes back to pending, it is
// claimed again under this channel.
Status OutboxStore::SetDelivering(const Context& ctx, std::string_view id, std::string_view channel) {
  return Done(db::ExecOne(
      ctx, pool_,
      "UPDATE notification_outbox SET state = 'delivering', target_channel = $2, updated_at = NOW() WHERE id = $1",
      pqxx::params{id, channel}, ""));
}

// Once delivered, the row no longer holds back later rows of its chat, so the next one can be
// claimed.
Status OutboxStore::SetDelivered(const Context& ctx, std::string_view id) {
  return Done(db::ExecOne(ctx, pool_,
                          "UPDATE notification_outbox SET state = 'delivered', delivered_at = NOW(), updated_at = "
                          "NOW() WHERE id = $1",
                          pqxx::params{id}, ""));
}

// Ends the row without another try. Like a delivered row it stops blocking its chat, and
// DeleteEndedBefore may remove it later.
Status OutboxStore::SetFailed(const Context& ctx, std::string_view id, std::string_view error) {
  return Done(db::ExecOne(
      ctx, pool_, "UPDATE notification_outbox SET state = 'failed', error = $2, updated_at = NOW() WHERE id = $1",
      pqxx::params{id, error}, ""));
}

// The row is pending again but not due before `next_attempt`, and meanwhile it still holds back
// later rows of its chat. The count is raised in SQL, so no earlier read can go stale. Comparing
// it with max_attempts is left to the caller.
Status OutboxStore::ScheduleRetry(const Context& ctx, std::string_view id, std::string_view error,
                                  TimePoint next_attempt) {
  return Done(db::ExecOne(ctx, pool_,
                          "UPDATE notification_outbox SET state = 'pending', attempt_count = attempt_count + 1, "
                          "error = $2, next_attempt_at = " OSTREL_DB_FROM_US("$3") ", updated_at = NOW() WHERE id = $1",
                          pqxx::params{id, error, db::ToMicros(next_attempt)}, ""));
}

// Differs from ScheduleRetry in leaving attempt_count alone, so the wait does not use up one of
// the row's attempts.
Status OutboxStore::Postpone(const Context& ctx, std::string_view id, std::string_view error,
                             TimePoint next_attempt) {
  return Done(db::ExecOne(ctx, pool_,
                          "UPDATE notification_outbox SET state = 'pending', error = $2, next_attempt_at = "
                          OSTREL_DB_FROM_US("$3") ", updated_at = NOW() WHERE id = $1",
                          pqxx::params{id, error, db::ToMicros(next_attempt)}, ""));
}

// The ids come back in the entry's sent_parts at the next claim, so a repeated send can tell which
// parts already went out.
Status OutboxStore::AddSentPart(const Context& ctx, std::string_view id, std::string_view part_id) {
  return Done(db::ExecOne(ctx, pool_,
                          "UPDATE notification_outbox SET sent_parts = array_append(sent_parts, $2), updated_at = "
                          "NOW() WHERE id = $1",
                          pqxx::params{id, part_id}, ""));
}

// Rows being delivered are left out, since their send is under way and its outcome decides. Held
// rows can expire while they wait: one held until 08:00 with a deliver_by of 07:00 is expired by a
// call at 07:30.
Result<int64_t> OutboxStore::SetExpired(const Context& ctx) {
  return Count(db::ExecOne(ctx, pool_,
                           "UPDATE notification_outbox SET state = 'expired', updated_at = NOW() WHERE state IN "
                           "('pending', 'routing', 'held_quiet_hours') AND deliver_by IS NOT NULL AND deliver_by < NOW()",
                           pqxx::params{}, ""));
}

// Clearing scheduled_for makes the row due at once by the claim's rules. created_at stays as it
// was, so the row returns to its old place in the chat's order.
Result<int64_t> OutboxStore::ReleaseHeldQuietHours(const Context& ctx) {
  return Count(db::ExecOne(ctx, pool_,
                           "UPDATE notification_outbox SET state = 'pending', scheduled_for = NULL, updated_at = NOW() "
                           "WHERE state = 'held_quiet_hours' AND scheduled_for IS NOT NULL AND scheduled_for <= NOW()",
                           pqxx::params{}, ""));
}

// Puts claimed rows back to pending when either they have not changed for `stale_after` or their
// owner is another instance that is no longer alive. A store without an owner passes NULL for $2,
// which leaves the interval as the one test. attempt_count is not raised.
Result<int64_t> OutboxStore::RecoverStale(const Context& ctx) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(options_.stale_after).count();
  // A send that its server did not live to finish is not left to wait out
  // the interval: nobody else would finish it meanwhile.
  return Count(db::ExecOne(ctx, pool_,
                           "UPDATE notification_outbox SET state = 'pending', updated_at = NOW() WHERE state IN "
                           "('routing', 'delivering') AND (updated_at < NOW() - $1::int8 * INTERVAL '1 microsecond' "
                           "OR ($2::int4 IS NOT NULL AND owner_instance IS DISTINCT FROM $2::int4 "
                           "AND NOT run_owner_alive(owner_instance)))",
                           pqxx::params{us, options_.owner}, ""));
}

// Adds a row per attempt beside the outbox and leaves the outbox row untouched. The provider's
// message id saved here is what MarkRead later searches for.
Status OutboxStore::RecordAttempt(const Context& ctx, std::string_view notification_id,
                                  std::string_view channel_name, std::string_view recipient_id,
                                  std::string_view state, std::string_view provider_msg_id, std::string_view error,
                                  int64_t latency_ms) {
  // The latency is capped at 2147483647 ms, almost 25 days, before it is narrowed to int, where a
  // larger value would not fit.
  return Done(db::ExecOne(ctx, pool_,
                          "INSERT INTO delivery_attempts (notification_id, channel_name, recipient_id, state, "
                          "provider_msg_id, error, latency_ms) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                          pqxx::params{notification_id, channel_name, recipient_id, state,
                                       Nullable(std::string(provider_msg_id)), Nullable(std::string(error)),
                                       static_cast<int>(std::min<int64_t>(latency_ms, INT32_MAX))},
                          ""));
}

// Reaches the outbox row through its recorded attempts and returns its id and escalation id, the
// latter empty if it has none. The test for a NULL read_at lets the first receipt count: a
// repeated one, like an unknown message id, gives two empty strings and no error.
Result<std::pair<std::string, std::string>> OutboxStore::MarkRead(const Context& ctx,
                                                                  std::string_view provider_msg_id) {
  Result<pqxx::result> rows = db::ExecOne(
      ctx, pool_,
      "UPDATE notification_outbox o SET read_at = NOW(), updated_at = NOW() FROM delivery_attempts a WHERE "
      "a.notification_id = o.id AND a.provider_msg_id = $1 AND o.read_at IS NULL RETURNING o.id::text, "
      "COALESCE(o.escalation_id, '')",
      pqxx::params{provider_msg_id}, "");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::pair<std::string, std::string>{};
  return std::pair{(*rows)[0][0].as<std::string>(), (*rows)[0][1].as<std::string>()};
}

// Reads without changing any state, so a second call returns the same rows until they are released
// or marked as digested.
Result<std::vector<OutboxEntry>> OutboxStore::GetHeldForDigest(const Context& ctx) {
  Result<pqxx::result> rows =
      db::ExecOne(ctx, pool_,
                  "SELECT " OSTREL_OUTBOX_COLUMNS " FROM notification_outbox WHERE state = 'held_for_digest' ORDER "
                  "BY created_at",
                  pqxx::params{}, "");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<OutboxEntry>(*rows, ScanEntry);
}

// The state check means that a row already covered by a digest is not queued again on its own.
Status OutboxStore::ReleaseToPending(const Context& ctx, std::string_view id) {
  return Done(db::ExecOne(ctx, pool_,
                          "UPDATE notification_outbox SET state = 'pending', updated_at = NOW() WHERE id = $1 AND "
                          "state = 'held_for_digest'",
                          pqxx::params{id}, ""));
}

// The digest's own row lists what it covers, under digest_of in its structured_data. If that names
// a and b while a, b and c are held, a and b are marked, the result is 2, and c waits for another
// digest. The type check is there because jsonb_array_elements_text fails on anything but an
// array, and ids are compared as text because that is how the elements come out.
Result<int64_t> OutboxStore::SetDigestedBy(const Context& ctx, std::string_view digest_key) {
  return Count(db::ExecOne(
      ctx, pool_,
      "UPDATE notification_outbox SET state = 'delivered_via_digest', delivered_at = NOW(), updated_at = NOW() "
      "WHERE state = 'held_for_digest' AND id::text IN (SELECT jsonb_array_elements_text(structured_data -> "
      "'digest_of') FROM notification_outbox WHERE idempotency_key = $1 AND jsonb_typeof(structured_data -> "
      "'digest_of') = 'array')",
      pqxx::params{digest_key}, ""));
}

// Marks one row by its id, whereas SetDigestedBy takes the list from the stored digest and changes
// just the rows still held.
Status OutboxStore::SetDeliveredViaDigest(const Context& ctx, std::string_view id) {
  return Done(db::ExecOne(ctx, pool_,
                          "UPDATE notification_outbox SET state = 'delivered_via_digest', delivered_at = NOW(), "
                          "updated_at = NOW() WHERE id = $1",
                          pqxx::params{id}, ""));
}

}  // namespace ostrel::delivery::outbox
