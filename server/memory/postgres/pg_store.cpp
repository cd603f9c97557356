#include "server/memory/postgres/pg_store.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/pqxx>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/statement.h"

namespace ostrel::memory::postgres {
namespace {

// The fourteen columns every read returns, in the order RowToMemory reads them.
// The embedding and the metadata are selected as they are, not cast to text:
// a cast in the select list runs for every row that reaches a sort, where
// the output conversion runs only for the rows sent.
#define OSTREL_MEMORY_COLUMNS_WITH(embedding)                                              \
  "id, content, type, " embedding ", source_session_id, source_run_id, source_origin, tags, " \
  "confidence, metadata, access_count, " OSTREL_DB_EPOCH_US("last_access") ", "            \
  OSTREL_DB_EPOCH_US("created_at") ", " OSTREL_DB_EPOCH_US("updated_at")
#define OSTREL_MEMORY_COLUMNS OSTREL_MEMORY_COLUMNS_WITH("embedding")
// The columns of a search's results: no embedding. Its 384 values are most
// of a row's bytes, and written as text and read back they were a large
// part of a recall's time; no reader of search results uses them.
#define OSTREL_RESULT_COLUMNS OSTREL_MEMORY_COLUMNS_WITH("NULL")

constexpr const char* kInsert =
    "INSERT INTO memories (content, type, embedding, source_session_id, source_run_id, "
    "source_origin, tags, confidence, metadata) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
    "RETURNING id, " OSTREL_DB_EPOCH_US("created_at") ", " OSTREL_DB_EPOCH_US("updated_at") ", "
    OSTREL_DB_EPOCH_US("last_access");

constexpr const char* kGet = "SELECT " OSTREL_MEMORY_COLUMNS " FROM memories WHERE id = $1";
constexpr const char* kWithoutEmbedding = "SELECT " OSTREL_MEMORY_COLUMNS
                                          " FROM memories WHERE embedding IS NULL ORDER BY created_at LIMIT $1";
constexpr const char* kDelete = "DELETE FROM memories WHERE id = $1";
constexpr const char* kDeleteIfUnchanged =
    "DELETE FROM memories WHERE id = $1 AND updated_at = " OSTREL_DB_FROM_US("$2");
constexpr const char* kIncrementAccess =
    "UPDATE memories SET access_count = access_count + 1, last_access = NOW() WHERE id = $1";
constexpr const char* kFindSimilar =
    "SELECT " OSTREL_RESULT_COLUMNS ", 1 - (embedding <=> $1::vector) AS score "
    "FROM memories "
    "WHERE embedding IS NOT NULL "
    "AND 1 - (embedding <=> $1::vector) >= $2 "
    "ORDER BY embedding <=> $1::vector "
    "LIMIT $3";
constexpr const char* kDecay =
    "UPDATE memories "
    "SET confidence = GREATEST($2, confidence * $1), "
    "updated_at = NOW() "
    "WHERE last_access < NOW() - ($3::text || ' days')::interval "
    "AND confidence > $2";
constexpr const char* kDeleteExpired =
    "DELETE FROM memories "
    "WHERE confidence <= $1 "
    "AND last_access < NOW() - ($2::text || ' days')::interval "
    "AND access_count <= $3";

// Collects the conditions of a filter with their arguments, numbering the
// placeholders after those the statement already uses.
class FilterBuilder {
 public:
  explicit FilterBuilder(int used_placeholders) : n_(used_placeholders) {}

  void Add(const Filter* f) {
    if (f == nullptr) return;
    if (!f->types.empty()) AddIn("type", f->types);
    if (!f->origins.empty()) AddIn("source_origin", f->origins);
    if (!f->tags.empty()) {
      conditions_.push_back("tags && " + Next());
      args_.append(f->tags);
    }
    if (f->min_confidence > 0) {
      conditions_.push_back("confidence >= " + Next());
      args_.append(f->min_confidence);
    }
    if (f->after) {
      conditions_.push_back("created_at >= " + Next());
      args_.append(FormatRFC3339Nano(*f->after));
    }
    if (f->before) {
      conditions_.push_back("created_at <= " + Next());
      args_.append(FormatRFC3339Nano(*f->before));
    }
  }

