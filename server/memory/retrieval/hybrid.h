#pragma once

// HybridRetriever recalls memories for a text by searching the store twice,
// by meaning (vector search over the text's embedding) and by words (English
// full-text search), fusing the two ranked lists by reciprocal-rank fusion,
// counting an access for every fused memory, and keeping the best that fit a
// budget of estimated tokens.
//
// It holds references only; safe from any thread when the store and the
// embedder are.

#include <string_view>
#include <vector>

#include "server/memory/memory.h"

namespace ostrel::memory::retrieval {

// Rows asked of each search.
inline constexpr int kSearchDepth = 20;
// The fusion constant.
inline constexpr double kRRFK = 60;

class HybridRetriever final : public Retriever {
 public:
  // `store` and `embedder` must outlive the retriever.
  HybridRetriever(Store& store, Embedder& embedder) : store_(store), embedder_(embedder) {}

  // memory::Retriever
  // The fused results, best first, packed into `budget`. When the query
  // cannot be embedded, the text search's own results (with their text-rank
  // scores) are packed instead, and no access is counted. A failing search
  // is hidden when the other one found something; when neither found
  // anything the vector search's error wins, else an empty result. `filter`
  // (may be null) goes to both searches; its limit and offset are not used.
  Result<std::vector<RetrievalResult>> Retrieve(const Context& ctx, std::string_view query,
                                                const Filter* filter, int budget) override;

 private:
  Store& store_;
  Embedder& embedder_;
};

// Reciprocal-rank fusion: each result at position p (from 1) of a list adds
// 1 / (k + p) to its memory's score; the copy with the higher search score
// is the one kept. Sorted by fused score, highest first; the order of equal
// scores is unspecified. A k of 0 or below means 60.
std::vector<RetrievalResult> RRF(const std::vector<std::vector<RetrievalResult>>& lists, double k);

// The leading results whose contents' token estimates add up to at most
// `budget`; the first result alone when it is already over. Empty for a
// budget below 1.
std::vector<RetrievalResult> PackToBudget(std::vector<RetrievalResult> results, int budget);

}  // namespace ostrel::memory::retrieval
