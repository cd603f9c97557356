#include "server/search/formatter/formatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "testing/fake_clock.h"
#include "testing/scoped_env.h"

namespace ostrel::search::formatter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds the terminal separator separately from the renderer, so a change of its length or
// character there shows up as a failure.
std::string Rule() {
  std::string r;
  for (int i = 0; i < 60; ++i) r += "─";
  return r;
}

// Two results, one with an address that must never become a live link, and
// a citation with the same kind of address in another case.
AggregatedResults Fixture() {
  AggregatedResults r;
  r.query = "rust async";
  // The second result has no snippet, no content and a score left at its default, which covers the
  // branches that leave out the snippet line.
  r.results = {
      {.title = "Async (Rust).",
       .url = "https://www.example.com/a?x=1&y=2",
       .snippet = "Futures explained",
       .content = "Full text",
       .score = 0.55,
       .domain = "example.com",
       .source = "brave"},
      {.title = "Tokio", .url = "javascript:alert(1)", .domain = "evil", .source = "google"},
  };
  // The first citation repeats the first result's address exactly, so the web table takes its
  // stars from the score 0.55. The second matches no result and gets the neutral three.
  r.citations = {{.index = 1, .url = "https://www.example.com/a?x=1&y=2", .title = "Async (Rust)."},
                 {.index = 2, .url = "JAVASCRIPT:alert(2)", .title = "Bad"}};
  // The "&" shows which renderers escape for HTML: the e-mail must write "&amp;", the others must
  // leave it alone.
  r.summaries = {{.engine = "brave", .summary = "Summary & more"}};
  r.total_sources = 2;
  r.engines_used = {"brave", "google"};
  r.duration_ms = 42;
  return r;
}

// Sets up one formatter per test and offers two ways to run it: with complete options, or with a
// channel name and a few flags.
class FormatterTest : public ::testing::Test {
 protected:
  // Takes a pointer so that a test can pass nullptr. EXPECT_TRUE does not stop the test, so
  // value_or supplies an empty result instead of reading a value that is not there.
  FormattedResult Run(const AggregatedResults* r, FormatOptions o) {
    auto got = formatter_.Format(Context::Background(), r, o);
    EXPECT_TRUE(got.has_value());
    return got.value_or(FormattedResult{});
  }
  // Turns citations and summary on unless told otherwise and leaves max_length at 0, so nothing is
  // cut by the overall limit.
  FormattedResult Run(const AggregatedResults& r, std::string channel, bool citations = true,
                      bool summary = true, std::string style = "standard") {
    return Run(&r, {.channel_type = std::move(channel),
                    .include_citations = citations,
                    .include_summary = summary,
                    .style = std::move(style)});
  }

  testing::ScopedEnv tz_{"TZ", "UTC"};
  // The instant is 2025-01-02 03:04:05 UTC, which the file rendering prints unchanged because the
  // zone is UTC as well.
  testing::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} +
                            std::chrono::hours(3) + std::chrono::minutes(4) +
                            std::chrono::seconds(5)};
  // Declared after clock_ because it keeps a pointer to it: members are built in order and
  // destroyed in reverse, so the clock outlives the formatter.
  Formatter formatter_{log::Default(), clock_};

  // localtime_r is not required to look at TZ again by itself, so the new value is loaded here,
  // after tz_ has been built and before the test body runs.
  void SetUp() override { ::tzset(); }
};