  // The conditions joined by " AND " ("" for none).
  std::string Joined() const {
    std::string out;
    for (size_t i = 0; i < conditions_.size(); ++i) {
      if (i > 0) out += " AND ";
      out += conditions_[i];
    }
    return out;
  }
  bool empty() const { return conditions_.empty(); }
  pqxx::params& args() { return args_; }

 private:
  std::string Next() { return "$" + std::to_string(++n_); }

  void AddIn(std::string_view column, const std::vector<std::string>& values) {
    std::string list;
    for (const std::string& v : values) {
      if (!list.empty()) list += ", ";
      list += Next();
      args_.append(v);
    }
    conditions_.push_back(std::string(column) + " IN (" + list + ")");
  }

  int n_;
  std::vector<std::string> conditions_;
  pqxx::params args_;
};

std::string OrderAndLimit(const Filter* f) {
  std::string out = " ORDER BY created_at DESC";
  if (f != nullptr && f->limit > 0) out += " LIMIT " + std::to_string(f->limit);
  if (f != nullptr && f->offset >= 1) out += " OFFSET " + std::to_string(f->offset);
  return out;
}

// "[a,b,c]" as pgvector writes it. Throws std::invalid_argument when malformed.
Embedding ParseVector(std::string_view text) {
  Embedding out;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    throw std::invalid_argument("malformed vector " + std::string(text.substr(0, 32)));
  }
  std::string_view rest = text.substr(1, text.size() - 2);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    float v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec != std::errc() || end != item.data() + item.size()) {
      throw std::invalid_argument("malformed vector value " + std::string(item));
    }
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::map<std::string, std::string> ParseMetadata(const pqxx::field& f) {
  std::map<std::string, std::string> out;
  if (f.is_null()) return out;
  nlohmann::json j = nlohmann::json::parse(f.view(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw std::invalid_argument("malformed metadata");
  if (!j.is_object()) return out;  // JSON null: no metadata
  for (auto& [k, v] : j.items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  return out;
}

std::string TextOrEmpty(const pqxx::field& f) { return f.is_null() ? "" : f.as<std::string>(); }

// Reads the fourteen columns; throws when a value does not convert.
Memory RowToMemory(const pqxx::row& r) {
  Memory m;
  m.id = r[0].as<std::string>();
  m.content = r[1].as<std::string>();
  m.type = r[2].as<std::string>();
  if (!r[3].is_null()) m.embedding = ParseVector(r[3].view());
  m.source.session_id = TextOrEmpty(r[4]);
  m.source.run_id = TextOrEmpty(r[5]);
  m.source.origin = r[6].as<std::string>();
  if (!r[7].is_null()) {
    const pqxx::array<std::string> tags = r[7].as_sql_array<std::string>();
    m.tags.assign(tags.cbegin(), tags.cend());
  }
  m.confidence = r[8].as<double>();
  m.metadata = ParseMetadata(r[9]);
  m.access_count = r[10].as<int64_t>();
  m.last_access = db::FromMicros(r[11].as<int64_t>());
  m.created_at = db::FromMicros(r[12].as<int64_t>());
  m.updated_at = db::FromMicros(r[13].as<int64_t>());
  return m;
}

RetrievalResult RowToResult(const pqxx::row& r) {
  return RetrievalResult{.memory = RowToMemory(r), .score = r[14].as<double>()};
}

std::optional<std::string> VectorOrNull(const Embedding& v) {
  if (v.empty()) return std::nullopt;
  return VectorText(v);
}

std::optional<std::string> TextOrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The JSON text of a metadata map; an empty map is the JSON value null.
Result<std::string> MetadataText(const std::map<std::string, std::string>& metadata) {
  if (metadata.empty()) return std::string("null");
  try {
    return nlohmann::json(metadata).dump();
  } catch (const nlohmann::json::exception& e) {  // invalid UTF-8
    return Fail(Wrap(Error(e.what()), "marshal metadata"));
  }
}

// Nearest-neighbour reads order by the distance operator itself (the same
// order as by score, highest first), which is what lets the HNSW index
// serve them; ordering by the score expression would compute and sort every
// row of the table. With a filter the index cannot see, the index is
// scanned on until the LIMIT is met with rows that pass it, in exact
// distance order.
constexpr const char* kIterativeScan = "SET LOCAL hnsw.iterative_scan = strict_order";

// Runs a scored read and reads its rows.
Result<std::vector<RetrievalResult>> QueryWithScore(const Context& ctx, db::Pool& pool,
                                                    std::string_view sql, pqxx::params args) {
  Result<pqxx::result> rows = db::ExecOnePrepared(ctx, pool, sql, args, "search memories");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<RetrievalResult>(*rows, RowToResult, "scan result");
}

// The plain index scan: pgvector's HNSW scan hands out hnsw.ef_search
// candidates (40 by default), nearest first, and stops. That is exact enough
// for a read whose only condition is the one the index holds (an embedding,
// as rows without one are not in it) and for a similarity threshold: once
// the candidates fall below the threshold every row after them would too.
// The iterative scan would walk on through up to hnsw.max_scan_tuples rows
// whenever nothing passes, the usual case of a duplicate check. A limit
// above the default candidates raises them (pgvector's ceiling is 1000);
// "" needs no setting, and the read no transaction.
constexpr int kDefaultCandidates = 40;
std::string PlainScan(int limit) {
  if (limit <= kDefaultCandidates) return "";
  return "SET LOCAL hnsw.ef_search = " + std::to_string(std::min(limit, 1000));
}

// As QueryWithScore, for reads ordered by vector distance, with the index
// scan set up by `scan` ("" for none).
Result<std::vector<RetrievalResult>> QueryNearest(const Context& ctx, db::Pool& pool,
                                                  std::string_view sql, pqxx::params args,
                                                  const std::string& scan = kIterativeScan) {
  if (scan.empty()) return QueryWithScore(ctx, pool, sql, std::move(args));
  Result<db::WorkTx> tx = db::WorkTx::Begin(ctx, pool, "search memories");
  if (!tx) return Fail(tx.error());
  pqxx::result rows;
  try {
    tx->tx().exec(scan);
    rows = tx->tx().exec(sql, std::move(args));
    tx->tx().commit();
  } catch (const std::exception& e) {
    return Fail(Wrap(tx->lease().ToError(e), "search memories"));
  }
  return db::ScanRows<RetrievalResult>(rows, RowToResult, "scan result");
}

}  // namespace

std::string VectorText(const Embedding& v) {
  std::string out = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v[i]);
    out.append(buf, ec == std::errc() ? end : buf);
  }
  out += ']';
  return out;
}

Status PgStore::Close() { return OkStatus(); }

Result<int64_t> PgStore::Count(const Context& ctx, const Filter* filter) {
  FilterBuilder b(0);
  b.Add(filter);
  std::string sql = "SELECT COUNT(*) FROM memories";
  if (!b.empty()) sql += " WHERE " + b.Joined();
  Result<pqxx::result> rows = db::ExecOne(ctx, pool_, sql, std::move(b.args()), "count memories");
  if (!rows) return Fail(rows.error());
  Result<std::optional<int64_t>> n = db::ScanFirst<int64_t>(
      *rows, [](const pqxx::row& r) { return r[0].as<int64_t>(); }, "count memories");
  if (!n) return Fail(n.error());
  return n->value_or(0);
}

Result<std::string> PgStore::Create(const Context& ctx, Memory& m) {
  if (m.content.empty()) return Fail(kErrEmptyContent);
  if (!IsValid(m.type)) return Fail(kErrInvalidType);
  Result<std::string> metadata = MetadataText(m.metadata);
  if (!metadata) return Fail(metadata.error());

  const std::string origin = m.source.origin.empty() ? std::string(kOriginUser) : m.source.origin;
  const double confidence = m.confidence == 0 ? 0.8 : m.confidence;
  std::optional<std::vector<std::string>> tags;
  if (!m.tags.empty()) tags = m.tags;
  Result<pqxx::result> rows = db::ExecOne(
      ctx, pool_, kInsert,
      pqxx::params{m.content, m.type, VectorOrNull(m.embedding), TextOrNull(m.source.session_id),
                   TextOrNull(m.source.run_id), origin, tags, confidence, *metadata},
      "insert memory");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Wrap(Error("no row returned"), "insert memory"));
  try {
    const pqxx::row r = (*rows)[0];
    m.id = r[0].as<std::string>();
    m.created_at = db::FromMicros(r[1].as<int64_t>());
    m.updated_at = db::FromMicros(r[2].as<int64_t>());
    m.last_access = db::FromMicros(r[3].as<int64_t>());
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "insert memory"));
  }
  return m.id;
}

