#pragma once

// The coding agent's fixed prompt texts: the built-in coding prompt, the
// path-resolution section that ends every system prompt, and the
// summariser's system prompt and instructions used by compaction. Constants,
// safe from any thread.

#include <string_view>

namespace ostrel::coder::context {

// What the model is, its built-in tools and how to use them.
extern const std::string_view kCodingPrompt;

// How the workspace tools resolve paths; appended after the environment
// block. Must stay in step with the workspace path policy.
extern const std::string_view kPathResolutionSection;

// The system prompt of every summariser call.
extern const std::string_view kSummarizerSystemPrompt;

// Instructions after the conversation of a first summary.
extern const std::string_view kSummaryInitialInstructions;

// Instructions after the conversation and the previous summary of a later
// summary.
extern const std::string_view kSummaryUpdateInstructions;

// Instructions after the conversation of a split turn's beginning.
extern const std::string_view kTurnPrefixInstructions;

}  // namespace ostrel::coder::context
