/*
 * Exercises query classification, engine-name detection, the intent tables and the router's
 * choices against fake engines whose health is fixed at construction. A routing case builds a
 * Router over a list of engines, calls Route, and flattens the decisions into plain Want records
 * that can be compared and printed. Warnings arrive through one log sink shared by the whole
 * process, so a case has to drain it before Route and read it right after. The tests look only at
 * which engines are chosen and never call Search themselves.
 */
#include "server/search/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::search::router {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// An engine reduced to a name and two flags. The defaults make it usable; healthy = false or
// rate_limited = true each make it unusable, because EngineHealth::Usable needs the first flag set
// and the second clear.
class FakeEngine final : public SearchEngine {
 public:
  explicit FakeEngine(std::string name, bool healthy = true, bool rate_limited = false)
      : name_(std::move(name)), healthy_(healthy), rate_limited_(rate_limited) {}
  EngineCapabilities Capabilities() const override { return {}; }
  search::EngineHealth Health(const Context&) override {
    // Fields not named here keep their defaults, so the error count is 0 and the check time is the
    // zero timestamp.
    return {.healthy = healthy_, .rate_limited = rate_limited_};
  }
  std::string Name() const override { return name_; }
  Result<SearchResponse> Search(const Context&, const SearchRequest&) override {
    return SearchResponse{.engine = name_};
  }

 private:
  std::string name_;
  bool healthy_, rate_limited_;
};

// Collects the router's warnings.
class WarnSink final : public log::Sink {
 public:
  void Write(log::Level level, std::string_view message, const log::Fields&) override {
    // Lower levels are dropped so that ordinary log lines can't upset the exact comparison of
    // warnings in RouteCases.
    if (level < log::Level::kWarn) return;
    std::lock_guard lock(mu_);
    warnings_.emplace_back(message);
  }
  // Hands over the collected warnings and leaves the list empty under a single lock, so a warning
  // shows up in exactly one Take even if another thread is logging.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(warnings_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// Installs the sink on the first call and returns the same one ever after. Warnings logged before
// that first call are not collected. The log library holds the shared_ptr, and the raw pointer
// stays usable only as long as it does, so a test that installs another sink would break this
// helper.
WarnSink& Warnings() {
  static WarnSink* sink = [] {
    auto s = std::make_shared<WarnSink>();
    // Taken before the move, which leaves `s` empty.
    WarnSink* raw = s.get();
    log::SetSink(std::move(s));
    return raw;
  }();
  return *sink;
}

// Returns the interface pointer that Router takes. The flags are positional: Engine("google",
// true, true) is healthy but rate-limited, while Engine("google", false) is unhealthy.
std::shared_ptr<SearchEngine> Engine(std::string name, bool healthy = true,
                                     bool rate_limited = false) {
  return std::make_shared<FakeEngine>(std::move(name), healthy, rate_limited);
}

// A RoutingDecision with its engine replaced by the engine's name, so that it compares by value.
// The cases fill it by position, so reordering the fields changes what their braces mean.
struct Want {
  std::string engine;
  int priority;
  std::string depth;
  std::string reason;
  bool concurrent;
  bool operator==(const Want&) const = default;
};

// GoogleTest picks this up to print a mismatch in readable form instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{" << w.engine << " " << w.priority << " " << w.depth << " " << w.reason << " "
            << w.concurrent << "}";
}

// Keeps the router's order, so comparing the result also checks the order of the choices. Every
// decision must carry an engine, since the pointer is followed without a check.
std::vector<Want> Decisions(const std::vector<RoutingDecision>& ds) {
  std::vector<Want> out;
  for (const RoutingDecision& d : ds) {
    out.push_back({d.engine->Name(), d.priority, d.search_depth, d.reason, d.concurrent});
  }
  return out;
}

