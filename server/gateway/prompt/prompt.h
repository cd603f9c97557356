#pragma once

// The block of the system prompt that tells the model when the request
// started. Pure; safe from any thread.

#include <chrono>
#include <string>

namespace ostrel::gateway::prompt {

// "## Current Date & Time\n\n- Request started: 2025-03-01 13:05:00 UTC\n- This
// is the time when this request began executing. ...\n": `t` in UTC, to the
// second (fractions dropped).
std::string FormatRequestTimestamp(std::chrono::system_clock::time_point t);

}  // namespace ostrel::gateway::prompt
