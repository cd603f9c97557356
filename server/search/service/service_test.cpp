#include "server/search/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/search/cache/memory_cache.h"
#include "server/search/engine/brave.h"
#include "server/search/engine/perplexity.h"
#include "server/search/report.h"
#include "server/search/router/router.h"
#include "testing/fake_clock.h"
#include "testing/fakes/brave/fake_brave.h"
#include "testing/fakes/perplexity/fake_perplexity.h"
#include "testing/matchers.h"

namespace ostrel::search::service {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::FakeBrave;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::FakePerplexity;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Keeps the rows the tracker writes.
class MemoryLedger final : public CostLedger {
 public:
  Status Append(const Context&, const CostEntry& entry, TimePoint, TimePoint) override {
    // Pairs with the lock in rows(), so a row is never read while it is being added.
    std::lock_guard lock(mu_);
    rows_.push_back(entry);
    return OkStatus();
  }
  Result<std::vector<LedgerRow>> RecentRows(const Context&, std::chrono::system_clock::duration) override {
    // Reports no earlier rows, so no past spending can reach a tracker from this ledger.
    return std::vector<LedgerRow>{};
  }
  // Returns a copy, so a test can look through the rows after the lock is released.
  std::vector<CostEntry> rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  std::mutex mu_;
  std::vector<CostEntry> rows_;
};

constexpr char kBraveKey[] = "brave-key";
constexpr char kPerplexityKey[] = "pplx-key";
// A factual query: brave first, then perplexity; both at depth "high".
const SearchRequest kHigh{.query = "capital of australia", .search_depth = "high"};

// Member order matters here. The service borrows the router, cache, aggregator and tracker, so it
// is declared last and destroyed first; the tracker in turn is given the clock and the ledger,
// which are declared before it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes are started first because their addresses go into the engine options below.
    ASSERT_THAT(brave_fake_.Start(), IsOk());
    ASSERT_THAT(pplx_fake_.Start(), IsOk());
    engine::BraveOptions bo;
    bo.client.base_url = brave_fake_.base_url();
    bo.client.wait_unit = 1ms;
    bo.client.clock = &clock_;
    engine::ClientOptions po = engine::DefaultPerplexityOptions();
    po.base_url = pplx_fake_.base_url();
    po.wait_unit = 1ms;
    po.clock = &clock_;
    router_ = std::make_unique<router::Router>(std::vector<std::shared_ptr<SearchEngine>>{
        std::make_shared<engine::Brave>(kBraveKey, log::Default(), bo),
        std::make_shared<engine::Perplexity>(kPerplexityKey, log::Default(), po)});
    Rebuild(/*budget=*/10, /*with_cache=*/true);
  }

  void Rebuild(double budget, bool with_cache) {
    // The old service still points at the old tracker and cache, so it has to go before they are
    // replaced.
    service_.reset();
    tracker_ = std::make_unique<CostTracker>(clock_, CostSettings{budget, 1, 0.8, "monthly"}, &ledger_);
    // A null cache turns caching off, and a new one starts empty. The ledger is not replaced, so
    // rows written before a rebuild would remain in it.
    cache_ = with_cache ? std::make_unique<cache::MemoryCache>(clock_) : nullptr;
    service_ = std::make_unique<DefaultSearchService>(
        *router_, cache_.get(), aggregator_, tracker_.get(), log::Default(),
        [](const Context&) { return RunIdentity{.session_id = "sess-1", .run_id = "run-1"}; });
  }
  // Counts what both fakes received. An unchanged total across a search means that no engine was
  // asked.
  size_t Requests() { return brave_fake_.requests().size() + pplx_fake_.requests().size(); }

  Context ctx_ = Context::Background();
  FakeClock clock_;
  FakeBrave brave_fake_{{.api_key = kBraveKey}};
  FakePerplexity pplx_fake_{{.api_key = kPerplexityKey}};
  std::unique_ptr<router::Router> router_;
  aggregator::Aggregator aggregator_{clock_, AggregatorConfig{.relevance_weight = 0.4,
                                                              .authority_weight = 0.25,
                                                              .quality_weight = 0.2,
                                                              .recency_weight = 0.15,
                                                              .title_similarity_threshold = 0.8,
                                                              .max_results_after_dedup = 20}};
  MemoryLedger ledger_;
  std::unique_ptr<CostTracker> tracker_;
  std::unique_ptr<cache::MemoryCache> cache_;
  std::unique_ptr<DefaultSearchService> service_;
};

