/*
 * Exercises the header list through its public methods: lookup without regard to case, replacement
 * and removal of duplicates, and the difference between an empty value and an absent field.
 */
#include "lib/http/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HeadersTest, NamesMatchWithoutCaseAndKeepTheirSpelling) {
  Headers h{{"Content-Type", "application/json"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "application/json");
  EXPECT_THAT(h.Values("SET-COOKIE"), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(h.Get("Set-Cookie"), "a=1");  // the first of several
  // A prefix of a stored name is not a match.
  EXPECT_FALSE(h.Has("Content"));
  EXPECT_EQ(h.Get("X-Missing"), "");
  EXPECT_THAT(h.Values("X-Missing"), IsEmpty());
  EXPECT_EQ(h.fields()[1].name, "set-cookie");
}

TEST(HeadersTest, SetReplacesEveryValueAtTheFirstPlace) {
  Headers h{{"A", "1"}, {"X-Tag", "x"}, {"B", "2"}, {"x-tag", "y"}};
  // Both "X-Tag" and "x-tag" match: the first slot takes the new spelling and value, the second is
  // erased, and "B" moves up.
  h.Set("X-TAG", "z");
  EXPECT_THAT(h.fields(), ElementsAre(Headers::Field{"A", "1"}, Headers::Field{"X-TAG", "z"},
                                      Headers::Field{"B", "2"}));
  h.Set("C", "3");  // absent: appended
  EXPECT_EQ(h.fields().back(), (Headers::Field{"C", "3"}));

  // The list now holds A, X-TAG, B, C and c; removing "C" takes out both spellings and leaves
  // three.
  h.Add("c", "4");
  h.Remove("C");
  EXPECT_FALSE(h.Has("c"));
  EXPECT_EQ(h.size(), 3u);
  h.Remove("Nothing");  // no such field: no change
  EXPECT_EQ(h.size(), 3u);
}

TEST(HeadersTest, EmptyValueIsPresent) {
  Headers h;
  h.Add("X-Empty", "");
  EXPECT_TRUE(h.Has("x-empty"));
  EXPECT_EQ(h.Get("x-empty"), "");
}

}  // namespace
}  // namespace ostrel::http
