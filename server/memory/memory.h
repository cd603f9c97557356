#pragma once

// The vocabulary of the assistant's long-term memory: the `Memory` record and
// its provenance, the query (`Filter`) and change (`Update`) records, the
// scored result of a search, the memory sentinels, and the four interfaces
// the rest of the memory system is written against: `Store` (persistence),
// `Retriever` (recall), `Embedder` (text to vector) and `Redactor` (removal
// of personal data). `FormatForPrompt` renders recalled memories as the
// system-context block of an agent turn.
//
// The records are plain values. Implementations of the interfaces are shared
// by every task of the server and must be safe from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::memory {

// The kind of a memory. Exactly six values are valid, in this order.
using MemoryType = std::string;
inline constexpr std::string_view kTypeFact = "fact";
inline constexpr std::string_view kTypePreference = "preference";
inline constexpr std::string_view kTypeDecision = "decision";
inline constexpr std::string_view kTypeEntity = "entity";
inline constexpr std::string_view kTypeProcedure = "procedure";
inline constexpr std::string_view kTypeContext = "context";
inline constexpr std::string_view kTypes[] = {kTypeFact,   kTypePreference, kTypeDecision,
                                              kTypeEntity, kTypeProcedure,  kTypeContext};

// Whether `type` is one of the six types (exact, case-sensitive; "" is not).
bool IsValid(std::string_view type);

// Who made a memory.
inline constexpr std::string_view kOriginUser = "user";
inline constexpr std::string_view kOriginExtraction = "extraction";
inline constexpr std::string_view kOriginConsolidation = "consolidation";

using Time = std::chrono::system_clock::time_point;
using Embedding = std::vector<float>;

// Provenance of a memory. Empty ids mean "unknown".
struct Source {
  std::string session_id;
  std::string run_id;
  std::string origin;  // "user", "extraction" or "consolidation"
  bool operator==(const Source&) const = default;
};

struct Memory {
  std::string id;  // UUID text, assigned by the database on creation
  std::string content;
  MemoryType type;
  Source source;
  Embedding embedding;  // empty when none was computed
  std::vector<std::string> tags;
  double confidence = 0;  // 0.0 to 1.0; Create stores 0.8 for 0
  int64_t access_count = 0;
  Time created_at{};
  Time updated_at{};
  Time last_access{};
  std::map<std::string, std::string> metadata;
  bool operator==(const Memory&) const = default;
};

// Conditions of a query; all given ones must hold together. Empty lists and
// a MinConfidence of 0 or below impose nothing. Limit and Offset are honoured
// by Store::List only.
struct Filter {
  std::vector<MemoryType> types;     // type is one of them
  std::vector<std::string> origins;  // origin is one of them
  std::vector<std::string> tags;     // the memory has at least one of them
  double min_confidence = 0;         // confidence at least this, when above 0
  std::optional<Time> after;         // created at or after
  std::optional<Time> before;        // created at or before
  int limit = 0;                     // at most this many rows, when above 0
  int offset = 0;                    // skip this many rows, when 1 or more
};

// A partial change: what is absent stays as it is.
struct Update {
  std::optional<std::string> content;  // set when present, even to ""
  std::optional<MemoryType> type;      // not checked by the store; the table rejects bad ones
  std::optional<std::vector<std::string>> tags;  // replaces the tags; empty clears them
  std::optional<double> confidence;
  Embedding embedding;                          // set when non-empty
  std::map<std::string, std::string> metadata;  // replaces the whole map when non-empty
};

// A memory with the score of the search that found it: cosine similarity for
// vector searches, the text rank for text search, the fused score for
// recall. Higher is better.
struct RetrievalResult {
  Memory memory;
  double score = 0;
};

// No memory has the id (Get, Update, Delete; also a malformed id).
inline constexpr Sentinel kErrNotFound{"memory: not found"};
// Create was given a type that IsValid rejects.
inline constexpr Sentinel kErrInvalidType{"memory: invalid type"};
// Create was given empty content.
inline constexpr Sentinel kErrEmptyContent{"memory: empty content"};
// The cause of every failure of an embedder.
inline constexpr Sentinel kErrEmbeddingFailed{"memory: embedding failed"};

// kErrEmbeddingFailed with a detail: "memory: embedding failed: <detail>".
Error EmbeddingFailed(std::string_view detail);

// Persistence of memories. Safe from any thread: recall runs two searches on
// one store at once. A null filter means no condition. The memories of
// search results (FindSimilar, TextSearch, VectorSearch) come without their
// embedding; Get and List give it.
class Store {
 public:
  virtual ~Store() = default;