TEST_F(ServiceTest, SpentBudgetAsksNoEngine) {
  // 0.05 is reserved per search: with 0.02 of 0.06 spent, none fits.
  Rebuild(/*budget=*/0.06, /*with_cache=*/true);
  tracker_->Record(0.02);
  EXPECT_THAT(service_->Search(ctx_, kHigh), ErrorIs(kErrBudgetExhausted));
  EXPECT_EQ(Requests(), 0u);
  // A refused search must leave the spending as it was; an estimate left behind would show up as
  // 0.07.
  EXPECT_DOUBLE_EQ(tracker_->SpentThisPeriod(), 0.02);
}

TEST_F(ServiceTest, BothEnginesAnswerAndEachFreshAnswerIsACostRow) {
  auto got = service_->Search(ctx_, kHigh);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(got->engines_used, ElementsAre("brave", "perplexity"));
  // The reservation is replaced by the real costs: brave 0.005, sonar-pro
  // 0.0081 for the fake's 1200/300 tokens.
  EXPECT_NEAR(tracker_->SpentThisPeriod(), 0.0131, 1e-12);
  const std::vector<CostEntry> rows = ledger_.rows();
  ASSERT_EQ(rows.size(), 2u);
  // Rows follow the order in which the engines were asked, so index 0 is brave.
  EXPECT_EQ(rows[0].engine, "brave");
  EXPECT_EQ(rows[0].query, kHigh.query);
  EXPECT_DOUBLE_EQ(rows[0].cost_usd, 0.005);
  EXPECT_EQ(rows[0].session_id, "sess-1");
  EXPECT_EQ(rows[0].run_id, "run-1");
  EXPECT_EQ(rows[1].engine, "perplexity");
  EXPECT_NEAR(rows[1].cost_usd, 0.0081, 1e-12);
}

TEST_F(ServiceTest, SecondEngineAnswersWhenTheFirstFails) {
  // Queues one refusal for brave's next request, while perplexity answers as usual.
  brave_fake_.Enqueue(FakeBrave::ErrorReply(401, "", ""));
  auto got = service_->Search(ctx_, kHigh);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(got->engines_used, ElementsAre("perplexity"));
  // A single request shows that the 401 was not tried again.
  EXPECT_EQ(brave_fake_.requests().size(), 1u);
  // Only perplexity's cost remains: brave's failed call adds nothing, and the 0.05 estimate has
  // been replaced.
  EXPECT_NEAR(tracker_->SpentThisPeriod(), 0.0081, 1e-12);
  ASSERT_EQ(ledger_.rows().size(), 1u);
  EXPECT_EQ(ledger_.rows()[0].engine, "perplexity");
}

TEST_F(ServiceTest, RepeatIsServedFromTheCacheAndCostsNothing) {
  ASSERT_THAT(service_->Search(ctx_, kHigh), IsOk());
  // Both figures are taken after the first search, so a later difference can only come from the
  // repeat.
  const size_t asked = Requests();
  const double spent = tracker_->SpentThisPeriod();
  auto again = service_->Search(ctx_, kHigh);
  ASSERT_THAT(again, IsOk());
  // Engines whose answers came from the cache are still listed as used.
  EXPECT_THAT(again->engines_used, ElementsAre("brave", "perplexity"));
  EXPECT_EQ(Requests(), asked);
  EXPECT_DOUBLE_EQ(tracker_->SpentThisPeriod(), spent);
  EXPECT_EQ(ledger_.rows().size(), 2u);

  // Without a recency filter an answer lives 24 hours; with "hour" 15 minutes.
  const SearchRequest hourly{.query = "capital of australia", .recency = "hour", .search_depth = "low"};
  ASSERT_THAT(service_->Search(ctx_, hourly), IsOk());
  const size_t after_hourly = Requests();
  // One second past the quarter hour is enough to expire the hourly answer, while the answers to
  // kHigh still have most of their day left.
  clock_.Advance(15min + 1s);
  ASSERT_THAT(service_->Search(ctx_, hourly), IsOk());
  // Low depth asks a single engine for this query, so the expired answer costs exactly one new
  // request.
  EXPECT_EQ(Requests(), after_hourly + 1);
  ASSERT_THAT(service_->Search(ctx_, kHigh), IsOk());
  // The count has not moved, so both kHigh answers came from the cache.
  EXPECT_EQ(Requests(), after_hourly + 1);
  clock_.Advance(24h);
  // The clock now stands 24 hours, 15 minutes and 1 second past the first search, so both kHigh
  // answers have expired. Two engines are asked again, which takes the count from 1 to 3 above
  // after_hourly.
  ASSERT_THAT(service_->Search(ctx_, kHigh), IsOk());
  EXPECT_EQ(Requests(), after_hourly + 3);
}

