/*
 * Builds the web search stack from the configuration and swaps in a new build on each Refresh.
 * NewSearchDeps makes the engines, router, cache, aggregator, cost tracker, service and tool
 * functions in that order, because the later parts borrow the earlier ones. Spending is kept
 * outside the builds: SearchCosts holds one tracker for all of them, over a ledger whose database
 * can be attached and detached. Registered executors share ownership of their build, so a replaced
 * build lives on until its last user lets go.
 */
#include "server/app/search_setup.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "lib/afs/policy.h"
#include "server/config/manager.h"
#include "server/db/pool.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/search/engine/brave.h"
#include "server/search/engine/google.h"
#include "server/search/engine/perplexity.h"
#include "server/search/pg_cost_ledger.h"

namespace ostrel::app {

namespace runctx = gateway::loop::runctx;

// Forwards to the ledger of the attached pool, if any.
class SearchCosts::Ledger final : public search::CostLedger {
 public:
  // Replaces the current ledger; returns the new one's identity.
  const void* Set(std::unique_ptr<search::PgCostLedger> ledger) {
    // Append and RecentRows hold the lock shared for their whole database call, so this waits for
    // them and cannot destroy a ledger in use. The returned pointer serves only for the comparison
    // in Drop.
    std::unique_lock lock(mu_);
    current_ = std::move(ledger);
    return current_.get();
  }
  // Drops the ledger `which`, unless another has replaced it since.
  void Drop(const void* which) {
    std::unique_lock lock(mu_);
    // If pool A is attached and then pool B, the end of A's attachment finds B's ledger here and
    // leaves it alone. Without the comparison it would detach B.
    if (current_.get() == which) current_.reset();
  }

  // search::CostLedger
  Status Append(const Context& ctx, const search::CostEntry& entry, search::TimePoint at,
                search::TimePoint period_start) override {
    std::shared_lock lock(mu_);
    // Fails instead of quietly succeeding, so the caller learns that the entry was not stored.
    if (current_ == nullptr) return Fail("no database attached");
    return current_->Append(ctx, entry, at, period_start);
  }
  Result<std::vector<search::LedgerRow>> RecentRows(const Context& ctx,
                                                    std::chrono::system_clock::duration length) override {
    std::shared_lock lock(mu_);
    if (current_ == nullptr) return Fail("no database attached");
    return current_->RecentRows(ctx, length);
  }

 private:
  std::shared_mutex mu_;
  std::unique_ptr<search::PgCostLedger> current_;  // guarded by mu_
};

namespace {

// The configuration manager as the search settings read it.
class SearchManagerSettings final : public search::SettingsReader {
 public:
  explicit SearchManagerSettings(const config::Manager& config) : config_(config) {}
  bool Has(std::string_view key) const override { return config_.Get(key).has_value(); }
  std::string GetString(std::string_view key) const override { return config_.GetString(key); }
  std::string GetSecret(std::string_view key) const override { return config_.GetSecret(key); }
  bool GetBool(std::string_view key) const override { return config_.GetBool(key); }

