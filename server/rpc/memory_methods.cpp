/*
 * Answers the memory.* methods from a memory store. Call picks the method, and its handler decodes
 * the params, refuses malformed ones before it touches the store, runs the store operation and
 * builds the JSON reply. Memories leave in one shape, made by MemoryDTO, whether they come from a
 * listing, a lookup or a search. Bad params answer kCodeInvalidParams, a memory that is not found
 * kCodeApplication and other store failures kCodeInternal.
 */
#include "server/rpc/memory_methods.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/runtime/gotext.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

constexpr int kDefaultPage = 20;
// A larger request is not cut down to this: 100 gives 100, but 101 gives the default 20, as 0 and
// negative numbers do.
constexpr int kMaxPage = 100;

ordered_json OkObject() {
  ordered_json j = ordered_json::object();
  j["ok"] = true;
  return j;
}

// A page size: `n` when in 1..100, else 20.
int PageSize(int64_t n) { return n >= 1 && n <= kMaxPage ? static_cast<int>(n) : kDefaultPage; }

// A list of strings under `key`; absent or null leaves `out` empty. Fails
// for anything but an array of strings.
Status GetStrings(const Params& p, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = p.Find(key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_array()) return Fail("not an array");
  for (const nlohmann::json& s : *v) {
    if (!s.is_string()) return Fail("not a string");
    // On a failure out may already hold the strings before the bad one, so callers must drop it
    // when the status is not ok.
    out.push_back(s.get<std::string>());
  }
  return OkStatus();
}

// A number under `key`; absent or null leaves `out` unset.
Status GetNumber(const Params& p, std::string_view key, std::optional<double>& out) {
  const nlohmann::json* v = p.Find(key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_number()) return Fail("not a number");
  out = v->get<double>();
  return OkStatus();
}

ordered_json Memories(const std::vector<memory::Memory>& ms) {
  // Starts as an array, so an empty list is answered as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const memory::Memory& m : ms) out.push_back(MemoryDTO(m));
  return out;
}

// Decodes params that must hold a non-empty "id"; `id` is set on success.
std::optional<Reply> DecodeID(std::string_view params, std::string& id, std::optional<Params>& decoded) {
  // A returned Reply is the refusal to send; nullopt means go on. The params are handed back
  // through decoded so that Update can read its other members without decoding again.
  Result<Params> p = Params::Decode(params);
  if (!p || !p->Get("id", id)) return InvalidParams();
  if (id.empty()) return Reply::Failure(kCodeInvalidParams, "id is required");
  decoded = std::move(*p);
  return std::nullopt;
}

// The caller's what goes before the store's own text, as in "get failed: ..."; a memory that is
// not found gets a fixed text with neither.
Reply StoreFailure(const Error& err, std::string_view what) {
  if (Is(err, memory::kErrNotFound)) return Reply::Failure(kCodeApplication, "memory not found");
  return Reply::Failure(kCodeInternal, std::string(what) + ": " + err.message());
}

}  // namespace

// Session id, run id, tags and metadata are left out when empty, so readers must allow for their
// absence. The other members, origin included, are written whatever they hold.
ordered_json MemoryDTO(const memory::Memory& m) {
  ordered_json source = ordered_json::object();
  if (!m.source.session_id.empty()) source["session_id"] = m.source.session_id;
  if (!m.source.run_id.empty()) source["run_id"] = m.source.run_id;
  source["origin"] = m.source.origin;
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["content"] = m.content;
  j["type"] = m.type;
  j["source"] = std::move(source);
  if (!m.tags.empty()) j["tags"] = m.tags;
  j["confidence"] = m.confidence;
  j["access_count"] = m.access_count;
  j["created_at"] = FormatRFC3339(m.created_at);
  j["updated_at"] = FormatRFC3339(m.updated_at);
  j["last_access"] = FormatRFC3339(m.last_access);
  if (!m.metadata.empty()) j["metadata"] = m.metadata;
  return j;
}

Reply MemoryHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  // The handlers below use store_ without a check, so they must be reached through here. The check
  // comes before the dispatch: without a store even an unknown method gets this answer.
  if (store_ == nullptr) return Reply::Failure(kCodeInternal, "memory store not configured");
  if (method == "memory.list") return List(ctx, params);
  if (method == "memory.get") return Get(ctx, params);
  if (method == "memory.update") return Update(ctx, params);
  if (method == "memory.delete") return Delete(ctx, params);
  if (method == "memory.search") return Search(ctx, params);
  return Reply::Failure(kCodeMethodNotFound, "method not found");
}

