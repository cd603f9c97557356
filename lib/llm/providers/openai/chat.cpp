#include "lib/llm/providers/openai/chat.h"

#include <utility>

#include "lib/llm/errors.h"
#include "lib/llm/providers/common/json_fields.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/runtime/json.h"

namespace ostrel::llm::providers::openai {
namespace {

using common::At;
using common::IntAt;
using common::StringAt;
using multiprovider::Part;
using multiprovider::PartKind;
using multiprovider::Role;

std::string OutputText(const nlohmann::json& output) {
  return output.is_string() ? output.get<std::string>() : json::MarshalGo(output);
}

nlohmann::json UserContent(const std::vector<Part>& parts) {
  nlohmann::json items = nlohmann::json::array();
  for (const Part& p : parts) {
    switch (p.kind) {
      case PartKind::kText:
        items.push_back({{"type", "text"}, {"text", p.text}});
        break;
      case PartKind::kMedia:
        items.push_back({{"type", "image_url"}, {"image_url", {{"url", p.url}}}});
        break;
      case PartKind::kToolResponse:
        items.push_back({{"type", "text"}, {"text", OutputText(p.output)}});
        break;
      case PartKind::kToolRequest:
      case PartKind::kReasoning:
        break;
    }
  }
  if (items.size() == 1 && items[0]["type"] == "text") return items[0]["text"];
  return items;
}

void AppendMessages(const multiprovider::Message& m, nlohmann::json& out) {
  switch (m.role) {
    case Role::kSystem: {
      std::string text;
      for (const Part& p : m.content) {
        if (p.kind != PartKind::kText) continue;
        if (!text.empty()) text += "\n";
        text += p.text;
      }
      out.push_back({{"role", "system"}, {"content", text}});
      return;
    }
    case Role::kUser: {
      nlohmann::json content = UserContent(m.content);
      if (content.is_array() && content.empty()) return;
      out.push_back({{"role", "user"}, {"content", std::move(content)}});
      return;
    }
    case Role::kModel: {
      std::string text;
      nlohmann::json calls = nlohmann::json::array();
      for (const Part& p : m.content) {
        if (p.kind == PartKind::kText) {
          text += p.text;
        } else if (p.kind == PartKind::kToolRequest) {
          calls.push_back({{"id", p.ref},
                           {"type", "function"},
                           {"function",
                            {{"name", p.name},
                             {"arguments", json::MarshalGo(p.input.value_or(nlohmann::json::object()))}}}});
        }
      }
      nlohmann::json msg = {{"role", "assistant"}};
      if (!text.empty()) {
        msg["content"] = text;
      } else {
        msg["content"] = calls.empty() ? nlohmann::json("") : nlohmann::json(nullptr);
      }
      if (!calls.empty()) msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
      return;
    }
    case Role::kTool:
      for (const Part& p : m.content) {
        if (p.kind != PartKind::kToolResponse) continue;
        out.push_back({{"role", "tool"}, {"tool_call_id", p.ref}, {"content", OutputText(p.output)}});
      }
      return;
  }
}

multiprovider::Usage UsageFrom(const nlohmann::json& u) {
  return multiprovider::Usage{
      .input_tokens = IntAt(u, "prompt_tokens"),
      .output_tokens = IntAt(u, "completion_tokens"),
      .cached_content_tokens = IntAt(At(u, "prompt_tokens_details"), "cached_tokens"),
      .thoughts_tokens = IntAt(At(u, "completion_tokens_details"), "reasoning_tokens"),
  };
}

// The arguments as a value: an empty text is an empty object; text that is
// no JSON gives an absent input.
std::optional<nlohmann::json> DecodeArguments(std::string_view arguments) {
  if (arguments.empty()) return nlohmann::json::object();
  Result<nlohmann::json> v = json::ParseBounded(arguments, common::kAnswerBounds);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A call's reference: its id, or one made from its position when the server
// sent none.
std::string CallRef(std::string id, int64_t index) {
  return id.empty() ? "call_" + std::to_string(index) : std::move(id);
}

// The message of an API error value: {"message": ...} or a plain text.
std::string ErrorMessage(const nlohmann::json& error) {
  if (error.is_string()) return error.get<std::string>();
  std::string message = StringAt(error, "message");
  if (std::string code = StringAt(error, "code"); !code.empty()) message += " (code " + code + ")";
  return message;
}

}  // namespace

Error ChatAPIError(int status, const http::Headers& headers, std::string_view body) {
  std::string message;
  std::string type;
  const nlohmann::json j = json::ParseBounded(body, common::kAnswerBounds).value_or(nullptr);
  if (j.is_object() && j.contains("error")) {
    message = ErrorMessage(j["error"]);
    type = StringAt(j["error"], "type");
  }
  return common::RefusalError("openai", status, headers, type, message, body);
}

namespace {

// The body without the request's tools; a "tools" member of the
// configuration stays only when the request has none.
Result<nlohmann::json> BodyWithoutTools(const multiprovider::GenerateRequest& request, bool stream) {
  nlohmann::json body = nlohmann::json::object();
  if (request.config.is_object()) {
    body = request.config;
  } else if (!request.config.is_null()) {
    return Fail(KindError(kErrInvalidRequest, "openai: configuration must be a JSON object"));
  }
  if (!request.tools.empty()) body.erase("tools");
  body["model"] = request.model;
  nlohmann::json messages = nlohmann::json::array();
  for (const multiprovider::Message& m : request.messages) AppendMessages(m, messages);
  body["messages"] = std::move(messages);
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  return body;
}

// The "tools" member's value, written as MarshalGo would write it, each
// schema straight from its declaration: the schemas are most of a request's
// bytes, and copying them into the body first cost more than the rest of
// the body.
void AppendTools(std::string& out, const std::vector<multiprovider::ToolDeclaration>& tools) {
  out.push_back('[');
  for (size_t i = 0; i < tools.size(); ++i) {
    const multiprovider::ToolDeclaration& t = tools[i];
    out.append(i == 0 ? "{\"function\":{\"description\":" : ",{\"function\":{\"description\":");
    json::AppendGoString(out, t.description);
    out.append(",\"name\":");
    json::AppendGoString(out, t.name);
    out.append(",\"parameters\":");
    json::AppendGo(out, t.input_schema);
    out.append("},\"type\":\"function\"}");
  }
  out.push_back(']');
}

}  // namespace

Result<std::string> ChatBodyText(const multiprovider::GenerateRequest& request, bool stream) {
  Result<nlohmann::json> body = BodyWithoutTools(request, stream);
  if (!body) return Fail(body.error());
  if (request.tools.empty()) return json::MarshalGo(*body);
  // The members in key order, as MarshalGo writes them, "tools" in its place.
  std::string out = "{";
  bool tools_written = false;
  auto write_tools = [&] {
    if (out.size() > 1) out.push_back(',');
    out.append("\"tools\":");
    AppendTools(out, request.tools);
    tools_written = true;
  };
  for (const auto& [key, value] : body->items()) {
    if (!tools_written && key > "tools") write_tools();
    if (out.size() > 1) out.push_back(',');
    json::AppendGoString(out, key);
    out.push_back(':');
    json::AppendGo(out, value);
  }
  if (!tools_written) write_tools();
  out.push_back('}');
  return out;
}

Result<multiprovider::GenerateResponse> ParseChatCompletion(std::string_view body) {
  Result<nlohmann::json> parsed = json::ParseBounded(body, common::kAnswerBounds);
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "openai: decode response"));
  if (!parsed || !parsed->is_object()) return Fail("openai: decode response: not a JSON object");
  const nlohmann::json& j = *parsed;
  multiprovider::GenerateResponse out;
  if (const nlohmann::json& choices = At(j, "choices"); choices.is_array() && !choices.empty()) {
    const nlohmann::json& choice = choices[0];
    const nlohmann::json& msg = At(choice, "message");
    multiprovider::Message message{.role = Role::kModel};
    std::string reasoning = StringAt(msg, "reasoning_content");
    if (reasoning.empty()) reasoning = StringAt(msg, "reasoning");
    if (!reasoning.empty()) message.content.push_back(Part::Reasoning(std::move(reasoning)));
    if (std::string text = StringAt(msg, "content"); !text.empty()) message.content.push_back(Part::Text(std::move(text)));
    if (const nlohmann::json& calls = At(msg, "tool_calls"); calls.is_array()) {
      for (size_t i = 0; i < calls.size(); ++i) {
        const nlohmann::json& fn = At(calls[i], "function");
        message.content.push_back(Part::ToolRequest(StringAt(fn, "name"),
                                                    CallRef(StringAt(calls[i], "id"), static_cast<int64_t>(i)),
                                                    DecodeArguments(StringAt(fn, "arguments"))));
      }
    }
    out.message = std::move(message);
    out.finish_reason = StringAt(choice, "finish_reason");
  }
  if (const nlohmann::json& usage = At(j, "usage"); usage.is_object()) out.usage = UsageFrom(usage);
  return out;
}

