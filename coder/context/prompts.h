#pragma once

// The coding agent's fixed prompt texts: the built-in coding prompt, the
// path-resolution section that ends every system prompt, and the
// summariser's system prompt and instructions used by compaction. Constants,
// safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

namespace ostrel::coder::context {

// What the model is, its built-in tools and how to use them.
extern const std::string_view kCodingPrompt;

// How the workspace tools resolve paths; appended after the environment
// block. Must stay in step with the workspace path policy.
extern const std::string_view kPathResolutionSection;

// How the model may create its own tools with create_agent_tool; added to
// the system prompt of runs that allow agent-created tools.
extern const std::string_view kToolCreationSection;

// The system prompt of every summariser call.
extern const std::string_view kSummarizerSystemPrompt;

// Instructions after the conversation of a first summary.
extern const std::string_view kSummaryInitialInstructions;

// Instructions after the conversation and the previous summary of a later
// summary.
extern const std::string_view kSummaryUpdateInstructions;

// Instructions after the conversation of a split turn's beginning.
extern const std::string_view kTurnPrefixInstructions;

// "## Current Date & Time\n\n- Request started: 2025-03-14 09:26:53 UTC\n- This
// is the time when this request began executing. ..." for `t`, to the second
// in UTC: when a run started, for the model.
std::string FormatRequestTimestamp(std::chrono::system_clock::time_point t);

}  // namespace ostrel::coder::context
