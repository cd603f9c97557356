/*
 * Checks the link functions and the report mostly by comparing exact output text. The link tests
 * feed in addresses and texts that would break out of a link, and the report tests use small
 * hand-built AggregatedResults, with no engine or network involved. TwelveResults supplies a list
 * longer than the report shows, so the cut is tested along with the layout.
 */
#include "server/search/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ostrel::search {
namespace {

TEST(SafeLinkTest, OnlyWebAddressesBecomeTargets) {
  struct Case {
    std::string name, url, want;
  };
  const Case cases[] = {
      {"https kept", "https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"scheme in any case", "HTTP://Example.com/", "HTTP://Example.com/"},
      {"link-ending characters encoded", "https://x.com/a b(c)<d>",
       "https://x.com/a%20b%28c%29%3Cd%3E"},
      {"line breaks encoded", "https://x.com/a\n[x](javascript:y)",
       "https://x.com/a%0A[x]%28javascript:y%29"},
      {"javascript", "javascript:alert(1)", "#"},
      {"javascript in upper case", "JavaScript:alert(1)", "#"},
      {"data", "data:text/html,<b>x</b>", "#"},
      {"leading blank hides no scheme", " javascript:alert(1)", "#"},
      {"relative", "/local/path", "#"},
      {"empty", "", "#"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the failing line is the same for each case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeLinkTarget(c.url), c.want);
  }
}

// In the second check the input's "\" becomes "\\" and its "]" becomes "\]", which makes three
// backslashes in a row; Markdown reads them as a literal backslash and a literal bracket.
TEST(SafeLinkTest, TextCannotCloseTheLinkEarly) {
  EXPECT_EQ(SafeLink("a [b] c", "https://x.com"), R"([a \[b\] c](https://x.com))");
  // A backslash before "]" would otherwise escape the escape.
  EXPECT_EQ(SafeLink(R"(x\](javascript:alert(1)))", "https://x.com"),
            R"([x\\\](javascript:alert(1))](https://x.com))");
}

AggregatedResults TwelveResults() {
  AggregatedResults r;
  for (int i = 1; i <= 12; ++i) {
    SearchResult s;
    s.title = "Result " + std::to_string(i);
    s.url = "https://site" + std::to_string(i) + ".com/page";
    s.domain = "site" + std::to_string(i) + ".com";
    // The second result has no snippet, so the report must leave out its quote line.
    s.snippet = i == 2 ? "" : "Snippet " + std::to_string(i);
    r.results.push_back(s);
  }
  r.citations = {{1, "https://site1.com/page", "Result 1", ""},
                 {2, "https://site2.com/page", "Result 2", ""}};
  return r;
}

TEST(BuildReportTest, WritesTheReportByteForByte) {
  std::string want =
      "# Research Report: Rust async\n\n"
      "## Summary\n\n"
      "Research findings for the topic are presented below.\n"
      "\n\n"
      "## Key Findings\n\n"
      "### 1. Result 1\n\n**Source:** [site1.com](https://site1.com/page)\n\n> Snippet 1\n\n"
      "### 2. Result 2\n\n**Source:** [site2.com](https://site2.com/page)\n\n";
  // Results 3 to 10 follow one pattern; 11 and 12 must be absent because the report stops at 10.
  for (int i = 3; i <= 10; ++i) {
    const std::string n = std::to_string(i);
    want += "### " + n + ". Result " + n + "\n\n**Source:** [site" + n + ".com](https://site" + n +
            ".com/page)\n\n> Snippet " + n + "\n\n";
  }
  want +=
      "## Sources\n\n"
      "1. [Result 1](https://site1.com/page)\n"
      "2. [Result 2](https://site2.com/page)\n";
  EXPECT_EQ(BuildReport("Rust async", TwelveResults()), want);
}

// The section headings appear even with no results or citations.
TEST(BuildReportTest, UsesOnlyTheFirstSummary) {
  AggregatedResults r;
  r.summaries = {{"perplexity", "First."}, {"brave", "Second."}};
  EXPECT_EQ(BuildReport("t", r),
            "# Research Report: t\n\n## Summary\n\nFirst.\n\n## Key Findings\n\n## Sources\n\n");
}

// The domain and titles hold no script text, so the last check proves that the address itself is
// dropped rather than encoded.
TEST(BuildReportTest, ScriptAddressesGetADeadTarget) {
  AggregatedResults r;
  r.results = {{.title = "Bad", .url = "javascript:alert(document.cookie)", .domain = "evil"}};
  r.citations = {{1, "javascript:alert(document.cookie)", "Bad [click]", ""}};
  const std::string report = BuildReport("t", r);
  EXPECT_THAT(report, ::testing::HasSubstr("**Source:** [evil](#)\n\n"));
  EXPECT_THAT(report, ::testing::HasSubstr("1. [Bad \\[click\\]](#)\n"));
  EXPECT_THAT(report, ::testing::Not(::testing::HasSubstr("javascript")));
}

}  // namespace
}  // namespace ostrel::search