  // Releases the store's resources. Always succeeds.
  [[nodiscard]] virtual Status Close() = 0;
  // The number of memories meeting the filter's conditions.
  [[nodiscard]] virtual Result<int64_t> Count(const Context& ctx, const Filter* filter) = 0;
  // Stores `m` and returns its new id, written into m.id together with the
  // database's creation, update and last-access times. kErrEmptyContent
  // (checked first), then kErrInvalidType. An empty origin is stored as
  // "user" and a confidence of 0 as 0.8; `m` keeps its own values of both.
  [[nodiscard]] virtual Result<std::string> Create(const Context& ctx, Memory& m) = 0;
  // Lowers the confidence of memories not accessed within `inactive_days`
  // and above `floor` to max(floor, confidence * factor). Returns the count.
  [[nodiscard]] virtual Result<int64_t> DecayConfidence(const Context& ctx, int inactive_days,
                                                        double factor, double floor) = 0;
  // kErrNotFound when no memory has the id.
  [[nodiscard]] virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  // Removes the memory only while its update time is still `updated_at` (as
  // read by List or Get), in one statement: a memory recalled or changed
  // since then is kept. True when it was removed; false when it was changed
  // or is gone.
  [[nodiscard]] virtual Result<bool> DeleteIfUnchanged(const Context& ctx, std::string_view id,
                                                       Time updated_at) = 0;
  // Removes memories with confidence <= max_confidence, not accessed within
  // `inactive_days` and accessed at most `max_access_count` times.
  [[nodiscard]] virtual Result<int64_t> DeleteExpired(const Context& ctx, double max_confidence,
                                                      int inactive_days,
                                                      int max_access_count) = 0;
  // Memories whose cosine similarity to `embedding` is at least `threshold`,
  // most similar first, at most `limit`. An error for an empty embedding.
  [[nodiscard]] virtual Result<std::vector<RetrievalResult>> FindSimilar(
      const Context& ctx, const Embedding& embedding, double threshold, int limit) = 0;
  // kErrNotFound when no memory has the id.
  [[nodiscard]] virtual Result<Memory> Get(const Context& ctx, std::string_view id) = 0;
  // Adds one to the access count and sets the last access to now. An unknown
  // id is no error.
  [[nodiscard]] virtual Status IncrementAccess(const Context& ctx, std::string_view id) = 0;
  // Memories meeting the filter, newest first, honouring Limit and Offset.
  [[nodiscard]] virtual Result<std::vector<Memory>> List(const Context& ctx,
                                                         const Filter* filter) = 0;
  // English full-text search over the contents, best rank first.
  [[nodiscard]] virtual Result<std::vector<RetrievalResult>> TextSearch(
      const Context& ctx, std::string_view query, int limit, const Filter* filter) = 0;
  // Applies the present fields of `change` (null: none) and refreshes the
  // update time. kErrNotFound when no memory has the id; a change with no
  // present field succeeds without looking the id up.
  [[nodiscard]] virtual Status Update(const Context& ctx, std::string_view id,
                                      const memory::Update* change) = 0;
  // Memories with an embedding, most cosine-similar first. An error for an
  // empty embedding.
  [[nodiscard]] virtual Result<std::vector<RetrievalResult>> VectorSearch(
      const Context& ctx, const Embedding& embedding, int limit, const Filter* filter) = 0;
};

// Recall: the memories most relevant to `query`, best first, whose contents
// together fit `budget` estimated tokens.
class Retriever {
 public:
  virtual ~Retriever() = default;
  [[nodiscard]] virtual Result<std::vector<RetrievalResult>> Retrieve(const Context& ctx,
                                                                      std::string_view query,
                                                                      const Filter* filter,
                                                                      int budget) = 0;
};

// Text to vector. Safe from any thread. Returned vectors are read-only: a
// cache may hand the same one to several callers.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The length of every vector produced.
  virtual int Dimensions() const = 0;
  [[nodiscard]] virtual Result<Embedding> Embed(const Context& ctx, std::string_view text) = 0;
  // One vector per text, in the order of the texts; never a partial answer.
  [[nodiscard]] virtual Result<std::vector<Embedding>> EmbedBatch(
      const Context& ctx, const std::vector<std::string>& texts) = 0;
};

// Removal of personal data before a text is stored. Safe from any thread.
class Redactor {
 public:
  virtual ~Redactor() = default;
  // The text with every sensitive span replaced by a placeholder, and the
  // number of replacements made.
  virtual std::pair<std::string, int> Redact(std::string_view text) const = 0;
};

// The JSON objects of the records, members in record order (write them with
// json::MarshalOrdered): "session_id", "run_id", "embedding", "tags" and
// "metadata" are left out when empty; times are RFC 3339 with nanoseconds;
// embedding values are written in their shortest 32-bit form.
nlohmann::ordered_json ToJson(const Source& s);
nlohmann::ordered_json ToJson(const Memory& m);
nlohmann::ordered_json ToJson(const RetrievalResult& r);

// The "## Recalled Memories" block for the system context; "" for no results.
std::string FormatForPrompt(const std::vector<RetrievalResult>& results);

}  // namespace ostrel::memory
