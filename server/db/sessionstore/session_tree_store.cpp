#include "server/db/sessionstore/session_tree_store.h"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/session/content.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::db::sessionstore {
namespace {

using session::Message;
using session::SessionMetadata;
using session::Timestamp;

constexpr const char* kMetadataColumns =
    "session_key, title, status, agent_id, channel_id, message_count, "
    "branch_count, " OSTREL_DB_EPOCH_US("created_at") ", " OSTREL_DB_EPOCH_US(
        "updated_at") ", " OSTREL_DB_EPOCH_US("archived_at");

// The header's active ID and its messages in one statement, so one
// snapshot and one round trip: a session without messages is one row whose
// message columns are NULL.
constexpr const char* kSelectSession =
    "SELECT s.active_id, m.id, m.parent_id, m.role, m.content, m.model, m.provider, m.meta::text, "
    OSTREL_DB_EPOCH_US("m.created_at") " FROM sessions s "
    "LEFT JOIN session_messages m ON m.session_key = s.session_key "
    "WHERE s.session_key = $1 ORDER BY m.created_at, m.id";

constexpr const char* kUpsertHeader =
    "INSERT INTO sessions (session_key, active_id, created_at, updated_at) "
    "VALUES ($1, $2, NOW(), NOW()) "
    "ON CONFLICT (session_key) DO UPDATE SET active_id = EXCLUDED.active_id, updated_at = NOW()";

constexpr const char* kInsertMessage =
    "INSERT INTO session_messages "
    "(session_key, id, parent_id, role, content, model, provider, meta, created_at) "
    "VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8::jsonb, "
    OSTREL_DB_FROM_US("$9") ") "
    "ON CONFLICT (session_key, id) DO NOTHING";

// A turn's first message stored and the session read back, in one call of
// the function of that name; its rows have kSelectSession's columns.
constexpr const char* kLoadAdding = "SELECT * FROM session_load_adding($1, $2, $3, $4, $5, $6, $7, $8)";

// What a run changed since it loaded the session, written in one call of
// the function of that name; false when the session was deleted meanwhile.
constexpr const char* kSaveChanges =
    "SELECT session_save_changes($1, $2, $3, $4, $5::text[], $6, $7::text[], $8::text[], $9::text[], "
    "$10::text[], $11::text[], $12::text[], $13::text[], $14::int8[])";

// A leaf is a message that no message of the same session names as parent.
constexpr const char* kCountBranches =
    "SELECT COUNT(*) FROM session_messages m "
    "LEFT JOIN session_messages c ON c.session_key = m.session_key AND c.parent_id = m.id "
    "WHERE m.session_key = $1 AND c.id IS NULL";

Error EmptyKey() { return Error(session::kErrEmptyKey); }

SessionMetadata MetadataFromRow(const pqxx::row& r) {
  SessionMetadata m;
  m.session_key = r[0].as<std::string>();
  m.title = r[1].as<std::string>();
  m.status = r[2].as<std::string>();
  m.agent_id = r[3].as<std::string>();
  m.channel_id = r[4].as<std::string>();
  m.message_count = r[5].as<int64_t>();
  m.branch_count = r[6].as<int64_t>();
  m.created_at = FromMicros(r[7].as<int64_t>());
  m.updated_at = FromMicros(r[8].as<int64_t>());
  if (!r[9].is_null()) m.archived_at = FromMicros(r[9].as<int64_t>());
  return m;
}

// One message row. Fails on a column that does not convert, and with
// "unmarshal meta for message <quoted id>: ..." on a meta that is not a JSON
// object (JSON null counts as no meta).
// The message's columns start at `first`.
Result<Message> ScanMessage(const pqxx::row& r, int first = 0) {
  Message m;
  try {
    m.id = r[first].as<std::string>();
    m.parent_id = r[first + 1].as<std::string>();
    m.role = r[first + 2].as<std::string>();
    m.content = r[first + 3].as<std::string>();
    m.model = r[first + 4].as<std::string>();
    m.provider = r[first + 5].as<std::string>();
    m.created_at = FromMicros(r[first + 7].as<int64_t>());
  } catch (const std::exception& e) {
    return Fail(db::ToError(e));
  }
  if (!r[first + 6].is_null()) {
    const std::string_view text = r[first + 6].view();
    nlohmann::json meta = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (meta.is_discarded()) {
      return Fail("unmarshal meta for message " + Quote(m.id) + ": invalid JSON");
    }
    if (!meta.is_null() && !meta.is_object()) {
      return Fail("unmarshal meta for message " + Quote(m.id) + ": cannot unmarshal " +
                  std::string(meta.type_name()) + " into an object");
    }
    m.meta = std::move(meta);
  }
  return m;
}

// The message's meta as stored: none for a null meta; an error for one that
// is not an object, which could be stored but never loaded again.
Result<std::optional<std::string>> MetaText(std::string_view key, const Message& m) {
  if (m.meta.is_null()) return std::optional<std::string>();
  const std::string what = "session store: marshal meta " + Quote(key) + "/" + Quote(m.id);
  if (!m.meta.is_object()) return Fail(Wrap(Error("meta is not a JSON object"), what));
  try {
    return std::optional<std::string>(ostrel::json::ReplaceNulEscapes(m.meta.dump()));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrap(Error(e.what()), what));
  }
}

