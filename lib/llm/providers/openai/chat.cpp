/*
 * Carries one model turn over the OpenAI Chat Completions protocol: a toolkit request becomes JSON
 * text, goes out over HTTP, and the answer comes back as toolkit parts. ChatBodyText builds the
 * body for both paths. Generate then parses one whole answer with ParseChatCompletion, while
 * GenerateStream feeds each event to a ChatStreamDecoder and takes the result from its Response.
 * The decoder must see the events in order, since it joins pieces onto what came before. State
 * that outlives a call is the plugin's options and HTTP client, and one process-wide memo of
 * written tool lists.
 */
#include "lib/llm/providers/openai/chat.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "lib/llm/errors.h"
#include "lib/llm/providers/common/json_fields.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text_memo.h"

namespace ostrel::llm::providers::openai {
namespace {

using common::At;
using common::IntAt;
using common::StringAt;
using multiprovider::Part;
using multiprovider::PartKind;
using multiprovider::Role;

// A string output goes out bare, so the output "ok" is sent as ok without inner quotes; another
// value becomes its JSON text, so an object with a = 1 is sent as {"a":1}.
std::string OutputText(const nlohmann::json& output) {
  return output.is_string() ? output.get<std::string>() : json::MarshalGo(output);
}

// The messages are written as text, as json::MarshalGo would write the
// values they stand for (members in key order): a long conversation's
// messages built as JSON values first cost more than the rest of a turn.

// A "text" item of a user message's content.
void AppendTextItem(std::string& out, std::string_view text) {
  // "text" comes before "type" because members are written by hand in key order; a member added
  // here must be put in its sorted place.
  out.append("{\"text\":");
  json::AppendGoString(out, text);
  out.append(",\"type\":\"text\"}");
}

// A user message's "content": its one text as a string, or its items.
// False, with nothing written, for a message with no item.
bool AppendUserContent(std::string& out, const std::vector<Part>& parts) {
  // Holds pointers into `parts`, so nothing is copied while the items are counted; the count
  // decides between the string form and the list form.
  std::vector<const Part*> items;
  for (const Part& p : parts) {
    if (p.kind == PartKind::kText || p.kind == PartKind::kMedia || p.kind == PartKind::kToolResponse) {
      items.push_back(&p);
    }
  }
  // Returning before any write lets the caller drop the message without leaving a stray comma or
  // an empty "content" behind.
  if (items.empty()) return false;
  // A single image still needs the list form, as a bare string could not be told from text.
  if (items.size() == 1 && items[0]->kind != PartKind::kMedia) {
    json::AppendGoString(out, items[0]->kind == PartKind::kText ? items[0]->text : OutputText(items[0]->output));
    return true;
  }
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    const Part& p = *items[i];
    if (p.kind == PartKind::kMedia) {
      out.append("{\"image_url\":{\"url\":");
      json::AppendGoString(out, p.url);
      out.append("},\"type\":\"image_url\"}");
    } else {
      AppendTextItem(out, p.kind == PartKind::kText ? p.text : OutputText(p.output));
    }
  }
  out.push_back(']');
  return true;
}

// The chat messages of `m`, each after a comma unless it is the first.
void AppendMessages(const multiprovider::Message& m, std::string& out, bool& first) {
  // `first` belongs to the caller and lasts across messages, because one toolkit message may yield
  // no chat message or several. Call this just before writing a message, and not for one that is
  // skipped.
  auto open = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  switch (m.role) {
    case Role::kSystem: {
      std::string text;
      // Text parts are joined with a newline: "a" and "b" give "a\nb". A system message with no
      // text is still sent, with an empty content.
      for (const Part& p : m.content) {
        if (p.kind != PartKind::kText) continue;
        if (!text.empty()) text += "\n";
        text += p.text;
      }
      open();
      out.append("{\"content\":");
      json::AppendGoString(out, text);
      out.append(",\"role\":\"system\"}");
      return;
    }
    case Role::kUser: {
      // Built in its own buffer because the comma may be written only once it is known that the
      // message has an item.
      std::string content;
      if (!AppendUserContent(content, m.content)) return;
      open();
      out.append("{\"content\":").append(content).append(",\"role\":\"user\"}");
      return;
    }
    case Role::kModel: {
      std::string text;
      std::string calls;
      for (const Part& p : m.content) {
        if (p.kind == PartKind::kText) {
          text += p.text;
        } else if (p.kind == PartKind::kToolRequest) {
          // `calls` opens its own bracket at the first call, so an empty string also means "no
          // calls"; the closing bracket is added where the list is copied into `out`.
          calls.append(calls.empty() ? "[" : ",").append("{\"function\":{\"arguments\":");
          // The protocol takes arguments as a string holding JSON, hence the two steps: the input
          // is marshalled, then that text is quoted. An input {"q":1} is sent as "{\"q\":1}", and
          // an absent input as "{}".
          json::AppendGoString(calls, json::MarshalGo(p.input.value_or(nlohmann::json::object())));
          calls.append(",\"name\":");
          json::AppendGoString(calls, p.name);
          calls.append("},\"id\":");
          json::AppendGoString(calls, p.ref);
          calls.append(",\"type\":\"function\"}");
        }
      }
      open();
      out.append("{\"content\":");
      // With no text, the content is null beside tool calls and an empty string when there are no
      // calls either.
      if (!text.empty()) {
        json::AppendGoString(out, text);
      } else {
        out.append(calls.empty() ? "\"\"" : "null");
      }
      out.append(",\"role\":\"assistant\"");
      if (!calls.empty()) out.append(",\"tool_calls\":").append(calls).append("]");
      out.push_back('}');
      return;
    }
    case Role::kTool:
      // Each response becomes a chat message of its own, tied to its call by `ref`. Three
      // responses in one toolkit message give three chat messages; none gives nothing.
      for (const Part& p : m.content) {
        if (p.kind != PartKind::kToolResponse) continue;
        open();
        out.append("{\"content\":");
        json::AppendGoString(out, OutputText(p.output));
        out.append(",\"role\":\"tool\",\"tool_call_id\":");
        json::AppendGoString(out, p.ref);
        out.push_back('}');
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
  // A failed parse does not fail the answer: the call is still handed on, with no input. That
  // covers cut-off text such as {"a":1 and text over the bounds. If such a call is later sent back
  // as history, AppendMessages writes its arguments as {}.
  if (arguments.empty()) return nlohmann::json::object();
  Result<nlohmann::json> v = json::ParseBounded(arguments, common::kAnswerBounds);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A call's reference: its id, or one made from its position when the server
// sent none.
std::string CallRef(std::string id, int64_t index) {
  // A call at index 2 without an id becomes "call_2". The streamed answer is decoded twice, by
  // TakePending and by Response, and both get the same reference because it depends on the index
  // alone.
  return id.empty() ? "call_" + std::to_string(index) : std::move(id);
}

// The message of an API error value: {"message": ...} or a plain text.
std::string ErrorMessage(const nlohmann::json& error) {
  // A string code is added to the message: "bad key" with code "x" reads "bad key (code x)".
  if (error.is_string()) return error.get<std::string>();
  std::string message = StringAt(error, "message");
  if (std::string code = StringAt(error, "code"); !code.empty()) message += " (code " + code + ")";
  return message;
}

}  // namespace

// Handed to the common HTTP helpers as the maker of refusal errors. A body that is no JSON, such
// as a proxy's HTML page, leaves the extracted fields empty, and the raw body is passed on as
// well.
Error ChatAPIError(int status, const http::Headers& headers, std::string_view body) {
  std::string message;
  std::string type;
  int64_t context_window = 0;
  int64_t prompt_tokens = 0;
  const nlohmann::json j = json::ParseBounded(body, common::kAnswerBounds).value_or(nullptr);
  // The check for "error" must come first: `j` is const, and indexing a const JSON object by a key
  // it lacks is undefined.
  if (j.is_object() && j.contains("error")) {
    message = ErrorMessage(j["error"]);
    type = StringAt(j["error"], "type");
    // The llama.cpp server states the window and the prompt it counted.
    context_window = IntAt(j["error"], "n_ctx");
    prompt_tokens = IntAt(j["error"], "n_prompt_tokens");
  }
  return common::RefusalError("openai", status, headers, type, message, body, context_window, prompt_tokens);
}

namespace {

// The body's members other than "messages" and "tools": the configuration's
// (its "messages" never, its "tools" only when the request has none),
// "model", and with `stream` "stream" and "stream_options".
Result<nlohmann::json> BodyMembers(const multiprovider::GenerateRequest& request, bool stream) {
  // A null configuration counts as an empty object; other values that are not objects are refused
  // before anything is sent.
  nlohmann::json body = nlohmann::json::object();
  if (request.config.is_object()) {
    body = request.config;
  } else if (!request.config.is_null()) {
    return Fail(KindError(kErrInvalidRequest, "openai: configuration must be a JSON object"));
  }
  // ChatBodyText writes these members itself, so a copy left from the configuration would put the
  // key in the body twice.
  body.erase("messages");
  if (!request.tools.empty()) body.erase("tools");
  // Set after the configuration is copied, so the request's model wins over a "model" in the
  // configuration.
  body["model"] = request.model;
  if (stream) {
    body["stream"] = true;
    // Replaces the configuration's "stream_options" as a whole, so other options given there are
    // not sent on a stream.
    body["stream_options"] = {{"include_usage", true}};
  }
  return body;
}

// The "tools" member's value.
std::string ToolsText(const std::vector<multiprovider::ToolDeclaration>& tools) {
  // Members are in key order at each level: "function" before "type", and inside it "description",
  // "name", "parameters".
  std::string out = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    const multiprovider::ToolDeclaration& t = tools[i];
    out.append(i == 0 ? "{\"function\":{\"description\":" : ",{\"function\":{\"description\":");
    json::AppendGoString(out, t.description);
    out.append(",\"name\":");
    json::AppendGoString(out, t.name);
    out.append(",\"parameters\":");
    json::AppendGo(out, t.Schema());
    out.append("},\"type\":\"function\"}");
  }
  out.push_back(']');
  return out;
}

// ToolsText, kept: a run sends the same tools with every request, and their
// schemas are most of a request's bytes. Kept by the tools' names,
// descriptions and shared schemas (see multiprovider::SchemaFromParams); the
// kept text holds its schemas, so no schema of a key is freed and another
// made at its address while the text is kept.
struct KeptTools {
  // Held for ownership alone and not read: it keeps the addresses used in the memo's key from
  // being reused.
  std::vector<std::shared_ptr<const nlohmann::json>> schemas;
  std::string text;
};

void AppendTools(std::string& out, const std::vector<multiprovider::ToolDeclaration>& tools) {
  // One memo for the whole process, shared by the plugins in it, with limits of 1048576 and 65536
  // bytes.
  static TextMemo<std::shared_ptr<const KeptTools>> kept(/*max_bytes=*/1 << 20, /*max_text=*/64 << 10);
  std::string key;
  for (const multiprovider::ToolDeclaration& t : tools) {
    // Without a shared schema there is no address to key on, so the whole list is written afresh.
    // Nothing has been added to `out` yet at this point, whichever tool lacks the schema.
    if (t.input_schema == nullptr) {
      out.append(ToolsText(tools));
      return;
    }
    // The key holds the schema's address and not its content, so a shared schema must be replaced,
    // not edited in place, or the old text would still be found.
    key.append(std::to_string(reinterpret_cast<std::uintptr_t>(t.input_schema.get()))).push_back(':');
    for (const std::string* part : {&t.name, &t.description}) {
      // The length in front keeps fields apart. Name "ab" with description "c" gives 2:ab1:c, and
      // "a" with "bc" gives 1:a2:bc; joined bare, both would read abc.
      key.append(std::to_string(part->size())).push_back(':');
      key.append(*part);
    }
  }
  // The lambda can ignore the key it is given, since `tools` holds what the key was made from. It
  // copies the schema pointers into the entry, which pins them for as long as the entry lives.
  out.append(kept.Get(key, [&](std::string_view) {
                   auto made = std::make_shared<KeptTools>();
                   for (const multiprovider::ToolDeclaration& t : tools) made->schemas.push_back(t.input_schema);
                   made->text = ToolsText(tools);
                   return std::shared_ptr<const KeptTools>(std::move(made));
                 })->text);
}

}  // namespace

Result<std::string> ChatBodyText(const multiprovider::GenerateRequest& request, bool stream) {
  Result<nlohmann::json> body = BodyMembers(request, stream);
  if (!body) return Fail(body.error());
  // The members in key order, "messages" and "tools" written in their
  // places among the others.
  struct Written {
    // A member written by a function in place of a JSON value. `done` marks it as written, or as
    // not to be written at all.
    std::string_view key;
    std::function<void()> write;
    bool done = false;
  };
  std::string out = "{";
  auto member = [&out](std::string_view key) {
    // A size above 1 means that something follows the opening brace, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    json::AppendGoString(out, key);
    out.push_back(':');
  };
  // Entries must stay in key order, as write_before walks them in this order. With no tools in the
  // request, "tools" starts as done, and a "tools" member from the configuration is then written
  // by the main loop.
  Written written[] = {
      {"messages",
       [&] {
         out.push_back('[');
         bool first = true;
         for (const multiprovider::Message& m : request.messages) AppendMessages(m, out, first);
         out.push_back(']');
       }},
      {"tools", [&] { AppendTools(out, request.tools); }, request.tools.empty()},
  };
  auto write_before = [&](std::string_view key) {
    for (Written& w : written) {
      // Writes the pending members that sort before `key`. For "model", "messages" is due and goes
      // first; "temperature" sorts before "tools", so tools wait; "top_p" sorts after it, so tools
      // are written ahead of it.
      if (w.done || w.key > key) continue;
      member(w.key);
      w.write();
      w.done = true;
    }
  };
  // The merge relies on nlohmann::json keeping object members sorted by key.
  for (const auto& [key, value] : body->items()) {
    write_before(key);
    member(key);
    json::AppendGo(out, value);
  }
  // The byte 0xFF does not occur in UTF-8 and sorts after both keys, so this flushes what the loop
  // left, such as "tools" when no later key followed.
  write_before("\xff");
  out.push_back('}');
  return out;
}

Result<multiprovider::GenerateResponse> ParseChatCompletion(std::string_view body) {
  Result<nlohmann::json> parsed = json::ParseBounded(body, common::kAnswerBounds);
  // Going over the bounds is reported apart from bad JSON, with its cause wrapped so that callers
  // can still recognise it.
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "openai: decode response"));
  if (!parsed || !parsed->is_object()) return Fail("openai: decode response: not a JSON object");
  const nlohmann::json& j = *parsed;
  multiprovider::GenerateResponse out;
  // Just the first choice is used. With none, the message and finish reason stay at their defaults
  // and the call still succeeds.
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
        // The position counts calls that have ids too: if just the second call lacks one, it
        // becomes "call_1".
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
  // The end marker is not JSON, so it must be caught before the parse. It also releases calls that
  // no finish reason released.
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
  // Read before the choices are checked, because the usage chunk that "include_usage" asks for has
  // an empty "choices" list and returns just below.
  if (const nlohmann::json& usage = At(j, "usage"); usage.is_object()) usage_ = UsageFrom(usage);
  const nlohmann::json& choices = At(j, "choices");
  if (!choices.is_array() || choices.empty()) return parts;
  const nlohmann::json& choice = choices[0];
  const nlohmann::json& delta = At(choice, "delta");
  std::string reasoning = StringAt(delta, "reasoning_content");
  if (reasoning.empty()) reasoning = StringAt(delta, "reasoning");
  if (!reasoning.empty()) {
    // Each piece is kept for Response before it is moved into the part that is handed on.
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
      // Pieces of one call share an index, and the first piece creates the entry. A server that
      // sends no index gets the position in this chunk instead.
      PendingCall& pending = calls_[index.is_number_integer() ? index.get<int64_t>() : static_cast<int64_t>(k)];
      if (std::string id = StringAt(call, "id"); !id.empty()) pending.id = std::move(id);
      const nlohmann::json& fn = At(call, "function");
      if (std::string name = StringAt(fn, "name"); !name.empty()) pending.name = std::move(name);
      // Arguments come in fragments and are appended, while id and name are replaced: {"q":
      // followed by 1} gives {"q":1}. They are decoded only when the call is handed on, as a
      // fragment alone is not valid JSON.
      pending.arguments += StringAt(fn, "arguments");
    }
  }
  if (std::string finish = StringAt(choice, "finish_reason"); !finish.empty()) {
    finish_reason_ = std::move(finish);
    // The finish reason is the sign that the arguments are whole; these calls follow any text from
    // the same chunk.
    std::vector<Part> calls = TakePending();
    parts.insert(parts.end(), std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
  }
  return parts;
}

