/*
 * Scores query text against fixed regular expressions and combines the result with engine health
 * to pick engines. Route works through its sources in turn and returns at the first one that gives
 * a usable engine; an unusable choice falls through to the next source instead of failing the
 * request. The pattern tables are compiled into process-wide lists, which ClassifyIntent and
 * DetectExplicitEngine read, while EnginesForIntent and IntentToDepth turn an intent into an
 * engine order and a depth. A Router holds only its engine map and logger, so one routing call
 * leaves nothing behind for the next.
 */
#include "server/search/router/router.h"

#include <re2/re2.h>

#include <cassert>
#include <iterator>
#include <span>
#include <utility>

#include "lib/runtime/text.h"

namespace ostrel::search::router {
namespace {

// The intent patterns, in table order: ties go to the earlier intent.
constexpr const char* kFactual[] = {
    R"((?i)^what\s+(is|are|was|were)\b)",
    R"((?i)^who\s+(is|are|was|were)\b)",
    R"((?i)^when\s+(did|was|were|is)\b)",
    R"((?i)^where\s+(is|are|was|were)\b)",
    R"((?i)^how\s+(many|much|old|long|far)\b)",
    R"((?i)\bdefine\b)",
    R"((?i)\bdefinition\s+of\b)",
    R"((?i)\bmeaning\s+of\b)",
    R"((?i)^capital\s+of\b)",
    R"((?i)^population\s+of\b)",
};
// A score is the number of patterns hit, so "what is the latest news" gets 1 as factual and 2
// here, and is classified as news.
constexpr const char* kNews[] = {
    R"((?i)\blatest\b)",
    R"((?i)\bnews\b)",
    R"((?i)\btoday\b)",
    R"((?i)\byesterday\b)",
    R"((?i)\bbreaking\b)",
    R"((?i)\bcurrent\s+events?\b)",
    R"((?i)\brecent(ly)?\b)",
    R"((?i)\bthis\s+(week|month|year)\b)",
    R"((?i)\b(2024|2025|2026)\b)",
};
constexpr const char* kResearch[] = {
    R"((?i)\bresearch\b)",
    R"((?i)\banalyze\b)",
    R"((?i)\banalysis\b)",
    R"((?i)\bin[- ]?depth\b)",
    R"((?i)\bcomprehensive\b)",
    R"((?i)\bdetailed\b)",
    R"((?i)\bexplain\s+in\s+detail\b)",
    R"((?i)\bdeep\s+dive\b)",
    R"((?i)\bimpact\s+of\b)",
    R"((?i)\beffects?\s+of\b)",
};
constexpr const char* kComparison[] = {
    R"((?i)\bcompare\b)",
    R"((?i)\bcomparison\b)",
    R"((?i)\bvs\.?\b)",
    R"((?i)\bversus\b)",
    R"((?i)\bdifference\s+between\b)",
    R"((?i)\bpros\s+and\s+cons\b)",
    R"((?i)\bbetter\s+than\b)",
    R"((?i)\bor\b.+\bwhich\b)",
    R"((?i)\bwhich\s+is\s+better\b)",
    R"((?i)\balternatives?\s+to\b)",
};
// Overlapping patterns give a specific phrase more weight: "research paper" hits both the "paper"
// and the "research paper" pattern for 2, against 1 for the research intent.
constexpr const char* kAcademic[] = {
    R"((?i)\barxiv\b)",
    R"((?i)\bpaper\b)",
    R"((?i)\bstudy\b)",
    R"((?i)\bstudies\b)",
    R"((?i)\bjournal\b)",
    R"((?i)\bscientific\b)",
    R"((?i)\bpeer[- ]?reviewed\b)",
    R"((?i)\bpublication\b)",
    R"((?i)\bacademic\b)",
    R"((?i)\bscholar(ly)?\b)",
    R"((?i)\bcitation\b)",
    R"((?i)\bresearch\s+paper\b)",
};
constexpr const char* kTechnical[] = {
    R"((?i)\bhow\s+to\b)",
    R"((?i)\btutorial\b)",
    R"((?i)\bguide\b)",
    R"((?i)\bdocumentation\b)",
    R"((?i)\bdocs?\b)",
    R"((?i)\bapi\b)",
    R"((?i)\bcode\b)",
    R"((?i)\bprogramming\b)",
    R"((?i)\berror\b)",
    R"((?i)\bbug\b)",
    R"((?i)\bimplement(ation)?\b)",
    R"((?i)\bexample\b)",
    R"((?i)\bsyntax\b)",
    R"((?i)\bpackage\b)",
    R"((?i)\blibrary\b)",
    R"((?i)\bframework\b)",
};
constexpr const char* kLocal[] = {
    R"((?i)\bnear\s+me\b)",  R"((?i)\bnearby\b)",
    R"((?i)\blocal\b)",      R"((?i)\bin\s+[A-Z][a-z]+)",
    R"((?i)\brestaurant\b)", R"((?i)\bstore\b)",
    R"((?i)\bshop\b)",       R"((?i)\blocation\b)",
    R"((?i)\baddress\b)",    R"((?i)\bdirections?\s+to\b)",
    R"((?i)\bhours?\b)",     R"((?i)\bopen\s+(now|today)\b)",
};
constexpr const char* kShopping[] = {
    R"((?i)\bbuy\b)",
    R"((?i)\bprice[sd]?\b)",
    R"((?i)\bpricing\b)",
    R"((?i)\bcost\b)",
    R"((?i)\bdeals?\b)",
    R"((?i)\bdiscount\b)",
    R"((?i)\bcoupon\b)",
    R"((?i)\breview\b)",
    R"((?i)\brating\b)",
    R"((?i)\bbest\s+(buy|deals?|price)\b)",
    R"((?i)\bwhere\s+to\s+buy\b)",
    R"((?i)\bsales?\b)",
    R"((?i)\bamazon\b)",
};
constexpr const char* kAskPerplexity[] = {
    R"((?i)\buse\s+perplexity\b)",
    R"((?i)\bperplexity\s+(search|this)\b)",
    R"((?i)\bask\s+perplexity\b)",
};
// A bare mention is not a request: "google stock" hits nothing here and goes on to the later
// routing steps.
constexpr const char* kAskGoogle[] = {
    R"((?i)\bgoogle\s+(this|it|that)\b)",
    R"((?i)\buse\s+google\b)",
    R"((?i)\bsearch\s+google\b)",
};
constexpr const char* kAskBrave[] = {
    R"((?i)\buse\s+brave\b)",
    R"((?i)\bbrave\s+search\b)",
    R"((?i)\bcheck\s+brave\b)",
};

// Adding or dropping an intent pattern breaks the build until this total is changed too. The
// engine-request tables are not counted.
static_assert(std::size(kFactual) + std::size(kNews) + std::size(kResearch) +
                  std::size(kComparison) + std::size(kAcademic) + std::size(kTechnical) +
                  std::size(kLocal) + std::size(kShopping) ==
              92);

struct PatternSource {
  std::string_view name;
  std::span<const char* const> patterns;
};

// This order settles ties: "latest research" scores 1 for news and 1 for research, and news wins
// because it comes first.
constexpr PatternSource kIntentSources[] = {
    {kIntentFactual, kFactual},       {kIntentNews, kNews},         {kIntentResearch, kResearch},
    {kIntentComparison, kComparison}, {kIntentAcademic, kAcademic}, {kIntentTechnical, kTechnical},
    {kIntentLocal, kLocal},           {kIntentShopping, kShopping},
};

// Requests to use one engine by name. The engines are tried in this order.
constexpr PatternSource kExplicitSources[] = {
    {kEnginePerplexity, kAskPerplexity},
    {kEngineGoogle, kAskGoogle},
    {kEngineBrave, kAskBrave},
};

// RE2 objects cannot be copied or moved, so they sit behind unique_ptr and the list can still grow
// and move. The name is a view of the constant in the source table.
struct Compiled {
  std::string_view name;
  std::vector<std::unique_ptr<RE2>> patterns;
};

std::vector<Compiled> CompileAll(std::span<const PatternSource> sources) {
  std::vector<Compiled> out;
  for (const PatternSource& src : sources) {
    Compiled c{src.name, {}};
    for (const char* p : src.patterns) {
      c.patterns.push_back(std::make_unique<RE2>(p));
      // The check is gone when NDEBUG is set; RE2 then logs the error and the pattern never
      // matches.
      assert(c.patterns.back()->ok());  // the patterns are fixed text
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Compiled once, on first use, and kept for the life of the process.
const std::vector<Compiled>& IntentPatterns() {
  // The list is never deleted, so no destructor runs at exit while another thread may still be
  // matching. C++ makes the first call thread-safe.
  static const auto* compiled = new std::vector<Compiled>(CompileAll(kIntentSources));
  return *compiled;
}

const std::vector<Compiled>& ExplicitPatterns() {
  static const auto* compiled = new std::vector<Compiled>(CompileAll(kExplicitSources));
  return *compiled;
}

bool Matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(absl::string_view(text.data(), text.size()), re);
}

RoutingDecision Single(std::shared_ptr<SearchEngine> engine, SearchDepth depth,
                       std::string reason) {
  return RoutingDecision{.engine = std::move(engine),
                         .priority = 1,
                         .search_depth = std::move(depth),
                         .reason = std::move(reason),
                         .concurrent = false};
}

}  // namespace

QueryIntent ClassifyIntent(std::string_view query) {
  // Trimming matters for the factual patterns anchored with "^": " what is rust" would miss them
  // otherwise.
  const std::string_view q = TrimSpace(query);
  if (q.empty()) return std::string(kIntentFactual);
  std::string_view best = kIntentFactual;
  int best_count = 0;
  for (const Compiled& intent : IntentPatterns()) {
    int count = 0;
    // A pattern counts once however often it occurs, so repeating a word does not raise the score.
    for (const auto& re : intent.patterns) count += Matches(*re, q) ? 1 : 0;
    // Strictly greater keeps the earlier intent on a tie, and the factual default when all counts
    // are 0.
    if (count > best_count) {
      best = intent.name;
      best_count = count;
    }
  }
  return std::string(best);
}

// The order of the table decides, not the position in the text: "use brave or ask perplexity"
// picks Perplexity, whose patterns are tried first.
std::string DetectExplicitEngine(std::string_view query) {
  for (const Compiled& engine : ExplicitPatterns()) {
    for (const auto& re : engine.patterns) {
      if (Matches(*re, query)) return std::string(engine.name);
    }
  }
  return {};
}

std::vector<std::string> EnginesForIntent(std::string_view intent) {
  const std::string b(kEngineBrave), p(kEnginePerplexity), g(kEngineGoogle);
  if (intent == kIntentFactual || intent == kIntentNews || intent == kIntentTechnical) {
    return {b, p};
  }
  if (intent == kIntentResearch || intent == kIntentComparison || intent == kIntentAcademic) {
    return {p, b};
  }
  if (intent == kIntentLocal) return {g, b};
  if (intent == kIntentShopping) return {b, g};
  // Reached by an intent outside the eight, which a caller can pass in through query_intent.
  return {b, p, g};
}

SearchDepth IntentToDepth(std::string_view intent) {
  if (intent == kIntentAcademic || intent == kIntentResearch) return std::string(kDepthHigh);
  if (intent == kIntentComparison) return std::string(kDepthMedium);
  return std::string(kDepthLow);
}

Router::Router(std::vector<std::shared_ptr<SearchEngine>> engines, log::Logger log)
    : log_(std::move(log)) {
  for (auto& e : engines) {
    // Dropping null here lets the loops over engines_ call Health without a check.
    if (e == nullptr) continue;
    std::string name = e->Name();
    engines_.insert_or_assign(std::move(name), std::move(e));
  }
}

std::shared_ptr<SearchEngine> Router::GetEngine(std::string_view name) const {
  auto it = engines_.find(name);
  return it == engines_.end() ? nullptr : it->second;
}

std::shared_ptr<SearchEngine> Router::UsableEngine(const Context& ctx,
                                                   std::string_view name) const {
  std::shared_ptr<SearchEngine> e = GetEngine(name);
  if (e == nullptr || !e->Health(ctx).Usable()) return nullptr;
  return e;
}

std::map<std::string, search::EngineHealth> Router::EngineHealth(const Context& ctx) {
  std::map<std::string, search::EngineHealth> out;
  for (const auto& [name, e] : engines_) out.emplace(name, e->Health(ctx));
  return out;
}

std::vector<std::string> Router::HealthyEngines(const Context& ctx) {
  std::vector<std::string> out;
  for (const auto& [name, e] : engines_) {
    if (e->Health(ctx).Usable()) out.push_back(name);
  }
  return out;
}

std::vector<std::string> Router::AvailableEngines() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : engines_) out.push_back(name);
  return out;
}

Result<std::vector<RoutingDecision>> Router::Route(const Context& ctx, const RoutingRequest& req) {
  if (engines_.empty()) return Fail(kErrNoEnginesConfigured);

  if (!req.explicit_engine.empty()) {
    // A name that is not registered is passed over, and routing goes on as if none had been given.
    if (std::shared_ptr<SearchEngine> e = GetEngine(req.explicit_engine)) {
      // One health reading serves both the decision and the warning, so the logged values are the
      // ones that ruled the engine out.
      const search::EngineHealth h = e->Health(ctx);
      if (h.Usable()) {
        log_.Debug("using explicitly requested engine", {{"engine", req.explicit_engine}});
        return std::vector{Single(e, req.search_depth, "explicitly requested by user")};
      }
      log_.Warn("explicitly requested engine unavailable, falling back",
                {{"engine", req.explicit_engine},
                 {"healthy", h.healthy},
                 {"rate_limited", h.rate_limited}});
    }
  }

  if (std::string named = DetectExplicitEngine(req.query); !named.empty()) {
    if (std::shared_ptr<SearchEngine> e = UsableEngine(ctx, named)) {
      log_.Debug("detected explicit engine in query", {{"engine", named}});
      return std::vector{Single(e, req.search_depth, "detected in query: " + named)};
    }
  }

  if (req.user_prefs) {
    const UserSearchPrefs& prefs = *req.user_prefs;
    std::string preferred;
    // Overrides apply only to an intent the caller supplied, as the query itself is classified
    // further down.
    if (!req.query_intent.empty()) {
      auto it = prefs.engine_overrides.find(req.query_intent);
      if (it != prefs.engine_overrides.end() && GetEngine(it->second)) preferred = it->second;
    }
    // The default engine steps in when there is no override or the override names an unregistered
    // engine. If the override is registered but unusable, the default is not tried and routing
    // moves on to the intent.
    if (preferred.empty() && !prefs.default_engine.empty() && GetEngine(prefs.default_engine)) {
      preferred = prefs.default_engine;
    }
    if (!preferred.empty()) {
      if (std::shared_ptr<SearchEngine> e = UsableEngine(ctx, preferred)) {
        log_.Debug("using user preferred engine", {{"engine", preferred}});
        // A stored depth wins over the one in the request.
        SearchDepth depth =
            prefs.preferred_depth.empty() ? req.search_depth : prefs.preferred_depth;
        return std::vector{Single(e, std::move(depth), "user preference")};
      }
    }
  }

  const QueryIntent intent =
      req.query_intent.empty() ? ClassifyIntent(req.query) : req.query_intent;
  log_.Debug("classified query intent", {{"query", req.query}, {"intent", intent}});
  const SearchDepth depth = req.search_depth.empty() ? IntentToDepth(intent) : req.search_depth;
  const bool multi = depth == kDepthHigh;

  std::vector<RoutingDecision> decisions;
  int priority = 1;
  for (const std::string& name : EnginesForIntent(intent)) {
    std::shared_ptr<SearchEngine> e = GetEngine(name);
    if (e == nullptr) continue;
    const search::EngineHealth h = e->Health(ctx);
    if (!h.Usable()) {
      log_.Debug("skipping unavailable engine",
                 {{"engine", name}, {"healthy", h.healthy}, {"rate_limited", h.rate_limited}});
      continue;
    }
    // Priorities count accepted engines, not places in the order. For research at high depth with
    // both engines usable, Perplexity gets priority 1 with concurrent false and Brave gets
    // priority 2 with it true; if Perplexity is down, Brave alone gets priority 1 and false.
    decisions.push_back(RoutingDecision{.engine = e,
                                        .priority = priority,
                                        .search_depth = depth,
                                        .reason = "intent-based selection: " + intent,
                                        .concurrent = multi && priority > 1});
    if (!multi) break;
    ++priority;
    // Matters for the three-engine default order, where the third is used only if an earlier one
    // was passed over.
    if (decisions.size() == 2) break;
  }
  if (!decisions.empty()) return decisions;

  // Reached when no engine of the intent's order is usable, for example a shopping query with only
  // Perplexity up. Engines are tried in name order, and one decision is returned even at high
  // depth.
  for (const auto& [name, e] : engines_) {
    if (!e->Health(ctx).Usable()) continue;
    log_.Warn("falling back to any available engine", {{"engine", name}});
    return std::vector{Single(e, depth, "fallback: only available engine")};
  }
  return Fail(kErrAllEnginesFailed);
}

}  // namespace ostrel::search::router
