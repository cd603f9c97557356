/*
 * Translates the toolkit's generic requests into Gemini API calls and the answers back into
 * generic messages. Both call paths build the same JSON body and differ in the URL and in how they
 * read the answer: a plain call parses one JSON object, while a streamed call feeds each event to
 * a decoder that passes parts on at once and gathers them for the final response. The two readers
 * share the helpers that extract parts, finish reason and usage. Answers are parsed under common
 * size and depth bounds before anything is copied out of them.
 */
#include "lib/llm/providers/gemini/generate.h"

#include <utility>

#include "lib/llm/errors.h"
#include "lib/llm/providers/common/json_fields.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text.h"

namespace ostrel::llm::providers::gemini {
namespace {

using common::At;
using common::IntAt;
using common::StringAt;
using multiprovider::Part;
using multiprovider::PartKind;
using multiprovider::Role;

// Returns null for a part that has no wire form, which WireParts takes as a sign to leave it out.
nlohmann::json WirePart(const Part& p) {
  switch (p.kind) {
    case PartKind::kText:
      return {{"text", p.text}};
    case PartKind::kMedia:
      // Media held in a data URL is sent inline as base64; any other URL is passed by reference
      // for the API to fetch. The MIME type comes from the part in both cases, not from the data
      // URL.
      if (std::optional<multiprovider::DataURLParts> data = multiprovider::ParseDataURL(p.url)) {
        return {{"inlineData", {{"mimeType", p.content_type}, {"data", data->base64}}}};
      }
      return {{"fileData", {{"mimeType", p.content_type}, {"fileUri", p.url}}}};
    case PartKind::kToolRequest:
      // A call without input is sent with an empty object as its args. The call's ref is not sent,
      // neither here nor with the tool response, which names the tool instead.
      return {{"functionCall", {{"name", p.name}, {"args", p.input.value_or(nlohmann::json::object())}}}};
    case PartKind::kToolResponse:
      return {{"functionResponse", {{"name", p.name}, {"response", {{"output", p.output}}}}}};
    // Reasoning from earlier turns is not sent back to the model.
    case PartKind::kReasoning:
      break;
  }
  return nullptr;
}

// May return an empty array, for example for a message holding nothing but reasoning; the caller
// has to check for that.
nlohmann::json WireParts(const std::vector<Part>& parts) {
  nlohmann::json out = nlohmann::json::array();
  for (const Part& p : parts) {
    if (nlohmann::json w = WirePart(p); !w.is_null()) out.push_back(std::move(w));
  }
  return out;
}

// The counts are handed on as reported. Thought tokens stay apart from output tokens here; adding
// them up is left to the layers above.
multiprovider::Usage UsageFrom(const nlohmann::json& u) {
  return multiprovider::Usage{.input_tokens = IntAt(u, "promptTokenCount"),
                              .output_tokens = IntAt(u, "candidatesTokenCount"),
                              .cached_content_tokens = IntAt(u, "cachedContentTokenCount"),
                              .thoughts_tokens = IntAt(u, "thoughtsTokenCount")};
}

// Appends `p` to `parts`, joining it with a neighbouring text (or reasoning)
// piece.
void AppendJoined(std::vector<Part>& parts, Part p) {
  // Only direct neighbours of the same kind are joined: "Let me" and " look." become one text, but
  // a tool call or a thought between them keeps them apart.
  if ((p.kind == PartKind::kText || p.kind == PartKind::kReasoning) && !parts.empty() &&
      parts.back().kind == p.kind) {
    parts.back().text += p.text;
    return;
  }
  parts.push_back(std::move(p));
}

// The parts of the first candidate of one response; `calls` numbers the
// function calls that carry no id.
std::vector<Part> CandidateParts(const nlohmann::json& response, int64_t& calls) {
  std::vector<Part> out;
  const nlohmann::json& candidates = At(response, "candidates");
  // An answer without candidates, such as one for a blocked prompt, is not an error here; it gives
  // no parts.
  if (!candidates.is_array() || candidates.empty()) return out;
  const nlohmann::json& parts = At(At(candidates[0], "content"), "parts");
  if (!parts.is_array()) return out;
  for (const nlohmann::json& part : parts) {
    if (const nlohmann::json& fn = At(part, "functionCall"); fn.is_object()) {
      std::string ref = StringAt(fn, "id");
      // The counter moves on for calls that bring their own id too, so a number gives the call's
      // position: after a first call with id "fc-9", a second without one becomes call_1.
      if (ref.empty()) ref = "call_" + std::to_string(calls);
      ++calls;
      const nlohmann::json& args = At(fn, "args");
      out.push_back(Part::ToolRequest(StringAt(fn, "name"), std::move(ref),
                                      args.is_null() ? nlohmann::json::object() : args));
      continue;
    }
    std::string text = StringAt(part, "text");
    // Parts with neither a call nor any text add nothing, so no empty blocks reach the caller.
    if (text.empty()) continue;
    const nlohmann::json& thought = At(part, "thought");
    if (thought.is_boolean() && thought.get<bool>()) {
      out.push_back(Part::Reasoning(std::move(text)));
    } else {
      out.push_back(Part::Text(std::move(text)));
    }
  }
  return out;
}

// The block reason of the prompt is used only when there is no candidate at all. A blocked prompt
// thus ends with a reason too and is not taken for a stream that broke off.
std::string FinishReason(const nlohmann::json& response) {
  const nlohmann::json& candidates = At(response, "candidates");
  if (candidates.is_array() && !candidates.empty()) return StringAt(candidates[0], "finishReason");
  return StringAt(At(response, "promptFeedback"), "blockReason");
}

// Puts the status after the message, as in "Internal error encountered. (INTERNAL)".
std::string ErrorText(const nlohmann::json& error) {
  std::string message = StringAt(error, "message");
  if (std::string status = StringAt(error, "status"); !status.empty()) message += " (" + status + ")";
  return message;
}

}  // namespace

// Turns a refused call into an error. Both call paths pass it on as a callback for non-successful
// answers.
Error GeminiAPIError(int status, const http::Headers& headers, std::string_view body) {
  std::string message;
  std::string type;
  // A body that does not parse becomes null, which leaves message and type empty; the raw body is
  // still passed on below. In the list case the first element is moved into a fresh value before
  // it is assigned, because it lives inside the very value being replaced.
  nlohmann::json j = json::ParseBounded(body, common::kAnswerBounds).value_or(nullptr);
  // The API wraps errors of a streamed call in a list.
  if (j.is_array() && !j.empty()) j = nlohmann::json(std::move(j[0]));
  if (j.is_object()) {
    message = StringAt(At(j, "error"), "message");
    type = StringAt(At(j, "error"), "status");  // the API's error type: "RESOURCE_EXHAUSTED"
  }
  return common::RefusalError("gemini", status, headers, type, message, body);
}

// Builds the body shared by plain and streamed calls. Optional fields are left out when there is
// nothing to put in them, but "contents" is present even when empty.
Result<nlohmann::json> BuildGenerateBody(const multiprovider::GenerateRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  nlohmann::json contents = nlohmann::json::array();
  nlohmann::json system_parts = nlohmann::json::array();
  for (const multiprovider::Message& m : request.messages) {
    nlohmann::json parts = WireParts(m.content);
    // A message whose parts were all dropped is skipped, so no turn with an empty parts list is
    // sent.
    if (parts.empty()) continue;
    if (m.role == Role::kSystem) {
      // System messages are gathered from any position into one instruction, in their order, and
      // do not appear as turns.
      for (nlohmann::json& p : parts) system_parts.push_back(std::move(p));
      continue;
    }
    // The API knows just two speakers here, so every role other than the model's, tool results
    // included, is sent as "user".
    contents.push_back({{"role", m.role == Role::kModel ? "model" : "user"}, {"parts", std::move(parts)}});
  }
  body["contents"] = std::move(contents);
  if (!system_parts.empty()) body["systemInstruction"] = {{"parts", std::move(system_parts)}};
  if (!request.tools.empty()) {
    nlohmann::json declarations = nlohmann::json::array();
    for (const multiprovider::ToolDeclaration& t : request.tools) {
      nlohmann::json schema = t.Schema();
      // Erases the key from a local copy, so the tool's own declaration keeps it.
      if (schema.is_object()) schema.erase("$schema");
      declarations.push_back({{"name", t.name}, {"description", t.description}, {"parametersJsonSchema", std::move(schema)}});
    }
    // All functions go into a single tools entry, not one entry for each function.
    body["tools"] = nlohmann::json::array({{{"functionDeclarations", std::move(declarations)}}});
  }
  // Null means no configuration and an object is passed through unchanged. Any other JSON, such as
  // an array or a string, fails before a request is made.
  if (request.config.is_object()) {
    body["generationConfig"] = request.config;
  } else if (!request.config.is_null()) {
    return Fail(KindError(kErrInvalidRequest, "gemini: configuration must be a JSON object"));
  }
  return body;
}

Result<multiprovider::GenerateResponse> ParseGenerateResponse(std::string_view body) {
  Result<nlohmann::json> parsed = json::ParseBounded(body, common::kAnswerBounds);
  // Going over a bound is reported with its own cause, so a caller can tell it from malformed
  // JSON, which gets the fixed message below.
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "gemini: decode response"));
  if (!parsed || !parsed->is_object()) return Fail("gemini: decode response: not a JSON object");
  const nlohmann::json& j = *parsed;
  multiprovider::GenerateResponse out;
  // Numbering starts afresh for each answer, so a made-up id like call_0 is unique within one
  // answer but not across a conversation.
  int64_t calls = 0;
  // Without a candidate the message stays unset, whereas a candidate without usable parts gives a
  // message with empty content.
  if (const nlohmann::json& candidates = At(j, "candidates"); candidates.is_array() && !candidates.empty()) {
    multiprovider::Message message{.role = Role::kModel};
    for (Part& p : CandidateParts(j, calls)) AppendJoined(message.content, std::move(p));
    out.message = std::move(message);
  }
  out.finish_reason = FinishReason(j);
  if (const nlohmann::json& usage = At(j, "usageMetadata"); usage.is_object()) out.usage = UsageFrom(usage);
  return out;
}