// The flag is set on the first run even if there are no calls, so a finish chunk followed by
// [DONE] hands them on once. The map gives them in index order, whatever order they arrived in.
std::vector<Part> ChatStreamDecoder::TakePending() {
  std::vector<Part> parts;
  if (calls_emitted_) return parts;
  calls_emitted_ = true;
  for (const auto& [index, call] : calls_) {
    parts.push_back(Part::ToolRequest(call.name, CallRef(call.id, index), DecodeArguments(call.arguments)));
  }
  return parts;
}

// Reads the stored state without changing it, so calls already handed on by TakePending still
// appear here. Reasoning comes first, then text, then calls, even if the pieces arrived
// interleaved.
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

// `http_` reads `options_` and not the moved-from parameter; this depends on `options_` being
// declared first in the class.
ChatPlugin::ChatPlugin(ChatOptions options) : options_(std::move(options)), http_(options_.http) {}

http::Request ChatPlugin::MakeRequest(std::string body, bool stream) const {
  // Trailing slashes are dropped so that a root ending in "/v1/" gives "/v1/chat/completions"
  // without a double slash.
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
  // A bad configuration ends the call here, before any HTTP exchange.
  Result<std::string> body = ChatBodyText(request, /*stream=*/false);
  if (!body) return Fail(body.error());
  Result<std::string> answer =
      common::PostForBody(ctx, http_, MakeRequest(std::move(*body), /*stream=*/false), "openai", ChatAPIError);
  if (!answer) return Fail(answer.error());
  return ParseChatCompletion(*answer);
}