 private:
  const config::Manager& config_;
};

std::optional<std::string> ProcessEnv(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The configured base address, else `fallback`.
std::string BaseURL(const SearchSetup& setup, std::string_view var, std::string_view fallback) {
  // A `getenv` given in the setup replaces the process environment entirely; a name it does not
  // know is not looked up there. A variable set to the empty string counts as unset.
  std::optional<std::string> v = setup.getenv ? setup.getenv(var) : ProcessEnv(var);
  return v && !v->empty() ? *v : std::string(fallback);
}

search::AggregatorConfig AggregationSettings() {
  // The four weights add up to 1 (0.4 + 0.25 + 0.2 + 0.15), so changing one alone shifts the
  // total.
  return {.relevance_weight = 0.4,
          .authority_weight = 0.25,
          .quality_weight = 0.2,
          .recency_weight = 0.15,
          .title_similarity_threshold = 0.8,
          .max_results_after_dedup = 20};
}

// Handed to the service as a function, so the identity comes from the context of a call and is not
// fixed when the service is built.
search::service::RunIdentity RunOf(const Context& ctx) {
  return {.session_id = runctx::SessionIDFromContext(ctx), .run_id = runctx::RunIDFromContext(ctx)};
}

search::tools::RunChannel ChannelOf(const Context& ctx) {
  search::tools::RunChannel run{.channel_name = runctx::ChannelNameFromContext(ctx)};
  // A context may carry no sender; the persona channel type then keeps its default.
  if (const persona::Context* sender = runctx::PersonaContextFromContext(ctx)) {
    run.persona_channel_type = sender->channel_type;
  }
  return run;
}

}  // namespace

SearchCosts::SearchCosts(Clock& clock) : clock_(clock), ledger_(std::make_unique<Ledger>()) {}

SearchCosts::~SearchCosts() = default;

// Reaches back into the SearchCosts that made it, which must therefore outlive its attachments.
SearchCosts::Attachment::~Attachment() { costs_.ledger_->Drop(which_); }

// The ledger on `pool` may be called until the attachment is destroyed or another pool replaces
// it. Discarding the returned pointer detaches the pool at once.
std::unique_ptr<SearchCosts::Attachment> SearchCosts::Attach(db::Pool& pool) {
  const void* which = ledger_->Set(std::make_unique<search::PgCostLedger>(pool));
  return std::make_unique<Attachment>(*this, which);
}

// Only the first call opens the tracker and uses `ctx` and `logger`; later ones just pass new
// settings, which is how the spend survives a rebuild. The lock covers the opening, so two callers
// cannot open two trackers, and the reference stays good as long as this object.
search::CostTracker& SearchCosts::Tracker(const Context& ctx, const search::CostSettings& settings,
                                          const log::Logger& logger) {
  std::lock_guard lock(mu_);
  if (tracker_ == nullptr) {
    tracker_ = search::OpenCostTracker(ctx, clock_, settings, ledger_.get(), logger.Component("search.costs"));
  } else {
    tracker_->Reconfigure(settings);
  }
  return *tracker_;
}

SearchCosts& ProcessSearchCosts() {
  // Allocated once and never deleted, so it remains usable even by code that runs during static
  // destruction.
  static SearchCosts* const costs = new SearchCosts();
  return *costs;
}

SearchDeps::~SearchDeps() {
  // The executors and the service go before what they borrow.
  tool_funcs.reset();
  service.reset();
  if (cache) cache->Close();
}

search::Config LoadSearchFromConfig(const config::Manager& config) {
  return search::LoadConfig(SearchManagerSettings(config));
}

// The result is never null. `enabled` is set as the last step, so a build that returned early
// carries the loaded configuration but no service, and callers have to test the flag.
std::unique_ptr<SearchDeps> NewSearchDeps(const SearchSetup& setup) {
  const log::Logger& logger = setup.logger;
  auto deps = std::make_unique<SearchDeps>();
  deps->config = LoadSearchFromConfig(*setup.config);
  const search::Config& cfg = deps->config;

  if (!cfg.HasAnyEngine()) {
    logger.Debug("No search API keys configured; search tools disabled");
    return deps;
  }
  // Comes after the engine check, so a server without search keys logs a debug line and not a
  // warning.
  if (Status valid = search::Validate(cfg); !valid) {
    logger.Warn("Search config validation failed; search tools disabled", {{"error", valid.error()}});
    return deps;
  }

  const log::Logger engine_log = logger.Component("search");
  std::vector<std::shared_ptr<search::SearchEngine>> engines;
  if (cfg.HasPerplexity()) {
    search::engine::ClientOptions o = search::engine::DefaultPerplexityOptions();
    o.base_url = BaseURL(setup, kPerplexityURLVar, search::engine::kPerplexityBaseURL);
    engines.push_back(std::make_shared<search::engine::Perplexity>(cfg.perplexity_api_key, engine_log, o));
    logger.Info("Perplexity search engine enabled");
  }
  if (cfg.HasBrave()) {
    search::engine::BraveOptions o;
    o.client.base_url = BaseURL(setup, kBraveSearchURLVar, search::engine::kBraveBaseURL);
    engines.push_back(std::make_shared<search::engine::Brave>(cfg.brave_api_key, engine_log, o));
    logger.Info("Brave search engine enabled");
  }
  if (cfg.HasGoogle()) {
    search::engine::GoogleOptions o;
    o.client.base_url = BaseURL(setup, kGoogleSearchURLVar, search::engine::kGoogleBaseURL);
    // An empty setting keeps the default of GoogleOptions.
    if (!cfg.google_safe_search.empty()) o.safe_search = cfg.google_safe_search;
    engines.push_back(std::make_shared<search::engine::Google>(cfg.google_api_key, cfg.google_search_engine_id,
                                                               engine_log, o));
    logger.Info("Google Custom Search engine enabled");
  }
  // The names are read before the vector is moved into the router below.
  for (const auto& e : engines) deps->engines.push_back(e->Name());

  deps->router = std::make_unique<search::router::Router>(std::move(engines), logger.Component("search.router"));
  // The cache applies its own lifetimes by recency; the configured TTL is
  // not handed to it.
  if (cfg.cache_enabled) {
    deps->cache = std::make_unique<search::cache::MemoryCache>(RealClock(), search::cache::Options{.max_size = 1000});
    logger.Info("Search cache enabled");
  }
  deps->aggregator = std::make_unique<search::aggregator::Aggregator>(RealClock(), AggregationSettings(), nullptr,
                                                                      logger.Component("search.aggregator"));
  // With a budget of 0 or less no tracker is set up, and this build's spending is not counted.
  // Otherwise `setup.costs` must be set and outlive the build, which only borrows the tracker.
  if (cfg.max_budget_usd > 0) {
    deps->tracker = &setup.costs->Tracker(setup.ctx,
                                          search::CostSettings{.budget = cfg.max_budget_usd,
                                                               .per_call_max = cfg.max_cost_per_call_usd,
                                                               .warning_pct = cfg.budget_warning_pct,
                                                               .period = cfg.budget_period},
                                          logger);
    logger.Info("Search cost tracking enabled", {{"budget_usd", cfg.max_budget_usd}});
  }
  // The cache pointer is null when caching is switched off.
  deps->service = std::make_unique<search::service::DefaultSearchService>(
      *deps->router, deps->cache.get(), *deps->aggregator, deps->tracker, logger, RunOf);
  // search_and_save writes below the workspace as the file tools see it.
  std::string workspace = setup.workspace_dir.empty() ? "." : setup.workspace_dir;
  // A workspace that cannot be resolved does not disable search: the path is used as configured,
  // after a warning. An empty setting means the process's working directory.
  if (Result<std::string> resolved = afs::ResolveWorkspace(workspace, /*create=*/true); resolved) {
    workspace = std::move(*resolved);
  } else {
    logger.Warn("Invalid workspace directory for search_and_save", {{"dir", workspace}, {"error", resolved.error()}});
  }
  deps->tool_funcs = std::make_unique<search::tools::Funcs>(
      *deps->service, logger, search::tools::Options{.workspace_dir = workspace, .run_channel = ChannelOf});
  deps->tool_funcs->SetChannel(setup.config->GetString("search.default_channel"));

  std::string available;
  for (const std::string& name : deps->engines) available += (available.empty() ? "" : ",") + name;
  logger.Info("Search system initialized",
              {{"engines", deps->engines.size()}, {"available", available}});
  deps->enabled = true;
  return deps;
}

void RegisterSearchTools(platform::Toolkit& toolkit, const std::shared_ptr<SearchDeps>& deps,
                         const log::Logger& logger) {
  if (deps == nullptr || !deps->enabled) return;
  // Each executor holds the build it runs in.
  std::map<std::string, llm::tools::ExecutorFunc> funcs = deps->tool_funcs->AllFuncs();
  for (auto& [name, fn] : funcs) {
    // The capture of `deps` keeps router, service and cache alive for a call that is still running
    // after Refresh has replaced the build. The old function is moved into the lambda before the
    // lambda takes its place in the map.
    fn = [deps, fn = std::move(fn)](const Context& ctx, const nlohmann::json& args) { return fn(ctx, args); };
  }
  if (Status added = toolkit.RegisterAll(search::tools::AllDefs(), funcs); !added) {
    logger.Error("Failed to register search tools in platform toolkit", {{"error", added.error()}});
    // Returning here keeps the prompt from announcing tools whose registration failed.
    return;
  }
  toolkit.AddPromptBlock(std::string(kWebSearchPromptBlock));
}

SearchSystem::SearchSystem(SearchCosts& costs, Context ctx) : costs_(costs), ctx_(std::move(ctx)) {}

// The build is made before the lock is taken, so Current is not held up by it. Making it already
// reconfigures the shared tracker when a budget is set, so the new limits also reach runs on the
// old build. Nothing is registered here: a toolkit keeps the old executors until
// RegisterSearchTools is called with the new build.
void SearchSystem::Refresh(const config::Manager& config, const std::string& workspace_dir,
                           const log::Logger& logger) {
  std::shared_ptr<SearchDeps> next = NewSearchDeps(
      {.config = &config, .costs = &costs_, .workspace_dir = workspace_dir, .logger = logger, .ctx = ctx_});
  // Declared outside the locked block so that, if this is the last reference, the old build is
  // destroyed after the mutex is released.
  std::shared_ptr<SearchDeps> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(current_, std::move(next));
  }
  // Its sweep ends now; runs still using the old build may go on reading it.
  if (previous != nullptr && previous->cache != nullptr) previous->cache->Close();
}

// Null until the first Refresh, which RegisterSearchTools accepts. The returned copy keeps its
// build alive through later refreshes.
std::shared_ptr<SearchDeps> SearchSystem::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace ostrel::app