// Returns the new parts of this event alone, while parts_ collects the joined form for Response.
// Events have to be fed in the order they arrive.
Result<std::vector<Part>> GeminiStreamDecoder::Feed(std::string_view data) {
  Result<nlohmann::json> parsed = json::ParseBounded(data, common::kAnswerBounds);
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "gemini: decode stream chunk"));
  if (!parsed || !parsed->is_object()) return Fail("gemini: decode stream chunk: not a JSON object");
  const nlohmann::json& j = *parsed;
  // Checked before anything is stored, so an error event leaves the parts gathered so far
  // untouched.
  if (const nlohmann::json& error = At(j, "error"); !error.is_null()) {
    return Fail(common::StreamError("gemini", ErrorText(error)));
  }
  // calls_ lives as long as the decoder, so calls spread over several events get different
  // numbers.
  std::vector<Part> parts = CandidateParts(j, calls_);
  for (const Part& p : parts) AppendJoined(parts_, p);
  // An event without a reason or usage leaves the earlier value in place. Usage is replaced and
  // not added up, so the last report counts.
  if (std::string finish = FinishReason(j); !finish.empty()) finish_reason_ = std::move(finish);
  if (const nlohmann::json& usage = At(j, "usageMetadata"); usage.is_object()) usage_ = UsageFrom(usage);
  return parts;
}

