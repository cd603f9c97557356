#pragma once

// What the loopback fakes of the chat platforms' APIs share about the calls
// they record: the calls of one method, and the wait for a number of them.
// A call type has a `method` member. The caller holds the lock that guards
// `calls` (and that `arrived` is notified under).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// The calls of `method`, in the order they arrived.
template <typename Call>
std::vector<Call> CallsOf(const std::vector<Call>& calls, std::string_view method) {
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// Waits on `arrived` until `calls` holds at least `n` calls of `method`. The
// failure names `fake` ("fake slack"), the count, and every method called.
template <typename Call>
::testing::AssertionResult WaitForCallsOf(std::unique_lock<std::mutex>& lock, std::condition_variable& arrived,
                                          const std::vector<Call>& calls, std::string_view method, size_t n,
                                          std::chrono::milliseconds timeout, std::string_view fake) {
  auto count = [&] {
    size_t k = 0;
    for (const Call& c : calls) k += c.method == method ? 1 : 0;
    return k;
  };
  if (arrived.wait_for(lock, timeout, [&] { return count() >= n; })) return ::testing::AssertionSuccess();
  std::string seen;
  for (const Call& c : calls) seen += " " + c.method;
  return ::testing::AssertionFailure() << fake << ": " << count() << " calls of " << method << " after "
                                       << timeout.count() << "ms, want " << n << "; calls:" << seen;
}

}  // namespace ostrel::testing