Result<std::vector<std::string>> ListModels(const Context& ctx, http::Client& client, std::string_view base_url,
                                            std::string_view api_key) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/models";
  http::Request req{.method = "GET", .url = std::move(url)};
  req.headers.Add("Accept", "application/json");
  if (!api_key.empty()) req.headers.Add("Authorization", "Bearer " + std::string(api_key));
  // The request carries its own method, so the same helper serves this GET and refusals read as
  // they do for a chat turn.
  Result<std::string> answer = common::PostForBody(ctx, client, req, "openai", ChatAPIError);
  if (!answer) return Fail(answer.error());
  Result<nlohmann::json> parsed = json::ParseBounded(*answer, common::kAnswerBounds);
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "openai: decode model list"));
  if (!parsed || !parsed->is_object() || !At(*parsed, "data").is_array()) {
    return Fail("openai: decode model list: not a list object");
  }
  std::vector<std::string> ids;
  for (const nlohmann::json& entry : At(*parsed, "data")) {
    if (std::string id = StringAt(entry, "id"); !id.empty()) ids.push_back(std::move(id));
  }
  return ids;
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
  // The stop test is done() and not complete(): the usage chunk comes after the finish reason, and
  // stopping at the finish reason would lose it.
  if (Status s = common::PumpEvents(
          ctx, *reader, "openai", [&](std::string_view data) { return decoder.Feed(data); },
          [&] { return decoder.done(); }, on_chunk);
      !s) {
    return Fail(s.error());
  }
  reader->Finish(ctx);  // no event follows [DONE]
  // A stream that closes after a finish reason but without [DONE] is accepted; one with neither is
  // an error, even if text has already gone to `on_chunk`.
  if (!decoder.complete()) return Fail("openai: stream ended before the answer was complete");
  // `calls_emitted_` keeps requests that Feed has already returned from being sent a second time
  // here.
  if (Status s = common::SendParts(on_chunk, decoder.TakePending()); !s) return Fail(s.error());
  return decoder.Response();
}

}  // namespace ostrel::llm::providers::openai
