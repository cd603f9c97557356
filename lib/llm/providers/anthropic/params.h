#pragma once

// The Messages API request the Anthropic adapter builds from a provider-neutral
// Request, and the thinking rules both request paths share. The request goes
// out as JSON with its parameters in a fixed order: "model", "max_tokens",
// "temperature", "stop_sequences", "thinking", "system", "tools", "messages";
// nothing else is set (no "tool_choice", sampling extras, metadata, cache
// control or beta options). Pure functions over copies: safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/llm/message.h"
#include "lib/llm/thinking.h"

namespace ostrel::llm::providers::anthropic {

// "max_tokens" when the request gives none (the service refuses a request
// without it).
inline constexpr int kDefaultMaxTokens = 8192;
// The smallest "budget_tokens" the service takes, and the room for the answer
// that "max_tokens" keeps beyond a thinking budget.
inline constexpr int kMinThinkingBudget = 1024;
inline constexpr int kThinkingAnswerRoom = 1024;

// The model prefix under which the generic adapter's back ends know Claude.
inline constexpr std::string_view kModelPrefix = "anthropic/";

// True when the request has a thinking capability and its level, clamped to
// that capability, is anything but "off". An empty level applies whenever the
// capability is supported (the mapping then picks its default level).
bool ShouldApplyThinking(const RequestOptions& options);

// The "thinking" parameter for a clamped level: {"type":"enabled",
// "budget_tokens": max(budget, 1024)} or {"type":"adaptive"}; nullopt when the
// mapping gives neither. `budget` is the mapping's budget (0 for adaptive).
struct ThinkingConfig {
  std::optional<nlohmann::ordered_json> thinking;
  int budget = 0;
};
ThinkingConfig BuildThinkingConfig(std::string_view clamped_level, const ThinkingCapability& cap);

// `max_tokens`, raised to budget + 1024 when the budget is above 0 and
// `max_tokens` is smaller than that (0 counts as smaller).
int EnsureMaxTokensForBudget(int max_tokens, int budget);

// The whole Messages API request of the direct path: the bare model name,
// "max_tokens" (the request's, else 8192, raised for a thinking budget),
// "temperature" above 0, "stop_sequences" when given, "thinking" when it
// applies, the system prompt as one text block, the tools, and the messages
// after the adapter's tool-result merging. Never fails: an empty model name
// is sent as it is and the service refuses it.
nlohmann::ordered_json BuildMessageNewParams(const Request& request);

// `model` without a leading "anthropic/", or `model` itself when nothing
// would remain.
std::string BareModelName(std::string_view model);

}  // namespace ostrel::llm::providers::anthropic
