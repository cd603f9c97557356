#pragma once

// The search service: the one entry point through which the agent searches
// the web. A search reserves its estimated cost against the budget, asks the
// router which engines to use, takes each engine's answer from the cache or
// from the engine itself (one engine after another, on the caller's thread),
// settles the reservation with the cost of the fresh answers and merges all
// answers with the aggregator. A research request is one deeper search whose
// merged results become a Markdown report.
//
// DefaultSearchService borrows every collaborator; the composition that
// builds it keeps them alive longer. It keeps no state of its own, so one
// service serves any number of concurrent searches (the cache and the cost
// tracker lock internally).

#include <functional>
#include <string>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/search/aggregator/aggregator.h"
#include "server/search/cost_tracker.h"
#include "server/search/search.h"

namespace ostrel::search::service {

// What the search tools need of the service.
class SearchService {
 public:
  virtual ~SearchService() = default;
  // The research report on the request's topic, or Search's error.
  [[nodiscard]] virtual Result<ResearchResult> Research(const Context& ctx,
                                                        const ResearchRequest& req) = 0;
  // The merged results of the chosen engines. kErrBudgetExhausted when the
  // budget refuses the search (no engine is asked), kErrAllEnginesFailed when
  // the router chose none, kErrNoResults when every chosen engine failed;
  // router errors pass through unchanged.
  [[nodiscard]] virtual Result<AggregatedResults> Search(const Context& ctx,
                                                         const SearchRequest& req) = 0;
};

// The session and run a search belongs to, written beside its costs.
struct RunIdentity {
  std::string session_id;
  std::string run_id;
};
// Reads the run identity from a call's context; empty fields when unknown.
using RunIdentityFn = std::function<RunIdentity(const Context& ctx)>;

// What one search is assumed to cost before it runs.
inline constexpr double kSearchEstimateUSD = 0.05;

class DefaultSearchService final : public SearchService {
 public:
  // `cache` and `cost_tracker` may be null (caching off, no budget). Every
  // collaborator must outlive the service. `identify` (may be empty) names
  // the run in the cost rows.
  DefaultSearchService(SearchRouter& router, SearchCache* cache,
                       const aggregator::Aggregator& aggregator, CostTracker* cost_tracker,
                       log::Logger logger, RunIdentityFn identify = {});

  // SearchService
  // One search at depth "high" for the topic with the depth's (or the
  // request's) source count; RoundsUsed is 1.
  [[nodiscard]] Result<ResearchResult> Research(const Context& ctx,
                                                const ResearchRequest& req) override;
  [[nodiscard]] Result<AggregatedResults> Search(const Context& ctx,
                                                 const SearchRequest& req) override;

 private:
  SearchRouter& router_;
  SearchCache* const cache_;  // optional
  const aggregator::Aggregator& aggregator_;
  CostTracker* const cost_tracker_;  // optional
  const log::Logger log_;
  const RunIdentityFn identify_;
};

}  // namespace ostrel::search::service