Result<int64_t> PgStore::DecayConfidence(const Context& ctx, int inactive_days, double factor,
                                         double floor) {
  Result<pqxx::result> done =
      db::ExecOne(ctx, pool_, kDecay, pqxx::params{factor, floor, std::to_string(inactive_days)},
                  "decay confidence");
  if (!done) return Fail(done.error());
  return static_cast<int64_t>(done->affected_rows());
}

Status PgStore::Delete(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return Fail(kErrNotFound);
  Result<pqxx::result> done = db::ExecOne(ctx, pool_, kDelete, pqxx::params{id}, "delete memory");
  if (!done) return Fail(done.error());
  if (done->affected_rows() == 0) return Fail(kErrNotFound);
  return OkStatus();
}

Result<bool> PgStore::DeleteIfUnchanged(const Context& ctx, std::string_view id, Time updated_at) {
  if (!IsUUID(id)) return false;
  Result<pqxx::result> done = db::ExecOne(ctx, pool_, kDeleteIfUnchanged,
                                          pqxx::params{id, db::ToMicros(updated_at)}, "delete memory");
  if (!done) return Fail(done.error());
  return done->affected_rows() > 0;
}

Result<int64_t> PgStore::DeleteExpired(const Context& ctx, double max_confidence,
                                       int inactive_days, int max_access_count) {
  Result<pqxx::result> done = db::ExecOne(
      ctx, pool_, kDeleteExpired,
      pqxx::params{max_confidence, std::to_string(inactive_days), max_access_count},
      "delete expired");
  if (!done) return Fail(done.error());
  return static_cast<int64_t>(done->affected_rows());
}

