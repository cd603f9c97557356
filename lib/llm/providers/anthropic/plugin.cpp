/*
 * Translates between the toolkit's messages and the JSON of the Messages API. Both ways of
 * generating build their request with ParamsFromToolkit and end in ToolkitResponseFromMessage. The
 * blocking one converts the message the client returns; the streaming one folds each event into a
 * MessageAccumulator first and then passes finished pieces to the callback, so the chunks and the
 * final response come from the same events. Tool inputs are text in the service's blocks and
 * decoded JSON in toolkit parts, so they are parsed on the way in and written as objects on the
 * way out.
 */
#include "lib/llm/providers/anthropic/plugin.h"

#include <optional>
#include <string>
#include <utility>

#include "lib/llm/message.h"
#include "lib/llm/providers/anthropic/anthropic_internal.h"
#include "lib/llm/providers/anthropic/params.h"
#include "lib/llm/providers/common/json_fields.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/runtime/json.h"

namespace ostrel::llm::providers::anthropic {
namespace {

using common::StringAt;
using multiprovider::Part;
using multiprovider::PartKind;
using multiprovider::Role;
using ordered_json = nlohmann::ordered_json;

// The text of a tool's output as the toolkit carries it.
std::string OutputText(const nlohmann::json& output) {
  // A string goes out raw, because dump() would wrap it in quotes and escape it: the output "ok"
  // is sent as ok, while {"n":1} is sent as that compact JSON.
  if (output.is_string()) return output.get<std::string>();
  if (output.is_null()) return "";
  // The replace handler puts a substitute character in place of invalid UTF-8; the default handler
  // would throw on it.
  return output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The API block of one part; nullopt for parts that are not sent (reasoning,
// empty text, media that is no base64 data URL).
std::optional<ordered_json> BlockFromPart(const Part& part) {
  switch (part.kind) {
    case PartKind::kText: {
      if (part.text.empty()) return std::nullopt;
      ordered_json t;
      t["type"] = "text";
      t["text"] = part.text;
      return t;
    }
    case PartKind::kMedia: {
      std::optional<multiprovider::DataURLParts> data = multiprovider::ParseDataURL(part.url);
      if (!data || data->base64.empty()) return std::nullopt;
      ordered_json source;
      source["type"] = "base64";
      // A content type set on the part wins over the one named inside the data URL.
      source["media_type"] = part.content_type.empty() ? std::string(data->content_type)
                                                       : part.content_type;
      source["data"] = std::string(data->base64);
      ordered_json image;
      image["type"] = "image";
      image["source"] = std::move(source);
      return image;
    }
    case PartKind::kToolRequest: {
      ordered_json t;
      t["type"] = "tool_use";
      t["id"] = part.ref;
      t["name"] = part.name;
      // The input is sent as an object even when there is none: a call whose input DecodeInput
      // could not parse goes back in the next request as {}.
      t["input"] = part.input && !part.input->is_null() ? ordered_json(*part.input)
                                                        : ordered_json::object();
      return t;
    }
    case PartKind::kToolResponse:
      return ToolResultBlock(ContentBlock{.type = std::string(kBlockToolResult),
                                          .tool_use_id = part.ref,
                                          .result = OutputText(part.output)});
    case PartKind::kReasoning:
      return std::nullopt;  // reasoning is never sent back
  }
  return std::nullopt;
}

// Unlike common::IntAt, this keeps "absent" apart from 0, which matters for the block index, where
// 0 is the first block. Floating-point numbers do not count, so 4096.0 reads as absent. On a value
// that is no object, find() gives end(), so that reads as absent too.
template <typename Json>
std::optional<int64_t> IntegerAt(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->template get<int64_t>();
}

// The service's tool input as a toolkit value; nullopt when it is absent or
// does not decode.
std::optional<nlohmann::json> DecodeInput(const std::string& input) {
  // Absent and undecodable input give the same result, so a malformed input does not fail the
  // generation; the tool request still goes out, without a value.
  if (input.empty()) return std::nullopt;
  Result<nlohmann::json> v = json::ParseBounded(input, common::kAnswerBounds);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

ordered_json ParamsFromToolkit(const multiprovider::GenerateRequest& request) {
  // `config` refers to this object for the rest of the function when the request's configuration
  // is not an object, so it has to be a named local here.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& config = request.config.is_object() ? request.config : empty;

  ordered_json params;
  params["model"] = request.model;
  int64_t max_tokens = IntegerAt(config, "max_tokens").value_or(0);
  // Zero and negative limits are treated like a missing one.
  if (max_tokens <= 0) max_tokens = kDefaultMaxTokens;
  params["max_tokens"] = max_tokens;
  if (auto it = config.find("temperature"); it != config.end() && it->is_number() &&
                                            it->get<double>() > 0) {
    params["temperature"] = *it;
  }
  if (auto it = config.find("stop_sequences"); it != config.end() && it->is_array() &&
                                               !it->empty()) {
    params["stop_sequences"] = *it;
  }
  if (auto it = config.find("thinking"); it != config.end() && it->is_object()) {
    params["thinking"] = *it;
    const int64_t budget = IntegerAt(*it, "budget_tokens").value_or(0);
    // The limit is only ever raised here. With max_tokens 4096 and a budget of 10000 it becomes
    // 10000 + kThinkingAnswerRoom; a limit already at or above that sum stays as it is.
    if (budget > 0 && max_tokens < budget + kThinkingAnswerRoom) {
      params["max_tokens"] = budget + kThinkingAnswerRoom;
    }
  }

  std::string system;
  ordered_json messages = ordered_json::array();
  // True while the last entry of `messages` came from a tool message. System messages and messages
  // without blocks leave it unchanged, because they add no entry.
  bool last_was_tool = false;
  for (const multiprovider::Message& m : request.messages) {
    if (m.role == Role::kSystem) {
      for (const Part& p : m.content) {
        if (p.kind != PartKind::kText || p.text.empty()) continue;
        // System texts are gathered from the whole conversation, wherever they stand, and parted
        // by a blank line: "A" and "B" become "A\n\nB".
        if (!system.empty()) system += "\n\n";
        system += p.text;
      }
      continue;
    }
    ordered_json blocks = ordered_json::array();
    for (const Part& p : m.content) {
      if (std::optional<ordered_json> b = BlockFromPart(p)) blocks.push_back(std::move(*b));
    }
    // A message with nothing to send, such as a model turn that holds reasoning alone, is left out
    // entirely. Tool messages on either side of it are then still joined.
    if (blocks.empty()) continue;
    const bool is_tool = m.role == Role::kTool;
    // The toolkit sends one tool message per result; the service wants all
    // results of a turn in the one user message after it.
    if (is_tool && last_was_tool) {
      // back() exists and is a tool entry here, since last_was_tool turns true only right after
      // such an entry is pushed. Three tool messages in a row thus give one "user" message with
      // three tool_result blocks.
      for (ordered_json& b : blocks) messages.back()["content"].push_back(std::move(b));
      continue;
    }
    ordered_json msg;
    // User and tool messages share the role "user"; the block types tell them apart.
    msg["role"] = m.role == Role::kModel ? "assistant" : "user";
    msg["content"] = std::move(blocks);
    messages.push_back(std::move(msg));
    last_was_tool = is_tool;
  }
  if (!system.empty()) {
    ordered_json text;
    text["type"] = "text";
    text["text"] = system;
    params["system"] = ordered_json::array({std::move(text)});
  }
  if (!request.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const multiprovider::ToolDeclaration& t : request.tools) {
      tools.push_back(AnthropicTool(t.name, t.description, ordered_json(t.Schema())));
    }
    params["tools"] = std::move(tools);
  }
  // ordered_json writes members in the order they were added, so the messages come last in the
  // body.
  params["messages"] = std::move(messages);
  return params;
}

// Blocks of other types are dropped, and the order of the rest is kept. The stop reason is passed
// on in the service's own wording.
multiprovider::GenerateResponse ToolkitResponseFromMessage(const ApiMessage& message) {
  multiprovider::Message out{.role = Role::kModel};
  for (const ApiContentBlock& b : message.content) {
    if (b.type == "text") {
      out.content.push_back(Part::Text(b.text));
    } else if (b.type == "thinking") {
      out.content.push_back(Part::Reasoning(b.thinking));
    } else if (b.type == "tool_use") {
      out.content.push_back(Part::ToolRequest(b.name, b.id, DecodeInput(b.input)));
    }
  }
  return multiprovider::GenerateResponse{
      .message = std::move(out),
      .finish_reason = message.stop_reason,
      .usage = multiprovider::Usage{.input_tokens = message.usage.input_tokens,
                                    .output_tokens = message.usage.output_tokens,
                                    .cached_content_tokens = message.usage.cache_read_input_tokens},
  };
}

Plugin::Plugin(MessagesClient::Options options) : client_(std::move(options)) {}

Result<multiprovider::GenerateResponse> Plugin::Generate(
    const Context& ctx, const multiprovider::GenerateRequest& request) {
  Result<ApiMessage> message = client_.Create(ctx, ParamsFromToolkit(request));
  if (!message) return Fail(message.error());
  return ToolkitResponseFromMessage(*message);
}

Result<multiprovider::GenerateResponse> Plugin::GenerateStream(
    const Context& ctx, const multiprovider::GenerateRequest& request,
    const multiprovider::ChunkCallback& on_chunk) {
  Result<MessageStream> stream = client_.CreateStream(ctx, ParamsFromToolkit(request));
  if (!stream) return Fail(stream.error());
  MessageAccumulator acc;
  // Each part travels in a chunk of its own, and the callback's status comes back to the loop,
  // where a failure ends the generation.
  auto send = [&](Part part) -> Status {
    multiprovider::Chunk chunk;
    chunk.content.push_back(std::move(part));
    return on_chunk(chunk);
  };
  for (;;) {
    Result<std::optional<ServerEvent>> next = stream->Next(ctx);
    if (!next) return Fail(next.error());
    // An empty optional means that the body ended; "message_stop" ends the loop before it reaches
    // the accumulator. Both lead to the same response below.
    if (!next->has_value() || (*next)->type == "message_stop") break;
    const ServerEvent& ev = **next;
    // This must come before the event is passed on: the content_block_stop branch reads the tool's
    // name, id and input from the accumulated message, not from the event.
    if (Status s = acc.Accumulate(ev.type, ev.data); !s) return Fail(s.error());

    // Stays OK for events that send nothing, such as an empty text piece or an input_json_delta,
    // whose text is gathered by the accumulator.
    Status sent = OkStatus();
    if (ev.type == "content_block_delta") {
      auto delta = ev.data.find("delta");
      if (delta == ev.data.end() || !delta->is_object()) continue;
      const std::string kind = StringAt(*delta, "type");
      if (kind == "text_delta") {
        if (std::string text = StringAt(*delta, "text"); !text.empty()) {
          sent = send(Part::Text(std::move(text)));
        }
      } else if (kind == "thinking_delta") {
        if (std::string text = StringAt(*delta, "thinking"); !text.empty()) {
          sent = send(Part::Reasoning(std::move(text)));
        }
      }
    } else if (ev.type == "content_block_stop") {
      // A tool request goes out once its input is complete.
      std::optional<int64_t> index = IntegerAt(ev.data, "index");
      const auto& blocks = acc.message().content;
      // The index comes from the service, so both ends are checked before the cast; a negative
      // value would turn into a huge size_t. With two blocks, 0 and 1 pass, and 2 sends nothing.
      if (index && *index >= 0 && *index < static_cast<int64_t>(blocks.size())) {
        const ApiContentBlock& b = blocks[static_cast<size_t>(*index)];
        if (b.type == "tool_use") sent = send(Part::ToolRequest(b.name, b.id, DecodeInput(b.input)));
      }
    }
    if (!sent) return Fail(sent.error());
  }
  stream->Finish(ctx);
  return ToolkitResponseFromMessage(acc.message());
}

}  // namespace ostrel::llm::providers::anthropic
