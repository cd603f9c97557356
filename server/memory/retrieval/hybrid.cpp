#include "server/memory/retrieval/hybrid.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "server/gateway/runner/tokens/tokens.h"

namespace ostrel::memory::retrieval {
namespace {

// One fused entry: the copy of the row being kept, with its search score,
// and the fused score.
struct Scored {
  RetrievalResult result;
  double score = 0;
};

}  // namespace

HybridRetriever::HybridRetriever(Store& store, Embedder& embedder)
    : store_(store),
      embedder_(embedder),
      counter_([this](std::stop_token stop) { CountAccesses(stop); }) {}

HybridRetriever::~HybridRetriever() {
  counter_.request_stop();
  if (counter_.joinable()) counter_.join();
}

void HybridRetriever::CountAccesses(std::stop_token stop) {
  const Context ctx = Context::Background();
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return !pending_.empty(); });
    if (stop.stop_requested()) {
      // Counts still waiting at shutdown are dropped rather than holding it.
      pending_.clear();
      changed_.notify_all();
      return;
    }
    std::vector<std::string> ids = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    lock.unlock();
    for (const std::string& id : ids) {
      (void)store_.IncrementAccess(ctx, id);  // a missed count is not worth failing recall
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

void HybridRetriever::Flush() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return pending_.empty() && !writing_; });
}

Result<std::vector<RetrievalResult>> HybridRetriever::Retrieve(const Context& ctx,
                                                               std::string_view query,
                                                               const Filter* filter, int budget) {
  Result<Embedding> embedding = embedder_.Embed(ctx, query);
  if (!embedding) {
    // Words only: the text ranks stand, and nothing is counted as recalled.
    Result<std::vector<RetrievalResult>> text = store_.TextSearch(ctx, query, kSearchDepth, filter);
    if (!text) return Fail(text.error());
    return PackToBudget(std::move(*text), budget);
  }

  // The vector search runs beside the text search; each writes only its own
  // result, and the join comes before either is read.
  std::optional<Result<std::vector<RetrievalResult>>> vector;
  std::optional<Result<std::vector<RetrievalResult>>> text;
  {
    std::jthread vector_task(
        [&] { vector = store_.VectorSearch(ctx, *embedding, kSearchDepth, filter); });
    text = store_.TextSearch(ctx, query, kSearchDepth, filter);
  }

  std::vector<std::vector<RetrievalResult>> lists;
  if (vector->has_value() && !(*vector)->empty()) lists.push_back(std::move(**vector));
  if (text->has_value() && !(*text)->empty()) lists.push_back(std::move(**text));
  if (lists.empty()) {
    if (!vector->has_value()) return Fail(vector->error());
    if (!text->has_value()) return Fail(text->error());
    return std::vector<RetrievalResult>{};
  }

  std::vector<RetrievalResult> fused = RRF(lists, kRRFK);
  // Every fused memory counts as recalled, also those the budget drops.
  std::vector<std::string> ids;
  ids.reserve(fused.size());
  for (const RetrievalResult& r : fused) ids.push_back(r.memory.id);
  {
    std::lock_guard lock(mu_);
    if (pending_.size() < kMaxPendingCounts) {
      pending_.push_back(std::move(ids));
      changed_.notify_all();
    }
  }
  return PackToBudget(std::move(fused), budget);
}

std::vector<RetrievalResult> RRF(const std::vector<std::vector<RetrievalResult>>& lists,
                                 double k) {
  if (!(k > 0)) k = kRRFK;
  std::unordered_map<std::string, Scored> by_id;
  for (const std::vector<RetrievalResult>& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      const RetrievalResult& r = list[i];
      const double contribution = 1.0 / (k + static_cast<double>(i + 1));
      auto [it, inserted] = by_id.try_emplace(r.memory.id, Scored{r, contribution});
      if (inserted) continue;
      it->second.score += contribution;
      if (r.score > it->second.result.score) it->second.result = r;
    }
  }
  std::vector<RetrievalResult> out;
  out.reserve(by_id.size());
  for (auto& [id, s] : by_id) {
    s.result.score = s.score;
    out.push_back(std::move(s.result));
  }
  std::sort(out.begin(), out.end(),
            [](const RetrievalResult& a, const RetrievalResult& b) { return a.score > b.score; });
  return out;
}

std::vector<RetrievalResult> PackToBudget(std::vector<RetrievalResult> results, int budget) {
  std::vector<RetrievalResult> out;
  if (budget < 1) return out;
  int64_t used = 0;
  for (RetrievalResult& r : results) {
    used += gateway::runner::tokens::Estimate(r.memory.content);
    if (used > budget) {
      if (out.empty()) out.push_back(std::move(r));  // the best one, even over the budget
      break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ostrel::memory::retrieval
