/*
 * Turns a provider-neutral request into what the Messages API takes, in two forms: a complete JSON
 * body for the direct path, and a prefixed model name with a config record for the toolkit path.
 * Both forms draw thinking and sampling settings from the same helpers, but start from different
 * token limits. On the direct path, messages are merged first, so that one user message answers a
 * whole tool-call message, and then converted one at a time. Tool arguments and schemas that do
 * not parse become empty objects, not errors.
 */
#include "lib/llm/providers/anthropic/params.h"

#include <map>
#include <utility>

#include "lib/llm/providers/anthropic/anthropic_internal.h"
#include "lib/runtime/base64.h"

namespace ostrel::llm::providers::anthropic {
namespace {

using ordered_json = nlohmann::ordered_json;

// The options' "temperature" and "stop_sequences", shared by both paths.
template <typename Json>
void SetSampling(Json& out, const RequestOptions& options) {
  // Zero counts as not set: the key is left out and the service applies its own default.
  if (options.temperature > 0) out["temperature"] = options.temperature;
  if (!options.stop_sequences.empty()) out["stop_sequences"] = options.stop_sequences;
}

}  // namespace

// ---- Thinking -----------------------------------------------------------------

bool ShouldApplyThinking(const RequestOptions& options) {
  // Both builders dereference thinking_capability only after this has returned true, so the check
  // for a missing capability must stay first.
  if (!options.thinking_capability) return false;
  return Clamp(options.thinking_level, *options.thinking_capability) != kThinkingOff;
}

ThinkingConfig BuildThinkingConfig(std::string_view clamped_level, const ThinkingCapability& cap) {
  const AnthropicThinking mapped = MapAnthropicThinking(clamped_level, cap);
  ThinkingConfig out{.budget = mapped.budget_tokens};
  if (mapped.mode == "enabled") {
    ordered_json t;
    t["type"] = "enabled";
    // A mapped budget of 500, say, is sent as 1024, the service's floor; larger ones pass
    // unchanged.
    t["budget_tokens"] = std::max(mapped.budget_tokens, kMinThinkingBudget);
    out.thinking = std::move(t);
  } else if (mapped.mode == "adaptive") {
    ordered_json t;
    t["type"] = "adaptive";
    out.thinking = std::move(t);
  }
  return out;
}

// With a budget of 8192 the need is 9216: a limit of 4000 becomes 9216, while 20000 stays. The
// service wants max_tokens above budget_tokens, since thinking counts against it.
int EnsureMaxTokensForBudget(int max_tokens, int budget) {
  if (budget <= 0) return max_tokens;
  const int need = budget + kThinkingAnswerRoom;
  return max_tokens < need ? need : max_tokens;
}

// ---- Model names and the toolkit path's record ---------------------------------

std::string BareModelName(std::string_view model) {
  if (model.starts_with(kModelPrefix) && model.size() > kModelPrefix.size()) {
    return std::string(model.substr(kModelPrefix.size()));
  }
  return std::string(model);
}

// An empty name stays empty instead of becoming a lone prefix, and a name that already has the
// prefix does not get it twice.
Request WithAnthropicModel(Request request) {
  if (!request.model.empty() && !request.model.starts_with(kModelPrefix)) {
    request.model = std::string(kModelPrefix) + request.model;
  }
  return request;
}

std::optional<nlohmann::json> AnthropicConfigRecord(const RequestOptions& options) {
  const bool thinking = ShouldApplyThinking(options);
  if (options.max_tokens <= 0 && options.temperature <= 0 && options.stop_sequences.empty() &&
      !thinking) {
    return std::nullopt;
  }
  nlohmann::json record = nlohmann::json::object();
  // Starts from 0, not from kDefaultMaxTokens as the direct path does, so without a request limit
  // the key appears only when a thinking budget raises it: a budget of 1024 gives 2048 here, but
  // 8192 there.
  int max_tokens = options.max_tokens > 0 ? options.max_tokens : 0;
  SetSampling(record, options);
  if (thinking) {
    const ThinkingCapability& cap = *options.thinking_capability;
    ThinkingConfig tc = BuildThinkingConfig(Clamp(options.thinking_level, cap), cap);
    if (tc.thinking) {
      record["thinking"] = nlohmann::json(*tc.thinking);
      max_tokens = EnsureMaxTokensForBudget(max_tokens, tc.budget);
    }
  }
  if (max_tokens > 0) record["max_tokens"] = max_tokens;
  return record;
}

Request WithAnthropicConfig(Request request) {
  if (std::optional<nlohmann::json> record = AnthropicConfigRecord(request.options)) {
    // Replaces the config whole: keys the caller had set there are not merged in.
    request.config = std::move(*record);
  }
  return request;
}

// ---- Path choice -----------------------------------------------------------------

bool HasToolResultWithImage(const std::vector<Message>& messages) {
  // Both flags start anew for each message, so a result and an image in separate messages do not
  // count; within one message their order does not matter.
  for (const Message& m : messages) {
    if (m.role != kRoleUser) continue;
    bool has_result = false;
    bool has_image = false;
    for (const ContentBlock& b : m.content) {
      if (b.type == kBlockToolResult) {
        if (!b.image.empty()) return true;
        has_result = true;
      } else if (b.type == kBlockImage && !b.image.empty()) {
        has_image = true;
      }
    }
    if (has_result && has_image) return true;
  }
  return false;
}

// ---- Tool-result merging ------------------------------------------------------------

bool MessageOnlyToolResultsOrImages(const Message& message) {
  // A user message with no blocks at all passes too; the merge below then consumes it like a
  // result message.
  if (message.role != kRoleUser) return false;
  for (const ContentBlock& b : message.content) {
    if (b.type == kBlockText && !b.text.empty()) return false;
  }
  return true;
}

std::vector<Message> MergeToolResultMessages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  size_t i = 0;
  while (i < messages.size()) {
    // Stepping `i` here lets the loop over results go on from the next message, and whatever that
    // loop consumes is not copied to `out` again.
    const Message& m = messages[i++];
    out.push_back(m);
    if (!IsToolCallMessage(m)) continue;

    // The results of the result-only messages right after the call message,
    // by call id. A result that carries an image, its own or the one right
    // after it, is kept in its reduced form with that image.
    std::map<std::string, ContentBlock> results;
    // The first message with user text, or from another role, ends the search; results after it
    // stay ordinary messages.
    for (; i < messages.size() && MessageOnlyToolResultsOrImages(messages[i]); ++i) {
      const std::vector<ContentBlock>& blocks = messages[i].content;
      for (size_t j = 0; j < blocks.size(); ++j) {
        if (blocks[j].type != kBlockToolResult) continue;
        ContentBlock taken = blocks[j];
        // Takes only the image directly behind the result; it replaces one the result already
        // carried.
        if (j + 1 < blocks.size() && blocks[j + 1].type == kBlockImage &&
            !blocks[j + 1].image.empty()) {
          taken = ContentBlock{.type = taken.type,
                               .image = blocks[j + 1].image,
                               .mime_type = blocks[j + 1].mime_type,
                               .tool_use_id = taken.tool_use_id,
                               .result = taken.result,
                               .result_error = taken.result_error};
          ++j;  // the image travels with the result, not again on its own
        }
        // `taken` is passed as an lvalue and copied, so it is still whole below when the id was
        // seen before.
        auto [it, inserted] = results.try_emplace(taken.tool_use_id, taken);
        if (inserted) continue;
        // A repeated id takes the later text and error flag, yet keeps the earlier image if the
        // later result has none.
        if (taken.image.empty() && !it->second.image.empty()) {
          taken.image = std::move(it->second.image);
          taken.mime_type = std::move(it->second.mime_type);
        }
        it->second = std::move(taken);
      }
    }

    Message answers{.role = std::string(kRoleUser)};
    // Walks the calls, not the results, so the answers follow call order and a result whose id
    // matches no call is left out.
    for (const ContentBlock& call : m.content) {
      if (call.type != kBlockToolUse) continue;
      auto it = results.find(call.tool_use_id);
      if (it == results.end()) {
        // The service refuses a tool_use without a matching tool_result, so a call without a
        // result is answered as skipped.
        answers.content.push_back(SkippedToolResult(call.tool_use_id));
      } else if (!it->second.image.empty()) {
        const ContentBlock& r = it->second;
        answers.content.push_back(ContentBlock{.type = std::string(kBlockToolResult),
                                               .image = r.image,
                                               .mime_type = r.mime_type,
                                               .tool_use_id = call.tool_use_id,
                                               .result = r.result,
                                               .result_error = r.result_error});
      } else {
        answers.content.push_back(it->second);
      }
    }
    out.push_back(std::move(answers));
  }
  return out;
}