// The message's content as stored. jsonb cannot hold U+0000, which a model
// or a user may well send (in a tool call's arguments, say); refusing the
// row would fail the whole run.
std::string ContentText(const Message& m) {
  return m.content.empty() ? std::string("[]") : ostrel::json::ReplaceNulEscapes(m.content);
}

// The session of kSelectSession's rows (none: no header, an empty
// session). The active message is the stored one when it is among the
// messages, the last message when it names none, none when it is empty.
Result<session::Session> SessionFromRows(const pqxx::result& rows, const std::string& qkey) {
  session::Session s;
  if (rows.empty()) return s;
  try {
    s.active_id = rows[0][0].as<std::string>();
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "session store: load header " + qkey));
  }
  s.messages.reserve(rows.size());
  bool active_found = false;
  for (const pqxx::row& r : rows) {
    if (r[1].is_null()) continue;  // the header of a session without messages
    Result<Message> m = ScanMessage(r, 1);
    if (!m) return Fail(Wrap(m.error(), "session store: scan message " + qkey));
    if (m->id == s.active_id) active_found = true;
    s.messages.push_back(std::move(*m));
  }
  if (!s.active_id.empty() && !active_found) {
    s.active_id = s.messages.empty() ? std::string() : s.messages.back().id;
  }
  session::BumpIDCounter(s.messages);
  return s;
}

// Adds one message within `tx`; a row with the same key and ID already
// present is left as it is.
Status InsertMessage(pqxx::work& tx, const Lease& lease, std::string_view key, const Message& m,
                     Clock& clock) {
  Result<std::optional<std::string>> meta = MetaText(key, m);
  if (!meta) return Fail(meta.error());
  const Timestamp created = m.created_at == session::kZeroTime ? clock.Now() : m.created_at;
  try {
    tx.exec(kInsertMessage,
            pqxx::params{key, m.id, m.parent_id, m.role, ContentText(m),
                         m.model, m.provider, *meta, ToMicros(created)});
  } catch (const std::exception& e) {
    return Fail(
        Wrap(lease.ToError(e), "session store: insert message " + Quote(key) + "/" + Quote(m.id)));
  }
  return OkStatus();
}

// Messages as the column arrays of one statement, in order; a meta of '' is
// none, a creation time of zero is now.
struct MessageColumns {
  std::vector<std::string> ids, parents, roles, contents, models, providers, metas;
  std::vector<int64_t> created;

