#pragma once

// GoogleTest matchers for Error, Status and Result<T>:
//
//   EXPECT_THAT(store.Get(ctx, "x"), ErrorIs(configstore::kErrNotFound));
//   EXPECT_THAT(queue.Submit(ctx, run), IsOk());
//   EXPECT_THAT(ParseDuration("1.5s"), IsOkAndHolds(std::chrono::milliseconds(1500)));
//
// ErrorIs compares sentinel identity through the cause chain (ostrel::Is),
// never message text. It accepts an Error, a Status, a Result<T> or a
// std::optional<Error> (as Context::Err() returns). The printers below make a
// failing expectation show the error text instead of raw bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/runtime/error.h"

namespace ostrel {

// Printers found by argument-dependent lookup; they live in ostrel because
// that is where the printed types come from.
inline void PrintTo(const Error& err, std::ostream* os) {
  *os << "Error(" << ::testing::PrintToString(err.message()) << ")";
}
inline void PrintTo(const Status& status, std::ostream* os) {
  if (status.has_value()) {
    *os << "OK";
  } else {
    PrintTo(status.error(), os);
  }
}
template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.has_value()) {
    *os << "OK(" << ::testing::PrintToString(*result) << ")";
  } else {
    PrintTo(result.error(), os);
  }
}

namespace testing {
namespace matchers_internal {

inline const Error* ErrorOf(const Error& err) { return &err; }
inline const Error* ErrorOf(const std::optional<Error>& err) { return err ? &*err : nullptr; }
template <typename T>
const Error* ErrorOf(const std::expected<T, Error>& result) {
  return result.has_value() ? nullptr : &result.error();
}

class ErrorIsMatcher {
 public:
  explicit ErrorIsMatcher(const Sentinel* sentinel) : sentinel_(sentinel) {}

  template <typename V>
  bool MatchAndExplain(const V& value, ::testing::MatchResultListener* listener) const {
    const Error* err = ErrorOf(value);
    if (err == nullptr) {
      *listener << "which is not an error";
      return false;
    }
    *listener << "whose error is " << ::testing::PrintToString(err->message());
    return sentinel_ != nullptr && Is(*err, *sentinel_);
  }
  void DescribeTo(std::ostream* os) const {
    if (sentinel_ == nullptr) {
      *os << "is an error made from a sentinel (but the expected error carries none)";
    } else {
      *os << "is an error that Is " << ::testing::PrintToString(std::string(sentinel_->text()));
    }
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is not an error that Is "
        << ::testing::PrintToString(sentinel_ ? std::string(sentinel_->text()) : "");
  }

 private:
  const Sentinel* sentinel_;
};

class IsOkMatcher {
 public:
  template <typename V>
  bool MatchAndExplain(const V& value, ::testing::MatchResultListener* listener) const {
    if (const Error* err = ErrorOf(value); err != nullptr) {
      *listener << "whose error is " << ::testing::PrintToString(err->message());
      return false;
    }
    return true;
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

template <typename ResultRef, typename InnerMatcher>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<ResultRef> {
 public:
  using ResultType = std::remove_cvref_t<ResultRef>;
  using ValueType = typename ResultType::value_type;
  static_assert(!std::is_void_v<ValueType>, "IsOkAndHolds needs a Result<T>; use IsOk() for a Status");

  explicit IsOkAndHoldsImpl(const InnerMatcher& inner)
      : inner_(::testing::SafeMatcherCast<const ValueType&>(inner)) {}

  bool MatchAndExplain(ResultRef result, ::testing::MatchResultListener* listener) const override {
    if (!result.has_value()) {
      *listener << "whose error is " << ::testing::PrintToString(result.error().message());
      return false;
    }
    ::testing::StringMatchResultListener inner_listener;
    const bool matches = inner_.MatchAndExplain(*result, &inner_listener);
    *listener << "which is OK with value " << ::testing::PrintToString(*result);
    if (const std::string why = inner_listener.str(); !why.empty()) *listener << ", " << why;
    return matches;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is OK and has a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or has a value that ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const ValueType&> inner_;
};

template <typename InnerMatcher>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}
  template <typename ResultRef>
  operator ::testing::Matcher<ResultRef>() const {  // NOLINT: implicit, as gMock expects
    return ::testing::Matcher<ResultRef>(new IsOkAndHoldsImpl<const ResultRef&, InnerMatcher>(inner_));
  }

 private:
  InnerMatcher inner_;
};

}  // namespace matchers_internal

// Matches an error (Error, Status, Result<T>, std::optional<Error>) that is, or
// wraps at any depth, an error made from `sentinel`.
inline ::testing::PolymorphicMatcher<matchers_internal::ErrorIsMatcher> ErrorIs(
    const Sentinel& sentinel) {
  return ::testing::MakePolymorphicMatcher(matchers_internal::ErrorIsMatcher(&sentinel));
}
// As above with the sentinel of `want` (for tables of expected errors written
// as `const Error&`). An expected error made without a sentinel matches nothing.
inline ::testing::PolymorphicMatcher<matchers_internal::ErrorIsMatcher> ErrorIs(const Error& want) {
  return ::testing::MakePolymorphicMatcher(matchers_internal::ErrorIsMatcher(want.sentinel()));
}

// Matches a Status or Result<T> that succeeded (or an empty std::optional<Error>).
inline ::testing::PolymorphicMatcher<matchers_internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(matchers_internal::IsOkMatcher());
}

// Matches a Result<T> that succeeded with a value matching `inner` (a matcher
// or a plain value, compared with ==).
template <typename InnerMatcher>
matchers_internal::IsOkAndHoldsMatcher<std::decay_t<InnerMatcher>> IsOkAndHolds(InnerMatcher&& inner) {
  return matchers_internal::IsOkAndHoldsMatcher<std::decay_t<InnerMatcher>>(
      std::forward<InnerMatcher>(inner));
}

}  // namespace testing
}  // namespace ostrel