// Copies the gathered state. Unlike the plain path, it sets a message even when no candidate came.
multiprovider::GenerateResponse GeminiStreamDecoder::Response() const {
  return multiprovider::GenerateResponse{.message = multiprovider::Message{.role = Role::kModel, .content = parts_},
                                         .finish_reason = finish_reason_,
                                         .usage = usage_};
}

// Reads options_.http and not the parameter, which has been moved from by then; options_ must
// therefore stay declared before http_.
GeneratePlugin::GeneratePlugin(GenerateOptions options) : options_(std::move(options)), http_(options_.http) {}

http::Request GeneratePlugin::MakeRequest(std::string_view model, std::string body, bool stream) const {
  std::string url = options_.base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Removes the 7 characters of "models/", since the path adds them itself. This has to come
  // before escaping, which would turn the slash into part of the name.
  if (model.starts_with("models/")) model.remove_prefix(7);
  url += "/v1beta/models/";
  // One path segment whatever the name holds: a "/", ":" or "?" in it must
  // not reach another method or address.
  url += EscapePathSegment(model);
  // Added after the escaped name, so the colon and the query keep their meaning in the URL.
  // alt=sse asks for the answer as server-sent events.
  url += stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
  http::Request req{.method = "POST", .url = std::move(url), .body = std::move(body)};
  req.headers.Add("Content-Type", "application/json");
  if (stream) req.headers.Add("Accept", "text/event-stream");
  // The key travels in a header and so is no part of the URL.
  req.headers.Add("x-goog-api-key", options_.api_key);
  return req;
}

Result<multiprovider::GenerateResponse> GeneratePlugin::Generate(const Context& ctx,
                                                                 const multiprovider::GenerateRequest& request) {
  Result<nlohmann::json> body = BuildGenerateBody(request);
  // A configuration the body builder rejects ends the call here, before any contact with the
  // server.
  if (!body) return Fail(body.error());
  Result<std::string> answer = common::PostForBody(
      ctx, http_, MakeRequest(request.model, json::MarshalGo(*body), /*stream=*/false), "gemini", GeminiAPIError);
  if (!answer) return Fail(answer.error());
  return ParseGenerateResponse(*answer);
}

// Hands parts to on_chunk as they arrive and returns the gathered response at the end. After a
// failure the caller gets just the error, though chunks may already have been delivered.
Result<multiprovider::GenerateResponse> GeneratePlugin::GenerateStream(const Context& ctx,
                                                                       const multiprovider::GenerateRequest& request,
                                                                       const multiprovider::ChunkCallback& on_chunk) {
  Result<nlohmann::json> body = BuildGenerateBody(request);
  if (!body) return Fail(body.error());
  Result<http::SseReader> reader = common::OpenEventStream(
      ctx, http_, MakeRequest(request.model, json::MarshalGo(*body), /*stream=*/true), "gemini", GeminiAPIError);
  if (!reader) return Fail(reader.error());
  // One decoder for each call keeps concurrent streams apart. The pump's callback holds it by
  // reference, and it is read again once the pump has returned.
  GeminiStreamDecoder decoder;
  // The API ends the stream by ending the body.
  if (Status s = common::PumpEvents(
          ctx, *reader, "gemini", [&](std::string_view data) { return decoder.Feed(data); },
          [] { return false; }, on_chunk);
      !s) {
    return Fail(s.error());
  }
  // Since the end of the body is the only end marker, a stream that stops early can look like a
  // normal end; the finish reason tells the two apart.
  if (!decoder.complete()) return Fail("gemini: stream ended without a finish reason");
  return decoder.Response();
}

}  // namespace ostrel::llm::providers::gemini
