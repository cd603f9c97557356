#pragma once

// The construction of the web-search system from the "search." settings:
// the engines whose credentials are configured (at the base addresses the
// environment may override), the router, the answer cache, the aggregator,
// the service and the tool executors, and their group in the platform
// toolkit.
//
// Spending outlives every build: SearchCosts holds the one cost tracker of
// the process, seeded from the search_costs table when it is first made and
// given the new budget settings at every later build, so neither a rebuild
// nor a restart starts the budget again from zero.
//
// A SearchDeps is built and torn down on the thread of start-up or of a
// rebuild; what it holds serves concurrent runs. SearchCosts is safe from any
// thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/platform/toolkit.h"
#include "server/search/aggregator/aggregator.h"
#include "server/search/cache/memory_cache.h"
#include "server/search/config.h"
#include "server/search/cost_tracker.h"
#include "server/search/router/router.h"
#include "server/search/service/service.h"
#include "server/search/tools/tools.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config
namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::app {

// The variables that point the engines at other base addresses (a test's
// loopback fakes); unset or empty: the public APIs.
inline constexpr std::string_view kBraveSearchURLVar = "OSTREL_IO_BRAVE_SEARCH_URL";
inline constexpr std::string_view kGoogleSearchURLVar = "OSTREL_IO_GOOGLE_SEARCH_URL";
inline constexpr std::string_view kPerplexityURLVar = "OSTREL_IO_PERPLEXITY_URL";

// The web-search tools' part of the system prompt.
inline constexpr std::string_view kWebSearchPromptBlock =
    "\n## Web Search Tools\n\n"
    "You can search the web with these tools:\n"
    "- **web_search**: quick facts, news and general information.\n"
    "- **deep_research**: research on complex topics in several search passes, with a cited report.\n"
    "- **search_and_save**: search and save the results to a Markdown file in the workspace.\n\n"
    "### When to use search:\n"
    "- Current events, prices and recent developments\n"
    "- Information beyond your training data\n"
    "- When the user explicitly asks you to search\n"
    "- To verify facts or cite sources\n\n"
    "### Search tips:\n"
    "- Use specific queries\n"
    "- Use recency filters for time-sensitive topics\n"
    "- For complex topics, use deep_research rather than many web_search calls\n";

// The process's cost tracker and the ledger it writes through.
class SearchCosts {
 public:
  // `clock` must outlive the object.
  explicit SearchCosts(Clock& clock = RealClock());
  ~SearchCosts();
  SearchCosts(const SearchCosts&) = delete;
  SearchCosts& operator=(const SearchCosts&) = delete;

  // Points the ledger at the search_costs table of `pool` until the handle
  // goes or a later Attach replaces it; destroying the handle waits for a
  // write in progress. With no pool attached
  // a cost row is logged as not saved and still counts in memory.
  class Attachment {
   public:
    Attachment(SearchCosts& costs, const void* which) : costs_(costs), which_(which) {}
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment();

   private:
    SearchCosts& costs_;
    const void* which_;  // the ledger this handle attached
  };
  // `pool` must outlive the handle.
  [[nodiscard]] std::unique_ptr<Attachment> Attach(db::Pool& pool);

  // The tracker under `settings`: made at the first call, its period seeded
  // from the attached ledger; at every later call reconfigured, keeping its
  // spend. Lives as long as this object.
  search::CostTracker& Tracker(const Context& ctx, const search::CostSettings& settings,
                               const log::Logger& logger);

 private:
  class Ledger;

  Clock& clock_;
  std::unique_ptr<Ledger> ledger_;
  std::mutex mu_;
  std::unique_ptr<search::CostTracker> tracker_;  // guarded by mu_ until made
};

// The one SearchCosts of the process, never destroyed.
SearchCosts& ProcessSearchCosts();

// One build of the search system (absent parts are null). The service and
// the executors borrow the rest; destroying the build closes its cache.
struct SearchDeps {
  SearchDeps() = default;
  SearchDeps(const SearchDeps&) = delete;
  SearchDeps& operator=(const SearchDeps&) = delete;
  ~SearchDeps();

  search::Config config;
  // At least one engine is configured and the settings are valid.
  bool enabled = false;
  std::vector<std::string> engines;  // names, in creation order
  std::unique_ptr<search::router::Router> router;
  std::unique_ptr<search::cache::MemoryCache> cache;
  std::unique_ptr<search::aggregator::Aggregator> aggregator;
  search::CostTracker* tracker = nullptr;  // the process's; null without a budget
  std::unique_ptr<search::service::DefaultSearchService> service;
  std::unique_ptr<search::tools::Funcs> tool_funcs;
};

struct SearchSetup {
  // Each must outlive the SearchDeps built.
  const config::Manager* config = nullptr;
  SearchCosts* costs = nullptr;
  // Where search_and_save writes; created when missing.
  std::string workspace_dir;
  log::Logger logger;
  // Reads the base-address variables; empty: the process environment.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // Reads the costs' ledger when the tracker is first made.
  Context ctx = Context::Background();
};

// The search settings read from the configuration manager.
search::Config LoadSearchFromConfig(const config::Manager& config);

// Builds the search system; never fails. Without any engine credentials, or
// with invalid settings, the result is disabled and holds only the settings.
std::unique_ptr<SearchDeps> NewSearchDeps(const SearchSetup& setup);

// Adds the three web-search tools with their prompt block to `toolkit` when
// `deps` is enabled; the tools keep `deps` alive as long as the toolkit
// holds them. A refused batch is logged and costs only this group.
void RegisterSearchTools(platform::Toolkit& toolkit, const std::shared_ptr<SearchDeps>& deps,
                         const log::Logger& logger);

// The search system of one set of services, built afresh whenever the
// runners are: a new build replaces the current one and closes the old
// cache, while the old build lives on in the tools of the toolkits that
// still hold it (a run in progress keeps its runner). The cost tracker is
// the same in every build. Safe from any thread.
class SearchSystem {
 public:
  // `costs` must outlive the object; `ctx` reads the ledger when the
  // tracker is first made.
  explicit SearchSystem(SearchCosts& costs, Context ctx = Context::Background());
  SearchSystem(const SearchSystem&) = delete;
  SearchSystem& operator=(const SearchSystem&) = delete;

  // Builds the search system for the configuration as it is now.
  void Refresh(const config::Manager& config, const std::string& workspace_dir, const log::Logger& logger);
  // The current build; null before the first Refresh.
  std::shared_ptr<SearchDeps> Current() const;

 private:
  SearchCosts& costs_;
  const Context ctx_;
  mutable std::mutex mu_;
  std::shared_ptr<SearchDeps> current_;  // guarded by mu_
};

}  // namespace ostrel::app
