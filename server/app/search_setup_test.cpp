/*
 * Checks how stored "search." settings and the base-address variables shape a SearchDeps, what
 * registration adds to a toolkit, and what survives a rebuild. The fixture hands NewSearchDeps an
 * in-memory configuration and a map standing in for the environment, and the tests inspect the
 * parts that come back. Builds within a test share the fixture's one SearchCosts, so spend carries
 * from build to build but starts afresh in the next test. One test runs a query through a
 * registered tool against a loopback fake, and the last drives SearchSystem through two refreshes
 * to follow the old build's lifetime.
 */
#include "server/app/search_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/app/mem_config_test.h"
#include "testing/fake_clock.h"
#include "testing/fakes/brave/fake_brave.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

using ::ostrel::app::testing::MakeConfig;
using ::ostrel::testing::FakeBrave;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds borrow from the fixture: a test holds each SearchDeps as a local, so it is gone before
// the configuration and costs it points to.
class SearchSetupTest : public ::testing::Test {
 protected:
  // The lookup owns its copy of `env` and reads nothing else, so variables set on the machine
  // cannot change a result. No pool is attached to the costs, so spend counts in memory only.
  std::unique_ptr<SearchDeps> Build(std::map<std::string, std::string> stored,
                                    std::map<std::string, std::string> env = {}) {
    // The manager must outlive the build. Holding it by unique_ptr keeps its address fixed when a
    // later Build makes the vector grow.
    configs_.push_back(MakeConfig(std::move(stored)));
    return NewSearchDeps(SearchSetup{
        .config = configs_.back().get(),
        .costs = &costs_,
        .workspace_dir = ws_.path().string(),
        .logger = log::Default(),
        .getenv = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        }});
  }

  // Declared before `costs_`, which borrows it: members are made in this order and destroyed in
  // reverse.
  ostrel::testing::FakeClock clock_;
  SearchCosts costs_{clock_};
  ostrel::testing::TempDir ws_;
  std::vector<std::unique_ptr<config::Manager>> configs_;
};

// Google needs both its key and its engine id, so the key alone configures no engine. In the last
// case the Brave key would do, but the negative budget makes the settings invalid as a whole.
TEST_F(SearchSetupTest, DisabledWithoutUsableSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> stored;
  };
  const Case cases[] = {
      {"no keys", {}},
      {"google key without engine id", {{"search.google.api_key", "g"}}},
      {"invalid settings", {{"search.brave.api_key", "b"}, {"search.max_budget_usd", "-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SearchDeps> deps = Build(c.stored);
    EXPECT_FALSE(deps->enabled);
    EXPECT_EQ(deps->service, nullptr);
    EXPECT_EQ(deps->tool_funcs, nullptr);
    auto toolkit = platform::NewToolkit();
    // The move turns the unique_ptr into a temporary shared_ptr and leaves `deps` null, so the
    // checks on the build have to come first.
    RegisterSearchTools(*toolkit, std::move(deps), log::Default());
    EXPECT_EQ(toolkit->Len(), 0u);
    EXPECT_EQ(toolkit->SystemPrompt(), "");
  }
}

// Each case stores only what differs from the defaults. The map sorts its keys as brave, google,
// perplexity, so the expected order perplexity, brave, google comes from the construction and not
// from the settings. Unknown words fall back: depth "deep" to "medium", recency "fortnight" to
// none.
TEST_F(SearchSetupTest, SettingsDecideWhatIsBuilt) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> stored;
    std::vector<std::string> engines;
    bool cache, tracker;
    std::string depth, recency, brave_key;
  };
  const Case cases[] = {
      {"seeded defaults", {{"search.brave.api_key", "new"}}, {"brave"}, true, true, "medium", "", "new"},
      {"dotted key wins", {{"search.brave.api_key", "new"}, {"search.brave_api_key", "old"}}, {"brave"}, true, true,
       "medium", "", "new"},
      {"old key alone", {{"search.brave_api_key", "old"}}, {"brave"}, true, true, "medium", "", "old"},
      {"every engine in order",
       {{"search.google.api_key", "g"}, {"search.google.engine_id", "cx"}, {"search.brave.api_key", "b"},
        {"search.perplexity.api_key", "p"}},
       {"perplexity", "brave", "google"}, true, true, "medium", "", "b"},
      {"unknown depth and recency", {{"search.brave.api_key", "b"}, {"search.default_depth", "deep"},
                                     {"search.default_recency", "fortnight"}},
       {"brave"}, true, true, "medium", "", "b"},
      {"depth and recency kept", {{"search.brave.api_key", "b"}, {"search.default_depth", "high"},
                                  {"search.default_recency", "week"}},
       {"brave"}, true, true, "high", "week", "b"},
      {"no budget, no tracker", {{"search.brave.api_key", "b"}, {"search.max_budget_usd", "0"}}, {"brave"}, true,
       false, "medium", "", "b"},
      {"unparsable budget keeps 10", {{"search.brave.api_key", "b"}, {"search.max_budget_usd", "lots"}}, {"brave"},
       true, true, "medium", "", "b"},
      {"cache off", {{"search.brave.api_key", "b"}, {"search.cache.enabled", "false"}}, {"brave"}, false, true,
       "medium", "", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SearchDeps> deps = Build(c.stored);
    ASSERT_TRUE(deps->enabled);
    EXPECT_EQ(deps->engines, c.engines);
    EXPECT_EQ(deps->cache != nullptr, c.cache);
    EXPECT_EQ(deps->tracker != nullptr, c.tracker);
    EXPECT_EQ(deps->config.default_depth, c.depth);
    EXPECT_EQ(deps->config.default_recency, c.recency);
    EXPECT_EQ(deps->config.brave_api_key, c.brave_key);
    // The budget is 10 both when nothing is stored and when "lots" cannot be parsed. Only the
    // stored "0" gives zero, and that is also the one case without a tracker.
    EXPECT_EQ(deps->config.max_budget_usd, c.tracker ? 10 : 0);
  }
}

// The fake has to be started before the build, which is given its base URL through the override
// variable. Its key matches the stored one.
TEST_F(SearchSetupTest, EnabledBuildAddsTheToolGroupAndSearchesTheConfiguredAddress) {
  FakeBrave fake({.api_key = "brave-key"});
  ASSERT_THAT(fake.Start(), IsOk());
  // Held as a shared_ptr because the registered tools keep a share of the build.
  std::shared_ptr<SearchDeps> deps =
      Build({{"search.brave.api_key", "brave-key"}}, {{std::string(kBraveSearchURLVar), fake.base_url()}});
  ASSERT_TRUE(deps->enabled);
  auto toolkit = platform::NewToolkit();
  RegisterSearchTools(*toolkit, deps, log::Default());
  EXPECT_THAT(toolkit->Names(), ElementsAre("web_search", "deep_research", "search_and_save"));
  EXPECT_THAT(toolkit->SystemPrompt(), ::testing::StartsWith("\n## Web Search Tools\n"));
  EXPECT_EQ(toolkit->RiskMap()["search_and_save"], "medium");

  // The seeded default channel applies to runs that name none.
  EXPECT_EQ(deps->tool_funcs->ChannelFor(Context::Background()), "cli");
  platform::LoopTools loop = toolkit->ForLoop();
  auto got = loop.funcs.at("web_search")(Context::Background(), {{"query", "rust async"}});
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, ::testing::StartsWith("Search: rust async\n"));
  // One recorded request shows both that the override reached the engine and that a single
  // web_search call made a single query.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].params.at("q"), "rust async");

  // A second registration of the same group is refused whole and adds no
  // second prompt block.
  RegisterSearchTools(*toolkit, deps, log::Default());
  EXPECT_EQ(toolkit->Len(), 3u);
  EXPECT_EQ(toolkit->SystemPrompt(), std::string(kWebSearchPromptBlock));
}

