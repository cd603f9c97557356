#pragma once

// The conversions of the generic provider adapter, both ways: the
// provider-neutral conversation and tool definitions into toolkit messages and
// declarations (where provider quirks are absorbed), and toolkit responses,
// usage and stream chunks back into responses and stream events. Pure
// functions over copies: the caller's values are never changed; safe from any
// thread.
//
// Model names here carry the toolkit's provider prefix: "googleai/" is
// Gemini, "anthropic/" Anthropic, "openai/" OpenAI and OpenAI-compatible
// endpoints.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/llm/message.h"
#include "lib/llm/multiprovider/toolkit.h"
#include "lib/llm/tools/tool.h"

namespace ostrel::llm::multiprovider {

// The meta-schema identifier of JSON Schema draft 2020-12.
inline constexpr std::string_view kSchemaDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// Environment variable that, when non-empty, makes the Gemini conversion log
// the roles and part counts of every converted conversation.
inline constexpr std::string_view kGeminiDebugEnv = "OSTREL_GEMINI_DEBUG";

// The conversation as toolkit messages for `model`:
//  - tool results after each assistant tool-call message are gathered into one
//    answer in call order ("Skipped." errors for unanswered calls); result
//    messages elsewhere pass unchanged;
//  - Gemini: consecutive user content messages become one;
//  - tool ids are renumbered "call_N" in one pass in conversation order (ids
//    already of that form keep themselves); results of unknown ids are dropped;
//  - the system prompt leads as a system message, except for Gemini, where it
//    goes into the first user content message and a conversation may not start
//    with a model turn (a user "Continue." goes first);
//  - tool results travel in tool messages (Gemini: one per answer; others: one
//    per result), followed by a user message re-sending tool images (not for
//    Anthropic);
//  - messages left without parts are dropped (Gemini keeps an empty model turn
//    as a single blank).
std::vector<Message> MessagesToToolkit(const std::vector<llm::Message>& messages,
                                       std::string_view system, std::string_view model);

// One declaration per definition, in order; none for none.
std::vector<ToolDeclaration> ToolRefsFromDefs(const std::vector<tools::ToolDef>& defs);

// The decoded JSON Schema of a tool's raw parameters, "$schema" set to the
// 2020-12 identifier where absent or null. Empty, null and non-object
// parameters give {"$schema": ..., "type": "object", "properties": {}}. The
// same text gives the same shared schema while it is kept (see TextMemo).
std::shared_ptr<const nlohmann::json> SchemaFromParams(std::string_view parameters);

// The toolkit request for `request` under the (prefixed) `model`: the
// converted messages, the tool declarations when there are tools, and the
// request's Config when it has one. MaxTokens, Temperature, StopSequences and
// the thinking options are not read: provider adapters fold what their
// provider takes into Config first.
GenerateRequest BuildGenerateOptions(const Request& request, std::string_view model);

// A toolkit response as a Response of `model`: its parts as blocks (one empty
// "text" block when none), its usage, its finish reason ("end_turn" when
// empty). Cost is left at zero.
Response ResponseFromToolkit(const GenerateResponse& response, std::string_view model);

// Toolkit usage as TokenUsage: OpenAI models count cached tokens inside the
// input, so they are taken out of it; other models report reasoning tokens
// apart from the output, so they are added to it. Total set, cost zero.
TokenUsage UsageFromToolkit(const std::optional<Usage>& usage, std::string_view model);

// Text parts as "text" blocks, reasoning as "thinking", tool requests as
// "tool_use" (arguments "{}" when absent); other parts give nothing.
std::vector<ContentBlock> PartsToContent(const std::vector<Part>& parts);

// The stream events of one chunk, handed to `emit` in order: "text_delta",
// "thinking_delta", and for a tool request "tool_call_start" followed by a
// "tool_call_delta" with the whole encoded input.
void EmitChunk(const Chunk& chunk, const std::function<void(StreamEvent)>& emit);

}  // namespace ostrel::llm::multiprovider
