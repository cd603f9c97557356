/*
 * Turns the pooled answers of several engines into one ranked list in a fixed order of steps.
 * Aggregate copies the results together, Deduplicate folds repeats into the first one seen, Rerank
 * replaces each score by the weighted sum, and then the list is cut and cited. The order matters:
 * scoring needs the merged texts and best relevance, and citations are numbered from the list that
 * is left after the cut.
 */
#include "server/search/aggregator/aggregator.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "server/search/aggregator/normalize_url.h"

namespace ostrel::search::aggregator {

std::vector<std::string> Tokenize(std::string_view text) {
  const std::string lower = LowerUnicode(text);
  std::vector<std::string> tokens;
  std::string run;
  auto flush = [&] {
    if (run.size() > 2) tokens.push_back(run);
    run.clear();
  };
  for (char c : lower) {
    // Bytes of a multi-byte character fall outside both ranges and act as separators, so "año"
    // breaks into "a" and "o", which are both too short to keep.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      run.push_back(c);
    } else {
      flush();
    }
  }
  // The last word has no separator after it and would be lost without this.
  flush();
  return tokens;
}

double JaccardSimilarity(std::string_view a, std::string_view b) {
  const std::vector<std::string> ta = Tokenize(a), tb = Tokenize(b);
  const std::set<std::string> sa(ta.begin(), ta.end()), sb(tb.begin(), tb.end());
  // Avoids dividing zero by zero. If just one side is empty, the result is 0.
  if (sa.empty() && sb.empty()) return 1;
  size_t common = 0;
  for (const std::string& t : sa) common += sb.contains(t) ? 1 : 0;
  const size_t either = sa.size() + sb.size() - common;
  return static_cast<double>(common) / static_cast<double>(either);
}

double QualityScore(const SearchResult& r) {
  const size_t length = r.content.size() + r.snippet.size();
  double score = 0.5;
  // Lengths are in bytes and the limits are strict: 500 gives 0.6, 501 gives 0.7. Both bonuses on
  // the top step reach 0.8 + 0.1 + 0.1 = 1.
  if (length > 1000) {
    score = 0.8;
  } else if (length > 500) {
    score = 0.7;
  } else if (length > 200) {
    score = 0.6;
  }
  if (r.published_at) score += 0.1;
  if (!r.content.empty()) score += 0.1;
  return std::min(score, 1.0);
}

// Without a given authority the reference binds to the member builtin_, so the fallback lives as
// long as the aggregator.
Aggregator::Aggregator(Clock& clock, AggregatorConfig config, const DomainAuthority* authority,
                       log::Logger log)
    : clock_(clock),
      config_(config),
      authority_(authority != nullptr ? *authority : builtin_),
      log_(std::move(log)) {}

double Aggregator::RecencyScore(const SearchResult& r) const {
  using namespace std::chrono_literals;
  // An unknown age scores like one of 30 to 90 days.
  if (!r.published_at) return 0.5;
  const auto age = clock_.Now() - *r.published_at;
  if (age < 24h) return 1.0;  // a time in the future counts as new
  if (age < 7 * 24h) return 0.9;
  if (age < 30 * 24h) return 0.7;
  if (age < 90 * 24h) return 0.5;
  if (age < 365 * 24h) return 0.3;
  return 0.1;
}

std::vector<SearchResult> Aggregator::Deduplicate(std::vector<SearchResult> pooled) const {
  std::vector<SearchResult> unique;
  // Holds positions in unique, not pointers, because push_back may move the elements.
  std::map<std::string, size_t> by_address;
  for (SearchResult& r : pooled) {
    std::string key = NormalizeURL(r.url);
    // The first result seen keeps its title, address and time; a repeat can raise the score,
    // supply longer texts and add its source.
    if (auto it = by_address.find(key); it != by_address.end()) {
      SearchResult& u = unique[it->second];
      if (r.score > u.score) u.score = r.score;
      if (r.content.size() > u.content.size()) u.content = std::move(r.content);
      if (r.snippet.size() > u.snippet.size()) u.snippet = std::move(r.snippet);
      if (u.source.find(r.source) == std::string::npos) u.source += "," + r.source;
      continue;
    }
    bool merged = false;
    // Takes the first title that is alike enough, not the closest one. Score and content are
    // merged, while snippet and source stay as they were.
    for (SearchResult& v : unique) {
      if (JaccardSimilarity(r.title, v.title) >= config_.title_similarity_threshold) {
        if (r.score > v.score) v.score = r.score;
        if (r.content.size() > v.content.size()) v.content = std::move(r.content);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    by_address.emplace(std::move(key), unique.size());
    unique.push_back(std::move(r));
  }
  return unique;
}

void Aggregator::Rerank(std::vector<SearchResult>& results) const {
  for (SearchResult& r : results) {
    const double authority = authority_.Score(r.domain);
    // Reads r.score as the engine's relevance and overwrites it with the final score, so this must
    // run once per list.
    r.score = config_.relevance_weight * r.score + config_.authority_weight * authority +
              config_.quality_weight * QualityScore(r) + config_.recency_weight * RecencyScore(r);
  }
  // Stable, so equal scores keep the order in which the results were pooled.
  std::stable_sort(results.begin(), results.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
}

AggregatedResults Aggregator::Aggregate(
    const Context&, std::span<const std::optional<SearchResponse>> responses) const {
  AggregatedResults out;
  if (responses.empty()) return out;
  const auto started = std::chrono::steady_clock::now();

  std::set<std::string> engines;
  std::vector<SearchResult> pooled;
  bool first = true;
  for (const std::optional<SearchResponse>& resp : responses) {
    if (!resp) continue;
    if (first) out.query = resp->query;
    first = false;
    engines.insert(resp->engine);
    pooled.insert(pooled.end(), resp->results.begin(), resp->results.end());
    if (!resp->summary.empty()) out.summaries.push_back({resp->engine, resp->summary});
    out.total_usage = out.total_usage.Add(resp->usage);
  }

  std::vector<SearchResult> ranked = Deduplicate(std::move(pooled));
  Rerank(ranked);
  // A negative limit becomes 0 here; cast directly to size_t it would turn into a huge one and
  // keep everything.
  const size_t keep = static_cast<size_t>(std::max(config_.max_results_after_dedup, 0));
  if (ranked.size() > keep) ranked.resize(keep);

  std::set<std::string> addresses;
  for (const SearchResult& r : ranked) {
    if (!addresses.insert(NormalizeURL(r.url)).second) continue;
    out.citations.push_back({.index = static_cast<int>(out.citations.size()) + 1,
                             .url = r.url,
                             .title = r.title,
                             .quote = ""});
  }
  // Counts the addresses left after the cut, not those the engines returned.
  out.total_sources = static_cast<int>(addresses.size());
  out.results = std::move(ranked);
  // The set has already removed repeats and sorted the names.
  out.engines_used.assign(engines.begin(), engines.end());
  out.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  log_.Debug("aggregated search results",
             {{"engines", static_cast<int64_t>(out.engines_used.size())},
              {"results", static_cast<int64_t>(out.results.size())}});
  return out;
}

}  // namespace ostrel::search::aggregator