// Compares complete texts, so any change to a heading, blank line or footer in a renderer has to
// be made here too.
TEST_F(FormatterTest, GoldenRenderings) {
  const AggregatedResults r = Fixture();
  const std::string rule = Rule();
  struct Case {
    std::string channel, content_type, want;
  };
  // Both flags are on, yet only some renderings have a sources section: Telegram, Discord, the
  // terminal and the e-mail never write one. In the file rendering the title "Async (Rust)." ends
  // in two periods, because the renderer adds its own after each title.
  const Case cases[] = {
      {"whatsapp", "text/plain",
       "*Search: rust async*\n\n"
       "Summary & more\n\n"
       "*Key findings:*\n"
       "1. *Async (Rust).*\n"
       "   Futures explained\n"
       "2. *Tokio*\n"
       "\n"
       "_Sources:_\n"
       "1. Async (Rust). — example.com\n"
       "2. Bad — #\n"
       "\n_Searched via brave, google_"},
      {"telegram", "text/markdown",
       "🔍 *Search: rust async*\n\n"
       "Summary & more\n\n"
       "*Top Results:*\n\n"
       "1\\. *Async \\(Rust\\)\\.*\n"
       "   Futures explained\n"
       "   [example\\.com](https://www.example.com/a?x=1&y=2)\n\n"
       "2\\. *Tokio*\n"
       "   [evil](#)\n\n"
       "_2 sources from brave, google_"},
      {"discord", "text/markdown",
       "**Search: rust async**\n\n"
       "Summary & more\n\n"
       "**1. [Async (Rust).](https://www.example.com/a?x=1&y=2)**\n"
       "> Futures explained\n"
       "\n"
       "**2. [Tokio](#)**\n"
       "\n"
       "*2 sources via brave, google*"},
      {"cli", "text/plain",
       "Search: rust async\n" + rule + "\n\n" +
           "Summary & more\n\n" + rule + "\n\n" +
           "[1] Async (Rust).\n"
           "    https://www.example.com/a?x=1&y=2\n"
           "    Futures explained\n\n"
           "[2] Tokio\n"
           "    #\n\n" +
           rule + "\n2 sources via brave, google · 42ms\n"},
      {"web", "text/markdown",
       "## Search: rust async\n\n"
       "Summary & more\n\n"
       "### Key Findings\n\n"
       "- **[Async (Rust).](https://www.example.com/a?x=1&y=2)** — Futures explained\n"
       "- **[Tokio](#)** — \n"
       "\n"
       "### Sources\n\n"
       "| # | Source | Domain | Relevance |\n"
       "|---|--------|--------|----------|\n"
       "| [1] | [Async (Rust).](https://www.example.com/a?x=1&y=2) | example.com | ★★☆☆☆ |\n"
       "| [2] | [Bad](#) | # | ★★★☆☆ |\n"
       "\n"
       "---\n*Searched 2 sources via brave, google in 42ms*\n"},
      {"email", "text/html",
       "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"></head><body>\n"
       "<div style=\"font-family: Arial, sans-serif; max-width: 600px; margin: 0 auto;\">\n"
       "<h1 style=\"color: #333;\">Search: rust async</h1>\n"
       "<p>Summary &amp; more</p>\n"
       "<h2 style=\"color: #555;\">Key Findings</h2>\n<ol>\n"
       "<li><a href=\"https://www.example.com/a?x=1&amp;y=2\" style=\"color: #1a73e8;\">"
       "Async (Rust).</a><br><span style=\"color: #666;\">Futures explained</span></li>\n"
       "<li><a href=\"#\" style=\"color: #1a73e8;\">Tokio</a></li>\n"
       "</ol>\n"
       "<hr style=\"border: 1px solid #eee; margin: 20px 0;\">\n"
       "<p style=\"color: #999; font-size: 12px;\">Searched 2 sources via brave, google</p>\n"
       "</div></body></html>"},
      {"file", "text/markdown",
       "# Search Results: rust async\n\n"
       "**Date:** 2025-01-02\n"
       "**Sources:** 2 sources from brave, google\n"
       "**Style:** standard\n\n"
       "---\n\n## Executive Summary\n\nSummary & more\n\n"
       "## Results\n\n"
       "### 1. Async (Rust).\n\n"
       "**URL:** https://www.example.com/a?x=1&y=2\n"
       "**Source:** brave\n\n"
       "> Futures explained\n\n"
       "### 2. Tokio\n\n"
       "**URL:** #\n"
       "**Source:** google\n\n"
       "## Sources\n\n"
       "1. \"Async (Rust)..\" *example.com*. https://www.example.com/a?x=1&y=2\n"
       "2. \"Bad.\" *#*. #\n"
       "\n---\n"
       "*Generated by Ostrel on 2025-01-02 03:04:05 · 42ms*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const FormattedResult got = Run(r, c.channel);
    EXPECT_EQ(got.content, c.want);
    EXPECT_EQ(got.content_type, c.content_type);
    // Holds for every channel, including those whose text shows no citations.
    EXPECT_EQ(got.citations, r.citations);
    EXPECT_FALSE(got.truncated);
    EXPECT_EQ(got.file_path, "");
  }
}

// "Web" and "CLI" are here to show that names are case-sensitive: both reach the web renderer only
// as unknown names.
TEST_F(FormatterTest, ChannelSelection) {
  const AggregatedResults r = Fixture();
  const std::string web = Run(r, "web").content;
  for (const std::string ch : {"slack", "Web", "", "CLI"}) {
    SCOPED_TRACE(ch);
    EXPECT_EQ(Run(r, ch).content, web);
  }
  EXPECT_EQ(Run(r, "stdio").content, Run(r, "cli").content);
}

TEST_F(FormatterTest, AbsentResults) {
  for (const std::string ch : {"cli", "file", "email", "discord", "telegram", "whatsapp", "web"}) {
    SCOPED_TRACE(ch);
    // The notice has 24 characters, so a limit of 5 proves that it skips the cut. The content type
    // is plain text even for channels that normally give HTML or Markdown.
    const FormattedResult got = Run(nullptr, {.channel_type = ch, .max_length = 5});
    EXPECT_EQ(got.content, "No search results found.");
    EXPECT_EQ(got.content_type, "text/plain");
  }
}

TEST_F(FormatterTest, EmptyResultsAndFlagsOff) {
  AggregatedResults empty;
  empty.query = "q";
  empty.engines_used = {"brave"};
  // With empty lists the web rendering drops both section headings and keeps only the title and
  // the footer.
  EXPECT_EQ(Run(empty, "web").content, "## Search: q\n\n---\n*Searched 0 sources via brave in 0ms*\n");
  // WhatsApp keeps its sources heading when the list is empty; only the flag removes it, as the
  // next check shows.
  EXPECT_EQ(Run(empty, "whatsapp").content, "*Search: q*\n\n_Sources:_\n\n_Searched via brave_");
  // Three line breaks in a row are expected: two end the title and one opens the footer.
  EXPECT_EQ(Run(empty, "whatsapp", /*citations=*/false).content, "*Search: q*\n\n\n_Searched via brave_");

  // Without the flags the summary and the sources section stay out, except in
  // the file rendering, which ignores both.
  const AggregatedResults r = Fixture();
  for (const std::string ch : {"cli", "email", "discord", "telegram", "whatsapp", "web"}) {
    SCOPED_TRACE(ch);
    const std::string got = Run(r, ch, false, false).content;
    // The match is case-sensitive, and the fixture's summary text itself starts with "Summary", so
    // both a heading and the text would be found.
    EXPECT_THAT(got, Not(HasSubstr("Summary")));
    // The capital letter matters: several footers say "2 sources" in lower case and must not count
    // as a section.
    EXPECT_THAT(got, Not(HasSubstr("Sources")));
  }
  const std::string file = Run(r, "file", false, false).content;
  EXPECT_THAT(file, HasSubstr("Summary & more"));
  EXPECT_THAT(file, HasSubstr("## Sources\n\n1. "));
}

TEST_F(FormatterTest, CutsCountCodePoints) {
  AggregatedResults r;
  r.engines_used = {"e"};
  // Exactly at the limit of 50, so the query must stay whole; one character more below gives 47
  // and the dots.
  r.query = std::string(50, 'q');
  EXPECT_THAT(Run(r, "whatsapp").content, HasSubstr("*Search: " + r.query + "*\n"));
  r.query = std::string(51, 'q');
  EXPECT_THAT(Run(r, "whatsapp").content, HasSubstr("*Search: " + std::string(47, 'q') + "...*\n"));
  // Fifty-one two-byte characters are cut the same way, never inside one.
  std::string wide;
  // The text is 102 bytes long. A cut at 47 bytes would land inside a character, while 47 code
  // points end cleanly after 94 bytes.
  for (int i = 0; i < 51; ++i) wide += "é";
  r.query = wide;
  std::string want;
  for (int i = 0; i < 47; ++i) want += "é";
  EXPECT_THAT(Run(r, "discord").content, HasSubstr("**Search: " + want + "...**\n"));
}

TEST_F(FormatterTest, RelevanceStars) {
  struct Case {
    double score;
    std::string want;
  };
  // The products with 5 are 2.75, 0, 6.5 and 4.95. They become 2, 1, 5 and 4 stars, which covers
  // truncation without rounding, the lower bound and the upper bound.
  const Case cases[] = {{0.55, "★★☆☆☆"}, {0, "★☆☆☆☆"}, {1.3, "★★★★★"}, {0.99, "★★★★☆"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    AggregatedResults r;
    r.results = {{.title = "t", .url = "https://a.com/x", .score = c.score}};
    // The second address differs from the result's only by a final slash, which is enough to miss
    // the exact comparison.
    r.citations = {{.index = 1, .url = "https://a.com/x", .title = "t"},
                   {.index = 2, .url = "https://a.com/x/", .title = "u"}};
    const std::string got = Run(r, "web").content;
    // Both rows show the same domain, so the start of row 2 is included to tie these stars to the
    // first row.
    EXPECT_THAT(got, HasSubstr("| a.com | " + c.want + " |\n| [2]"));
    // The blank line after the table ties this match to the last row.
    EXPECT_THAT(got, HasSubstr("| a.com | ★★★☆☆ |\n\n"));  // no exact match
  }
}

TEST(ExtractDomainTest, Table) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://www.Example.COM:8443/path/x", "Example.COM:8443"},
      {"http://host/a", "host"},
      {"example.org/a/b", "example.org"},
      {"https://a.com?q=1", "a.com?q=1"},
      {"/leading/slash", "/leading/slash"},
      {"www.bare.net", "bare.net"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractDomain(c.url), c.want) << c.url;
}

TEST_F(FormatterTest, MaxLength) {
  struct Case {
    int n;
    std::string want;
  };
  const std::string content = "abcdefghijkl";  // 12 characters
  // A limit of 10 keeps seven characters and three dots, 3 leaves no room for dots, and 12 is the
  // exact length, so nothing is cut.
  const Case cases[] = {{10, "abcdefg..."}, {3, "abc"}, {0, content}, {-1, content}, {12, content}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Zero and negative values give an empty string here, whereas Format reads them as "no limit",
    // as the check with 0 further down shows.
    EXPECT_EQ(TruncateString(content, c.n), c.n <= 0 ? "" : c.want);
  }
  const AggregatedResults r = Fixture();
  const std::string whole = Run(&r, {.channel_type = "web"}).content;
  FormattedResult got = Run(&r, {.channel_type = "web", .max_length = 10});
  // The first seven characters are plain ASCII, so taking them by bytes with substr is the same as
  // counting code points.
  EXPECT_EQ(got.content, whole.substr(0, 7) + "...");
  EXPECT_TRUE(got.truncated);
  got = Run(&r, {.channel_type = "web", .max_length = 0});
  EXPECT_EQ(got.content, whole);
  EXPECT_FALSE(got.truncated);
  // A cut in the middle of the rule counts characters, not bytes.
  got = Run(&r, {.channel_type = "cli", .max_length = 25});
  // Of the 25 characters, 3 are dots and 22 are text: 18 for the title line, 1 line break and 3
  // from the rule.
  EXPECT_EQ(got.content, "Search: rust async\n───...");
}

TEST_F(FormatterTest, FileIncludesContentOnlyWhenComprehensive) {
  const AggregatedResults r = Fixture();
  // The match runs up to the next heading, which fixes both the place of the content, after the
  // snippet, and the blank lines around it.
  EXPECT_THAT(Run(r, "file", true, true, "comprehensive").content,
              HasSubstr("> Futures explained\n\nFull text\n\n### 2."));
  // An empty style is tested too, so a missing value must not act like the comprehensive one.
  for (const std::string style : {"brief", "standard", ""}) {
    EXPECT_THAT(Run(r, "file", true, true, style).content, Not(HasSubstr("Full text"))) << style;
  }
  AggregatedResults bare;
  // The summary flag is on here, but with no summary to show the section must carry the fixed
  // sentence.
  EXPECT_THAT(Run(bare, "file").content,
              HasSubstr("## Executive Summary\n\nSearch results for the query are presented below.\n\n"));
}

TEST_F(FormatterTest, ActiveSchemesNeverReachTheOutput) {
  AggregatedResults r;
  r.query = "q";
  r.engines_used = {"e"};
  // Mixed case and a leading space or tab are included because the scheme test must trim and lower
  // the text first. Five entries are as many as the shortest lists show; a sixth would not be
  // rendered on every channel.
  const std::string bad[] = {"javascript:alert(1)", " JavaScript:alert(1)", "data:text/html,x",
                             "\tDATA:text/html,x", "vbscript:x"};
  int i = 0;
  for (const std::string& url : bad) {
    ++i;
    // The domain is a harmless "d" because Telegram prints that field as the link label without
    // passing it through PlainURL.
    r.results.push_back({.title = "t", .url = url, .snippet = "s", .domain = "d"});
    r.citations.push_back({.index = i, .url = url, .title = "c"});
  }
  r.total_sources = i;
  for (const std::string ch : {"cli", "file", "email", "discord", "telegram", "whatsapp", "web"}) {
    SCOPED_TRACE(ch);
    std::string got = Run(r, ch).content;
    // Lowering the output lets one search catch every spelling. The parameter is unsigned char
    // because tolower must not receive the negative values that UTF-8 bytes can have as char.
    std::transform(got.begin(), got.end(), got.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_THAT(got, Not(HasSubstr("javascript:")));
    // Works as a check only while no renderer has "data:" in its own fixed text; the file's
    // "Date:" label does not match.
    EXPECT_THAT(got, Not(HasSubstr("data:")));
    EXPECT_THAT(got, Not(HasSubstr("vbscript:")));
  }
}

TEST_F(FormatterTest, LinkTextAndTargetsCannotBreakOut) {
  AggregatedResults r;
  r.query = "q";
  // The title would close the link text early and start another link if its brackets were left as
  // they are, and the ")" in the address would end the target early.
  r.results = {{.title = "a](https://evil.com) [b", .url = "https://x.com/p (1)", .domain = "x.com"}};
  r.citations = {{.index = 1, .url = "https://x.com/p (1)", .title = "c]"}};
  // Brackets in the title get a backslash, while the address is percent-encoded: the space becomes
  // %20 and the parentheses %28 and %29.
  EXPECT_THAT(Run(r, "web").content,
              HasSubstr("- **[a\\](https://evil.com) \\[b](https://x.com/p%20%281%29)** — \n"));
  EXPECT_THAT(Run(r, "web").content, HasSubstr("| [c\\]](https://x.com/p%20%281%29) |"));
  // After that encoding no ")" is left in the target, so the Telegram escaping adds nothing to it.
  EXPECT_THAT(Run(r, "telegram").content, HasSubstr("   [x\\.com](https://x.com/p%20%281%29)\n"));
  // Square brackets mean nothing in HTML, so the title stays unchanged here and only the target is
  // encoded.
  EXPECT_THAT(Run(r, "email").content,
              HasSubstr("<a href=\"https://x.com/p%20%281%29\" style=\"color: #1a73e8;\">"
                        "a](https://evil.com) [b</a>"));
}

}  // namespace
}  // namespace ostrel::search::formatter
