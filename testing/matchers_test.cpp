/*
 * Tests the matchers and printers on Error, Status, Result and std::optional<Error>, with matches
 * and with rejections through Not(). Where the failure text matters, ExplainMatchResult runs a
 * matcher into a listener, so a mismatch can be inspected without failing the test. Two sentinels
 * with equal text let the ErrorIs cases tell identity from text.
 */
#include "testing/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/runtime/error.h"

namespace ostrel::testing {
namespace {

using ::testing::DescribeMatcher;
using ::testing::ExplainMatchResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StringMatchResultListener;

constexpr Sentinel kErrFirst{"first"};
constexpr Sentinel kErrSameText{"first"};  // same text, different identity

Result<int> Value(int v) { return v; }
Result<int> Failure(const Sentinel& s) { return Fail(s); }

TEST(ErrorIsTest, MatchesSentinelThroughTheChainInEveryShape) {
  // The sentinel sits two wraps down, so a matcher that looked only at the outermost error would
  // fail here.
  const Error wrapped = Wrap(Wrap(kErrFirst, "inner"), "outer");
  EXPECT_THAT(wrapped, ErrorIs(kErrFirst));
  EXPECT_THAT(Status(Fail(wrapped)), ErrorIs(kErrFirst));
  EXPECT_THAT(Result<std::string>(Fail(wrapped)), ErrorIs(kErrFirst));
  EXPECT_THAT(std::optional<Error>(wrapped), ErrorIs(kErrFirst));
  EXPECT_THAT(Error::WithCause("custom text", kErrFirst), ErrorIs(kErrFirst));

  // A table of expected errors may hold them as `const Error&`.
  const Error& want = kErrFirst;
  // want is an Error, not a Sentinel, so this picks the overload that takes the sentinel out of
  // the expected error.
  EXPECT_THAT(wrapped, ErrorIs(want));
}

TEST(ErrorIsTest, RejectsOtherErrorsAndSuccess) {
  EXPECT_THAT(Error(kErrSameText), Not(ErrorIs(kErrFirst)));     // identity, not text
  EXPECT_THAT(Error("first"), Not(ErrorIs(kErrFirst)));          // plain error with that text
  EXPECT_THAT(Value(1), Not(ErrorIs(kErrFirst)));
  EXPECT_THAT(OkStatus(), Not(ErrorIs(kErrFirst)));
  EXPECT_THAT(std::optional<Error>(), Not(ErrorIs(kErrFirst)));
  // An expected error without a sentinel gives the matcher a null pointer, which matches nothing,
  // not even a real error.
  EXPECT_THAT(Error(kErrFirst), Not(ErrorIs(Error("no sentinel"))));
}

TEST(ErrorIsTest, ExplainsWithTheErrorText) {
  StringMatchResultListener listener;
  // The error text goes to the listener before identity is compared, so it is there although the
  // match fails.
  EXPECT_FALSE(ExplainMatchResult(ErrorIs(kErrFirst), Failure(kErrSameText), &listener));
  EXPECT_THAT(listener.str(), HasSubstr("\"first\""));
  EXPECT_THAT(DescribeMatcher<Status>(ErrorIs(kErrFirst)), HasSubstr("Is \"first\""));

  StringMatchResultListener ok_listener;
  EXPECT_FALSE(ExplainMatchResult(ErrorIs(kErrFirst), Value(3), &ok_listener));
  EXPECT_THAT(ok_listener.str(), HasSubstr("not an error"));
}

TEST(IsOkTest, MatchesSuccessOnly) {
  EXPECT_THAT(OkStatus(), IsOk());
  EXPECT_THAT(Value(0), IsOk());
  EXPECT_THAT(std::optional<Error>(), IsOk());
  EXPECT_THAT(Status(Fail("boom")), Not(IsOk()));
  EXPECT_THAT(Failure(kErrFirst), Not(IsOk()));

  StringMatchResultListener listener;
  EXPECT_FALSE(ExplainMatchResult(IsOk(), Status(Fail("disk full")), &listener));
  EXPECT_THAT(listener.str(), HasSubstr("disk full"));
}

TEST(IsOkAndHoldsTest, MatchesTheValue) {
  EXPECT_THAT(Value(7), IsOkAndHolds(7));
  EXPECT_THAT(Value(7), IsOkAndHolds(::testing::Gt(5)));
  EXPECT_THAT(Result<std::string>("hello world"), IsOkAndHolds(HasSubstr("world")));
  EXPECT_THAT(Value(7), Not(IsOkAndHolds(8)));
  EXPECT_THAT(Failure(kErrFirst), Not(IsOkAndHolds(7)));

  StringMatchResultListener listener;
  // 7 is the actual value: the explanation prints it whether or not the inner matcher accepts it.
  EXPECT_FALSE(ExplainMatchResult(IsOkAndHolds(8), Value(7), &listener));
  EXPECT_THAT(listener.str(), HasSubstr("7"));
  StringMatchResultListener error_listener;
  EXPECT_FALSE(ExplainMatchResult(IsOkAndHolds(8), Failure(kErrFirst), &error_listener));
  EXPECT_THAT(error_listener.str(), HasSubstr("\"first\""));
  // The type is spelled out because this matcher becomes concrete only on conversion to a Matcher
  // of a known type.
  EXPECT_THAT(DescribeMatcher<Result<int>>(IsOkAndHolds(8)), HasSubstr("is OK and has a value that"));
}

TEST(PrintToTest, ShowsErrorTextAndValues) {
  EXPECT_EQ(::testing::PrintToString(Value(42)), "OK(42)");
  EXPECT_EQ(::testing::PrintToString(OkStatus()), "OK");
  // The message is printed as a string, hence the quotes.
  EXPECT_EQ(::testing::PrintToString(Failure(kErrFirst)), "Error(\"first\")");
}

}  // namespace
}  // namespace ostrel::testing