Reply MemoryHandler::List(const Context& ctx, std::string_view params) {
  int64_t limit = 0;
  int offset = 0;
  std::optional<double> min_confidence;
  std::string query;
  memory::Filter filter;
  // Params may be left out altogether, which asks for the first page at the default size. Decode
  // refuses an empty text, so it must be skipped then.
  if (!params.empty()) {
    Result<Params> p = Params::Decode(params);
    if (!p || !p->GetAll(Field("limit", limit), Field("offset", offset), Field("query", query)) ||
        !GetStrings(*p, "types", filter.types) || !GetStrings(*p, "origins", filter.origins) ||
        !GetNumber(*p, "min_confidence", min_confidence)) {
      return InvalidParams();
    }
  }
  filter.limit = PageSize(limit);
  // Zero or a negative number sets no threshold, the same as leaving the member out.
  if (min_confidence && *min_confidence > 0) filter.min_confidence = *min_confidence;

  ordered_json result = ordered_json::object();
  if (!query.empty()) {
    // Ranked hits: no offset, and the total is the number of hits.
    Result<std::vector<memory::RetrievalResult>> hits = store_->TextSearch(ctx, query, filter.limit, &filter);
    if (!hits) return Reply::Failure(kCodeInternal, "search failed: " + hits.error().message());
    ordered_json memories = ordered_json::array();
    for (const memory::RetrievalResult& h : *hits) memories.push_back(MemoryDTO(h.memory));
    result["memories"] = std::move(memories);
    result["total"] = hits->size();
    return Reply::Success(std::move(result));
  }
  Result<int64_t> total = store_->Count(ctx, &filter);
  if (!total) return Reply::Failure(kCodeInternal, "count failed: " + total.error().message());
  // Set after the count, so the total is asked for before an offset is in the filter; only the
  // page is read from there. A negative offset is taken as 0.
  filter.offset = offset > 0 ? offset : 0;
  Result<std::vector<memory::Memory>> page = store_->List(ctx, &filter);
  if (!page) return Reply::Failure(kCodeInternal, "list failed: " + page.error().message());
  result["memories"] = Memories(*page);
  result["total"] = *total;
  return Reply::Success(std::move(result));
}

Reply MemoryHandler::Get(const Context& ctx, std::string_view params) {
  std::string id;
  std::optional<Params> p;
  if (std::optional<Reply> refused = DecodeID(params, id, p)) return *refused;
  Result<memory::Memory> m = store_->Get(ctx, id);
  if (!m) return StoreFailure(m.error(), "get failed");
  ordered_json result = ordered_json::object();
  result["memory"] = MemoryDTO(*m);
  return Reply::Success(std::move(result));
}

Reply MemoryHandler::Update(const Context& ctx, std::string_view params) {
  std::string id;
  std::optional<Params> p;
  if (std::optional<Reply> refused = DecodeID(params, id, p)) return *refused;
  memory::Update change;
  std::optional<std::string> type;
  std::optional<double> confidence;
  std::vector<std::string> tags;
  if (!p->GetAll(Field("content", change.content), Field("type", type)) || !GetNumber(*p, "confidence", confidence) ||
      !GetStrings(*p, "tags", tags)) {
    return InvalidParams();
  }
  // GetStrings gives an empty list for absent, null and [] alike, so the member is looked up
  // again: absent or null leaves change.tags as it was, while [] sets it to an empty list.
  if (const nlohmann::json* t = p->Find("tags"); t != nullptr && !t->is_null()) change.tags = std::move(tags);
  if (type) {
    if (!memory::IsValid(*type)) return Reply::Failure(kCodeInvalidParams, "invalid memory type");
    change.type = *type;
  }
  if (confidence) {
    // Both ends are allowed: 0.0 and 1.0 pass, 1.01 is refused. The checks all come before the
    // store call, so a refused request changes nothing.
    if (*confidence < 0.0 || *confidence > 1.0) {
      return Reply::Failure(kCodeInvalidParams, "confidence must be between 0.0 and 1.0");
    }
    change.confidence = *confidence;
  }
  if (Status st = store_->Update(ctx, id, &change); !st) return StoreFailure(st.error(), "update failed");
  return Reply::Success(OkObject());
}

Reply MemoryHandler::Delete(const Context& ctx, std::string_view params) {
  std::string id;
  std::optional<Params> p;
  if (std::optional<Reply> refused = DecodeID(params, id, p)) return *refused;
  // An id that the store reports as not found is answered with "memory not found", not with ok.
  if (Status st = store_->Delete(ctx, id); !st) return StoreFailure(st.error(), "delete failed");
  return Reply::Success(OkObject());
}

Reply MemoryHandler::Search(const Context& ctx, std::string_view params) {
  std::string query;
  int64_t limit = 0;
  Result<Params> p = Params::Decode(params);
  if (!p || !p->GetAll(Field("query", query), Field("limit", limit))) return InvalidParams();
  if (query.empty()) return Reply::Failure(kCodeInvalidParams, "query is required");
  // The null filter is the difference from memory.list with a query: the types, origins and
  // min_confidence members are not read here. The hits keep the store's order and carry their
  // scores.
  Result<std::vector<memory::RetrievalResult>> hits = store_->TextSearch(ctx, query, PageSize(limit), nullptr);
  if (!hits) return Reply::Failure(kCodeInternal, "search failed: " + hits.error().message());
  ordered_json results = ordered_json::array();
  for (const memory::RetrievalResult& h : *hits) {
    ordered_json hit = ordered_json::object();
    hit["memory"] = MemoryDTO(h.memory);
    hit["score"] = h.score;
    results.push_back(std::move(hit));
  }
  ordered_json result = ordered_json::object();
  result["results"] = std::move(results);
  return Reply::Success(std::move(result));
}

}  // namespace ostrel::rpc
