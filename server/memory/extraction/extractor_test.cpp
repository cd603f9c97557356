/*
 * Exercises the extraction pipeline's pure steps without a model or database: parsing a model
 * reply into items, spotting transient content and tool output, filtering items by both signals,
 * and filling in configuration defaults. Most tests are tables of named rows, each run under a
 * trace that puts the row's name into a failure message. The rows sit in pairs on either side of a
 * boundary, so a changed threshold, pattern or marker breaks a specific row. The parser is checked
 * for what it returns and for its error text, the filters for their verdicts and counts.
 */
#include "server/memory/extraction/extractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::memory::extraction {
namespace {

using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseExtractionResponseTest, CutsTheArrayOutOfTheReply) {
  // The array stands between prose and a code fence, so the parser has to find it. The inner tags
  // array matters too: cutting at the first closing bracket would end the text after "drinks" and
  // leave broken JSON. The unknown key "extra" must be ignored rather than refused.
  const std::string fenced =
      "Here is what I found:\n```json\n"
      R"([{"content": "Owner prefers tea", "type": "preference", "tags": ["drinks"], "confidence": 0.9,)"
      R"( "volatile": false, "extra": 1}])"
      "\n```\nDone.";
  Result<std::vector<ExtractionItem>> items = ParseExtractionResponse(fenced);
  ASSERT_THAT(items, IsOk());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0], (ExtractionItem{.content = "Owner prefers tea",
                                         .type = "preference",
                                         .tags = {"drinks"},
                                         .confidence = 0.9,
                                         .is_volatile = false}));

  // An empty array is a successful answer with no items, distinct from a reply that holds no array
  // at all.
  Result<std::vector<ExtractionItem>> empty = ParseExtractionResponse("[]");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());

  // Missing and null keys leave zero values.
  Result<std::vector<ExtractionItem>> sparse = ParseExtractionResponse(R"([{"content": "x", "tags": null}])");
  ASSERT_THAT(sparse, IsOk());
  EXPECT_EQ((*sparse)[0], ExtractionItem{.content = "x"});
}

TEST(ParseExtractionResponseTest, RefusesRepliesWithoutAValidArray) {
  struct Case {
    std::string name, reply, want_prefix;
  };
  // Two kinds of refusal are told apart: no opening bracket followed by a closing one, and a
  // bracketed span that does not parse into items. A wrong element type fails the whole reply, so
  // a quoted confidence is not converted to a number. The deeply nested rows must come back as an
  // ordinary error naming the limit of 256 levels.
  const Case cases[] = {
      {"no bracket", "nothing to remember", "no JSON array found in response"},
      {"only a closing bracket", "nothing ] here", "no JSON array found in response"},
      {"closing before opening", "] and then [", "no JSON array found in response"},
      {"malformed json", R"([{"content": "x",]])", "parse extraction JSON: "},
      {"quoted confidence", R"([{"content": "x", "confidence": "0.9"}])", "parse extraction JSON: "},
      {"tag that is no string", R"([{"content": "x", "tags": [1]}])", "parse extraction JSON: "},
      {"element that is no object", R"(["x"])", "parse extraction JSON: "},
      {"nested 200,000 levels (arrays)", "[" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "]",
       "parse extraction JSON: JSON nested deeper than 256 levels"},
      {"nested 200,000 levels (objects)", R"([{"content": "x", "tags": )" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}]",
       "parse extraction JSON: JSON nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<ExtractionItem>> got = ParseExtractionResponse(c.reply);
    // The assertion has to come before error() is read, since a successful result holds no error.
    // It also ends the whole test, so later rows do not run after such a failure.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), StartsWith(c.want_prefix));
    // The missing-array message is fixed and must match in full, while parse errors carry a
    // further detail, so only their beginning is compared.
    if (c.want_prefix == "no JSON array found in response") {
      EXPECT_EQ(got.error().message(), c.want_prefix);
    }
  }
}

TEST(VolatilityTest, PhrasesAndPatternsMarkTransientContent) {
  struct Case {
    std::string name, text;
    bool want;
  };
  // Near misses show where the patterns stop. "a/b" has one slash segment where the path pattern
  // wants at least two after a boundary; "serving on" needs a following space, which the end of
  // the text does not give; "error: oops" has 4 characters after the prefix where 20 are required.
  const Case cases[] = {
      {"file named phrase", "The user's configuration is in a file named settings.yaml", true},
      {"phrase in capitals", "The DIRECTORY CONTAINS three folders", true},
      {"unix path", "Notes live under /home/dana/notes", true},
      {"single path segment", "The user likes a/b testing", false},
      {"windows path", "Saved to C:\\Users\\dana", true},
      {"home path", "Config is at ~/.config/app", true},
      {"file extension", "Edit main.cpp first", true},
      {"dot file", "Keep secrets in .env files", true},
      {"test count", "12 tests passed this time", true},
      {"coverage", "coverage is 81.5% now", true},
      {"commit hash", "see commit 1a2b3c4d for it", true},
      {"port", "the server listens on port 8080", true},
      {"pid", "PID 4242 is hung", true},
      {"serving on, trailing space", "serving on localhost", true},
      {"serving at end of text", "the app is serving on", false},
      {"http status", "the API gave HTTP 404", true},
      {"http verb and path", "call POST /users to add one", true},
      {"currently", "The user is currently in Berlin", true},
      {"long error", "error: something went wrong with the thing", true},
      {"short error", "error: oops", false},
      {"plain preference", "The user prefers tabs over spaces for indentation", false},
      {"plain decision", "The user chose SvelteKit for the frontend", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsVolatileContent(c.text), c.want);
  }
}

