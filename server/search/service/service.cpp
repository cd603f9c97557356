/*
 * Answers a search by asking the engines a router picks, and builds a research report on top of
 * that same path. Search reserves money, routes, gathers one answer per engine from the cache or
 * the engine, then settles and aggregates. Once a reservation is held, each exit of Search has to
 * go through the settle step, because nothing else here gives the reserved amount back. Research
 * has no engine or cost logic of its own: it turns its request into a single Search call and
 * reshapes the merged results.
 */
#include "server/search/service/service.h"

#include <optional>
#include <utility>
#include <vector>

#include "server/search/report.h"

namespace ostrel::search::service {

DefaultSearchService::DefaultSearchService(SearchRouter& router, SearchCache* cache,
                                           const aggregator::Aggregator& aggregator,
                                           CostTracker* cost_tracker, log::Logger logger,
                                           RunIdentityFn identify)
    : router_(router),
      cache_(cache),
      aggregator_(aggregator),
      cost_tracker_(cost_tracker),
      log_(logger.Component("search.service")),
      identify_(std::move(identify)) {}

Result<AggregatedResults> DefaultSearchService::Search(const Context& ctx, const SearchRequest& req) {
  // The estimate is counted as spent until the search settles, so searches
  // running at once cannot pass the budget check together.
  std::optional<Reservation> reservation;
  if (cost_tracker_ != nullptr) {
    reservation = cost_tracker_->Reserve(kSearchEstimateUSD);
    // Nothing was reserved on this path, so it is the one exit that needs no settling.
    if (!reservation) return Fail(kErrBudgetExhausted);
  }
  // Holds only answers an engine gave during this call. Cache hits add no entry, so a search
  // served wholly from the cache settles with an empty list.
  std::vector<CostEntry> fresh;
  // Every way out settles: with the fresh answers' costs, else with nothing.
  // The rows are written even when the call was cancelled after they came.
  auto settle = [&] {
    if (reservation) cost_tracker_->Settle(WithoutCancel(ctx), *reservation, fresh);
  };

  Result<std::vector<RoutingDecision>> decisions =
      router_.Route(ctx, RoutingRequest{.query = req.query, .search_depth = req.search_depth});
  if (!decisions) {
    settle();
    return Fail(decisions.error());
  }
  if (decisions->empty()) {
    settle();
    return Fail(kErrAllEnginesFailed);
  }

  RunIdentity who;
  // Calling an empty std::function throws, so without an identity reader both fields simply stay
  // blank.
  if (identify_) who = identify_(ctx);
  std::vector<std::optional<SearchResponse>> responses;
  for (const RoutingDecision& decision : *decisions) {
    SearchEngine& engine = *decision.engine;
    const std::string name = engine.Name();
    const std::string key = GenerateCacheKey(name, req);
    if (cache_ != nullptr) {
      if (std::optional<SearchResponse> cached = cache_->Get(ctx, key)) {
        log_.Debug("cache hit", {{"engine", name}, {"query", req.query}});
        responses.push_back(std::move(cached));
        continue;
      }
    }
    Result<SearchResponse> answer = engine.Search(ctx, req);
    if (!answer) {
      log_.Warn("engine search failed", {{"error", answer.error()}, {"engine", name}});
      // A failing engine drops out and the others go on; the search itself fails only if responses
      // is still empty after the loop.
      continue;
    }
    if (cache_ != nullptr) {
      if (Status stored = cache_->Set(ctx, key, *answer, TTLForRecency(req.recency)); !stored) {
        // A failed store is only logged: the answer is already in hand, so it is still used and
        // its cost still counted.
        log_.Warn("search answer not cached", {{"error", stored.error()}, {"engine", name}});
      }
    }
    // The cost must be read before the answer is moved into responses below.
    fresh.push_back(CostEntry{.engine = name,
                              .query = req.query,
                              .cost_usd = answer->usage.est_cost_usd,
                              .session_id = who.session_id,
                              .run_id = who.run_id});
    responses.push_back(std::move(*answer));
  }
  // Settling comes before the empty check, so a search in which every engine failed also releases
  // its estimate.
  settle();
  if (responses.empty()) return Fail(kErrNoResults);
  return aggregator_.Aggregate(ctx, responses);
}

Result<ResearchResult> DefaultSearchService::Research(const Context& ctx, const ResearchRequest& req) {
  ResearchPlan plan = ResearchConfig(req.depth);
  if (req.max_rounds > 0) plan.rounds = req.max_rounds;
  // Zero or a negative count keeps the number from the depth's plan; with a plan of 10, a request
  // for 7 searches with 7 and a request for 0 with 10.
  if (req.max_sources > 0) plan.sources = req.max_sources;
  log_.Info("starting research", {{"topic", req.topic},
                                  {"depth", req.depth},
                                  {"max_rounds", plan.rounds},
                                  {"max_sources", plan.sources}});

  Result<AggregatedResults> merged = Search(ctx, SearchRequest{.query = req.topic,
                                                               .max_results = plan.sources,
                                                               .recency = req.recency,
                                                               .search_depth = std::string(kDepthHigh)});
  if (!merged) return Fail(merged.error());

  return ResearchResult{.topic = req.topic,
                        .report = BuildReport(req.topic, *merged),
                        .content_type = "text/markdown",
                        .citations = merged->citations,
                        .total_sources = merged->total_sources,
                        .rounds_used = 1,
                        .total_usage = merged->total_usage,
                        .duration_ms = merged->duration_ms,
                        .file_path = req.output_path,
                        .queries = {req.topic}};
}

}  // namespace ostrel::search::service
