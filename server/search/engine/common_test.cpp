/*
 * Pins the shared helpers that need no network: host extraction, the retry decision, query
 * encoding and key masking. The cases fix exact texts, because retries depend on the words in an
 * error message.
 */
#include "server/search/engine/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::search::engine {
namespace {

TEST(ExtractHostTest, Table) {
  struct Case {
    std::string url, want;
  };
  // Covers case kept, port and brackets dropped, user info skipped, and "" for text without a
  // scheme.
  const Case cases[] = {
      {"https://Docs.Example.org:8443/a?b", "Docs.Example.org"},
      {"http://[::1]:8080/x", "::1"},
      {"https://user:pw@host.com/", "host.com"},
      {"example.com/path", ""},
      {"", ""},
      {"https://a.com", "a.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractHost(c.url), c.want) << c.url;
}

TEST(IsTemporaryErrorTest, WordsAsWritten) {
  EXPECT_TRUE(IsTemporaryError(Error("dial: i/o timeout")));
  EXPECT_TRUE(IsTemporaryError(Error("connect failed: connection refused")));
  EXPECT_TRUE(IsTemporaryError(Error("transport error: unexpected EOF")));
  EXPECT_TRUE(IsTemporaryError(Error("read: connection reset by peer")));
  EXPECT_FALSE(IsTemporaryError(Error("Timeout waiting")));
  EXPECT_FALSE(IsTemporaryError(Error("eof")));
  // Neither the kind nor the wording of this error asks for a retry, as the capital T defeats the
  // match.
  EXPECT_FALSE(ClientCore::ShouldRetry(Error("Timeout waiting")));
  EXPECT_TRUE(ClientCore::ShouldRetry(Error(kErrEngineUnavailable)));
  // Same kind as the line above, but the bad request marker overrules it.
  EXPECT_FALSE(ClientCore::ShouldRetry(BadRequest("search engine unavailable: bad request")));
  EXPECT_TRUE(Is(BadRequest("x"), kErrEngineUnavailable));
}

TEST(EncodeQueryTest, SortedAndEscaped) {
  EXPECT_EQ(EncodeQuery({{"q", "a b&c=d/é"}, {"count", "10"}, {"e", ""}}),
            "count=10&e=&q=a+b%26c%3Dd%2F%C3%A9");
}

TEST(MaskTest, EveryOccurrence) {
  // The key occurs alone and twice in a row, so a scan that skipped too far after a replacement
  // would show.
  ClientCore core("x", "k3y", log::Default(), {});
  EXPECT_EQ(core.Mask("k3y and k3yk3y"), "•••• and ••••••••");
  const Error masked = core.Mask(Wrap(Error(kErrAuthFailed), "token k3y"));
  EXPECT_EQ(masked.message(), "token ••••: search engine authentication failed");
  EXPECT_TRUE(Is(masked, kErrAuthFailed));
  ClientCore keyless("x", "", log::Default(), {});
  EXPECT_EQ(keyless.Mask("abc"), "abc");
}

}  // namespace
}  // namespace ostrel::search::engine
