#pragma once

// Plugin is the Anthropic back end of the generic provider adapter's toolkit
// (the model plugin named "anthropic"): it turns a toolkit generation into a
// Messages API request, sends it with a MessagesClient, and gives the answer
// back as toolkit parts, finish reason and usage.
//
// The request follows the same rules as the adapter's direct path: the
// system messages become "system", model turns "assistant", tool messages
// (consecutive ones together) one "user" message of tool results, media parts
// image blocks; tools keep their "properties" and "required" only. The
// configuration value is the adapter's parameter record: "max_tokens",
// "temperature", "stop_sequences" and "thinking" are read from it (other
// members and other shapes are ignored), and "max_tokens" defaults to 8192,
// raised above a thinking budget, because the service refuses a request
// without it. Safe from any thread.

#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/llm/multiprovider/toolkit.h"
#include "lib/llm/providers/anthropic/messages_client.h"

namespace ostrel::llm::providers::anthropic {

inline constexpr std::string_view kPluginName = "anthropic";

class Plugin final : public multiprovider::ModelPlugin {
 public:
  explicit Plugin(MessagesClient::Options options);

  // multiprovider::ModelPlugin
  std::string_view Name() const override { return kPluginName; }
  // Errors are the MessagesClient's (refusals carry their status and the
  // service's message in the text).
  [[nodiscard]] Result<multiprovider::GenerateResponse> Generate(
      const Context& ctx, const multiprovider::GenerateRequest& request) override;
  // Text and thinking pieces arrive as they come; a tool request arrives once
  // its block is complete. A stream that ends cleanly without "message_stop"
  // still gives the response of what arrived.
  [[nodiscard]] Result<multiprovider::GenerateResponse> GenerateStream(
      const Context& ctx, const multiprovider::GenerateRequest& request,
      const multiprovider::ChunkCallback& on_chunk) override;

 private:
  MessagesClient client_;
};

// The Messages API request for a toolkit generation (`request.model` bare).
nlohmann::ordered_json ParamsFromToolkit(const multiprovider::GenerateRequest& request);

// The toolkit form of the service's message.
multiprovider::GenerateResponse ToolkitResponseFromMessage(const ApiMessage& message);

}  // namespace ostrel::llm::providers::anthropic
