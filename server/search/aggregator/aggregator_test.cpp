/*
 * Tests merging, scoring, cutting and citing through Aggregate, and calls the helpers directly
 * where exact values matter. The fixture's Run builds a new aggregator for each call on one fake
 * clock, so ages are exact. Many tests set one weight to 1 and the others to 0, which makes the
 * final score equal to the single part under test. The built-in authority has its own table, and
 * the last test replaces it.
 */
#include "server/search/aggregator/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace ostrel::search::aggregator {
namespace {

using ::ostrel::testing::FakeClock;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// In order: the weights of relevance, authority, quality and recency, the title similarity
// threshold and the number of results kept. The weights add up to 1, so parts between 0 and 1 give
// a score in the same range.
constexpr AggregatorConfig kSystemConfig{0.4, 0.25, 0.2, 0.15, 0.8, 20};

// Leaves the domain empty, which the built-in authority scores 0.5. A test that needs another
// authority score sets the domain itself.
SearchResult Result(std::string title, std::string url, double score = 0.5,
                    std::string source = "brave") {
  return SearchResult{.title = std::move(title),
                      .url = std::move(url),
                      .score = score,
                      .source = std::move(source)};
}

SearchResponse Response(std::string engine, std::vector<SearchResult> results) {
  return SearchResponse{.engine = std::move(engine), .query = "q", .results = std::move(results)};
}

class AggregatorTest : public ::testing::Test {
 protected:
  AggregatedResults Run(std::vector<std::optional<SearchResponse>> responses,
                        AggregatorConfig config = kSystemConfig) {
    Aggregator agg(clock_, config);
    return agg.Aggregate(Context::Background(), responses);
  }
  FakeClock clock_;
};

TEST_F(AggregatorTest, SameAddressMergesSourcesScoresAndLongerTexts) {
  // The three addresses differ in scheme, host case, trailing slash and a tracking parameter, and
  // have to normalise to one.
  SearchResult a = Result("Rust book", "https://doc.rust-lang.org/book/", 0.6, "brave");
  a.snippet = "short";
  a.content = "long content here";
  SearchResult b = Result("The Rust Programming Language",
                          "http://doc.rust-lang.org/book?utm_source=x", 0.9, "perplexity");
  b.snippet = "a longer snippet";
  b.content = "short";
  SearchResult c = Result("Other title entirely", "https://DOC.rust-lang.org/book", 0.1, "brave");
  // Relevance alone counts, so the final score is exactly the best of 0.6, 0.9 and 0.1. The third
  // result names "brave" again, which must not be listed twice.
  AggregatedResults got =
      Run({Response("brave", {a}), Response("perplexity", {b, c})}, {1, 0, 0, 0, 0.8, 20});
  ASSERT_EQ(got.results.size(), 1u);
  const SearchResult& r = got.results[0];
  EXPECT_EQ(r.source, "brave,perplexity");
  EXPECT_EQ(r.score, 0.9);
  EXPECT_EQ(r.content, "long content here");
  EXPECT_EQ(r.snippet, "a longer snippet");
  EXPECT_EQ(r.title, "Rust book");
  EXPECT_EQ(r.url, "https://doc.rust-lang.org/book/");
  EXPECT_THAT(got.citations,
              ElementsAre(Citation{1, "https://doc.rust-lang.org/book/", "Rust book", ""}));
  EXPECT_EQ(got.total_sources, 1);
}

TEST_F(AggregatorTest, SimilarTitlesMerge) {
  // "of" is too short to be a token, so "the" is the only word not shared: 4 common out of 5
  // distinct gives 0.8.
  EXPECT_DOUBLE_EQ(
      JaccardSimilarity("Annual report 2024 summary", "Summary of the annual report 2024"), 0.8);
  // "2" is dropped, which leaves 2 common tokens out of 4.
  EXPECT_DOUBLE_EQ(JaccardSimilarity("Release notes", "Release notes for version 2"), 0.5);
  EXPECT_DOUBLE_EQ(JaccardSimilarity("Release Notes", "release notes!"), 1);
  // Cyrillic text has no tokens in a-z or 0-9, so it compares like the empty title.
  EXPECT_DOUBLE_EQ(JaccardSimilarity("", "Привет мир"), 1);
  EXPECT_DOUBLE_EQ(JaccardSimilarity("", "Release"), 0);
  EXPECT_THAT(Tokenize("C++ is an API-first, año 2024 go"), ElementsAre("api", "first", "2024"));

  // Their similarity is exactly the threshold of 0.8, which is enough to merge.
  SearchResult first = Result("Annual report 2024 summary", "https://a.com/1", 0.3);
  SearchResult second = Result("Summary of the annual report 2024", "https://b.com/2", 0.7);
  second.content = "body";
  second.snippet = "not merged by title";
  // The last three titles, "", "A to Z" and the Japanese one, have no tokens and so count as
  // alike: they merge into the first, e.com. With the two reports merged as well, seven results
  // become four.
  AggregatedResults got =
      Run({Response("brave", {first, second, Result("Release notes", "https://c.com"),
                              Result("Release notes for version 2", "https://d.com"),
                              Result("", "https://e.com/x"), Result("A to Z", "https://f.com/y"),
                              Result("日本語", "https://g.com/z")})},
          {1, 0, 0, 0, 0.8, 20});
  std::vector<std::string> urls;
  for (const SearchResult& r : got.results) urls.push_back(r.url);
  // Compared without order, as this test is about which results survive and not about their rank.
  EXPECT_THAT(urls, ::testing::UnorderedElementsAre("https://a.com/1", "https://c.com",
                                                    "https://d.com", "https://e.com/x"));
  for (const SearchResult& r : got.results) {
    if (r.url != "https://a.com/1") continue;
    EXPECT_EQ(r.score, 0.7);
    EXPECT_EQ(r.content, "body");
    // The second result's snippet is lost, since a merge by title carries over score and content
    // but no snippet.
    EXPECT_EQ(r.snippet, "");
    EXPECT_EQ(r.source, "brave");
  }
}

TEST_F(AggregatorTest, FinalScoresWeighAllFourParts) {
  SearchResult best = Result("Docs", "https://docs.python.org/3/", 1.0);
  best.domain = "docs.python.org";
  // 1001 bytes is just past the top length step; with content and a time the quality is 1.
  best.content = std::string(1001, 'x');
  best.published_at = clock_.Now() - 1h;
  SearchResult plain = Result("Plain page", "https://plain.example/", 0.5);
  plain.domain = "plain.example";
  // The weaker result goes in first, so the expected order proves the sort.
  AggregatedResults got = Run({Response("brave", {plain, best})});
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0].url, "https://docs.python.org/3/");
  // 0.4 * 1 + 0.25 * 0.95 + 0.2 * 1 + 0.15 * 1 = 0.9875. The plain page scores 0.5 in all four
  // parts and so 0.5 in total. A tolerance is used because the weighted sums are rounded.
  EXPECT_NEAR(got.results[0].score, 0.9875, 1e-12);
  EXPECT_NEAR(got.results[1].score, 0.5, 1e-12);
}