  Status Add(std::string_view key, const Message& m, Clock& clock) {
    Result<std::optional<std::string>> meta = MetaText(key, m);
    if (!meta) return Fail(meta.error());
    ids.push_back(m.id);
    parents.push_back(m.parent_id);
    roles.push_back(m.role);
    contents.push_back(ContentText(m));
    models.push_back(m.model);
    providers.push_back(m.provider);
    metas.push_back(meta->value_or(""));
    created.push_back(ToMicros(m.created_at == session::kZeroTime ? clock.Now() : m.created_at));
    return OkStatus();
  }
};

// Recomputes the header's counts and sets its active ID, within `tx`, in
// one statement (its counts see what `tx` wrote before).
Status UpdateCounts(pqxx::work& tx, const Lease& lease, std::string_view key,
                    std::string_view active_id) {
  try {
    tx.exec(
        "UPDATE sessions SET active_id = $2, "
        "message_count = (SELECT COUNT(*) FROM session_messages WHERE session_key = $1), "
        "branch_count = (" + std::string(kCountBranches) + "), updated_at = NOW() WHERE session_key = $1",
        pqxx::params{key, active_id});
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), "session store: update counts"));
  }
  return OkStatus();
}

// The write transaction of a call on the session `key`; an empty key fails
// before a connection is taken.
Result<WorkTx> BeginKeyedTx(const Context& ctx, Pool& pool, std::string_view key) {
  if (key.empty()) return Fail(EmptyKey());
  return WorkTx::Begin(ctx, pool, "session store: begin tx");
}

// UpdateCounts, then the commit of `tx`; a failed commit reads "<what>: <cause>".
Status CountAndCommit(pqxx::work& tx, const Lease& lease, std::string_view key, std::string_view active_id,
                      std::string_view what) {
  if (Status st = UpdateCounts(tx, lease, key, active_id); !st) return st;
  try {
    tx.commit();
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), what));
  }
  return OkStatus();
}

}  // namespace

SessionTreeStore::SessionTreeStore(Pool& pool, SessionTreeStoreOptions options)
    : pool_(pool), clock_(options.clock != nullptr ? *options.clock : RealClock()) {}

Result<session::Session> SessionTreeStore::Load(const Context& ctx, std::string_view key) {
  if (key.empty()) return Fail(EmptyKey());
  const std::string qkey = Quote(key);
  Result<Lease> lease = pool_.Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "session store: load header " + qkey));
  pqxx::result rows;
  try {
    pqxx::nontransaction tx{lease->get()};
    rows = lease->ExecPrepared(tx, kSelectSession, pqxx::params{key});
  } catch (const std::exception& e) {
    return Fail(Wrap(lease->ToError(e), "session store: load header " + qkey));
  }
  lease->Release();
  return SessionFromRows(rows, qkey);
}

Result<session::Session> SessionTreeStore::LoadAdding(const Context& ctx, std::string_view key,
                                                      session::Message message) {
  if (key.empty()) return Fail(EmptyKey());
  const std::string qkey = Quote(key);
  if (message.id.empty()) message.id = session::NewMessageID();
  Result<std::optional<std::string>> meta = MetaText(key, message);
  if (!meta) return Fail(meta.error());
  const Timestamp created = message.created_at == session::kZeroTime ? clock_.Now() : message.created_at;
  Result<pqxx::result> rows =
      ExecOnePrepared(ctx, pool_, kLoadAdding,
                      pqxx::params{key, message.id, message.role, ContentText(message), message.model,
                                   message.provider, meta->value_or(""), ToMicros(created)},
                      "session store: load adding " + qkey);
  if (!rows) return Fail(rows.error());
  return SessionFromRows(*rows, qkey);
}

Status SessionTreeStore::Save(const Context& ctx, std::string_view key,
                              const session::Session& session) {
  Result<WorkTx> work = BeginKeyedTx(ctx, pool_, key);
  if (!work) return Fail(work.error());
  pqxx::work& tx = work->tx();
  const Lease& lease = work->lease();
  // Every early return below destroys `work` uncommitted, which rolls it back.
  try {
    tx.exec("DELETE FROM session_messages WHERE session_key = $1", pqxx::params{key});
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), "session store: delete messages"));
  }
  try {
    tx.exec(kUpsertHeader, pqxx::params{key, session.active_id});
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), "session store: upsert header"));
  }
  for (const Message& m : session.messages) {
    if (Status st = InsertMessage(tx, lease, key, m, clock_); !st) return st;
  }
  return CountAndCommit(tx, lease, key, session.active_id, "session store: commit save");
}

