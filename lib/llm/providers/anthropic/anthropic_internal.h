#pragma once

// Steps of the Anthropic adapter shared among this folder's files and its
// tests: the toolkit-path request changes, the choice of path, and the pieces
// of the direct request. Pure functions: safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/llm/message.h"
#include "lib/llm/tools/tool.h"

namespace ostrel::llm::providers::anthropic {

// `request` with "anthropic/" put in front of a non-empty model name that
// lacks it; an empty or already prefixed name is left alone.
Request WithAnthropicModel(Request request);

// The toolkit path's parameter record: "max_tokens" (when above 0, raised for
// a thinking budget), "temperature" (above 0), "stop_sequences" (when given)
// and "thinking" (when it applies). nullopt when there is nothing to set, so
// the request goes on with the caller's own config.
std::optional<nlohmann::json> AnthropicConfigRecord(const RequestOptions& options);

// `request` carrying AnthropicConfigRecord as its config (replacing the
// caller's), or unchanged when there is no record.
Request WithAnthropicConfig(Request request);

// True when the request must take the direct path: some "user" message has a
// "tool_result" with image bytes, or has a "tool_result" and an "image" block
// with bytes.
bool HasToolResultWithImage(const std::vector<Message>& messages);

// True for a "user" message without a "text" block of non-empty text.
bool MessageOnlyToolResultsOrImages(const Message& message);

// The direct path's tool-result merging: every assistant tool-call message is
// followed by one "user" message answering its calls in call order, built
// from the result-only messages right after it (a result directly followed by
// an image takes that image; the later of two results for one id wins but
// keeps the earlier one's image unless it brings its own; unanswered calls
// get a "Skipped." error result). Leading and stray tool-result messages are
// kept as they are. The input is not changed.
std::vector<Message> MergeToolResultMessages(const std::vector<Message>& messages);

// The Messages API "messages": "system" messages skipped, roles other than
// "assistant" sent as "user", messages whose blocks all drop out left out.
nlohmann::ordered_json MessagesToAnthropic(const std::vector<Message>& messages);

// The API blocks of one message (text, image, tool_use, tool_result; thinking
// and other types dropped).
nlohmann::ordered_json ContentToAnthropicBlocks(const std::vector<ContentBlock>& blocks);

// A "tool_result" block: "tool_use_id", "is_error" (always), and "content"
// with a text item holding the result (even when empty), then an image item
// when the block carries an image.
nlohmann::ordered_json ToolResultBlock(const ContentBlock& block);

// An API image block or item: base64 "source" with the media type.
nlohmann::ordered_json ImageBlock(std::string_view bytes, std::string_view mime_type);

// The "input" of a tool_use: the decoded arguments; an empty object when they
// are empty, do not decode or decode to null.
nlohmann::ordered_json ToolInputFromArgs(std::string_view args);

// The Messages API "tools": "name", "description" (always) and an
// "input_schema" of type "object" with the schema's "properties" and, when
// the schema lists them, its "required" names.
nlohmann::ordered_json ToolsToAnthropic(const std::vector<tools::ToolDef>& defs);

// One tool of "tools" for a decoded parameter schema (anything but an object
// counts as none): "input_schema" is of type "object" with the schema's
// "properties" (an empty object when it has none) and its "required" list.
nlohmann::ordered_json AnthropicTool(std::string_view name, std::string_view description,
                                     const nlohmann::ordered_json& schema);

// The "properties" object of a raw parameter schema; an empty object when the
// schema is not a JSON object or its "properties" is not one.
nlohmann::ordered_json ExtractSchemaProperties(std::string_view parameters);

}  // namespace ostrel::llm::providers::anthropic
