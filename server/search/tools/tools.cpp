/*
 * Offers three agent tools on top of the search service: a web search, a research report and a
 * search saved to a Markdown file. The definitions describe each tool to the model, and AllFuncs
 * maps the same names to the executors that run them. An executor reads its loosely typed JSON
 * arguments with fallbacks, calls the service and returns text or a prefixed error. Web search and
 * search-and-save turn merged results into text through Format, while deep research hands back the
 * report the service built.
 */
#include "server/search/tools/tools.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "lib/afs/atomic_file.h"
#include "lib/runtime/text.h"

namespace ostrel::search::tools {
namespace {

using llm::tools::PlatformToolDef;
using nlohmann::json;

// Saved reports are for the user to read.
constexpr mode_t kReportMode = 0644;
// The result count is fixed for saved searches, because that tool's schema offers no max_results
// argument.
constexpr int kSaveMaxResults = 15;
// Compared with the size of the string, so it counts bytes: a letter that takes two bytes in UTF-8
// uses up two of the 256.
constexpr size_t kMaxPathBytes = 256;

// ---- Argument reading. Absent, empty or mistyped values read as absent.

std::string StringParam(const json& args, std::string_view name) {
  // In nlohmann::json, find gives end() for a value that is not an object as well, so arguments of
  // the wrong shape read as if each one were absent.
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The plain reader gives an empty string for a missing, mistyped or empty value, so one test
// covers all three: a depth of 5 or "" both become the fallback.
std::string StringParam(const json& args, std::string_view name, std::string_view fallback) {
  std::string v = StringParam(args, name);
  return v.empty() ? std::string(fallback) : v;
}

// An integer, or a floating-point number truncated toward zero; values past
// the range of int are held at its ends.
int IntParam(const json& args, std::string_view name, int fallback) {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  constexpr double kLow = std::numeric_limits<int>::min();
  constexpr double kHigh = std::numeric_limits<int>::max();
  double v = 0;
  // Unsigned values are read as uint64_t because one above the int64_t range would otherwise come
  // out negative and be held at the wrong end. A double represents each int exactly, so rounding
  // only touches numbers that are clamped below anyway.
  if (it->is_number_integer() || it->is_number_unsigned()) {
    v = it->is_number_unsigned() ? static_cast<double>(it->get<uint64_t>())
                                 : static_cast<double>(it->get<int64_t>());
  } else if (it->is_number_float()) {
    // Drops the fraction toward zero: 10.9 becomes 10 and -3.7 becomes -3.
    v = std::trunc(it->get<double>());
    // NaN compares false with both limits, so without this test it would reach the cast at the
    // end.
    if (std::isnan(v)) return fallback;
  } else {
    return fallback;
  }
  // The limits are applied before the cast, since converting a double outside int's range is
  // undefined. For example, 3e9 gives 2147483647.
  if (v <= kLow) return std::numeric_limits<int>::min();
  if (v >= kHigh) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

// The text members of a list, in order.
std::vector<std::string> StringSliceParam(const json& args, std::string_view name) {
  std::vector<std::string> out;
  auto it = args.find(name);
  if (it == args.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    // Members of another type are skipped and do not fail the call: ["a", 3, "b"] gives "a" and
    // "b".
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Names the failed step in front of the message and attaches the original error as the cause, so
// the text for the model gains context and the source of the failure is kept.
Error Prefixed(std::string_view prefix, const Error& cause) {
  return Error::WithCause(std::string(prefix) + cause.message(), cause);
}

// ---- Schema pieces.

json Str(std::string description) { return {{"type", "string"}, {"description", std::move(description)}}; }

// The default written here only informs the model. The executors supply their own fallback when
// they read an argument, so a changed default has to be changed in both places.
json Enum(std::vector<std::string> values, std::string fallback, std::string description) {
  return {{"type", "string"},
          {"enum", std::move(values)},
          {"default", std::move(fallback)},
          {"description", std::move(description)}};
}

// As with Enum, the default is repeated in the executor: max_results has 10 here and 10 again in
// WebSearch, and max_sources has 15 in both.
json Int(int minimum, int maximum, int fallback, std::string description) {
  return {{"type", "integer"},
          {"minimum", minimum},
          {"maximum", maximum},
          {"default", fallback},
          {"description", std::move(description)}};
}

json Strings(std::string description) {
  // The doubled braces around the item type matter: they make nlohmann::json build an object,
  // where a single pair would give the array ["type", "string"].
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", std::move(description)}};
}

// Listing a name as required tells the model to send it. The executors still check for themselves
// and refuse an empty query, topic or path.
json Schema(json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// One list serves all three tools, so they offer the same time filters; the executors pass the
// chosen word through ParseRecency before it reaches the service.
const std::vector<std::string> kRecencies = {"hour", "day", "week", "month", "any"};

}  // namespace

// ---- Definitions.

PlatformToolDef WebSearchDef() {
  // Of the three definitions, this is the one that sets grantable_to_audience.
  return PlatformToolDef{
      .name = std::string(kWebSearch),
      .description =
          "Search the web for current information. Returns synthesized results with citations.\n"
          "\n"
          "Use this when you need current information that is not in your training data or memory: "
          "recent events, prices, releases, documentation, or facts to verify.\n"
          "The system selects the best search engine(s) for the query; you may name a preferred engine "
          "when the user requests one.\n"
          "\n"
          "Examples:\n"
          "- {\"query\": \"population of Canada\"} → quick factual lookup\n"
          "- {\"query\": \"PostgreSQL vs MySQL for analytics\", \"depth\": \"medium\"} → multi-source comparison\n"
          "- {\"query\": \"solid-state battery research progress\", \"engine\": \"perplexity\", \"depth\": "
          "\"high\"} → deep search with a preferred engine\n"
          "- {\"query\": \"central bank interest rate decision\", \"recency\": \"day\"} → recent news",
      .params_schema = Schema(
          {{"query", Str("The search query. Be specific and include relevant context.")},
           {"engine", Enum({"auto", "perplexity", "brave", "google"}, "auto",
                           "Search engine to use. 'auto' (default) selects the best engine for the query. "
                           "Use a specific engine when the user requests it.")},
           {"depth", Enum({"low", "medium", "high"}, "medium",
                          "Search depth. 'low' for quick facts, 'medium' for standard search, 'high' for "
                          "comprehensive results.")},
           {"recency", Enum(kRecencies, "any",
                            "Time filter for results. Use 'hour'/'day' for breaking news, 'week'/'month' for "
                            "recent developments, 'any' (default) for all time.")},
           {"max_results", Int(1, 20, 10, "Maximum number of results to return (1-20).")},
           {"domains", Strings("Restrict results to these domains, e.g. [\"docs.python.org\", \"github.com\"]")}},
          {"query"}),
      .risk_level = std::string(llm::tools::kRiskLow),
      .categories = {"search", "web"},
      .source = "subsystem",
      .grantable_to_audience = true,
  };
}

// The output choice has "chat" as its single value because the executor returns the report as
// text; offering a file here would need a write step in DeepResearch.
PlatformToolDef DeepResearchDef() {
  return PlatformToolDef{
      .name = std::string(kDeepResearch),
      .description =
          "Perform in-depth research on a topic using multiple search rounds and sources.\n"
          "\n"
          "Produces a comprehensive, cited report for complex topics. Takes longer than web_search "
          "(30s-5min depending on depth) but gives more thorough results. The report is returned in the "
          "conversation; to save research to a file in the workspace, use search_and_save.\n"
          "\n"
          "Examples:\n"
          "- {\"topic\": \"state of WebAssembly outside the browser\"}\n"
          "- {\"topic\": \"history and trade-offs of consensus algorithms\", \"depth\": \"comprehensive\"}\n"
          "- {\"topic\": \"home heat pumps\", \"focus_areas\": [\"running costs\", \"cold climates\"]}",
      .params_schema = Schema(
          {{"topic", Str("The research topic. Be specific about what you want to learn.")},
           {"depth", Enum({"quick", "standard", "comprehensive"}, "standard",
                          "Research depth. 'quick' (1-2 rounds), 'standard' (2-3 rounds), 'comprehensive' "
                          "(3-5 rounds).")},
           {"output", Enum({"chat"}, "chat",
                           "Output format. 'chat' returns the report in the conversation; use search_and_save "
                           "to save results to a file.")},
           {"focus_areas", Strings("Specific sub-topics to prioritize in the research.")},
           {"recency", Enum(kRecencies, "any", "Time filter for search results.")},
           {"engine", Enum({"auto", "perplexity"}, "auto",
                           "Engine preference. 'auto' uses the best engine per sub-question.")},
           {"max_sources", Int(5, 30, 15, "Maximum unique sources to include (5-30).")}},
          {"topic"}),
      .risk_level = std::string(llm::tools::kRiskLow),
      .categories = {"search", "research"},
      .source = "subsystem",
  };
}

// Rated medium risk where the other two are low; this is the tool whose executor writes to disk.
// Both the query and the path are required, since no file name is made up for the caller.
PlatformToolDef SearchAndSaveDef() {
  return PlatformToolDef{
      .name = std::string(kSearchAndSave),
      .description =
          "Search the web and save the results to a markdown file in the workspace.\n"
          "\n"
          "Use this when the user asks to \"save this research\", \"write up findings on X\" or \"create a "
          "report about Y\".\n"
          "\n"
          "The output file includes a title, summary, detailed findings, and a bibliography section with all "
          "sources.",
      .params_schema = Schema(
          {{"query", Str("The search query or research topic.")},
           {"path", Str("File path to save results (relative to workspace root). Must end in .md")},
           {"depth", Enum({"low", "medium", "high"}, "medium", "Search depth.")},
           {"recency", Enum(kRecencies, "any", "Time filter.")},
           {"style", Enum({"brief", "standard", "comprehensive"}, "standard", "Report detail level.")}},
          {"query", "path"}),
      .risk_level = std::string(llm::tools::kRiskMedium),
      .categories = {"search", "file"},
      .source = "subsystem",
  };
}

// Each name in this list also needs an entry in AllFuncs, or the model would be offered a tool
// with nothing to run it.
std::vector<PlatformToolDef> AllDefs() { return {WebSearchDef(), DeepResearchDef(), SearchAndSaveDef()}; }

// Looks only at the text of the path and never at the disk; the first rule broken decides the
// message. "notes/r.md" and "/tmp/r.md" pass, "/etc/r.md" does not. SearchAndSave calls it on the
// trimmed path and then lets the policy resolve the real target, so both checks have to accept a
// path.
Status ValidateFilePath(std::string_view path) {
  if (path.size() < 3 || !path.ends_with(".md")) return Fail("path must end with .md");
  // Matches two dots in a row anywhere, so "a..b.md" is refused along with "../b.md".
  if (path.find("..") != std::string_view::npos) return Fail("path traversal not allowed");
  // The closing slash is part of each prefix, so "/tmpfile.md" does not count as lying within
  // /tmp/.
  if (path.starts_with("/") && !path.starts_with("/tmp/") && !path.starts_with("/workspace/")) {
    return Fail("absolute paths must be within /tmp/ or /workspace/");
  }
  // The length is spelled out because the set begins with a NUL byte: built from the pointer
  // alone, the view would be empty and match nothing.
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Fail("path contains invalid characters");
  }
  if (path.find('\\') != std::string_view::npos) return Fail("backslashes not allowed in path");
  // A path of exactly 256 bytes is still accepted.
  if (path.size() > kMaxPathBytes) return Fail("path too long (max 256 characters)");
  return OkStatus();
}

// ---- Executors.

Funcs::Funcs(service::SearchService& service, log::Logger logger, Options options)
    : service_(service),
      log_(logger.Component("search.tools")),
      formatter_(logger, *options.clock),
      policy_(options.workspace_dir, std::move(options.policy)),
      run_channel_(std::move(options.run_channel)) {}

void Funcs::SetChannel(std::string channel) {
  // An empty name is ignored, so the channel set before it stays in force as the fallback for
  // ChannelFor.
  if (!channel.empty()) channel_ = std::move(channel);
}

// Tries three sources in order: the run's persona channel type, the part of the run's channel name
// before the first colon, and last the channel kept by SetChannel. "irc:dev" gives "irc", and a
// name without a colon is used whole. ":dev" has nothing before the colon, so it falls through to
// the kept channel.
std::string Funcs::ChannelFor(const Context& ctx) const {
  if (run_channel_) {
    RunChannel run = run_channel_(ctx);
    if (!run.persona_channel_type.empty()) return run.persona_channel_type;
    if (std::string type = run.channel_name.substr(0, run.channel_name.find(':')); !type.empty()) {
      return type;
    }
  }
  return channel_;
}

// Each function captures this, so the Funcs object must stay alive and at the same address for as
// long as the map or a copy of one of its functions is in use.
std::map<std::string, llm::tools::ExecutorFunc> Funcs::AllFuncs() {
  return {
      {std::string(kWebSearch), [this](const Context& ctx, const json& args) { return WebSearch(ctx, args); }},
      {std::string(kDeepResearch),
       [this](const Context& ctx, const json& args) { return DeepResearch(ctx, args); }},
      {std::string(kSearchAndSave),
       [this](const Context& ctx, const json& args) { return SearchAndSave(ctx, args); }},
  };
}

// Shared by two executors: WebSearch passes the channel the reader is on and an empty style,
// SearchAndSave passes "file" and the style that was asked for. Citations and the summary are
// switched on for both.
Result<std::string> Funcs::Format(const Context& ctx, const AggregatedResults& merged, std::string channel,
                                  ReportStyle style) const {
  Result<FormattedResult> formatted = formatter_.Format(ctx, &merged,
                                                        {.channel_type = std::move(channel),
                                                         .include_citations = true,
                                                         .include_summary = true,
                                                         .style = std::move(style)});
  if (!formatted) return Fail(Prefixed("format results: ", formatted.error()));
  // The move is written out because content is a member of a local, which a plain return would
  // copy.
  return std::move(formatted->content);
}

// Reads the arguments, searches, and formats the merged results for the channel of the current
// run. A failed search is logged here and returned with a prefix, so the model sees which step
// went wrong.
Result<std::string> Funcs::WebSearch(const Context& ctx, const json& args) {
  const std::string query = StringParam(args, "query");
  if (query.empty()) return Fail("query is required");
  const std::string engine = StringParam(args, "engine");
  const std::string depth = StringParam(args, "depth", kDepthMedium);
  const std::string recency = StringParam(args, "recency", "any");
  const int max_results = IntParam(args, "max_results", 10);
  std::vector<std::string> domains = StringSliceParam(args, "domains");
  log_.Debug("executing web_search", {{"query", query},
                                      {"engine", engine},
                                      {"depth", depth},
                                      {"recency", recency},
                                      {"max_results", max_results}});

  Result<AggregatedResults> merged = service_.Search(ctx, SearchRequest{.query = query,
                                                                        .max_results = max_results,
                                                                        .recency = ParseRecency(recency),
                                                                        .search_depth = ParseSearchDepth(depth),
                                                                        .domain_filter = std::move(domains)});
  if (!merged) {
    log_.Error("search failed", {{"error", merged.error()}, {"query", query}});
    return Fail(Prefixed("search failed: ", merged.error()));
  }
  Result<std::string> content = Format(ctx, *merged, ChannelFor(ctx), "");
  // Format has already put its own prefix on the error, so it goes back as it is.
  if (!content) return content;
  log_.Info("search completed", {{"query", query},
                                 {"results", merged->results.size()},
                                 {"duration_ms", merged->duration_ms},
                                 {"cost_usd", merged->total_usage.est_cost_usd}});
  return content;
}

// Passes the topic to Research and returns the finished report without going through Format. Only
// the topic is required; the other arguments fall back to the values the schema names.
Result<std::string> Funcs::DeepResearch(const Context& ctx, const json& args) {
  const std::string topic = StringParam(args, "topic");
  if (topic.empty()) return Fail("topic is required");
  const std::string depth = StringParam(args, "depth", kResearchStandard);
  const std::string recency = StringParam(args, "recency", "any");
  const std::string engine = StringParam(args, "engine", "auto");
  // DefaultSearchService lets a positive count replace the one from the depth's plan. An absent
  // argument therefore means 15 sources at any depth, and zero or less leaves the plan's number in
  // place.
  const int max_sources = IntParam(args, "max_sources", 15);
  std::vector<std::string> focus_areas = StringSliceParam(args, "focus_areas");
  // The report always comes back in the conversation: this tool writes no
  // file (search_and_save does), whatever "output" asks for.
  const std::string output = "chat";
  // The focus areas are logged as one JSON string, and this has to happen before the list is moved
  // into the request below.
  log_.Debug("executing deep_research", {{"topic", topic},
                                         {"depth", depth},
                                         {"output", output},
                                         {"focus_areas", json(focus_areas).dump()}});

  Result<ResearchResult> research = service_.Research(ctx, ResearchRequest{.topic = topic,
                                                                           .max_sources = max_sources,
                                                                           .depth = ParseResearchDepth(depth),
                                                                           .output_format = output,
                                                                           .recency = ParseRecency(recency),
                                                                           .focus_areas = std::move(focus_areas),
                                                                           .preferred_engine = engine,
                                                                           .channel = ChannelFor(ctx)});
  if (!research) {
    log_.Error("research failed", {{"error", research.error()}, {"topic", topic}});
    return Fail(Prefixed("research failed: ", research.error()));
  }
  log_.Info("research completed", {{"topic", topic},
                                   {"rounds", research->rounds_used},
                                   {"sources", research->total_sources},
                                   {"duration_ms", research->duration_ms},
                                   {"cost_usd", research->total_usage.est_cost_usd}});
  return std::move(research->report);
}

// Works in a fixed order: refuse bad input, search, format, then write. A failure in an earlier
// step ends the call before the disk is touched.
Result<std::string> Funcs::SearchAndSave(const Context& ctx, const json& args) {
  // Trimming makes a query of nothing but spaces count as missing. For the path below, it lets
  // "notes/r.md " with a trailing space pass the check for its ending.
  const std::string query(TrimAsciiSpace(StringParam(args, "query")));
  if (query.empty()) return Fail("query is required");
  const std::string path(TrimAsciiSpace(StringParam(args, "path")));
  if (path.empty()) return Fail("path is required");
  if (Status valid = ValidateFilePath(path); !valid) return Fail(valid.error());
  // Checked before searching, so a refused path costs nothing.
  Result<std::string> target = policy_.Resolve(path, afs::Op::kWrite);
  if (!target) return Fail(target.error());
  const std::string depth = StringParam(args, "depth", kDepthMedium);
  const std::string recency = StringParam(args, "recency", "any");
  const std::string style = StringParam(args, "style", kStyleStandard);
  log_.Debug("executing search_and_save", {{"query", query}, {"path", path}, {"depth", depth}, {"style", style}});

  Result<AggregatedResults> merged = service_.Search(ctx, SearchRequest{.query = query,
                                                                        .max_results = kSaveMaxResults,
                                                                        .recency = ParseRecency(recency),
                                                                        .search_depth = ParseSearchDepth(depth)});
  if (!merged) {
    log_.Error("search failed", {{"error", merged.error()}, {"query", query}});
    return Fail(Prefixed("search failed: ", merged.error()));
  }
  // The channel is "file" and not the one from ChannelFor, because this text is written to disk
  // wherever the user happens to be reading.
  Result<std::string> content = Format(ctx, *merged, "file", ParseReportStyle(style));
  if (!content) return content;

  const std::filesystem::path file(*target);
  std::error_code ec;
  // Parent directories are made only once there is content to write, so a failed search leaves no
  // empty ones behind. Directories that already exist are not an error for create_directories.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Fail(Prefixed("save results: ", OsError("mkdir", file.parent_path().string(), ec.value())));
  if (Status saved = afs::WriteFileAtomic(file, *content, kReportMode); !saved) {
    // When the write fails, the caller gets the error alone; the results that were found are not
    // returned with it.
    return Fail(Prefixed("save results: ", saved.error()));
  }
  log_.Info("search_and_save completed", {{"query", query}, {"path", path}, {"results", merged->results.size()}});
  // Shows the trimmed path the caller gave, not the resolved target, and repeats the whole text so
  // that the conversation has the results without reading the file.
  return "Results saved to: " + path + "\n\n" + *content;
}

}  // namespace ostrel::search::tools