Status SessionTreeStore::SaveChanges(const Context& ctx, std::string_view key, const session::Session& base,
                                     const session::Session& session) {
  Result<std::optional<Statement>> changes = ChangesStatement(key, base, session);
  if (!changes) return Fail(changes.error());
  if (!*changes) return OkStatus();
  Result<pqxx::result> saved = ExecOnePrepared(ctx, pool_, (*changes)->sql, (*changes)->params, (*changes)->what);
  if (!saved) return Fail(saved.error());
  return OkStatus();
}

Result<std::optional<Statement>> SessionTreeStore::ChangesStatement(std::string_view key,
                                                                    const session::Session& base,
                                                                    const session::Session& session) {
  if (key.empty()) return Fail(EmptyKey());
  // Of two messages with one ID the first counts, as in Save.
  std::unordered_map<std::string_view, const Message*> before;
  before.reserve(base.messages.size());
  for (const Message& m : base.messages) before.try_emplace(m.id, &m);
  std::unordered_set<std::string_view> now;
  now.reserve(session.messages.size());
  std::vector<const Message*> added;
  std::vector<const Message*> changed;
  for (const Message& m : session.messages) {
    if (!now.insert(m.id).second) continue;
    auto it = before.find(m.id);
    if (it == before.end()) {
      added.push_back(&m);
    } else if (const Message& old = *it->second; old.parent_id != m.parent_id || old.role != m.role ||
                                                 old.content != m.content || old.meta != m.meta ||
                                                 old.model != m.model || old.provider != m.provider) {
      changed.push_back(&m);
    }
  }
  std::vector<std::string> removed;
  for (const auto& [id, m] : before) {
    if (!now.contains(id)) removed.emplace_back(id);
  }
  if (added.empty() && changed.empty() && removed.empty() && base.active_id == session.active_id) {
    return std::optional<Statement>();
  }

  // The changed messages first, then the added ones: the function rewrites
  // the first `changed.size()` entries and adds the rest.
  MessageColumns c;
  for (const std::vector<const Message*>* part : {&changed, &added}) {
    for (const Message* m : *part) {
      if (Status st = c.Add(key, *m, clock_); !st) return Fail(st.error());
    }
  }
  // One call, one round trip: the function locks the header, writes and
  // counts as a transaction would (see its migration).
  return std::optional<Statement>(Statement{
      .sql = kSaveChanges,
      .params = pqxx::params{key, base.active_id, base.messages.empty(), session.active_id, removed,
                             static_cast<int>(changed.size()), c.ids, c.parents, c.roles, c.contents, c.models,
                             c.providers, c.metas, c.created},
      .what = "session store: save changes " + Quote(key)});
}

Status SessionTreeStore::SetActiveMessage(const Context& ctx, std::string_view key,
                                          std::string_view message_id) {
  Result<WorkTx> work = BeginKeyedTx(ctx, pool_, key);
  if (!work) return Fail(work.error());
  pqxx::work& tx = work->tx();
  const Lease& lease = work->lease();
  try {
    // The header row is locked, so a concurrent append recomputes the counts
    // after this one.
    pqxx::result found = tx.exec(
        "SELECT 1 FROM sessions s JOIN session_messages m ON m.session_key = s.session_key "
        "WHERE s.session_key = $1 AND m.id = $2 FOR UPDATE OF s",
        pqxx::params{key, message_id});
    if (found.empty()) return Fail(session::kErrNotFound);
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), "session store: find message " + Quote(key) + "/" + Quote(message_id)));
  }
  return CountAndCommit(tx, lease, key, message_id, "session store: commit active message");
}

