/*
 * Table checks of Split and String, including keys without a lane and a number that no enumerator
 * has.
 */
#include "server/gateway/lane/lane.h"

#include <gtest/gtest.h>

namespace ostrel::gateway::lane {
namespace {

TEST(LaneTest, SplitsByPrefixInOrder) {
  struct Case {
    std::string_view key;
    Name lane;
    std::string_view rest;
  };
  // Only the first colon ends the prefix, so "cron:job:1" leaves "job:1". "mainx:abc" begins with
  // "main" but has an 'x' where the colon must stand, so the whole key comes back.
  const Case cases[] = {
      {"main:abc", Name::kMain, "abc"},
      {"main:", Name::kMain, ""},
      {"main", Name::kNone, "main"},
      {"cron:job:1", Name::kCron, "job:1"},
      {"subagent:x", Name::kSubagent, "x"},
      {"nested:y", Name::kNested, "y"},
      {"scheduler:t:e", Name::kNone, "scheduler:t:e"},
      {"", Name::kNone, ""},
      {"mainx:abc", Name::kNone, "mainx:abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SplitKey got = Split(c.key);
    EXPECT_EQ(got.lane, c.lane);
    EXPECT_EQ(got.rest, c.rest);
  }
}

TEST(LaneTest, NamesPrintAndUnknownIsEmpty) {
  EXPECT_EQ(String(Name::kMain), "main");
  EXPECT_EQ(String(Name::kNested), "nested");
  EXPECT_EQ(String(Name::kNone), "");
  EXPECT_EQ(String(static_cast<Name>(7)), "");
}

}  // namespace
}  // namespace ostrel::gateway::lane
