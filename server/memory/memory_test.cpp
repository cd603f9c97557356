#include "server/memory/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::memory {
namespace {

TEST(IsValidTest, AcceptsExactlyTheSixTypes) {
  for (std::string_view t : kTypes) EXPECT_TRUE(IsValid(t)) << t;
  for (std::string_view t : {"", "Fact", "facts", "FACT", " fact", "note"}) {
    EXPECT_FALSE(IsValid(t)) << t;
  }
}

RetrievalResult Result(std::string type, std::string content, std::vector<std::string> tags = {}) {
  RetrievalResult r;
  r.memory.type = std::move(type);
  r.memory.content = std::move(content);
  r.memory.tags = std::move(tags);
  return r;
}

TEST(FormatForPromptTest, EmptyListGivesEmptyText) { EXPECT_EQ(FormatForPrompt({}), ""); }

TEST(FormatForPromptTest, SingleFactIsByteExact) {
  EXPECT_EQ(FormatForPrompt({Result("fact", "Owner prefers dark mode", {"ui"})}),
            "## Recalled Memories\n"
            "\n"
            "The following information was retrieved from long-term memory and may be relevant:\n"
            "\n"
            "1. [Fact] Owner prefers dark mode (tags: ui)\n"
            "\n"
            "Use this information naturally in your response. Do not explicitly mention that you "
            "recalled memories unless asked.");
}

TEST(FormatForPromptTest, LabelsByTypeAndTagsJoined) {
  const std::string got = FormatForPrompt({
      Result("preference", "a", {"x", "y"}),
      Result("decision", "b"),
      Result("entity", "c"),
      Result("procedure", "d"),
      Result("context", "e"),
      Result("mystery", "f"),
      Result("fact", "g"),
  });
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

}  // namespace
}  // namespace ostrel::memory