Status SessionTreeStore::Append(const Context& ctx, std::string_view key,
                                const std::vector<Message>& messages) {
  if (key.empty()) return Fail(EmptyKey());
  if (messages.empty()) return OkStatus();
  for (const Message& m : messages) {
    if (m.id.empty()) return Fail(kErrEmptyMessageID);
  }
  const std::string& last_id = messages.back().id;
  Result<WorkTx> work = WorkTx::Begin(ctx, pool_, "session store: begin tx");
  if (!work) return Fail(work.error());
  pqxx::work& tx = work->tx();
  const Lease& lease = work->lease();
  // The header's row lock, taken here, orders concurrent appends to one
  // session until commit. Early returns roll back.
  try {
    tx.exec(kUpsertHeader, pqxx::params{key, last_id});
  } catch (const std::exception& e) {
    return Fail(Wrap(lease.ToError(e), "session store: upsert header"));
  }
  for (const Message& m : messages) {
    if (Status st = InsertMessage(tx, lease, key, m, clock_); !st) return st;
  }
  return CountAndCommit(tx, lease, key, last_id, "session store: commit append");
}

Status SessionTreeStore::Delete(const Context& ctx, std::string_view key) {
  if (key.empty()) return Fail(EmptyKey());
  // The statement reads the messages as they were before the delete (and its
  // cascade), so it hands back the contents of those it removes.
  Result<pqxx::result> done = ExecOne(ctx, pool_,
                                      "WITH gone AS (DELETE FROM sessions WHERE session_key = $1 RETURNING 1) "
                                      "SELECT content FROM session_messages "
                                      "WHERE session_key = $1 AND EXISTS (SELECT 1 FROM gone)",
                                      pqxx::params{key}, "session store: delete " + Quote(key));
  if (!done) return Fail(done.error());
  // What was parsed of the conversation for its turns is not needed again.
  for (const pqxx::row& row : *done) session::ForgetParsedContent(row[0].view());
  return OkStatus();
}

Result<SessionMetadata> SessionTreeStore::GetMetadata(const Context& ctx, std::string_view key) {
  if (key.empty()) return Fail(EmptyKey());
  Result<pqxx::result> rows =
      ExecOne(ctx, pool_,
              std::string("SELECT ") + kMetadataColumns + " FROM sessions WHERE session_key = $1",
              pqxx::params{key}, "session store: get metadata " + Quote(key));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(session::kErrNotFound);
  try {
    return MetadataFromRow((*rows)[0]);
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "session store: scan metadata " + Quote(key)));
  }
}

Status SessionTreeStore::SetMetadata(const Context& ctx, std::string_view key,
                                     const session::MetadataUpdate& update) {
  if (key.empty()) return Fail(EmptyKey());
  if (update.status && !session::ValidStatus(*update.status)) {
    return Fail(Error::FromSentinel(kErrInvalidStatus,
                                    "session store: invalid status " + Quote(*update.status)));
  }
  if (!update.title && !update.status) return OkStatus();

  // Setting the status also sets or clears the archive time.
  auto archived_at = [](int param) {
    return "archived_at = CASE WHEN $" + std::to_string(param) +
           "::text = 'archived' THEN NOW() ELSE NULL END";
  };
  std::string sql;
  pqxx::params params{key};
  if (update.title && update.status) {
    sql = "UPDATE sessions SET title = $2, status = $3, " + archived_at(3) +
          ", updated_at = NOW() WHERE session_key = $1";
    params.append(*update.title);
    params.append(*update.status);
  } else if (update.title) {
    sql = "UPDATE sessions SET title = $2, updated_at = NOW() WHERE session_key = $1";
    params.append(*update.title);
  } else {
    sql = "UPDATE sessions SET status = $2, " + archived_at(2) +
          ", updated_at = NOW() WHERE session_key = $1";
    params.append(*update.status);
  }
  Result<pqxx::result> done =
      ExecOne(ctx, pool_, sql, std::move(params), "session store: set metadata " + Quote(key));
  if (!done) return Fail(done.error());
  if (done->affected_rows() == 0) return Fail(session::kErrNotFound);
  return OkStatus();
}