// The empty query, the blank one and "hello there" all expect "factual", so a caller gets an
// intent even for input that says nothing. The "python tutorial for the latest release" case is
// the mixed one, expected to come out as "news".
TEST(ClassifyIntentTest, CountsMatchesAndBreaksTiesByTableOrder) {
  struct Case {
    std::string query, want;
  };
  const Case cases[] = {
      {"What is the capital of France", "factual"},
      {"latest AI news today", "news"},
      {"", "factual"},
      {"   \t", "factual"},
      {"hello there", "factual"},
      {"python tutorial for the latest release", "news"},
      {"compare prices of phones", "comparison"},
      {"election results 2025", "news"},
      {"  arxiv paper on scientific journal citation", "academic"},
      {"best pizza restaurant near me", "local"},
      {"cheap deals on a laptop discount", "shopping"},
      {"in-depth analysis of the impact of tariffs", "research"},
  };
  for (const Case& c : cases) {
    // Puts the query into any failure message; without it a failure in the loop would not say
    // which case it was.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ClassifyIntent(c.query), c.want);
  }
}

TEST(ClassifyIntentTest, InFollowedByAnyWordIsLocal) {
  // The whole pattern is case-insensitive, so "in the" counts like "in Paris".
  EXPECT_EQ(ClassifyIntent("in the"), "local");
  EXPECT_EQ(ClassifyIntent("weather in Paris"), "local");
}

// The name is found whatever its case and returned in lower case, the form the engines' names use.
// A name alone is not enough: "brave new world" and "googled it" both expect the empty string.
TEST(DetectExplicitEngineTest, FindsEnginesNamedInTheQuery) {
  EXPECT_EQ(DetectExplicitEngine("please use Brave for this"), "brave");
  EXPECT_EQ(DetectExplicitEngine("Google it"), "google");
  EXPECT_EQ(DetectExplicitEngine("ask Perplexity about rust"), "perplexity");
  EXPECT_EQ(DetectExplicitEngine("brave new world"), "");
  EXPECT_EQ(DetectExplicitEngine("googled it"), "");
}

TEST(SearchRouterTest, TablesForIntents) {
  EXPECT_THAT(EnginesForIntent("local"), ::testing::ElementsAre("google", "brave"));
  // "other" is not a known intent and still gets a full list. ElementsAre checks the order too,
  // not just the names.
  EXPECT_THAT(EnginesForIntent("other"), ::testing::ElementsAre("brave", "perplexity", "google"));
  EXPECT_EQ(IntentToDepth("research"), "high");
  EXPECT_EQ(IntentToDepth("comparison"), "medium");
  EXPECT_EQ(IntentToDepth("news"), "low");
}

