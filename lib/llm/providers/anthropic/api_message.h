#pragma once

// The Messages API's answer as the Anthropic adapter reads it: the message
// record (ApiMessage), the accumulation of a streamed answer into one
// (MessageAccumulator), and the conversion into a provider-neutral Response
// (ResponseFromSDKMessage). Values and pure functions; an accumulator is for
// one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/llm/message.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::providers::anthropic {

struct ApiUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

// One content block of a message. Which fields count depends on `type`:
// "text": text; "thinking": thinking, signature; "tool_use" (and the
// service's own "server_tool_use"): id, name, input. Other types (such as
// "redacted_thinking") are kept only by type.
struct ApiContentBlock {
  std::string type;
  std::string text;
  std::string thinking;
  std::string signature;
  std::string id;
  std::string name;
  std::string input;  // the input as JSON text (compact); empty when the block had none
};

struct ApiMessage {
  std::string id;
  std::string model;  // as the service reports it
  std::string stop_reason;
  std::vector<ApiContentBlock> content;
  ApiUsage usage;
};

// A message decoded from its JSON object (a non-streamed answer, or the
// message of "message_start"). Absent and null fields read as empty or 0.
// Fails only when `value` is not an object.
[[nodiscard]] Result<ApiMessage> ParseApiMessage(const nlohmann::ordered_json& value);

// Builds one message from the events of a streamed answer: "message_start"
// gives the message and its input usage; "content_block_start" opens a block,
// which its "content_block_delta" events extend (text, thinking, signature and
// input JSON pieces; the first input piece replaces the "{}" a tool_use block
// opens with); "message_delta" sets the stop reason and the output usage (and
// the other counts where it carries them). Other events change nothing.
class MessageAccumulator {
 public:
  // Folds one event, `data` being its decoded JSON. Fails on an event that
  // cannot be folded (a delta for a block that was never opened, a start
  // without its message or block); the message is then left as it was.
  [[nodiscard]] Status Accumulate(std::string_view type, const nlohmann::ordered_json& data);

  // The message so far. Valid until the next Accumulate.
  const ApiMessage& message() const { return message_; }

 private:
  ApiMessage message_;
};

// The provider-neutral response for `message` (nullptr: none arrived):
// `model` as given (the bare name of the request, not the service's), usage
// counts when any is non-zero, the stop reason ("end_turn" when empty), and
// text, thinking and tool_use blocks in order (tool input as received, "{}"
// when absent; other block kinds dropped); one empty "text" block when
// nothing remains. Cost is left to the caller.
Response ResponseFromSDKMessage(const ApiMessage* message, std::string_view model);

}  // namespace ostrel::llm::providers::anthropic