// ---- Blocks and messages ----------------------------------------------------------

ordered_json ImageBlock(std::string_view bytes, std::string_view mime_type) {
  ordered_json source;
  source["type"] = "base64";
  source["media_type"] = mime_type;
  source["data"] = EncodeBase64(bytes);
  ordered_json block;
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

// Parsing without exceptions gives a discarded value for malformed text; that, an empty string and
// JSON null all end as {}, because the service needs an "input" on every tool_use.
ordered_json ToolInputFromArgs(std::string_view args) {
  if (!args.empty()) {
    ordered_json v = ordered_json::parse(args, nullptr, /*allow_exceptions=*/false);
    if (!v.is_discarded() && !v.is_null()) return v;
  }
  return ordered_json::object();
}

// The text part is sent even when empty, so the content array has at least one element; an image
// without a mime type is left out.
ordered_json ToolResultBlock(const ContentBlock& block) {
  ordered_json text;
  text["type"] = "text";
  text["text"] = block.result;
  ordered_json content = ordered_json::array({std::move(text)});
  if (!block.image.empty() && !block.mime_type.empty()) {
    content.push_back(ImageBlock(block.image, block.mime_type));
  }
  ordered_json out;
  out["type"] = "tool_result";
  out["tool_use_id"] = block.tool_use_id;
  out["is_error"] = block.result_error;
  out["content"] = std::move(content);
  return out;
}

ordered_json ContentToAnthropicBlocks(const std::vector<ContentBlock>& blocks) {
  ordered_json out = ordered_json::array();
  for (const ContentBlock& b : blocks) {
    if (b.type == kBlockText) {
      if (b.text.empty()) continue;
      ordered_json t;
      t["type"] = "text";
      t["text"] = b.text;
      out.push_back(std::move(t));
    } else if (b.type == kBlockImage) {
      if (b.image.empty() || b.mime_type.empty()) continue;
      out.push_back(ImageBlock(b.image, b.mime_type));
    } else if (b.type == kBlockToolUse) {
      ordered_json t;
      t["type"] = "tool_use";
      t["id"] = b.tool_use_id;
      t["name"] = b.name;
      t["input"] = ToolInputFromArgs(b.args);
      out.push_back(std::move(t));
    } else if (b.type == kBlockToolResult) {
      out.push_back(ToolResultBlock(b));
    }
    // Thinking is never sent back on this path; unknown types have no form.
  }
  return out;
}

ordered_json MessagesToAnthropic(const std::vector<Message>& messages) {
  ordered_json out = ordered_json::array();
  for (const Message& m : messages) {
    // The system prompt travels in the top-level "system" parameter, filled from request.system,
    // not as a message.
    if (m.role == kRoleSystem) continue;
    ordered_json blocks = ContentToAnthropicBlocks(m.content);
    // A message of thinking alone converts to nothing, and is dropped rather than sent with empty
    // content.
    if (blocks.empty()) continue;
    ordered_json msg;
    msg["role"] = m.role == kRoleAssistant ? "assistant" : "user";
    msg["content"] = std::move(blocks);
    out.push_back(std::move(msg));
  }
  return out;
}

// ---- Tools ----------------------------------------------------------------------

ordered_json ExtractSchemaProperties(std::string_view parameters) {
  // A discarded parse result is not an object, so empty or malformed text falls through to {}.
  ordered_json schema = ordered_json::parse(parameters, nullptr, /*allow_exceptions=*/false);
  if (schema.is_object()) {
    auto it = schema.find("properties");
    if (it != schema.end() && it->is_object()) return *it;
  }
  return ordered_json::object();
}

ordered_json AnthropicTool(std::string_view name, std::string_view description,
                           const ordered_json& schema) {
  ordered_json input_schema;
  input_schema["type"] = "object";
  // Set first so that a tool without usable parameters still has an object schema; other schema
  // keywords, such as "additionalProperties", are not copied.
  input_schema["properties"] = ordered_json::object();
  if (schema.is_object()) {
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
      input_schema["properties"] = *it;
    }
    // The required argument names go along: without them the model takes
    // every argument as optional and calls tools without what they need.
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
      input_schema["required"] = *it;
    }
  }
  ordered_json tool;
  tool["name"] = name;
  tool["description"] = description;
  tool["input_schema"] = std::move(input_schema);
  return tool;
}

