#pragma once

// Aggregator merges the answers of the engines of one search into one ranked
// list: it pools the results, merges duplicates (the same normalised address,
// or titles alike enough), scores each result by engine relevance, source
// authority, text quality and recency, keeps the best and numbers one
// citation per address.
//
// Thread contract: safe from any thread; Aggregate works on its own copies.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/log.h"
#include "server/search/aggregator/authority.h"
#include "server/search/search.h"

namespace ostrel::search::aggregator {

class Aggregator {
 public:
  // `config` is used as given. `authority` scores source domains; nullptr
  // uses BuiltinAuthority. `clock` (the age of results) and `authority`
  // must outlive the aggregator.
  Aggregator(Clock& clock, AggregatorConfig config, const DomainAuthority* authority = nullptr,
             log::Logger log = log::ForComponent("search.aggregator"));

  // The merged, ranked results of `responses`; absent responses are
  // skipped, and no responses give an empty record.
  AggregatedResults Aggregate(const Context& ctx,
                              std::span<const std::optional<SearchResponse>> responses) const;

 private:
  std::vector<SearchResult> Deduplicate(std::vector<SearchResult> pooled) const;
  void Rerank(std::vector<SearchResult>& results) const;
  double RecencyScore(const SearchResult& r) const;

  Clock& clock_;
  const AggregatorConfig config_;
  BuiltinAuthority builtin_;
  const DomainAuthority& authority_;
  const log::Logger log_;
};

// The words of `text` for title comparison: lower-cased runs of a-z and 0-9
// longer than two characters; every other character separates.
std::vector<std::string> Tokenize(std::string_view text);

// |A ∩ B| / |A ∪ B| over the distinct tokens of `a` and `b`; 1 when both
// have none.
double JaccardSimilarity(std::string_view a, std::string_view b);

// 0.5 to 1: longer texts, a publication time and page content score higher.
double QualityScore(const SearchResult& r);

}  // namespace ostrel::search::aggregator