// Follows one spend of 3 through four builds whose budgets are 10, 5, none and 10 again.
TEST_F(SearchSetupTest, OneTrackerOutlivesEveryBuild) {
  std::unique_ptr<SearchDeps> first = Build({{"search.brave.api_key", "b"}});
  ASSERT_NE(first->tracker, nullptr);
  search::CostTracker* tracker = first->tracker;
  tracker->Record(3);
  // The tracker belongs to `costs_` and not to the build, so the raw pointer stays valid after
  // this.
  first.reset();

  // A rebuild with a smaller budget keeps the spend of the period.
  std::unique_ptr<SearchDeps> second = Build({{"search.brave.api_key", "b"}, {"search.max_budget_usd", "5"}});
  EXPECT_EQ(second->tracker, tracker);
  EXPECT_DOUBLE_EQ(tracker->SpentThisPeriod(), 3);
  // The new budget of 5 less the 3 already spent leaves 2. A tracker made afresh would show 5.
  EXPECT_DOUBLE_EQ(tracker->RemainingBudget(), 2);

  // A build without a budget has no tracker; the next one with a budget gets
  // the same one back.
  EXPECT_EQ(Build({{"search.brave.api_key", "b"}, {"search.max_budget_usd", "0"}})->tracker, nullptr);
  EXPECT_EQ(Build({{"search.brave.api_key", "b"}})->tracker, tracker);
  EXPECT_DOUBLE_EQ(tracker->SpentThisPeriod(), 3);
}

// Counts the owners of the first build: the system, the toolkit's tools and, for a while, this
// test. The weak pointer watches it without adding a share.
TEST_F(SearchSetupTest, RebuildClosesTheOldCacheAndOldToolsKeepTheirBuild) {
  configs_.push_back(MakeConfig({{"search.brave.api_key", "b"}}));
  SearchSystem system(costs_);
  EXPECT_EQ(system.Current(), nullptr);
  system.Refresh(*configs_.back(), ws_.path().string(), log::Default());
  std::shared_ptr<SearchDeps> first = system.Current();
  ASSERT_TRUE(first && first->enabled && first->cache);
  auto old_toolkit = platform::NewToolkit();
  RegisterSearchTools(*old_toolkit, first, log::Default());
  std::weak_ptr<SearchDeps> watch = first;
  // Without this the test's own share would keep the build alive and hide whether the tools do.
  first.reset();

  // The system lets go of the first build here, which leaves the old toolkit's tools as its owner.
  system.Refresh(*configs_.back(), ws_.path().string(), log::Default());
  std::shared_ptr<SearchDeps> second = system.Current();
  ASSERT_TRUE(second && second->enabled);
  // The old build is still there for the toolkit that holds it, its cache
  // closed; both builds count against the one tracker.
  std::shared_ptr<SearchDeps> old = watch.lock();
  ASSERT_NE(old, nullptr);
  EXPECT_NE(old, second);
  // A closed cache no longer sweeps, so this tells a closed cache from one still in service.
  EXPECT_FALSE(old->cache->SweepingForTest());
  EXPECT_TRUE(second->cache->SweepingForTest());
  EXPECT_EQ(old->tracker, second->tracker);
  // The locked pointer is a share too and must go before the toolkit, or the build would not
  // expire below.
  old.reset();
  old_toolkit.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ostrel::app
