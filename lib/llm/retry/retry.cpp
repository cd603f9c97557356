/*
 * Repeats a failed operation until it succeeds, fails for good, runs out of retries or its context
 * ends. Do drives the loop: after a failure it checks the context, asks IsRetryable whether
 * another try could help, takes a delay from the policy and weighs it against any hint
 * RetryAfterSeconds finds in the error text. Both text readers share one set of compiled patterns,
 * created on first use. Complete adapts a call that returns a response to this loop, while Stream
 * bypasses it.
 */
#include "lib/llm/retry/retry.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "lib/llm/errors.h"
#include "lib/runtime/text.h"

namespace ostrel::llm::retry {
namespace {

constexpr int64_t kMaxRetryAfterSeconds = 600;

// Entries must be lower case, since IsRetryable lower-cases the text before searching it. Keep the
// array size equal to the number of entries: a surplus slot would hold an empty view, which is
// found in every text and would make each otherwise unclassified error retryable.
constexpr std::array<std::string_view, 40> kRetryableSubstrings = {
    "408", "429", "500", "502", "503", "504", "529", "rate limit", "rate_limit",
    "too many requests", "overloaded", "overloaded_error", "model is currently overloaded",
    "internal server error", "service unavailable", "server error", "bad gateway",
    "gateway timeout", "connection refused", "connection reset", "connection reset by peer",
    "connection error", "connection_refused", "eof", "unexpected eof", "fetch failed", "network",
    "network error", "upstream", "upstream connect", "other side closed", "reset before headers",
    "terminated", "timeout", "deadline exceeded", "temporary failure", "try again", "retry",
    "retry_after", "retry-after",
};

struct RetryAfterPattern {
  std::unique_ptr<re2::RE2> re;
  bool milliseconds;  // group 1 is in milliseconds whatever the unit says
};

// Built once and never destroyed, so every thread may read them until the end
// of the process.
struct Tables {
  std::vector<std::unique_ptr<re2::RE2>> context_overflow;
  // Tried in order; the first pattern that yields a non-zero number decides.
  std::vector<RetryAfterPattern> retry_after;
};

const Tables& GetTables() {
  static const Tables* tables = [] {
    auto* t = new Tables();
    for (const char* p : {
             R"((?i)(?:prompt|input|request|context)\s+(?:is\s+)?(?:too\s+)?long)",
             R"((?i)(?:exceeds?|exceeded)\s+(?:the\s+)?(?:context\s+)?(?:window|length))",
             R"((?i)(?:context\s+)?(?:window|length)\s+(?:exceeded|exceeds|too\s+large))",
             R"((?i)context\s+limit\s+(?:exceeded|exceeds))",
             R"((?i)(?:maximum|max)\s+(?:context\s+|prompt\s+)?(?:length|tokens)\s+(?:is\s+)?\d+)",
             R"((?i)(?:input\s+)?token\s+count.*exceeds)",
             R"((?i)too\s+many\s+tokens)",
             R"((?i)reduce\s+(?:the\s+)?length\s+of\s+(?:the\s+)?(?:messages|prompt))",
         }) {
      t->context_overflow.push_back(std::make_unique<re2::RE2>(p));
    }
    // Group 1 must capture digits only, and group 2, if present, the unit. "retry_after_ms: 1500"
    // slips past the plain retry_after pattern, which wants a colon or equals sign right after the
    // name, and so reaches the millisecond one.
    const std::pair<const char*, bool> retry_after[] = {
        {R"((?i)(?:retry|wait)\s+(?:after|in)\s+(\d+)\s*(s|sec|seconds?|ms|msec|milliseconds?)?)", false},
        {R"((?i)(?:retry|wait)\s+(\d+)\s*(s|sec|seconds?|ms|msec)?)", false},
        {R"((?i)retry_after\s*[:=]\s*(\d+))", false},
        {R"((?i)retry-after\s*[:=]\s*(\d+))", false},
        {R"((?i)retry[_-]?after[_-]?ms\s*[:=]\s*(\d+))", true},
        {R"((?i)(?:please\s+)?retry\s+(?:in\s+)?(\d+)\s*(s|sec|seconds?|ms|msec)?)", false},
    };
    for (const auto& [p, ms] : retry_after) {
      t->retry_after.push_back({std::make_unique<re2::RE2>(p), ms});
    }
    return t;
  }();
  return *tables;
}

// Decimal digits as a value, saturating instead of overflowing.
uint64_t ParseDigits(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test is exact: with v at 1844674407370955161, a next digit of 5 still fits 64 bits while
    // 6 saturates.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

// A backoff_func replaces the built-in formula entirely, and its result is not capped by max_delay
// here.
std::chrono::nanoseconds Delay(const Policy& policy, int attempt) {
  if (policy.backoff_func) return policy.backoff_func(attempt);
  return Backoff(attempt, policy.base_delay, policy.max_delay);
}

}  // namespace

std::chrono::nanoseconds Backoff(int attempt, std::chrono::nanoseconds base,
                                 std::chrono::nanoseconds max) {
  if (attempt < 0) attempt = 0;
  // Widened to 128 bits so that a shift of up to 63 cannot overflow before the cap is applied.
  __int128 d = attempt >= 64 ? 0 : static_cast<__int128>(base.count()) << attempt;
  d = std::min<__int128>(d, max.count());
  // A zero or negative base or cap ends here, as does attempt 64 and up; the distribution below
  // needs a bound that is not negative.
  if (d <= 0) return std::chrono::nanoseconds::zero();
  const int64_t v = static_cast<int64_t>(d);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // For attempt 3, base 100 ms and max 10 s, v is 800 ms, r falls in 0 to 400 ms and the result in
  // 600 to 1000 ms.
  const int64_t r = std::uniform_int_distribution<int64_t>(0, v / 2)(rng);
  const int64_t out = v - v / 4 + r;  // v + r - v/4, ordered so it cannot overflow
  return std::chrono::nanoseconds(std::max<int64_t>(out, 0));
}

bool IsRetryable(const Error& err) {
  if (Is(err, kErrContextLength) || Is(err, kErrAuthentication) || Is(err, kErrInvalidRequest)) {
    return false;
  }
  if (Is(err, kErrRateLimit) || Is(err, kErrProviderOverloaded)) return true;
  const std::string text = AsciiLower(err.message());
  // Must run before the substring search: "Prompt is too long for this model, retry later"
  // contains "retry", yet the same prompt would fail again.
  for (const auto& re : GetTables().context_overflow) {
    if (re2::RE2::PartialMatch(text, *re)) return false;
  }
  return std::ranges::any_of(kRetryableSubstrings, [&](std::string_view s) {
    return text.find(s) != std::string::npos;
  });
}

int64_t RetryAfterSeconds(const Error& err) {
  const std::string& text = err.message();
  for (const RetryAfterPattern& p : GetTables().retry_after) {
    absl::string_view groups[3];  // RE2 speaks absl's string_view
    // Slot 0 is the whole match, 1 the digits, 2 the unit. A pattern with a third capturing group
    // would make Match write past the array.
    const int n = 1 + p.re->NumberOfCapturingGroups();
    if (!p.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, n)) continue;
    const uint64_t value = ParseDigits(std::string_view(groups[1].data(), groups[1].size()));
    if (value == 0) continue;
    bool ms = p.milliseconds;
    if (!ms && n > 2) {
      const std::string unit = AsciiLower(std::string_view(groups[2].data(), groups[2].size()));
      ms = unit.starts_with("ms") || unit.starts_with("msec") ||
           unit.find("milli") != std::string::npos;
    }
    if (!ms) return static_cast<int64_t>(std::min<uint64_t>(value, kMaxRetryAfterSeconds));
    // 250 ms gives 1 rather than 0, which would read as no hint; 2500 ms gives 2.
    const uint64_t secs = value < 1000 ? 1 : value / 1000;
    return static_cast<int64_t>(std::min<uint64_t>(secs, kMaxRetryAfterSeconds));
  }
  return 0;
}

Status Do(const Context& ctx, const Policy& policy, const std::function<Status()>& op) {
  if (policy.max_attempts <= 0) return op();
  for (int attempt = 0;; ++attempt) {
    Status s = op();
    if (s) return s;
    // Comes before classification, so a call that failed while its context ended reports the
    // context's error and is not repeated.
    if (std::optional<Error> done = ctx.Err()) return Fail(*done);
    // The attempt number equals the retries already made: with max_attempts 2, failures 0 and 1
    // lead to a wait and failure 2 returns, three calls in all.
    if (!IsRetryable(s.error()) || attempt >= policy.max_attempts) return s;
    std::chrono::nanoseconds wait = Delay(policy, attempt);
    if (int64_t hint = RetryAfterSeconds(s.error()); hint > 0) {
      const std::chrono::nanoseconds hinted = std::chrono::seconds(hint);
      // A computed 4 s with a 20 s hint becomes 20 s, or 10 s if max_delay is 10 s; a computed 25
      // s stays.
      if (wait < hinted) wait = std::min(policy.max_delay, hinted);
    }
    Status slept = policy.sleep ? policy.sleep(ctx, wait) : SleepFor(ctx, wait);
    if (!slept) return slept;
  }
}

Result<Response> Provider::Complete(const Context& ctx, const Request& request) {
  // Do carries only a Status, so the response travels through this captured variable. Do reports
  // success only straight after op succeeded, so it has been filled by then.
  Response last;
  Status s = Do(ctx, policy_, [&]() -> Status {
    Result<Response> r = inner_->Complete(ctx, request);
    if (!r) return Fail(r.error());
    last = std::move(*r);
    return OkStatus();
  });
  if (!s) return Fail(s.error());
  return last;
}

Result<std::unique_ptr<StreamIterator>> Provider::Stream(const Context& ctx,
                                                         const Request& request) {
  return inner_->Stream(ctx, request);
}

}  // namespace ostrel::llm::retry
