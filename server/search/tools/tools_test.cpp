/*
 * Exercises the search tools' definitions, their executors and the path rules, with no network
 * access. Most tests build the executors over a service that records each request and answers with
 * a fixed result, then compare the recorded request, the returned text or the file left in a
 * temporary workspace. One test puts the real search service over a counting engine instead, to
 * show that a spent budget stops a search early. Expected renderings come from the formatter
 * itself, run on the same fixed result and the same fake clock, so they follow changes in its
 * layout.
 */
#include "server/search/tools/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/search/router/router.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::search::tools {
namespace {

namespace fs = std::filesystem;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// The one search result behind both the service's answers and the expected renderings. The content
// "Full text" differs from the snippet on purpose: its presence in a saved file tells the
// comprehensive style from the brief one. The query stays "rust async" whatever was asked, so
// titles in rendered output come from here and not from the request.
AggregatedResults Fixture() {
  AggregatedResults r;
  r.query = "rust async";
  r.results = {{.title = "Async Rust",
                .url = "https://example.com/a",
                .snippet = "Futures explained",
                .content = "Full text",
                .score = 0.9,
                .domain = "example.com",
                .source = "brave"}};
  r.citations = {{.index = 1, .url = "https://example.com/a", .title = "Async Rust"}};
  r.summaries = {{.engine = "brave", .summary = "A summary"}};
  r.total_sources = 1;
  r.engines_used = {"brave"};
  r.duration_ms = 12;
  return r;
}

// Records what the executors ask and answers with the fixture or an error.
class RecordingService final : public service::SearchService {
 public:
  // The request is recorded before the failure check, so a call that fails still shows up in the
  // list. An empty list therefore proves that the service was not called at all.
  Result<AggregatedResults> Search(const Context&, const SearchRequest& req) override {
    std::lock_guard lock(mu);
    searches.push_back(req);
    if (fail) return Fail(*fail);
    return Fixture();
  }
  // Records first and fails second, as Search does. The report is a constant, so a test can tell
  // that the executor hands it back unaltered.
  Result<ResearchResult> Research(const Context&, const ResearchRequest& req) override {
    std::lock_guard lock(mu);
    research.push_back(req);
    if (fail) return Fail(*fail);
    return ResearchResult{.topic = req.topic, .report = "# Report", .rounds_used = 1};
  }
  // Guards the lists while the service methods run. The tests read them without the lock, which
  // holds as long as they do so after the executor calls have returned.
  std::mutex mu;
  std::optional<Error> fail;
  std::vector<SearchRequest> searches;
  std::vector<ResearchRequest> research;
};

// The executors keep a reference to the service and a pointer to the clock. Both are members here,
// so they outlive the Funcs that a test body holds in a local variable.
class SearchToolsTest : public ::testing::Test {
 protected:
  // The C library keeps the time zone it last read from TZ. The scoped variable is set when the
  // fixture is constructed, before SetUp runs, so this call makes local time UTC and the dates in
  // saved files independent of the machine.
  void SetUp() override { ::tzset(); }

  // With no argument the channel function stays empty, so results are rendered for the configured
  // channel, "web" until SetChannel changes it.
  std::unique_ptr<Funcs> Make(RunChannelFn run_channel = {}) {
    return std::make_unique<Funcs>(service_, log::Default(),
                                   Options{.workspace_dir = ws_.path().string(),
                                           .run_channel = std::move(run_channel),
                                           .clock = &clock_});
  }
  // Builds the text web_search should return for a channel. The citation and summary options have
  // to match those the executor passes, or each comparison in the channel test fails. The result
  // is a named local because Format takes its address.
  std::string Rendered(std::string channel) {
    formatter::Formatter f(log::Default(), clock_);
    const AggregatedResults r = Fixture();
    return f.Format(Context::Background(), &r,
                    {.channel_type = std::move(channel), .include_citations = true, .include_summary = true})
        ->content;
  }