Result<std::vector<Part>> ChatStreamDecoder::Feed(std::string_view data) {
  std::vector<Part> parts;
  if (data == "[DONE]") {
    done_ = true;
    return TakePending();
  }
  Result<nlohmann::json> parsed = json::ParseBounded(data, common::kAnswerBounds);
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "openai: decode stream chunk"));
  if (!parsed || !parsed->is_object()) return Fail("openai: decode stream chunk: not a JSON object");
  const nlohmann::json& j = *parsed;
  if (const nlohmann::json& error = At(j, "error"); !error.is_null()) {
    return Fail(common::StreamError("openai", ErrorMessage(error)));
  }
  if (const nlohmann::json& usage = At(j, "usage"); usage.is_object()) usage_ = UsageFrom(usage);
  const nlohmann::json& choices = At(j, "choices");
  if (!choices.is_array() || choices.empty()) return parts;
  const nlohmann::json& choice = choices[0];
  const nlohmann::json& delta = At(choice, "delta");
  std::string reasoning = StringAt(delta, "reasoning_content");
  if (reasoning.empty()) reasoning = StringAt(delta, "reasoning");
  if (!reasoning.empty()) {
    reasoning_ += reasoning;
    parts.push_back(Part::Reasoning(std::move(reasoning)));
  }
  if (std::string text = StringAt(delta, "content"); !text.empty()) {
    text_ += text;
    parts.push_back(Part::Text(std::move(text)));
  }
  if (const nlohmann::json& calls = At(delta, "tool_calls"); calls.is_array()) {
    for (size_t k = 0; k < calls.size(); ++k) {
      const nlohmann::json& call = calls[k];
      const nlohmann::json& index = At(call, "index");
      PendingCall& pending = calls_[index.is_number_integer() ? index.get<int64_t>() : static_cast<int64_t>(k)];
      if (std::string id = StringAt(call, "id"); !id.empty()) pending.id = std::move(id);
      const nlohmann::json& fn = At(call, "function");
      if (std::string name = StringAt(fn, "name"); !name.empty()) pending.name = std::move(name);
      pending.arguments += StringAt(fn, "arguments");
    }
  }
  if (std::string finish = StringAt(choice, "finish_reason"); !finish.empty()) {
    finish_reason_ = std::move(finish);
    std::vector<Part> calls = TakePending();
    parts.insert(parts.end(), std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
  }
  return parts;
}