TEST_F(AggregatorTest, RecencyByAge) {
  struct Case {
    std::string name;
    std::optional<std::chrono::system_clock::duration> age;
    double want;
  };
  // The rows sit on the limits: an age of exactly 24 hours already belongs to the next step down,
  // and one second less does not.
  const Case cases[] = {
      {"unknown", std::nullopt, 0.5},
      {"in the future", -2h, 1.0},
      {"just under a day", 24h - 1s, 1.0},
      {"a day", 24h, 0.9},
      {"a week", 7 * 24h, 0.7},
      {"30 days", 30 * 24h, 0.5},
      {"90 days", 90 * 24h, 0.3},
      {"365 days", 365 * 24h, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchResult r = Result("t", "https://a.com");
    // A negative age puts the time ahead of the clock; no age leaves it unset.
    if (c.age) r.published_at = clock_.Now() - *c.age;
    // Only recency has a weight, so the score is the recency step itself.
    AggregatedResults got = Run({Response("brave", {r})}, {0, 0, 0, 1, 0.8, 20});
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_DOUBLE_EQ(got.results[0].score, c.want);
  }
}

TEST_F(AggregatorTest, QualityByLength) {
  SearchResult r;
  EXPECT_EQ(QualityScore(r), 0.5);
  r.snippet = std::string(201, 's');
  EXPECT_EQ(QualityScore(r), 0.6);
  r.content = std::string(300, 'c');
  EXPECT_DOUBLE_EQ(QualityScore(r), 0.8);  // 0.7 for 501 bytes, plus content
  // With the 201 bytes of snippet the text comes to 1201 bytes: 0.8, plus 0.1 each for time and
  // content.
  r.published_at = clock_.Now();
  r.content = std::string(1000, 'c');
  EXPECT_DOUBLE_EQ(QualityScore(r), 1.0);
}

TEST_F(AggregatorTest, KeepsTheBestAndNumbersTheirCitations) {
  // Relevance rises with i while the other parts are equal for all thirty, so the ranking is the
  // reverse of the input: p29 comes first and p10 is the last one kept.
  std::vector<SearchResult> thirty;
  for (int i = 0; i < 30; ++i) {
    // Distinct token sets, so no title merges with another.
    thirty.push_back(
        Result("title" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i),
               "https://site.com/p" + std::to_string(i), i / 100.0));
  }
  AggregatedResults got = Run({Response("brave", thirty)});
  ASSERT_EQ(got.results.size(), 20u);
  // Both sizes are asserted because the loop below indexes the two lists together.
  ASSERT_EQ(got.citations.size(), 20u);
  EXPECT_EQ(got.total_sources, 20);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.citations[i].index, i + 1);
    EXPECT_EQ(got.citations[i].url, got.results[i].url);
    EXPECT_EQ(got.results[i].url, "https://site.com/p" + std::to_string(29 - i));
  }
  // A limit of 0 is taken literally and keeps nothing.
  EXPECT_TRUE(Run({Response("brave", thirty)}, {1, 0, 0, 0, 0.8, 0}).results.empty());
}

