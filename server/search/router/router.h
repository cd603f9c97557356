#pragma once

// Router chooses the engines that answer a search, and how deeply. An engine
// the request names outright comes first, then one named in the query text,
// then the user's stored preference; otherwise the query is classified into
// one of eight intents by counting pattern matches, and each intent has its
// own order of engines and default depth. Engines that report themselves
// unhealthy or rate-limited are passed over at every step; their health is
// asked afresh each time.
//
// Thread contract: safe from any thread. The engine map and the pattern
// tables never change after construction.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/log.h"
#include "server/search/search.h"

namespace ostrel::search::router {

class Router final : public SearchRouter {
 public:
  // Registers each engine under its Name(); a later engine with a name
  // already taken replaces the earlier one. The engines are shared with the
  // decisions Route hands out.
  explicit Router(std::vector<std::shared_ptr<SearchEngine>> engines,
                  log::Logger log = log::ForComponent("search.router"));

  // SearchRouter
  // One decision, or two when the depth is "high" and two engines of the
  // intent's order are usable. kErrNoEnginesConfigured without engines,
  // kErrAllEnginesFailed when none is usable.
  [[nodiscard]] Result<std::vector<RoutingDecision>> Route(const Context& ctx,
                                                           const RoutingRequest& req) override;
  std::map<std::string, search::EngineHealth> EngineHealth(const Context& ctx) override;

  // The names of the usable engines.
  std::vector<std::string> HealthyEngines(const Context& ctx);
  // The names of all registered engines.
  std::vector<std::string> AvailableEngines() const;
  // The engine registered under `name`, or nullptr.
  std::shared_ptr<SearchEngine> GetEngine(std::string_view name) const;

 private:
  // The registered, usable engine under `name`, or nullptr.
  std::shared_ptr<SearchEngine> UsableEngine(const Context& ctx, std::string_view name) const;

  std::map<std::string, std::shared_ptr<SearchEngine>, std::less<>> engines_;
  const log::Logger log_;
};

// The intent of `query`: the intent with the most matching patterns, a tie
// going to the earlier intent of the table; "factual" when nothing matches
// or the query is blank.
QueryIntent ClassifyIntent(std::string_view query);

// The engine the query asks for by name ("use brave", "google it"), or "".
std::string DetectExplicitEngine(std::string_view query);

// The intent's engines, first choice first.
std::vector<std::string> EnginesForIntent(std::string_view intent);

// "high" for "academic" and "research", "medium" for "comparison", else "low".
SearchDepth IntentToDepth(std::string_view intent);

}  // namespace ostrel::search::router
