/*
 * Checks both ways out of Guard: a callable that returns has its result passed on, and one that
 * throws yields an error with the prefix, the thrown text and a PanicDetail. The presence of that
 * detail is what separates a panic from a failure the callable chose to return.
 */
#include "lib/runtime/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "testing/matchers.h"

namespace ostrel {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;

constexpr Sentinel kErrHook{"hook failed"};

TEST(GuardTest, PassesResultsThrough) {
  int calls = 0;
  Status void_ok = Guard([&] { ++calls; });
  EXPECT_THAT(void_ok, IsOk());
  EXPECT_EQ(calls, 1);
  Result<std::string> value = Guard([] { return std::string("v"); });
  EXPECT_THAT(value, IsOkAndHolds("v"));
  // A returned failure is the callable's own answer, not a panic.
  Status failed = Guard([]() -> Status { return Fail(kErrHook); });
  EXPECT_THAT(failed, ErrorIs(kErrHook));
  EXPECT_EQ(failed.error().As<PanicDetail>(), nullptr);
  Result<int> result = Guard([]() -> Result<int> { return 5; });
  EXPECT_THAT(result, IsOkAndHolds(5));
}

TEST(GuardTest, TurnsThrownValuesIntoErrors) {
  struct Case {
    std::string name;
    std::function<void()> fn;
    std::string message;
  };
  // An empty message marks the row whose full wording belongs to the JSON library; only its start
  // is compared there.
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "panic: boom"},
      {"string", [] { throw std::string("bad state"); }, "panic: bad state"},
      {"C string", [] { throw "oops"; }, "panic: oops"},
      {"other type", [] { throw 42; }, "panic: exception of type int"},
      {"library exception", [] { auto j = nlohmann::json::parse("{"); (void)j; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = Guard(c.fn);
    ASSERT_FALSE(s.has_value());
    const PanicDetail* detail = s.error().As<PanicDetail>();
    ASSERT_NE(detail, nullptr);
    // Stays unset for these rows since none throws an ostrel::Error, the one case that fills it.
    EXPECT_FALSE(detail->error.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().message(), c.message);
      EXPECT_EQ("panic: " + detail->value, c.message);
    } else {
      EXPECT_THAT(s.error().message(), ::testing::StartsWith("panic: [json.exception.parse_error"));
    }
  }
}

TEST(GuardTest, ThrownErrorStaysReachableUnderThePrefix) {
  // Three layers build the text: the prefix, the "transform" wrap and the sentinel, while ErrorIs
  // still finds kErrHook through the cause.
  Result<int> r = Guard([]() -> int { throw Wrap(kErrHook, "transform"); }, "TransformContext panic");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "TransformContext panic: transform: hook failed");
  EXPECT_THAT(r, ErrorIs(kErrHook));
  const PanicDetail* detail = r.error().As<PanicDetail>();
  ASSERT_NE(detail, nullptr);
  ASSERT_TRUE(detail->error.has_value());
  EXPECT_EQ(detail->error->message(), "transform: hook failed");
}

TEST(GuardTest, CallsMutableCallablesInPlace) {
  // The count shows which object ran: had Guard called a copy, both calls would return 1 and
  // counter.n would stay 0.
  struct Counter {
    int n = 0;
    int operator()() { return ++n; }
  } counter;
  EXPECT_THAT(Guard(counter), IsOkAndHolds(1));
  EXPECT_THAT(Guard(counter), IsOkAndHolds(2));
  EXPECT_EQ(counter.n, 2) << "Guard must not copy the callable";
}

}  // namespace
}  // namespace ostrel
