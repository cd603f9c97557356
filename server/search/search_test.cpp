/*
 * Pins down the request validators, option parsers, retry rule, usage sums, and cache key and
 * lifetime rules. Validation cases compare the whole error text, which fixes both the wording and
 * the order of the messages. Key cases mostly change one aspect of a base request and ask whether
 * the key stays the same, and one literal digest fixes the exact layout of the hashed text.
 */
#include "server/search/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::search {
namespace {

using namespace std::chrono_literals;

// The text of a failed Status, or "" on success.
std::string ErrorText(const Status& s) { return s ? std::string() : s.error().message(); }

// An empty `want` means the request must pass, because ErrorText gives an empty string for
// success.
TEST(ValidateSearchRequestTest, ReportsEveryFailureInOrder) {
  struct Case {
    std::string name;
    SearchRequest req;
    int max_len;
    std::string want;
  };
  // The longest domain accepted; one more byte makes the 254 that must fail.
  const std::string d253(253, 'd');
  // In the last case the 300-byte entry breaks both domain rules but yields only the
  // invalid-character message. The entry with a NUL is built with length 3; without the length it
  // would end at the NUL, become plain "a" and pass, leaving two messages instead of three.
  const Case cases[] = {
      {"blank query", {.query = "   "}, 0, "query is required"},
      {"11 bytes over a maximum of 10",
       {.query = "  abcdefghijk "},
       10,
       "query exceeds maximum length"},
      {"10 bytes at a maximum of 10", {.query = " abcdefghij "}, 10, ""},
      {"maximum 0 allows any length", {.query = std::string(5000, 'q')}, 0, ""},
      {"three failures on three lines",
       {.query = "", .max_results = -1, .domain_filter = {"a\tb"}},
       0,
       "query is required\nmax_results must be non-negative\ndomain contains invalid characters"},
      {"domain of 254 bytes",
       {.query = "q", .domain_filter = {d253 + "d"}},
       0,
       "domain exceeds maximum length"},
      {"domain of 253 bytes and an empty one", {.query = "q", .domain_filter = {d253, ""}}, 0, ""},
      {"one message per entry, filter before exclude",
       {.query = "q",
        .domain_filter = {std::string(300, 'x') + "\n"},
        .domain_exclude = {std::string("a\0b", 3), "a\rb"}},
       0,
       "domain contains invalid characters\ndomain contains invalid characters\n"
       "domain contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Validate(c.req, c.max_len)), c.want);
  }
}

TEST(ValidateResearchRequestTest, ReportsEveryFailureInOrder) {
  struct Case {
    std::string name;
    ResearchRequest req;
    std::string want;
  };
  // The last case gives a path that isn't blank, so the "output_path is required" rule stays
  // quiet, and its two messages follow check order: topic first, path last. The case with mostly
  // blanks shows that topic length is counted before trimming.
  const Case cases[] = {
      {"valid", {.topic = "x", .output_format = "chat"}, ""},
      {"blank topic", {.topic = " \t"}, "topic is required"},
      {"5001 bytes, mostly blanks",
       {.topic = "x" + std::string(5000, ' ')},
       "topic exceeds maximum length"},
      {"negative counts",
       {.topic = "x", .max_rounds = -1, .max_sources = -2},
       "max_rounds must be non-negative\nmax_sources must be non-negative"},
      {"unknown format",
       {.topic = "x", .output_format = "pdf"},
       "output_format must be 'chat', 'markdown_file', or 'email'"},
      {"file without path",
       {.topic = "x", .output_format = "markdown_file", .output_path = "  "},
       "output_path is required when output_format is 'markdown_file'"},
      {"dot dot anywhere",
       {.topic = "x", .output_path = "notes/a..b.md"},
       "output_path cannot contain path traversal"},
      {"traversal with markdown file",
       {.topic = "", .output_format = "markdown_file", .output_path = "../x.md"},
       "topic is required\noutput_path cannot contain path traversal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Validate(c.req)), c.want);
  }
}

// Matching is exact, so "HIGH" is unknown and falls back to "medium". Recency is the odd one out:
// its fallback is the empty string rather than a middle value.
TEST(SearchKindsTest, ParseFunctionsKeepKnownValuesOnly) {
  EXPECT_EQ(ParseSearchDepth("low"), "low");
  EXPECT_EQ(ParseSearchDepth("high"), "high");
  EXPECT_EQ(ParseSearchDepth("HIGH"), "medium");
  EXPECT_EQ(ParseSearchDepth(""), "medium");
  for (const char* r : {"hour", "day", "week", "month"}) EXPECT_EQ(ParseRecency(r), r);
  EXPECT_EQ(ParseRecency("any"), "");
  EXPECT_EQ(ParseRecency("year"), "");
  EXPECT_EQ(ParseResearchDepth("quick"), "quick");
  EXPECT_EQ(ParseResearchDepth("comprehensive"), "comprehensive");
  EXPECT_EQ(ParseResearchDepth("deep"), "standard");
  EXPECT_EQ(ParseReportStyle("brief"), "brief");
  EXPECT_EQ(ParseReportStyle("comprehensive"), "comprehensive");
  EXPECT_EQ(ParseReportStyle(""), "standard");

  EXPECT_EQ(ResearchConfig("quick"), (ResearchPlan{2, 10}));
  EXPECT_EQ(ResearchConfig("comprehensive"), (ResearchPlan{5, 20}));
  EXPECT_EQ(ResearchConfig(""), (ResearchPlan{3, 15}));
  EXPECT_EQ(ResearchConfig("unknown"), (ResearchPlan{3, 15}));
}

TEST(SearchErrorsTest, RetryableSeesThroughWrapping) {
  EXPECT_FALSE(IsRetryable(Error(kErrRateLimited)));
  // The added context must not hide the kind underneath, since engines may wrap a sentinel before
  // returning it.
  EXPECT_TRUE(IsRetryable(Wrap(Error(kErrEngineUnavailable), "brave: status 503")));
  EXPECT_TRUE(IsRetryable(Error(kErrEngineTimeout)));
  // Picks the overload for optional errors, where an empty optional means there was nothing to
  // retry.
  EXPECT_FALSE(IsRetryable(std::optional<Error>()));
  EXPECT_EQ(Error(kErrNoResults).message(), "no search results found");
}

// 0.25, 0.5 and 0.75 are exact in binary floating point, so comparing the cost with == is reliable
// here.
TEST(SearchUsageTest, AddSumsEachField) {
  SearchUsage a{1, 2, 3, 0.25};
  SearchUsage b{10, 20, 30, 0.5};
  EXPECT_EQ(a.Add(b), (SearchUsage{11, 22, 33, 0.75}));
}

TEST(SearchCacheKeyTest, NormalisesQueryAndSortsDomains) {
  // Its query normalises to "rust async runtime", the text that the "same" cases below must also
  // reach.
  const SearchRequest base{
      .query = "Rust   Async\tRuntime", .recency = "week", .search_depth = "low"};
  const std::string key = GenerateCacheKey("brave", base);
  EXPECT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{64}"));

  // Applies a change to a fresh copy of the base, so one case can't affect another, and returns
  // the resulting key for the same engine.
  auto with = [&](auto change) {
    SearchRequest r = base;
    change(r);
    return GenerateCacheKey("brave", r);
  };
  struct Case {
    std::string name;
    std::string key;
    bool same;
  };
  // Each row says whether its key must equal the base key. The row with the carriage return must
  // differ because only spaces, tabs and line feeds are folded. The row that changes max_results,
  // language, country, domain_exclude and metadata together must match, as none of them enters the
  // key.
  const Case cases[] = {
      {"case and surrounding blanks",
       with([](SearchRequest& r) { r.query = "  rust async runtime\n"; }), true},
      {"runs of tabs and line feeds",
       with([](SearchRequest& r) { r.query = "RUST\n\n async \t runtime"; }), true},
      {"unicode upper case (İ lowers to i)",
       with([](SearchRequest& r) { r.query = "RUST ASYNC RUNTİME"; }), true},
      {"carriage return inside", with([](SearchRequest& r) { r.query = "rust\rasync runtime"; }),
       false},
      {"max results, language, country, exclude", with([](SearchRequest& r) {
         r.max_results = 7;
         r.language = "de";
         r.country = "DE";
         r.domain_exclude = {"x.com"};
         r.metadata = {{"k", "v"}};
       }),
       true},
      {"depth", with([](SearchRequest& r) { r.search_depth = "high"; }), false},
      {"recency", with([](SearchRequest& r) { r.recency = ""; }), false},
      {"empty domain filter adds nothing", with([](SearchRequest& r) { r.domain_filter = {}; }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the equality with a flag lets one loop cover both the keys that must match and
    // those that must differ.
    EXPECT_EQ(c.key == key, c.same);
  }
  EXPECT_NE(GenerateCacheKey("google", base), key);

  // Equal keys for the two orders show that the filter is sorted. The last check shows that it is
  // hashed at all; without it, a key that ignored the filter would pass too.
  SearchRequest ab = base, ba = base;
  ab.domain_filter = {"a.com", "b.com"};
  ba.domain_filter = {"b.com", "a.com"};
  EXPECT_EQ(GenerateCacheKey("brave", ab), GenerateCacheKey("brave", ba));
  EXPECT_NE(GenerateCacheKey("brave", ab), key);
}

// The other tests only compare keys with each other and could still pass if the separators or the
// order of the parts changed. This fixed digest would catch that.
TEST(SearchCacheKeyTest, IsTheDigestOfTheJoinedParts) {
  // sha256 of "brave|hello world||": empty depth and recency stay as parts.
  EXPECT_EQ(GenerateCacheKey("brave", {.query = " Hello  World "}),
            "68f01b19348516e0aad251118ae1da6ed32c4ec6afb67f80f75aafb0b7bd02d2");
}

// "month", an unknown word and the empty string all share the longest lifetime.
TEST(SearchCacheKeyTest, TTLForRecency) {
  EXPECT_EQ(TTLForRecency("hour"), 15min);
  EXPECT_EQ(TTLForRecency("day"), 1h);
  EXPECT_EQ(TTLForRecency("week"), 6h);
  EXPECT_EQ(TTLForRecency("month"), 24h);
  EXPECT_EQ(TTLForRecency("any"), 24h);
  EXPECT_EQ(TTLForRecency(""), 24h);
}

}  // namespace
}  // namespace ostrel::search