  testing::ScopedEnv tz_{"TZ", "UTC"};
  Context ctx_ = Context::Background();
  testing::FakeClock clock_;
  testing::TempDir ws_;
  RecordingService service_;
};

TEST_F(SearchToolsTest, Definitions) {
  const std::vector<llm::tools::PlatformToolDef> defs = AllDefs();
  // Stops the test here on a wrong count, since the loop below uses the same index for the
  // definitions and the three expected rows.
  ASSERT_EQ(defs.size(), 3u);
  struct Want {
    std::string name, risk;
    std::vector<std::string> categories, required;
    bool grantable;
  };
  const Want want[] = {
      {"web_search", "low", {"search", "web"}, {"query"}, true},
      {"deep_research", "low", {"search", "research"}, {"topic"}, false},
      {"search_and_save", "medium", {"search", "file"}, {"query", "path"}, false},
  };
  // Matching by position also pins the order of AllDefs. The required names are compared as JSON
  // arrays, so for search_and_save "query" must come before "path".
  for (size_t i = 0; i < defs.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(defs[i].name, want[i].name);
    EXPECT_EQ(defs[i].risk_level, want[i].risk);
    EXPECT_EQ(defs[i].categories, want[i].categories);
    EXPECT_EQ(defs[i].source, "subsystem");
    EXPECT_EQ(defs[i].grantable_to_audience, want[i].grantable);
    EXPECT_EQ(defs[i].params_schema["type"], "object");
    EXPECT_EQ(defs[i].params_schema["required"], json(want[i].required));
    EXPECT_THAT(defs[i].Validate(), IsOk());
    EXPECT_THAT(defs[i].ToToolDef(), IsOk());
  }
  const json& web = defs[0].params_schema["properties"];
  // Compares the whole schema object, so an extra or missing key fails as well as a changed value.
  EXPECT_EQ(web["max_results"], json({{"type", "integer"},
                                      {"minimum", 1},
                                      {"maximum", 20},
                                      {"default", 10},
                                      {"description", "Maximum number of results to return (1-20)."}}));
  EXPECT_EQ(web["engine"]["enum"], json({"auto", "perplexity", "brave", "google"}));
  // A braced list of pairs whose first item is a string becomes a JSON object, here one with the
  // single key "type". The plain list of names above becomes an array.
  EXPECT_EQ(web["domains"]["items"], json({{"type", "string"}}));
  EXPECT_THAT(web["domains"]["description"].get<std::string>(),
              ::testing::StartsWith("Restrict results to these domains"));
  EXPECT_THAT(defs[0].description,
              ::testing::StartsWith(
                  "Search the web for current information. Returns synthesized results with citations."));

  // deep_research writes nothing: it offers the conversation only and points
  // to search_and_save for files.
  const json& deep = defs[1].params_schema["properties"];
  EXPECT_EQ(deep["output"]["enum"], json({"chat"}));
  EXPECT_FALSE(deep.contains("output_path"));
  EXPECT_THAT(defs[1].description, HasSubstr("search_and_save"));
  EXPECT_THAT(defs[1].description, Not(HasSubstr("\"file\"")));
  EXPECT_EQ(deep["max_sources"]["minimum"], 5);
  EXPECT_EQ(deep["max_sources"]["maximum"], 30);
  EXPECT_THAT(defs[2].description,
              HasSubstr("The output file includes a title, summary, detailed findings, and a bibliography "
                        "section with all sources."));
}

TEST_F(SearchToolsTest, WebSearchReadsItsArguments) {
  struct Case {
    std::string name;
    json args;
    SearchRequest want;
  };
  // Schema limits are not enforced by the executor: 50 is passed on although the schema's maximum
  // is 20. Numbers are converted instead of refused, so 7.9 becomes 7 and 1e300 is held at
  // 2147483647, as converting a float beyond the int range directly is undefined in C++. Values of
  // the wrong type fall back: "many" gives the default 10, and the 5 among the domains is dropped
  // while its neighbours stay.
  const Case cases[] = {
      {"defaults", {{"query", "q"}}, {.query = "q", .max_results = 10, .search_depth = "medium"}},
      {"blank query searched unchanged", {{"query", "  "}}, {.query = "  ", .max_results = 10, .search_depth = "medium"}},
      {"values kept", {{"query", "q"}, {"depth", "high"}, {"recency", "hour"}, {"max_results", 3}},
       {.query = "q", .max_results = 3, .recency = "hour", .search_depth = "high"}},
      {"out of schema range passed on", {{"query", "q"}, {"max_results", 50}},
       {.query = "q", .max_results = 50, .search_depth = "medium"}},
      {"float truncated", {{"query", "q"}, {"max_results", 7.9}},
       {.query = "q", .max_results = 7, .search_depth = "medium"}},
      {"text count keeps the default", {{"query", "q"}, {"max_results", "many"}},
       {.query = "q", .max_results = 10, .search_depth = "medium"}},
      {"huge float held at the int range", {{"query", "q"}, {"max_results", 1e300}},
       {.query = "q", .max_results = 2147483647, .search_depth = "medium"}},
      {"capital depth is medium", {{"query", "q"}, {"depth", "HIGH"}},
       {.query = "q", .max_results = 10, .search_depth = "medium"}},
      {"any and unknown recency give no filter", {{"query", "q"}, {"recency", "fortnight"}},
       {.query = "q", .max_results = 10, .search_depth = "medium"}},
      {"only the text domains", {{"query", "q"}, {"domains", json::array({"a.com", 5, "b.org"})}},
       {.query = "q", .max_results = 10, .search_depth = "medium", .domain_filter = {"a.com", "b.org"}}},
      {"domains not a list", {{"query", "q"}, {"domains", "a.com"}},
       {.query = "q", .max_results = 10, .search_depth = "medium"}},
  };
  // One set of executors serves the whole table, so the recorded list grows by one per case and
  // its last entry belongs to the current case.
  auto funcs = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(funcs->WebSearch(ctx_, c.args), IsOk());
    // Whole requests are compared, so a field the expected value leaves out must still have its
    // default. This is how an unknown recency is shown to set no filter.
    EXPECT_EQ(service_.searches.back(), c.want);
  }
}