Result<std::vector<RetrievalResult>> PgStore::FindSimilar(const Context& ctx,
                                                          const Embedding& embedding,
                                                          double threshold, int limit) {
  if (embedding.empty()) return Fail("find similar: empty embedding");
  return QueryNearest(ctx, pool_, kFindSimilar, pqxx::params{VectorText(embedding), threshold, limit},
                      PlainScan(limit));
}

Result<Memory> PgStore::Get(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return Fail(kErrNotFound);
  Result<pqxx::result> rows = db::ExecOne(ctx, pool_, kGet, pqxx::params{id}, "query memory");
  if (!rows) return Fail(rows.error());
  Result<std::optional<Memory>> m = db::ScanFirst<Memory>(*rows, RowToMemory, "scan memory");
  if (!m) return Fail(m.error());
  if (!*m) return Fail(kErrNotFound);
  return std::move(**m);
}

Status PgStore::IncrementAccess(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return OkStatus();  // names no memory: nothing to count
  Result<pqxx::result> done = db::ExecOne(ctx, pool_, kIncrementAccess, pqxx::params{id}, "");
  if (!done) return Fail(done.error());
  return OkStatus();
}

Result<std::vector<Memory>> PgStore::List(const Context& ctx, const Filter* filter) {
  FilterBuilder b(0);
  b.Add(filter);
  std::string sql = "SELECT " OSTREL_MEMORY_COLUMNS " FROM memories";
  if (!b.empty()) sql += " WHERE " + b.Joined();
  sql += OrderAndLimit(filter);
  Result<pqxx::result> rows = db::ExecOne(ctx, pool_, sql, std::move(b.args()), "list memories");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<Memory>(*rows, RowToMemory, "scan memory");
}

