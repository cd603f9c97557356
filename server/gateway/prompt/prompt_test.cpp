/*
 * Tests the request-time block twice: once as a whole text, once for its timestamp line alone.
 */
#include "server/gateway/prompt/prompt.h"

#include <chrono>

#include <gtest/gtest.h>

namespace ostrel::gateway::prompt {
namespace {

using namespace std::chrono;

TEST(FormatRequestTimestampTest, RendersUtcToTheSecond) {
  // 14:05:00.75 at UTC+1 on 1 March 2025 is 13:05:00 UTC.
  const sys_time<milliseconds> t =
      sys_days{year{2025} / March / 1} + hours{14} + minutes{5} + milliseconds{750} - hours{1};
  // The 750 ms are cut, not rounded up to 13:05:01. The advice to the model is compared too, word
  // for word.
  EXPECT_EQ(FormatRequestTimestamp(t),
            "## Current Date & Time\n\n- Request started: 2025-03-01 13:05:00 UTC\n- This is the "
            "time when this request began executing. For tasks that run for multiple minutes, use "
            "a date/time tool or shell command to get the current time.\n");
}

TEST(FormatRequestTimestampTest, PadsSmallFields) {
  // Every field but the year has one digit, so a missing zero would show.
  const sys_time<seconds> t = sys_days{year{2001} / January / 2} + hours{3} + minutes{4} + seconds{5};
  std::string got = FormatRequestTimestamp(t);
  EXPECT_NE(got.find("- Request started: 2001-01-02 03:04:05 UTC\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace ostrel::gateway::prompt
