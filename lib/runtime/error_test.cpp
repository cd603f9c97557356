/*
 * Tests error identity, message text, typed details and the Result wrapper through the public
 * interface. Most cases build a small chain or a joined error, then check both what it must match
 * and what it must not. Two sentinels with equal text and one detail type are shared by the cases.
 */
#include "lib/runtime/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ostrel {
namespace {

constexpr Sentinel kErrA{"a happened"};
constexpr Sentinel kErrB{"a happened"};  // same text, different identity

// Minimal detail type, here to be found again by its dynamic type through As().
struct Category final : ErrorDetail {
  explicit Category(std::string n) : name(std::move(n)) {}
  std::string name;
};

TEST(ErrorTest, SentinelIdentitySurvivesWrapping) {
  // The sentinel converts implicitly to an Error, so this chain has three links, and each Wrap
  // puts its context in front.
  Error e = Wrap(Wrap(kErrA, "store: get \"k\""), "api");
  EXPECT_EQ(e.message(), "api: store: get \"k\": a happened");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_FALSE(Is(e, kErrB)) << "identity, not text";
  EXPECT_FALSE(Is(Error("a happened"), kErrA));
}

TEST(ErrorTest, CustomMessagesKeepTheirCauseAndSentinel) {
  Error mid = Error::WithCause("failed to load env file: x", Error(kErrA));
  EXPECT_TRUE(Is(mid, kErrA));
  Error custom = Error::FromSentinel(kErrB, "rate limit: slow down");
  EXPECT_TRUE(Is(custom, kErrB));
  EXPECT_EQ(custom.message(), "rate limit: slow down");
}

TEST(ErrorTest, DetailIsFoundThroughTheChain) {
  Error base = Error::WithDetail("boom", std::make_shared<Category>("timeout"));
  Error wrapped = Wrap(base, "db");
  // The outer link has no detail of its own, so this only passes if As() follows the cause.
  ASSERT_NE(wrapped.As<Category>(), nullptr);
  EXPECT_EQ(wrapped.As<Category>()->name, "timeout");
  EXPECT_EQ(Error("plain").As<Category>(), nullptr);
}

TEST(ErrorTest, ResultCarriesEitherSide) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(kErrA);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(Is(f(false).error(), kErrA));
}

TEST(ErrorTest, ResultAcceptsThePlainExpectedShapes) {
  Result<int> seven = 7;
  EXPECT_TRUE(seven == 7);
  // A failed Result compares unequal to a value instead of throwing.
  EXPECT_FALSE(Result<int>(Fail(kErrA)) == 7);
  // transform() returns a plain std::expected, so this line relies on the converting constructor
  // of Result.
  Result<std::string> text = seven.transform([](int n) { return std::to_string(n); });
  EXPECT_EQ(text.value(), "7");
  // Assigns a failure over a held value, which must switch the Result to its error side.
  text = Fail(kErrA);
  EXPECT_TRUE(Is(text.error(), kErrA));
  std::expected<int, Error> plain = std::unexpected(Error(kErrB));
  Result<int> from_plain = plain;
  EXPECT_TRUE(Is(from_plain.error(), kErrB));
  Status done;
  EXPECT_TRUE(done.has_value()) << "a default Status is success";
  done = Fail("late");
  EXPECT_EQ(done.error().message(), "late");
}

TEST(ErrorTest, JoinedErrorsAreAllReachable) {
  // One member has only a sentinel and the other only a detail, so Is() and As() must each search
  // the joined list.
  Error joined = Error::Join({Error(kErrA), Error::WithDetail("boom", std::make_shared<Category>("crash"))});
  EXPECT_EQ(joined.message(), "a happened\nboom");
  Error wrapped = Wrap(joined, "tool");
  EXPECT_TRUE(Is(wrapped, kErrA));
  EXPECT_FALSE(Is(wrapped, kErrB));
  ASSERT_NE(wrapped.As<Category>(), nullptr);
  EXPECT_EQ(wrapped.As<Category>()->name, "crash");
  // The wrapper's own joined list is empty; the two errors sit on its cause.
  EXPECT_EQ(wrapped.cause()->joined().size(), 2u);
}

TEST(ErrorTest, OsErrorsReadLikeGoAndCarryTheirKind) {
  Error missing = OsError("open", "/x/y", ENOENT);
  EXPECT_EQ(missing.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(missing, kErrNotExist));
  EXPECT_TRUE(Is(Wrap(OsError("mkdir", "/a", EEXIST), "create dir"), kErrExist));
  EXPECT_TRUE(Is(OsError("open", "/root/x", EACCES), kErrPermission));
  // An empty path must not leave a double space or a stray separator before the colon.
  EXPECT_TRUE(Is(OsError("kill", "", EPERM), kErrPermission));
  // ENOSPC has no sentinel of its own, so only the text identifies it.
  Error other = OsError("write", "", ENOSPC);
  EXPECT_EQ(other.message(), "write: no space left on device");
  EXPECT_FALSE(Is(other, kErrNotExist));
  EXPECT_EQ(ErrnoText(EAGAIN), "resource temporarily unavailable");
}

}  // namespace
}  // namespace ostrel