Result<std::vector<Memory>> PgStore::WithoutEmbedding(const Context& ctx, int limit) {
  Result<pqxx::result> rows =
      db::ExecOne(ctx, pool_, kWithoutEmbedding, pqxx::params{limit}, "list memories without embedding");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<Memory>(*rows, RowToMemory, "scan memory");
}

Result<std::vector<RetrievalResult>> PgStore::TextSearch(const Context& ctx,
                                                         std::string_view query, int limit,
                                                         const Filter* filter) {
  FilterBuilder b(1);
  b.Add(filter);
  std::string sql =
      "SELECT " OSTREL_RESULT_COLUMNS ", ts_rank(tsv, plainto_tsquery('english', $1)) AS score "
      "FROM memories "
      "WHERE tsv @@ plainto_tsquery('english', $1)";
  if (!b.empty()) sql += " AND " + b.Joined();
  sql += " ORDER BY score DESC LIMIT " + std::to_string(limit);
  pqxx::params args{query};
  args.append(std::move(b.args()));
  return QueryWithScore(ctx, pool_, sql, std::move(args));
}

Status PgStore::Update(const Context& ctx, std::string_view id, const memory::Update* change) {
  if (change == nullptr) return OkStatus();
  std::vector<std::string> sets;
  pqxx::params args;
  int n = 0;
  auto next = [&n] { return "$" + std::to_string(++n); };
  if (change->content) {
    sets.push_back("content = " + next());
    args.append(*change->content);
  }
  if (change->type) {
    sets.push_back("type = " + next());
    args.append(*change->type);
  }
  if (change->tags) {
    sets.push_back("tags = " + next());
    args.append(*change->tags);
  }
  if (change->confidence) {
    sets.push_back("confidence = " + next());
    args.append(*change->confidence);
  }
  if (!change->embedding.empty()) {
    sets.push_back("embedding = " + next());
    args.append(VectorText(change->embedding));
  }
  if (!change->metadata.empty()) {
    Result<std::string> metadata = MetadataText(change->metadata);
    if (!metadata) return Fail(metadata.error());
    sets.push_back("metadata = " + next());
    args.append(*metadata);
  }
  if (sets.empty()) return OkStatus();  // nothing to change; the id is not looked up
  if (!IsUUID(id)) return Fail(kErrNotFound);

  sets.push_back("updated_at = NOW()");
  std::string sql = "UPDATE memories SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += sets[i];
  }
  sql += " WHERE id = " + next();
  args.append(id);
  Result<pqxx::result> done = db::ExecOne(ctx, pool_, sql, std::move(args), "update memory");
  if (!done) return Fail(done.error());
  if (done->affected_rows() == 0) return Fail(kErrNotFound);
  return OkStatus();
}

Result<std::vector<RetrievalResult>> PgStore::VectorSearch(const Context& ctx,
                                                           const Embedding& embedding, int limit,
                                                           const Filter* filter) {
  if (embedding.empty()) return Fail("vector search: empty embedding");
  FilterBuilder b(1);
  b.Add(filter);
  std::string sql =
      "SELECT " OSTREL_RESULT_COLUMNS ", 1 - (embedding <=> $1::vector) AS score "
      "FROM memories "
      "WHERE embedding IS NOT NULL";
  if (!b.empty()) sql += " AND " + b.Joined();
  sql += " ORDER BY embedding <=> $1::vector LIMIT " + std::to_string(limit);
  pqxx::params args{VectorText(embedding)};
  const bool filtered = !b.empty();
  args.append(std::move(b.args()));
  // A filter the index cannot see needs the iterative scan to fill the limit.
  return QueryNearest(ctx, pool_, sql, std::move(args), filtered ? std::string(kIterativeScan) : PlainScan(limit));
}

}  // namespace ostrel::memory::postgres