std::vector<Part> ChatStreamDecoder::TakePending() {
  std::vector<Part> parts;
  if (calls_emitted_) return parts;
  calls_emitted_ = true;
  for (const auto& [index, call] : calls_) {
    parts.push_back(Part::ToolRequest(call.name, CallRef(call.id, index), DecodeArguments(call.arguments)));
  }
  return parts;
}

multiprovider::GenerateResponse ChatStreamDecoder::Response() const {
  multiprovider::Message message{.role = Role::kModel};
  if (!reasoning_.empty()) message.content.push_back(Part::Reasoning(reasoning_));
  if (!text_.empty()) message.content.push_back(Part::Text(text_));
  for (const auto& [index, call] : calls_) {
    message.content.push_back(Part::ToolRequest(call.name, CallRef(call.id, index), DecodeArguments(call.arguments)));
  }
  return multiprovider::GenerateResponse{
      .message = std::move(message), .finish_reason = finish_reason_, .usage = usage_};
}

ChatPlugin::ChatPlugin(ChatOptions options) : options_(std::move(options)), http_(options_.http) {}

http::Request ChatPlugin::MakeRequest(std::string body, bool stream) const {
  std::string url = options_.base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";
  http::Request req{.method = "POST", .url = std::move(url), .body = std::move(body)};
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", stream ? "text/event-stream" : "application/json");
  if (!options_.api_key.empty()) req.headers.Add("Authorization", "Bearer " + options_.api_key);
  return req;
}

Result<multiprovider::GenerateResponse> ChatPlugin::Generate(const Context& ctx,
                                                             const multiprovider::GenerateRequest& request) {
  Result<std::string> body = ChatBodyText(request, /*stream=*/false);
  if (!body) return Fail(body.error());
  Result<std::string> answer =
      common::PostForBody(ctx, http_, MakeRequest(std::move(*body), /*stream=*/false), "openai", ChatAPIError);
  if (!answer) return Fail(answer.error());
  return ParseChatCompletion(*answer);
}

Result<multiprovider::GenerateResponse> ChatPlugin::GenerateStream(const Context& ctx,
                                                                   const multiprovider::GenerateRequest& request,
                                                                   const multiprovider::ChunkCallback& on_chunk) {
  Result<std::string> body = ChatBodyText(request, /*stream=*/true);
  if (!body) return Fail(body.error());
  Result<http::SseReader> reader =
      common::OpenEventStream(ctx, http_, MakeRequest(std::move(*body), /*stream=*/true), "openai", ChatAPIError);
  if (!reader) return Fail(reader.error());
  ChatStreamDecoder decoder;
  if (Status s = common::PumpEvents(
          ctx, *reader, "openai", [&](std::string_view data) { return decoder.Feed(data); },
          [&] { return decoder.done(); }, on_chunk);
      !s) {
    return Fail(s.error());
  }
  reader->stream().Close();  // nothing is read after [DONE]
  if (!decoder.complete()) return Fail("openai: stream ended before the answer was complete");
  if (Status s = common::SendParts(on_chunk, decoder.TakePending()); !s) return Fail(s.error());
  return decoder.Response();
}

}  // namespace ostrel::llm::providers::openai