TEST_F(SearchToolsTest, RequiredArgumentsAndServiceFailures) {
  auto funcs = Make();
  struct Case {
    std::string name;
    Result<std::string> got;
    std::string want;
  };
  // The calls run while this array is being initialised, before a failure is set on the service.
  // The blank query marks a difference between the tools: search_and_save refuses " \t", while
  // web_search sends a blank query on unchanged.
  const Case missing[] = {
      {"web_search", funcs->WebSearch(ctx_, json::object()), "query is required"},
      {"web_search typed", funcs->WebSearch(ctx_, {{"query", 5}}), "query is required"},
      {"deep_research", funcs->DeepResearch(ctx_, {{"topic", ""}}), "topic is required"},
      {"search_and_save blank", funcs->SearchAndSave(ctx_, {{"query", " \t"}, {"path", "a.md"}}),
       "query is required"},
      {"search_and_save path", funcs->SearchAndSave(ctx_, {{"query", "q"}, {"path", "  "}}), "path is required"},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // Both lists being empty shows that missing arguments are caught before the service is asked.
  EXPECT_TRUE(service_.searches.empty());
  EXPECT_TRUE(service_.research.empty());

  // Stays set for the three calls below, so each executor meets the same error and differs just in
  // the prefix it adds.
  service_.fail = Error(kErrNoResults);
  auto web = funcs->WebSearch(ctx_, {{"query", "q"}});
  // The added prefix must not hide the cause: callers can still match the original error kind as
  // well as read the longer message.
  ASSERT_THAT(web, ErrorIs(kErrNoResults));
  EXPECT_EQ(web.error().message(), "search failed: no search results found");
  auto deep = funcs->DeepResearch(ctx_, {{"topic", "t"}});
  ASSERT_THAT(deep, ErrorIs(kErrNoResults));
  EXPECT_EQ(deep.error().message(), "research failed: no search results found");
  auto saved = funcs->SearchAndSave(ctx_, {{"query", "q"}, {"path", "a.md"}});
  ASSERT_THAT(saved, ErrorIs(kErrNoResults));
  EXPECT_EQ(saved.error().message(), "search failed: no search results found");
  // The search comes before the write, so a failed search leaves no file.
  EXPECT_FALSE(fs::exists(ws_.Path("a.md")));
}

// An engine that counts the searches that reach it.
class CountingEngine final : public SearchEngine {
 public:
  EngineCapabilities Capabilities() const override { return {}; }
  EngineHealth Health(const Context&) override { return {.healthy = true}; }
  std::string Name() const override { return "brave"; }
  // Reports a cost and no results. The test expects this never to run, and the counter is what
  // proves it.
  Result<SearchResponse> Search(const Context&, const SearchRequest&) override {
    ++calls;
    return SearchResponse{.engine = "brave", .usage = {.est_cost_usd = 0.005}};
  }
  std::atomic<int> calls{0};
};

TEST_F(SearchToolsTest, SpentBudgetFailsTheSearchBeforeAnyEngine) {
  // Shared with the router, so the test can still read the counter after the search.
  auto engine = std::make_shared<CountingEngine>();
  router::Router router({engine});
  aggregator::Aggregator aggregator(clock_, AggregatorConfig{.max_results_after_dedup = 20});
  CostTracker tracker(clock_, CostSettings{.budget = 1, .per_call_max = 1, .warning_pct = 0.8});
  // Records 0.99 against a budget of 1. The remaining 0.01 is not zero, yet the search is expected
  // to be refused as exhausted, so the refusal does not wait for the total to reach the limit.
  tracker.Record(0.99);
  service::DefaultSearchService service(router, nullptr, aggregator, &tracker, log::Default());
  Funcs funcs(service, log::Default(), Options{.workspace_dir = ws_.path().string()});
  auto got = funcs.WebSearch(ctx_, {{"query", "q"}});
  ASSERT_THAT(got, ErrorIs(kErrBudgetExhausted));
  EXPECT_EQ(got.error().message(), "search failed: search budget exhausted");
  EXPECT_EQ(engine->calls, 0);
}

TEST_F(SearchToolsTest, ResultsAreRenderedForTheRunsChannel) {
  struct Case {
    std::string name;
    std::string configured;  // SetChannel
    std::optional<RunChannel> run;
    std::string want;
  };
  // Each row drops one level further down the order persona, run channel, configured channel.
  // "telegram:acct-1" is cut at the colon to "telegram"; ":x" is cut to an empty type, which
  // counts as none, so the configured "email" is used. The first row also shows that SetChannel
  // with an empty value keeps "web".
  const Case cases[] = {
      {"nothing set", "", std::nullopt, "web"},
      {"configured only", "cli", std::nullopt, "cli"},
      {"run without channel", "cli", RunChannel{}, "cli"},
      {"run channel name", "cli", RunChannel{.channel_name = "web"}, "web"},
      {"channel type before the colon", "web", RunChannel{.channel_name = "telegram:acct-1"}, "telegram"},
      {"persona wins", "web", RunChannel{.persona_channel_type = "discord", .channel_name = "cli"}, "discord"},
      {"empty type before a colon", "email", RunChannel{.channel_name = ":x"}, "email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunChannelFn fn;
    // Without a run the function stays empty, which is a different path from a function that
    // returns an empty RunChannel; the table covers both. The lambda holds its own copy of the
    // run.
    if (c.run) fn = [run = *c.run](const Context&) { return run; };
    auto funcs = Make(fn);
    funcs->SetChannel(c.configured);
    EXPECT_EQ(funcs->ChannelFor(ctx_), c.want);
    // Checks the rendered text besides the chosen name, so a channel that is worked out correctly
    // but not passed to the formatter would fail here.
    EXPECT_THAT(funcs->WebSearch(ctx_, {{"query", "q"}}), IsOkAndHolds(Rendered(c.want)));
  }
  // The CLI and web renderings differ, so the choice is visible to the user.
  EXPECT_NE(Rendered("cli"), Rendered("web"));
}

TEST_F(SearchToolsTest, DeepResearchAlwaysAnswersInTheConversation) {
  auto funcs = Make([](const Context&) { return RunChannel{.channel_name = "cli"}; });
  EXPECT_THAT(funcs->DeepResearch(ctx_, {{"topic", "heat pumps"},
                                         {"depth", "quick"},
                                         {"output", "file"},
                                         {"output_path", "/etc/passwd.md"},
                                         {"focus_areas", json::array({"cost", 3})},
                                         {"recency", "month"}}),
              IsOkAndHolds("# Report"));
  // The arguments ask for a file, but the recorded request must say "chat" with an empty output
  // path. Absent max_sources becomes 15, the non-text focus area 3 is dropped, and the channel is
  // the one of the run.
  ASSERT_EQ(service_.research.size(), 1u);
  const ResearchRequest& req = service_.research[0];
  EXPECT_EQ(req.topic, "heat pumps");
  EXPECT_EQ(req.depth, "quick");
  EXPECT_EQ(req.max_sources, 15);
  EXPECT_EQ(req.max_rounds, 0);
  EXPECT_EQ(req.output_format, "chat");
  EXPECT_EQ(req.output_path, "");
  EXPECT_EQ(req.recency, "month");
  EXPECT_THAT(req.focus_areas, ElementsAre("cost"));
  EXPECT_EQ(req.preferred_engine, "auto");
  EXPECT_EQ(req.channel, "cli");
  EXPECT_FALSE(fs::exists("/etc/passwd.md"));

  // An unknown depth falls back to "standard". A max_sources of 0 is given, not absent, so it is
  // passed on as 0 instead of becoming 15, even though the schema's minimum is 5.
  ASSERT_THAT(funcs->DeepResearch(ctx_, {{"topic", "t"}, {"depth", "deep"}, {"max_sources", 0}}), IsOk());
  EXPECT_EQ(service_.research.back().depth, "standard");
  EXPECT_EQ(service_.research.back().max_sources, 0);
}

TEST(ValidateFilePathTest, RulesInOrder) {
  struct Case {
    std::string path, want;  // "" = accepted
  };
  // The boundary rows sit on either side of the limits: ".md" is exactly 3 bytes, 253 letters plus
  // ".md" make 256 bytes and pass, 254 make 257 and fail. "/tmpfoo/" shows that the allowed
  // prefixes include their closing slash. The NUL row gives its length of 6 because a string built
  // from a plain literal would end at the NUL.
  const Case cases[] = {
      {"notes/report.md", ""},
      {"/tmp/x.md", ""},
      {"/workspace/a/b.md", ""},
      {".md", ""},
      {"md", "path must end with .md"},
      {"report.MD", "path must end with .md"},
      {"report.txt", "path must end with .md"},
      {"../up.md", "path traversal not allowed"},
      {"a/../b.md", "path traversal not allowed"},
      {"/etc/x.md", "absolute paths must be within /tmp/ or /workspace/"},
      {"/tmpfoo/x.md", "absolute paths must be within /tmp/ or /workspace/"},
      {std::string("a\0b.md", 6), "path contains invalid characters"},
      {"a\rb.md", "path contains invalid characters"},
      {"a\nb.md", "path contains invalid characters"},
      {"a\\b.md", "backslashes not allowed in path"},
      {std::string(253, 'a') + ".md", ""},
      {std::string(254, 'a') + ".md", "path too long (max 256 characters)"},
      // Several rules broken: the first in order speaks.
      {"/etc/../x.md", "path traversal not allowed"},
      {"/etc/a\\b.txt", "path must end with .md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status got = ValidateFilePath(c.path);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(SearchToolsTest, SearchAndSaveWritesIntoTheWorkspace) {
  auto funcs = Make([](const Context&) { return RunChannel{.channel_name = "cli"}; });
  // The spaces around the query and the path are there to be trimmed. The directories reports/2025
  // do not exist yet, so the save has to create them.
  auto got = funcs->SearchAndSave(ctx_, {{"query", "  rust async "},
                                         {"path", " reports/2025/rust.md "},
                                         {"depth", "high"},
                                         {"recency", "week"},
                                         {"style", "comprehensive"}});
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(service_.searches.size(), 1u);
  // The unset result count becomes 15 here, against 10 for web_search.
  EXPECT_EQ(service_.searches[0], (SearchRequest{.query = "rust async",
                                                 .max_results = 15,
                                                 .recency = "week",
                                                 .search_depth = "high"}));
  // The file rendering, whatever the run's channel, with the full content
  // the comprehensive style adds.
  const std::string saved = ws_.ReadFile("reports/2025/rust.md");
  // The date comes from the fake clock, read as UTC.
  EXPECT_THAT(saved, ::testing::StartsWith("# Search Results: rust async\n\n**Date:** 2025-01-01\n"));
  EXPECT_THAT(saved, HasSubstr("Full text\n\n"));
  // The reply names the trimmed path as the caller gave it, relative to the workspace, and repeats
  // the file's text in full.
  EXPECT_EQ(*got, "Results saved to: reports/2025/rust.md\n\n" + saved);
  // Expects mode 0644. The mask leaves out the set-id and sticky bits, which are not part of the
  // check.
  EXPECT_EQ(fs::status(ws_.Path("reports/2025/rust.md")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A second save replaces the file whole; no temporary file stays behind.
  ASSERT_THAT(funcs->SearchAndSave(ctx_, {{"query", "q"}, {"path", "reports/2025/rust.md"}, {"style", "brief"}}),
              IsOk());
  // The second query was "q", but the title still reads "rust async" because the service answers
  // with the same fixture. The missing "Full text" is what shows that the brief rendering replaced
  // the first one.
  EXPECT_THAT(ws_.ReadFile("reports/2025/rust.md"), ::testing::StartsWith("# Search Results: rust async\n"));
  EXPECT_THAT(ws_.ReadFile("reports/2025/rust.md"), Not(HasSubstr("Full text")));
  // A directory iterator skips the entries "." and "..", so the saved file alone gives 1 and a
  // leftover temporary file would give 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ws_.Path("reports/2025"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SearchToolsTest, SearchAndSaveRefusesPathsOutOfTheWorkspace) {
  testing::TempDir outside;
  // A link inside the workspace to a second temporary directory: "out/x.md" looks relative and
  // passes the path rules, so the refusal has to come from resolving the link.
  fs::create_symlink(outside.path(), ws_.Path("out"));
  auto funcs = Make();
  struct Case {
    std::string name, path;
    const Sentinel* want;  // nullptr: a path rule's message
    std::string message;
  };
  // The first four paths satisfy ValidateFilePath and are stopped by the workspace policy; the
  // last one fails the path rules before that. In "out/new/dir/x.md" the directories below the
  // link do not exist, so the link must be noticed even when the full path cannot be resolved.
  const Case cases[] = {
      {"the shared temporary directory", "/tmp/x.md", &afs::kErrOutsideWorkspace, ""},
      {"a /workspace/ path of another machine", "/workspace/x.md", &afs::kErrOutsideWorkspace, ""},
      {"a link leading out", "out/x.md", &afs::kErrOutsideWorkspace, ""},
      {"a link leading out, deeper", "out/new/dir/x.md", &afs::kErrOutsideWorkspace, ""},
      {"a path rule", "/etc/cron.d/x.md", nullptr, "absolute paths must be within /tmp/ or /workspace/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = funcs->SearchAndSave(ctx_, {{"query", "q"}, {"path", c.path}});
    ASSERT_FALSE(got);
    // Policy refusals are matched by error kind, since their wording belongs to the policy; path
    // rules are matched by their exact message.
    if (c.want != nullptr) {
      EXPECT_THAT(got, ErrorIs(*c.want));
    } else {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // Refused before searching: nothing spent, nothing written.
  EXPECT_TRUE(service_.searches.empty());
  // Covers directories as well as files: creating "new/dir" through the link before refusing would
  // leave an entry here.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace ostrel::search::tools