TEST_F(ServiceTest, FailuresSettleTheReservationToNothing) {
  Rebuild(/*budget=*/10, /*with_cache=*/false);
  // Every chosen engine fails: no results, and nothing spent.
  brave_fake_.Enqueue(FakeBrave::ErrorReply(401, "", ""));
  pplx_fake_.Enqueue({.status = 401, .body = "{}"});
  EXPECT_THAT(service_->Search(ctx_, kHigh), ErrorIs(kErrNoResults));
  EXPECT_DOUBLE_EQ(tracker_->SpentThisPeriod(), 0);
  EXPECT_TRUE(ledger_.rows().empty());

  // A router error passes through unchanged.
  router::Router empty({});
  // Routing fails only after the estimate has been reserved, so this reaches the settle on the
  // router's error path. It also runs the service without a cache and without an identity reader.
  DefaultSearchService none(empty, nullptr, aggregator_, tracker_.get(), log::Default());
  EXPECT_THAT(none.Search(ctx_, kHigh), ErrorIs(kErrNoEnginesConfigured));
  // The tracker is the one used above, where spending was already back at 0, so a leftover
  // estimate would show here as 0.05.
  EXPECT_DOUBLE_EQ(tracker_->SpentThisPeriod(), 0);
}

TEST_F(ServiceTest, ResearchIsOneDeepSearchTurnedIntoAReport) {
  auto got = service_->Research(ctx_, ResearchRequest{.topic = "history of rust",
                                                      .depth = "quick",
                                                      .output_path = "notes/r.md",
                                                      .recency = "week"});
  ASSERT_THAT(got, IsOk());
  // "quick" plans 10 sources; the search runs at depth "high" on both
  // engines, with the recency and no domain filter.
  ASSERT_EQ(brave_fake_.requests().size(), 1u);
  EXPECT_EQ(brave_fake_.requests()[0].params.at("count"), "10");
  EXPECT_EQ(brave_fake_.requests()[0].params.at("q"), "history of rust");
  EXPECT_EQ(pplx_fake_.requests().size(), 1u);
  EXPECT_EQ(got->topic, "history of rust");
  EXPECT_EQ(got->content_type, "text/markdown");
  EXPECT_EQ(got->rounds_used, 1);
  EXPECT_THAT(got->queries, ElementsAre("history of rust"));
  EXPECT_EQ(got->file_path, "notes/r.md");
  EXPECT_FALSE(got->citations.empty());

  // The report is the one BuildReport writes for the merged results, which
  // a repeat (from the cache) gives again.
  auto merged = service_->Search(ctx_, SearchRequest{.query = "history of rust",
                                                     .max_results = 10,
                                                     .recency = "week",
                                                     .search_depth = "high"});
  // This request carries the same query, count, recency and depth that Research passes to Search,
  // so it forms the same cache keys and gets the same answers back.
  ASSERT_THAT(merged, IsOk());
  EXPECT_EQ(got->report, BuildReport("history of rust", *merged));
  EXPECT_EQ(got->total_sources, merged->total_sources);

  // A source count of the request wins over the plan's.
  ASSERT_THAT(service_->Research(ctx_, ResearchRequest{.topic = "x", .max_sources = 7}), IsOk());
  // The new topic has no cached answer, so brave is really asked, and back() is the request this
  // research call made.
  EXPECT_EQ(brave_fake_.requests().back().params.at("count"), "7");
}

}  // namespace
}  // namespace ostrel::search::service
