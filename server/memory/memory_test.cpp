/*
 * Checks three things that need no database: which type names IsValid takes, the prompt text
 * FormatForPrompt makes from recalled memories, and the JSON of a memory and of a search result.
 * Texts are compared literally, so a change of wording, spacing or key order shows up here.
 */
#include "server/memory/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/runtime/json.h"

namespace ostrel::memory {
namespace {

TEST(IsValidTest, AcceptsExactlyTheSixTypes) {
  for (std::string_view t : kTypes) EXPECT_TRUE(IsValid(t)) << t;
  // Each value is a near miss: the match is exact, with no case folding, trimming or plural.
  for (std::string_view t : {"", "Fact", "facts", "FACT", " fact", "note"}) {
    EXPECT_FALSE(IsValid(t)) << t;
  }
}

// Sets just the fields that the expected prompt texts show; score, source and times keep their
// defaults.
RetrievalResult Retrieved(std::string type, std::string content, std::vector<std::string> tags = {}) {
  RetrievalResult r;
  r.memory.type = std::move(type);
  r.memory.content = std::move(content);
  r.memory.tags = std::move(tags);
  return r;
}

TEST(FormatForPromptTest, EmptyListGivesEmptyText) { EXPECT_EQ(FormatForPrompt({}), ""); }

TEST(FormatForPromptTest, SingleFactIsByteExact) {
  EXPECT_EQ(FormatForPrompt({Retrieved("fact", "Owner prefers dark mode", {"ui"})}),
            "## Recalled Memories\n"
            "\n"
            "The following information was retrieved from long-term memory and may be relevant:\n"
            "\n"
            "1. [Fact] Owner prefers dark mode (tags: ui)\n"
            "\n"
            "Use this information naturally in your response. Do not explicitly mention that you "
            "recalled memories unless asked.");
}

// A type outside the known set is not dropped: "mystery" is labelled [Fact]. Items without tags
// have no "(tags: ...)" part.
TEST(FormatForPromptTest, LabelsByTypeAndTagsJoined) {
  const std::string got = FormatForPrompt({
      Retrieved("preference", "a", {"x", "y"}),
      Retrieved("decision", "b"),
      Retrieved("entity", "c"),
      Retrieved("procedure", "d"),
      Retrieved("context", "e"),
      Retrieved("mystery", "f"),
      Retrieved("fact", "g"),
  });
  // The searched text runs from the blank line before item 1 to the start of the closing sentence,
  // so nothing can slip in between the items.
  EXPECT_NE(got.find("\n\n1. [Preference] a (tags: x, y)\n"
                     "2. [Decision] b\n"
                     "3. [Entity] c\n"
                     "4. [Procedure] d\n"
                     "5. [Context] e\n"
                     "6. [Fact] f\n"
                     "7. [Fact] g\n\nUse this"),
            std::string::npos)
      << got;
}

TEST(MemoryJsonTest, RecordOrderAndEmptyFieldsLeftOut) {
  Memory m{.id = "6f1c3a52-4c57-4f7e-9c1e-2b3d4e5f6a7b", .content = "Owner likes tea", .type = "preference"};
  m.source.origin = "user";
  m.confidence = 0.9;
  // The 250 microseconds print as ".00025": trailing zeros of the fraction are cut.
  m.created_at = m.updated_at = m.last_access =
      Time(std::chrono::seconds(1700000000)) + std::chrono::microseconds(250);
  // Empty session, run, embedding, tags and metadata give no key, but an access_count of 0 is
  // still written.
  EXPECT_EQ(json::MarshalOrdered(ToJson(m)),
            R"({"id":"6f1c3a52-4c57-4f7e-9c1e-2b3d4e5f6a7b","content":"Owner likes tea",)"
            R"("type":"preference","source":{"origin":"user"},"confidence":0.9,"access_count":0,)"
            R"("created_at":"2023-11-14T22:13:20.00025Z","updated_at":"2023-11-14T22:13:20.00025Z",)"
            R"("last_access":"2023-11-14T22:13:20.00025Z"})");

  m.source = {.session_id = "s", .run_id = "r", .origin = "extraction"};
  m.embedding = {0.1f, -1.0f};
  m.tags = {"a"};
  m.metadata = {{"k", "v"}};
  const std::string full = json::MarshalOrdered(ToJson(RetrievalResult{m, 0.5}));
  EXPECT_NE(full.find(R"("source":{"session_id":"s","run_id":"r","origin":"extraction"},)"
                      R"("embedding":[0.1,-1],"tags":["a"],"confidence":0.9)"),
            std::string::npos)
      << full;
  // The first two braces close the metadata and the memory, so score is the memory's sibling, not
  // one of its fields.
  EXPECT_NE(full.find(R"("metadata":{"k":"v"}},"score":0.5})"), std::string::npos) << full;
}

}  // namespace
}  // namespace ostrel::memory
