#pragma once

// PgStore keeps memories in the PostgreSQL table `memories` (pgvector for
// the 384-value embeddings, English full-text search over a generated
// column). It borrows the server's shared pool and holds nothing else, so
// any number of threads may use one store at once; every call takes a
// connection for its own duration.
//
// Ids are UUID texts. An id that is not one names no memory: Get, Update and
// Delete answer kErrNotFound for it (and IncrementAccess succeeds) without
// sending a query.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/pool.h"
#include "server/memory/memory.h"

namespace ostrel::memory::postgres {

class PgStore final : public Store {
 public:
  // `pool` must outlive the store.
  explicit PgStore(db::Pool& pool) : pool_(pool) {}

  // The pool the store borrows.
  db::Pool& Pool() { return pool_; }

  // Up to `limit` memories stored without an embedding, oldest first.
  [[nodiscard]] Result<std::vector<Memory>> WithoutEmbedding(const Context& ctx, int limit);

  // memory::Store
  // Succeeds and leaves the pool open: it belongs to whoever made it.
  Status Close() override;
  Result<int64_t> Count(const Context& ctx, const Filter* filter) override;
  Result<std::string> Create(const Context& ctx, Memory& m) override;
  Result<int64_t> DecayConfidence(const Context& ctx, int inactive_days, double factor,
                                  double floor) override;
  Status Delete(const Context& ctx, std::string_view id) override;
  // Compares the update time to the microsecond, the database's resolution.
  Result<bool> DeleteIfUnchanged(const Context& ctx, std::string_view id, Time updated_at) override;
  Result<int64_t> DeleteExpired(const Context& ctx, double max_confidence, int inactive_days,
                                int max_access_count) override;
  Result<std::vector<RetrievalResult>> FindSimilar(const Context& ctx, const Embedding& embedding,
                                                   double threshold, int limit) override;
  Result<Memory> Get(const Context& ctx, std::string_view id) override;
  Status IncrementAccess(const Context& ctx, std::string_view id) override;
  Result<std::vector<Memory>> List(const Context& ctx, const Filter* filter) override;
  Result<std::vector<RetrievalResult>> TextSearch(const Context& ctx, std::string_view query,
                                                  int limit, const Filter* filter) override;
  Status Update(const Context& ctx, std::string_view id, const memory::Update* change) override;
  Result<std::vector<RetrievalResult>> VectorSearch(const Context& ctx, const Embedding& embedding,
                                                    int limit, const Filter* filter) override;

 private:
  db::Pool& pool_;
};

// The pgvector text of `v`: "[0.1,-2,3.5]" (each value in its shortest
// exact form).
std::string VectorText(const Embedding& v);

}  // namespace ostrel::memory::postgres