TEST(VolatilityTest, ToolOutputMarkers) {
  struct Case {
    std::string name, text;
    bool want;
  };
  // Markers are plain substrings searched in lowercased text, so "OUTPUT:" matches "output:". The
  // prompt marker is a dollar sign plus a space, which "$5" lacks. The fence marker needs a
  // newline right after the backticks, so "```go" does not match.
  const Case cases[] = {
      {"output marker in capitals", "Command OUTPUT: ok", true},
      {"shell prompt", "Run $ make to build", true},
      {"dollar without space", "It costs $5", false},
      {"plain fence", "```\ncode\n```", true},
      {"fence with language", "```go\ncode", false},
      {"build failed", "The Build Failed twice", true},
      {"warning", "warning: unused", true},
      {"plain answer", "Noted, I'll use tabs from now on.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikeToolOutput(c.text), c.want);
  }
}

TEST(FilterExtractionItemsTest, RejectsVolatileAndToolObservedItems) {
  struct Case {
    std::string name;
    ExtractionItem item;
    bool tool_output;
    bool want_kept;
  };
  // This text must match no volatile phrase or pattern; otherwise the rows using it would be
  // rejected for their content and not test the confidence rules.
  const std::string plain = "The user prefers tabs over spaces";
  // Both limits are exclusive for rejection: 0.9 passes the volatile rule and 0.89 fails, 0.85
  // passes the tool-output rule and 0.84 fails. Volatile content is rejected even at 0.99. The
  // tool-output rule binds only the exact type "fact", and the last row shows that no general
  // minimum confidence is applied here.
  const Case cases[] = {
      {"volatile at 0.9", {.content = plain, .type = "fact", .confidence = 0.9, .is_volatile = true}, false, true},
      {"volatile at 0.89", {.content = plain, .type = "fact", .confidence = 0.89, .is_volatile = true}, false, false},
      {"volatile content", {.content = "A file called notes.txt exists", .type = "fact", .confidence = 0.99}, false,
       false},
      {"tool output, fact at 0.84", {.content = plain, .type = "fact", .confidence = 0.84}, true, false},
      {"tool output, fact at 0.85", {.content = plain, .type = "fact", .confidence = 0.85}, true, true},
      {"tool output, preference at 0.7", {.content = plain, .type = "preference", .confidence = 0.7}, true, true},
      {"tool output, made-up type at 0.8", {.content = plain, .type = "habit", .confidence = 0.8}, true, true},
      {"no tool output, fact at 0.5", {.content = plain, .type = "fact", .confidence = 0.5}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterOutcome got = FilterExtractionItems({c.item}, c.tool_output);
    EXPECT_EQ(got.kept.size(), c.want_kept ? 1u : 0u);
    EXPECT_EQ(got.rejected, c.want_kept ? 0 : 1);
  }

  // "b.txt" is rejected by the file-name pattern despite its 0.9 confidence. The survivors must
  // keep their input order.
  FilterOutcome mixed = FilterExtractionItems(
      {{.content = "a", .confidence = 0.9}, {.content = "b.txt", .confidence = 0.9}, {.content = "c", .confidence = 0.9}},
      false);
  ASSERT_EQ(mixed.kept.size(), 2u);
  EXPECT_EQ(mixed.kept[0].content, "a");
  EXPECT_EQ(mixed.kept[1].content, "c");
  EXPECT_EQ(mixed.rejected, 1);
}

TEST(ExtractorTest, ConfigDefaultsApplyOnlyToZero) {
  // Reading the configuration needs none of the collaborators, so null pointers suffice here.
  Extractor defaults(nullptr, nullptr, nullptr, nullptr, Config{});
  EXPECT_EQ(defaults.config().max_tokens, 1024);
  EXPECT_DOUBLE_EQ(defaults.config().min_confidence, 0.6);
  EXPECT_EQ(defaults.config().max_extractions, 5);
  // Zero stands for "not set" and gets the default; a negative value is kept as given.
  Extractor negative(nullptr, nullptr, nullptr, nullptr, Config{.max_tokens = -1, .max_extractions = -2});
  EXPECT_EQ(negative.config().max_tokens, -1);
  EXPECT_EQ(negative.config().max_extractions, -2);
}

TEST(ExtractorTest, SystemPromptCarriesTheOutputContract) {
  // These sentences are pinned because other steps rely on them: the parser accepts the empty
  // array the prompt asks for, and the filter holds facts drawn from tool output to a higher
  // confidence.
  const std::string_view p = SystemPrompt();
  EXPECT_THAT(std::string(p), HasSubstr("ONLY information worth remembering long-term across future conversations"));
  EXPECT_THAT(std::string(p), HasSubstr("Output a JSON array. If nothing is worth extracting, output an empty array []."));
  EXPECT_THAT(std::string(p), HasSubstr("Extract facts based on what the USER explicitly states, asks for, or decides."));
  EXPECT_THAT(std::string(p), HasSubstr("Do NOT extract observations the assistant made from tool results."));
}

}  // namespace
}  // namespace ostrel::memory::extraction
