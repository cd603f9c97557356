#pragma once

// The three web-search tools the agents call: web_search (one search,
// rendered for the channel the run is shown on), deep_research (a cited
// Markdown report, returned in the conversation) and search_and_save (a
// search written as a Markdown file into the workspace). This file holds
// their definitions with the parameter schemas and `Funcs`, the executors
// over a search service.
//
// search_and_save writes only inside the workspace: a path passes the path
// rules below, then the workspace policy for a write (which refuses paths
// outside the workspace root, links leading out of it and credential
// paths); missing directories are created and the file is replaced
// atomically.
//
// Thread contract: the executors are safe from any thread; SetChannel is
// for the composition, before the executors are handed out.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/afs/policy.h"
#include "lib/llm/tools/platform_tool.h"
#include "lib/llm/tools/tool.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/search/formatter/formatter.h"
#include "server/search/service/service.h"

namespace ostrel::search::tools {

inline constexpr std::string_view kWebSearch = "web_search";
inline constexpr std::string_view kDeepResearch = "deep_research";
inline constexpr std::string_view kSearchAndSave = "search_and_save";

// What a call's context tells about where its run is shown.
struct RunChannel {
  std::string persona_channel_type;  // the sender persona's channel type; empty: none
  std::string channel_name;          // the run's channel ("telegram:acct", "web"); empty: none
};
using RunChannelFn = std::function<RunChannel(const Context& ctx)>;

struct Options {
  // Where search_and_save writes; relative paths resolve against it.
  // Required: an absolute, existing directory.
  std::string workspace_dir;
  afs::PolicyOptions policy;
  // Reads the run's channel from a call's context; empty: every result is
  // rendered for the configured channel.
  RunChannelFn run_channel;
  // The date and time written into saved files; must outlive the Funcs.
  Clock* clock = &RealClock();
};

class Funcs {
 public:
  // `service` must outlive the executors.
  Funcs(service::SearchService& service, log::Logger logger, Options options);
  Funcs(const Funcs&) = delete;
  Funcs& operator=(const Funcs&) = delete;

  // The channel type results are rendered for when the run names none
  // ("web" until set); an empty value changes nothing.
  void SetChannel(std::string channel);
  // The channel type for the run of `ctx`: the persona's channel type, else
  // the run's channel name up to its first ":", else the configured one.
  std::string ChannelFor(const Context& ctx) const;

  // "web_search", "deep_research" and "search_and_save", each bound to this
  // object.
  std::map<std::string, llm::tools::ExecutorFunc> AllFuncs();

  // The executors. Errors: "query is required", "topic is required", "path
  // is required", the path rules' messages, the workspace policy's refusal,
  // "search failed: <cause>", "research failed: <cause>", "format results:
  // <cause>", "save results: <cause>".
  [[nodiscard]] Result<std::string> WebSearch(const Context& ctx, const nlohmann::json& args);
  [[nodiscard]] Result<std::string> DeepResearch(const Context& ctx, const nlohmann::json& args);
  [[nodiscard]] Result<std::string> SearchAndSave(const Context& ctx, const nlohmann::json& args);

 private:
  [[nodiscard]] Result<std::string> Format(const Context& ctx, const AggregatedResults& merged,
                                           std::string channel, ReportStyle style) const;

  service::SearchService& service_;
  const log::Logger log_;
  const formatter::Formatter formatter_;
  const afs::Policy policy_;
  const RunChannelFn run_channel_;
  std::string channel_ = "web";  // set before the executors run
};

// The definitions, in the order web_search, deep_research, search_and_save.
llm::tools::PlatformToolDef WebSearchDef();
llm::tools::PlatformToolDef DeepResearchDef();
llm::tools::PlatformToolDef SearchAndSaveDef();
std::vector<llm::tools::PlatformToolDef> AllDefs();

// The rules a search_and_save path must pass, in order, the first failing
// one giving its message: ends in ".md" (at least 3 bytes); no ".."; an
// absolute path lies under "/tmp/" or "/workspace/"; no NUL, CR or LF; no
// backslash; at most 256 bytes.
[[nodiscard]] Status ValidateFilePath(std::string_view path);

}  // namespace ostrel::search::tools