Result<std::vector<SessionMetadata>> SessionTreeStore::List(const Context& ctx,
                                                            const session::ListOptions& options) {
  std::string sql = std::string("SELECT ") + kMetadataColumns + " FROM sessions";
  pqxx::params params;
  int n = 0;
  auto filter = [&](std::string_view column, const std::string& value) {
    if (value.empty()) return;
    sql += n == 0 ? " WHERE " : " AND ";
    sql += std::string(column) + " = $" + std::to_string(++n);
    params.append(value);
  };
  filter("agent_id", options.agent_id);
  filter("channel_id", options.channel_id);
  filter("status", options.status);
  sql +=
      options.order_by == "created_at" ? " ORDER BY created_at DESC" : " ORDER BY updated_at DESC";
  const int limit = options.limit <= 0 ? session::kDefaultListLimit : options.limit;
  sql += " LIMIT $" + std::to_string(++n);
  params.append(limit);
  sql += " OFFSET $" + std::to_string(++n);
  params.append(options.offset);

  Result<pqxx::result> rows = ExecOne(ctx, pool_, sql, std::move(params), "session store: list");
  if (!rows) return Fail(rows.error());
  std::vector<SessionMetadata> out;
  out.reserve(rows->size());
  try {
    for (const pqxx::row& r : *rows) out.push_back(MetadataFromRow(r));
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "session store: scan metadata"));
  }
  return out;
}

Status SessionTreeStore::EnsureExists(const Context& ctx, std::string_view key) {
  if (key.empty()) return Fail(EmptyKey());
  Result<pqxx::result> done =
      ExecOne(ctx, pool_,
              "INSERT INTO sessions (session_key, status, created_at, updated_at) "
              "VALUES ($1, 'active', NOW(), NOW()) ON CONFLICT (session_key) DO NOTHING",
              pqxx::params{key}, "session store: ensure exists " + Quote(key));
  if (!done) return Fail(done.error());
  return OkStatus();
}

Status SessionTreeStore::EnsureExistsWithChannel(const Context& ctx, std::string_view key,
                                                 std::string_view channel_id) {
  if (key.empty()) return Fail(EmptyKey());
  Result<pqxx::result> done = ExecOne(
      ctx, pool_,
      "INSERT INTO sessions (session_key, channel_id, status, created_at, updated_at) "
      "VALUES ($1, $2, 'active', NOW(), NOW()) ON CONFLICT (session_key) DO UPDATE SET "
      "channel_id = CASE WHEN sessions.channel_id = '' THEN EXCLUDED.channel_id "
      "ELSE sessions.channel_id END",
      pqxx::params{key, channel_id}, "session store: ensure exists with channel " + Quote(key));
  if (!done) return Fail(done.error());
  return OkStatus();
}

Result<KeyPage> SessionTreeStore::ListKeys(const Context& ctx, int limit, int offset) {
  KeyPage page;
  Result<pqxx::result> count =
      ExecOne(ctx, pool_, "SELECT COUNT(*) FROM sessions WHERE status <> 'deleted'", {},
              "session store: count keys");
  if (!count) return Fail(count.error());
  Result<pqxx::result> rows = ExecOne(ctx, pool_,
                                      "SELECT session_key FROM sessions WHERE status <> 'deleted' "
                                      "ORDER BY updated_at DESC LIMIT $1 OFFSET $2",
                                      pqxx::params{limit, offset}, "session store: list keys");
  if (!rows) return Fail(rows.error());
  try {
    page.total = count->one_field().as<int64_t>();
    page.keys.reserve(rows->size());
    for (const pqxx::row& r : *rows) page.keys.push_back(r[0].as<std::string>());
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "session store: scan key"));
  }
  return page;
}

}  // namespace ostrel::db::sessionstore