ordered_json ToolsToAnthropic(const std::vector<tools::ToolDef>& defs) {
  ordered_json out = ordered_json::array();
  for (const tools::ToolDef& def : defs) {
    out.push_back(AnthropicTool(
        def.name, def.description,
        ordered_json::parse(def.parameters, nullptr, /*allow_exceptions=*/false)));
  }
  return out;
}

// ---- The direct request ---------------------------------------------------------------

nlohmann::ordered_json BuildMessageNewParams(const Request& request) {
  const RequestOptions& options = request.options;
  ordered_json params;
  params["model"] = BareModelName(request.model);
  int max_tokens = options.max_tokens > 0 ? options.max_tokens : kDefaultMaxTokens;
  params["max_tokens"] = max_tokens;
  SetSampling(params, options);
  if (ShouldApplyThinking(options)) {
    const ThinkingCapability& cap = *options.thinking_capability;
    ThinkingConfig tc = BuildThinkingConfig(Clamp(options.thinking_level, cap), cap);
    if (tc.thinking) {
      params["thinking"] = std::move(*tc.thinking);
      max_tokens = EnsureMaxTokensForBudget(max_tokens, tc.budget);
      params["max_tokens"] = max_tokens;  // keeps its place in the order
    }
  }
  if (!request.system.empty()) {
    ordered_json text;
    text["type"] = "text";
    text["text"] = request.system;
    params["system"] = ordered_json::array({std::move(text)});
  }
  if (!request.tools.empty()) params["tools"] = ToolsToAnthropic(request.tools);
  // The qualifier turns off argument-dependent lookup, so a function of the same name in another
  // namespace is not considered.
  params["messages"] = MessagesToAnthropic(anthropic::MergeToolResultMessages(request.messages));
  return params;
}

}  // namespace ostrel::llm::providers::anthropic
