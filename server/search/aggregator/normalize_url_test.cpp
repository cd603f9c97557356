/*
 * Checks NormalizeURL through a table of inputs and expected texts, run by a single loop. The rows
 * cover what is dropped, what is kept and how the rest is encoded again, then addresses that do
 * not parse and come back merely lower-cased.
 */
#include "server/search/aggregator/normalize_url.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::search::aggregator {
namespace {

TEST(NormalizeURLTest, WritesTheComparableForm) {
  struct Case {
    std::string name, in, want;
  };
  // Expected escapes are in lower case, such as "%2f", because the whole result is lower-cased
  // after encoding. That is also why "Ref" is wanted as "ref" although the parameter "ref" itself
  // is dropped.
  const Case cases[] = {
      {"scheme, host case, slash, tracking, order, fragment",
       "http://Example.COM/Path/?utm_source=x&b=2&a=1#frag", "https://example.com/path?a=1&b=2"},
      {"already normal", "https://example.com/path?a=1&b=2", "https://example.com/path?a=1&b=2"},
      {"port 80 of http", "http://example.com:80/x", "https://example.com/x"},
      {"port 443 of an http address", "http://example.com:443/", "https://example.com"},
      {"other port kept", "https://example.com:8443/x", "https://example.com:8443/x"},
      {"empty port", "http://example.com:/x", "https://example.com/x"},
      {"every tracking name, case-sensitive",
       "https://e.com/x?utm_medium=a&utm_campaign=b&utm_term=c&utm_content=d&ref=e&fbclid=f"
       "&gclid=g&mc_cid=h&mc_eid=i&source=j&affiliate=k&Ref=keep",
       "https://e.com/x?ref=keep"},
      {"values of one name keep their order", "https://e.com/x?b=2&a=3&b=1",
       "https://e.com/x?a=3&b=2&b=1"},
      {"spaces become plus", "https://e.com/s?q=hello world&x=a+b%20c",
       "https://e.com/s?q=hello+world&x=a+b+c"},
      {"names and values encoded",
       "https://e.com/s?k%2Fy=a/b&e=", "https://e.com/s?e=&k%2fy=a%2fb"},
      {"parameters with semicolons or bad escapes are lost", "https://e.com/?a=1;b=2&c=%zz&d=3",
       "https://e.com?d=3"},
      {"empty query after cleaning", "https://e.com/x?utm_source=y", "https://e.com/x"},
      {"question mark alone is kept", "https://e.com/a?", "https://e.com/a?"},
      {"encoded slash kept when no slash is cut", "https://e.com/a%2Fb", "https://e.com/a%2fb"},
      {"encoded slash decoded once the final slash goes", "https://e.com/a%2Fb/",
       "https://e.com/a/b"},
      {"non-ASCII path escaped", "https://e.com/über/", "https://e.com/%c3%bcber"},
      {"non-ASCII host escaped", "https://Bücher.de/", "https://b%c3%bccher.de"},
      {"user info kept", "https://User:Pw@e.com/", "https://user:pw@e.com"},
      {"no scheme, with host", "//Example.com/x/", "//example.com/x"},
      {"opaque", "mailto:User@Example.com", "mailto:user@example.com"},
      {"IPv6 literal loses its brackets with the port", "https://[::1]:443/x", "https://::1/x"},
      {"space in host does not parse", "https://exa mple.com/", "https://exa mple.com/"},
      {"bad escape in path does not parse", "https://E.com/%zz", "https://e.com/%zz"},
      {"bad port does not parse", "https://E.com:8a/x", "https://e.com:8a/x"},
      {"control character does not parse", "https://E.com/\x01", "https://e.com/\x01"},
      {"colon in a relative first segment does not parse", "1A:b/c", "1a:b/c"},
      {"leading colon does not parse", ":Foo", ":foo"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the later rows run after a mismatch.
    EXPECT_EQ(NormalizeURL(c.in), c.want);
  }
}

}  // namespace
}  // namespace ostrel::search::aggregator