// Covers each way an engine can be picked, and what happens when the preferred pick is missing or
// unusable. The expected reason string tells which way was taken.
TEST(SearchRouterTest, RouteCases) {
  // The default engine and the "news" override differ, so the result shows which was used. With
  // query_intent "news" the override gives perplexity. The query "latest news" without a stated
  // intent expects google, so the override depends on the intent in the request, not on the one
  // the words suggest.
  UserSearchPrefs prefs{.default_engine = "google",
                        .engine_overrides = {{"news", "perplexity"}},
                        .preferred_depth = "medium"};
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<SearchEngine>> engines;
    RoutingRequest req;
    std::vector<Want> want;
    std::vector<std::string> warnings;
  };
  // Cases that leave out the warnings expect none at all. Depth also decides how many engines come
  // back: the same academic query over the same two engines expects both at "high", the second
  // marked concurrent, but only perplexity when the request states "low".
  const Case cases[] = {
      {"research with only brave",
       {Engine("brave")},
       {.query = "research the history of rust"},
       {{"brave", 1, "high", "intent-based selection: research", false}}},
      {"academic over two engines",
       {Engine("perplexity"), Engine("brave")},
       {.query = "arxiv paper on transformers"},
       {{"perplexity", 1, "high", "intent-based selection: academic", false},
        {"brave", 2, "high", "intent-based selection: academic", true}}},
      {"academic at low depth",
       {Engine("perplexity"), Engine("brave")},
       {.query = "arxiv paper on transformers", .search_depth = "low"},
       {{"perplexity", 1, "low", "intent-based selection: academic", false}}},
      {"local falls back to perplexity",
       {Engine("perplexity")},
       {.query = "cafe near me"},
       {{"perplexity", 1, "low", "fallback: only available engine", false}},
       {"falling back to any available engine"}},
      {"unhealthy first choice skipped",
       {Engine("brave", false), Engine("perplexity")},
       {.query = "what is rust"},
       {{"perplexity", 1, "low", "intent-based selection: factual", false}}},
      {"explicit engine, depth unchanged even when empty",
       {Engine("brave"), Engine("google")},
       {.query = "what is rust", .explicit_engine = "google"},
       {{"google", 1, "", "explicitly requested by user", false}}},
      {"rate-limited explicit engine warns and falls through",
       {Engine("brave"), Engine("google", true, true)},
       {.query = "what is rust", .explicit_engine = "google"},
       {{"brave", 1, "low", "intent-based selection: factual", false}},
       {"explicitly requested engine unavailable, falling back"}},
      {"unregistered explicit engine is passed over quietly",
       {Engine("brave")},
       {.query = "what is rust", .explicit_engine = "google"},
       {{"brave", 1, "low", "intent-based selection: factual", false}}},
      {"engine named in the query",
       {Engine("brave"), Engine("perplexity")},
       {.query = "use perplexity for latest news", .search_depth = "high"},
       {{"perplexity", 1, "high", "detected in query: perplexity", false}}},
      {"named engine that is unusable is passed over",
       {Engine("brave"), Engine("perplexity", false)},
       {.query = "use perplexity for latest news"},
       {{"brave", 1, "low", "intent-based selection: news", false}}},
      {"preference override for the given intent",
       {Engine("brave"), Engine("perplexity"), Engine("google")},
       {.query = "anything", .user_prefs = prefs, .query_intent = "news"},
       {{"perplexity", 1, "medium", "user preference", false}}},
      {"preference default engine without an intent",
       {Engine("brave"), Engine("perplexity"), Engine("google")},
       {.query = "latest news", .user_prefs = prefs},
       {{"google", 1, "medium", "user preference", false}}},
      {"unusable preference falls through to the intent",
       {Engine("brave"), Engine("google", false)},
       {.query = "latest news", .user_prefs = prefs, .search_depth = "low"},
       {{"brave", 1, "low", "intent-based selection: news", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The drain that follows does two jobs. It discards warnings left by earlier work, and in the
    // first case it also installs the sink; without it, a warning logged by Route could be lost or
    // charged to the wrong case.
    Router router(c.engines);
    (void)Warnings().Take();
    Result<std::vector<RoutingDecision>> got = router.Route(Context::Background(), c.req);
    // Stops the test on an error, because the next check reads the value through *got.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Decisions(*got), c.want);
    EXPECT_EQ(Warnings().Take(), c.warnings);
  }
}

// Separates two failures: no engine registered at all, and engines registered but none usable.
// Here brave is unhealthy and google is healthy but rate-limited, so neither counts.
TEST(SearchRouterTest, RouteFailures) {
  const Context ctx = Context::Background();
  EXPECT_THAT(Router({}).Route(ctx, {.query = "x"}), ErrorIs(kErrNoEnginesConfigured));
  Router sick({Engine("brave", false), Engine("google", true, true)});
  Result<std::vector<RoutingDecision>> r = sick.Route(ctx, {.query = "x"});
  EXPECT_THAT(r, ErrorIs(kErrAllEnginesFailed));
  // The text must be the sentinel's own, with nothing added by wrapping.
  EXPECT_EQ(r.error().message(), "all search engines failed");
}

TEST(SearchRouterTest, ViewsOfTheRegisteredEngines) {
  // Kept in a variable so that GetEngine can be checked by pointer identity: of two engines named
  // "brave", the one registered last must win.
  auto later = Engine("brave");
  Router router({Engine("brave"), Engine("google", false), later});
  EXPECT_EQ(router.GetEngine("brave"), later);
  EXPECT_EQ(router.GetEngine("perplexity"), nullptr);
  // The unhealthy google is listed here but not among the healthy engines below. The order is left
  // open in this check.
  EXPECT_THAT(router.AvailableEngines(), ::testing::UnorderedElementsAre("brave", "google"));
  EXPECT_THAT(router.HealthyEngines(Context::Background()), ::testing::ElementsAre("brave"));
  std::map<std::string, EngineHealth> health = router.EngineHealth(Context::Background());
  ASSERT_EQ(health.size(), 2u);
  // operator[] would insert a default record, itself unhealthy, for a missing name and let this
  // pass; the size check above guards against a lost entry.
  EXPECT_FALSE(health["google"].healthy);
}

}  // namespace
}  // namespace ostrel::search::router