TEST_F(AggregatorTest, SkipsAbsentAnswersAndSortsEngines) {
  SearchResponse p = Response("perplexity", {Result("One", "https://one.com")});
  p.query = "first query";
  p.summary = "From perplexity.";
  p.usage = {.input_tokens = 10, .output_tokens = 5, .search_calls = 1, .est_cost_usd = 0.01};
  SearchResponse b = Response("brave", {Result("Two", "https://two.com")});
  b.usage = {.search_calls = 1, .est_cost_usd = 0.005};
  // The query comes from the first answer present, not from the first slot, which is empty here.
  // Engine names are sorted, so "brave" leads although it answered last, and its empty summary
  // adds no entry.
  AggregatedResults got = Run({std::nullopt, p, std::nullopt, b});
  EXPECT_EQ(got.query, "first query");
  EXPECT_THAT(got.engines_used, ElementsAre("brave", "perplexity"));
  EXPECT_THAT(got.summaries, ElementsAre(EngineSummary{"perplexity", "From perplexity."}));
  EXPECT_EQ(got.total_usage.input_tokens, 10);
  EXPECT_EQ(got.total_usage.search_calls, 2);
  EXPECT_DOUBLE_EQ(got.total_usage.est_cost_usd, 0.015);

  // No answers at all return before the duration is measured, so the whole record equals a default
  // one.
  EXPECT_EQ(Run({}), AggregatedResults{});
}

TEST(BuiltinAuthorityTest, ScoresByRule) {
  struct Case {
    std::string domain;
    double want;
  };
  const Case cases[] = {
      {"", 0.5},
      {"  ", 0.5},
      {"www.irs.gov", 0.95},
      {"gov.uk", 0.5},
      {"www.ons.gov.uk", 0.95},
      {"cs.stanford.edu", 0.95},
      {"www.ox.ac.uk", 0.95},
      {" Docs.Python.org ", 0.95},
      {"github.com", 0.75},
      {"gist.github.com", 0.5},  // a sub-domain of a listed host
      {"project.readthedocs.io", 0.85},
      {"readthedocs.io", 0.5},  // the platform itself is no sub-domain
      {"someone.github.io", 0.55},
      {"best-seo-tips.com", 0.1},
      {"blog.affiliate-deals.net", 0.1},
      {"www.ezinearticles.com", 0.1},
      {"example.org", 0.5},
  };
  BuiltinAuthority authority;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(authority.Score(c.domain), c.want);
  }
}

TEST_F(AggregatorTest, UsesTheGivenAuthority) {
  // The built-in table gives github.com 0.75, so a result of 0.2 can only come from this one. It
  // is declared before the aggregator and so outlives it, as the constructor requires.
  struct Fixed final : DomainAuthority {
    double Score(std::string_view) const override { return 0.2; }
  } fixed;
  Aggregator agg(clock_, {0, 1, 0, 0, 0.8, 20}, &fixed);
  std::vector<std::optional<SearchResponse>> in{
      Response("brave", {Result("t", "https://github.com")})};
  // Authority is looked up by the domain field; the address is not parsed for it.
  in[0]->results[0].domain = "github.com";
  EXPECT_DOUBLE_EQ(agg.Aggregate(Context::Background(), in).results[0].score, 0.2);
}

}  // namespace
}  // namespace ostrel::search::aggregator
