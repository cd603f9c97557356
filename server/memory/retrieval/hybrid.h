#pragma once

// HybridRetriever recalls memories for a text by searching the store twice,
// by meaning (vector search over the text's embedding) and by words (English
// full-text search), fusing the two ranked lists by reciprocal-rank fusion,
// counting an access for every fused memory, and keeping the best that fit a
// budget of estimated tokens.
//
// The access counts are written by a worker thread of the retriever's own,
// after the recall has answered: each count is a row update, and updating a
// row of the memories table also adds entries to its indexes (the HNSW one
// costs milliseconds per row at 100,000 memories), which would otherwise be
// most of the time a recall takes.
//
// It holds references to the store and the embedder; safe from any thread
// when they are.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/memory/memory.h"

namespace ostrel::memory::retrieval {

// Rows asked of each search.
inline constexpr int kSearchDepth = 20;
// The fusion constant.
inline constexpr double kRRFK = 60;
// Recalls whose access counts may wait for the worker; the counts of more
// are dropped (a missed count only ages a memory sooner).
inline constexpr size_t kMaxPendingCounts = 64;

class HybridRetriever final : public Retriever {
 public:
  // `store` and `embedder` must outlive the retriever.
  HybridRetriever(Store& store, Embedder& embedder);
  HybridRetriever(const HybridRetriever&) = delete;
  HybridRetriever& operator=(const HybridRetriever&) = delete;
  // Stops the worker once the counts being written are; those still waiting
  // are dropped.
  ~HybridRetriever();

  // memory::Retriever
  // The fused results, best first, packed into `budget`. When the query
  // cannot be embedded, the text search's own results (with their text-rank
  // scores) are packed instead, and no access is counted. A failing search
  // is hidden when the other one found something; when neither found
  // anything the vector search's error wins, else an empty result. `filter`
  // (may be null) goes to both searches; its limit and offset are not used.
  // The access counts of the fused memories are queued for the worker.
  Result<std::vector<RetrievalResult>> Retrieve(const Context& ctx, std::string_view query,
                                                const Filter* filter, int budget) override;

  // Blocks until every access count queued so far is written.
  void Flush();

 private:
  void CountAccesses(std::stop_token stop);

  Store& store_;
  Embedder& embedder_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<std::vector<std::string>> pending_;  // guarded by mu_; ids of one recall each
  bool writing_ = false;                          // guarded by mu_
  std::jthread counter_;                          // last: stopped first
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
