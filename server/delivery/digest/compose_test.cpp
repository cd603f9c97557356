/*
 * Pins the exact text ComposeDigest produces, since it goes into the outbox as is. The rows are
 * built in memory with just a body, so no database or router is needed. One test covers headings,
 * numbering and the fields left empty, the other the 100-byte limit on a line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/runtime/utf8.h"
#include "server/delivery/digest/digest.h"

namespace ostrel::delivery::digest {
namespace {

std::vector<OutboxEntry> Bodies(std::vector<std::string> bodies) {
  std::vector<OutboxEntry> out;
  for (std::string& b : bodies) out.push_back(OutboxEntry{.body = std::move(b)});
  return out;
}

TEST(ComposeDigestTest, TitleBodyAndLines) {
  // The empty middle row still counts towards the three items and keeps its number.
  const OutboundDelivery d = ComposeDigest("proactive", Bodies({"first", "", "two\nlines"}));
  EXPECT_EQ(d.category, "digest");
  EXPECT_EQ(d.urgency, "low");
  EXPECT_EQ(d.title, "Proactive Digest (3 items)");
  EXPECT_EQ(d.body, "**Proactive Digest** (3 items)\n\n1. first\n2. (no content)\n3. two lines");
  EXPECT_EQ(d.id.size(), 36u);
  EXPECT_TRUE(d.idempotency_key.empty());
  EXPECT_FALSE(d.origin);
  EXPECT_TRUE(d.target_channel.empty());
  // Just the first letter changes: the underscore stays, and one row still reads "items".
  EXPECT_EQ(ComposeDigest("task_complete", Bodies({"a"})).title, "Task_complete Digest (1 items)");
  EXPECT_EQ(ComposeDigest("", Bodies({"a"})).title, "General Digest (1 items)");
}

TEST(ComposeDigestTest, LongLinesAreCutAtACharacterBoundary) {
  const std::string ascii(150, 'a');
  // 150 bytes are cut to 100 before the dots are added, so the text takes 103.
  EXPECT_EQ(ComposeDigest("proactive", Bodies({ascii})).body,
            "**Proactive Digest** (1 items)\n\n1. " + std::string(100, 'a') + "...");
  // 99 ASCII bytes then a three-byte character straddling byte 100: the cut
  // moves back before it.
  const std::string multibyte = std::string(99, 'b') + "\xE2\x82\xAC" + "tail";
  const std::string body = ComposeDigest("proactive", Bodies({multibyte})).body;
  EXPECT_TRUE(utf8::Valid(body));
  EXPECT_EQ(body, "**Proactive Digest** (1 items)\n\n1. " + std::string(99, 'b') + "...");
  // Exactly 100 bytes is left whole.
  EXPECT_EQ(ComposeDigest("proactive", Bodies({std::string(100, 'c')})).body,
            "**Proactive Digest** (1 items)\n\n1. " + std::string(100, 'c'));
}

}  // namespace
}  // namespace ostrel::delivery::digest
