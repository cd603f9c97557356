/*
 * Answers chat completion and model list requests over a local HTTP server, building the bodies
 * from plain Reply structs. A completion request is recorded, then passes the key check, the
 * context limit and the reasoning model rules in that order, and after them Next picks a reply; a
 * refusal from one of those checks therefore leaves the queue as it was. The reply becomes one
 * JSON string or a list of event strings, which SendShaped gets as its pieces. The responder, the
 * limit with its counter and the recorded listings each have their own mutex, held for a copy or
 * an update and not while sending.
 */
#include "testing/fakes/openai/fake_openai.h"

#include <algorithm>
#include <format>
#include <iterator>
#include <utility>

namespace ostrel::testing {
namespace {

// A constant rather than the clock, so that the same reply renders to the same bytes on each run.
constexpr int64_t kCreated = 1700000000;
constexpr std::string_view kCompletionID = "chatcmpl-fake";

// Cuts by bytes, the last piece taking the rest: 7 bytes with n = 3 give 3, 3 and 1. The early
// return covers n == 0, with which the loop would never advance, and makes empty text one empty
// piece rather than no piece.
std::vector<std::string> SplitBytes(const std::string& text, size_t n) {
  if (n == 0 || text.empty()) return {text};
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
  return out;
}

// A reason set on the reply wins even when it disagrees with the tool calls, so a test can send
// "length" or an unusual value.
std::string FinishReason(const FakeOpenAI::Reply& reply) {
  if (!reply.finish_reason.empty()) return reply.finish_reason;
  return reply.tool_calls.empty() ? "stop" : "tool_calls";
}

// The total is derived here, 12 + 7 = 19 for the builders' default. Cached and reasoning tokens
// are details of the two counts and are not added again.
nlohmann::ordered_json UsageJson(const FakeOpenAI::Usage& u) {
  return {{"prompt_tokens", u.prompt_tokens},
          {"completion_tokens", u.completion_tokens},
          {"total_tokens", u.prompt_tokens + u.completion_tokens},
          {"prompt_tokens_details", {{"cached_tokens", u.cached_tokens}, {"audio_tokens", 0}}},
          {"completion_tokens_details", {{"reasoning_tokens", u.reasoning_tokens}, {"audio_tokens", 0}}}};
}

// An empty error_code goes out as JSON null, while an empty error_type stays an empty string.
nlohmann::ordered_json ErrorJson(const FakeOpenAI::Reply& reply) {
  return {{"error",
           {{"message", reply.error_message},
            {"type", reply.error_type},
            {"param", nullptr},
            {"code", reply.error_code.empty() ? nlohmann::ordered_json(nullptr)
                                              : nlohmann::ordered_json(reply.error_code)}}}};
}

// A null `finish_reason` pointer becomes JSON null, which marks a chunk that does not finish the
// choice. The extra pair of braces in "choices" makes an array holding one object; without it the
// value would be the object itself.
nlohmann::ordered_json ChunkJson(std::string_view model, nlohmann::ordered_json delta,
                                 const std::string* finish_reason) {
  return {{"id", kCompletionID},
          {"object", "chat.completion.chunk"},
          {"created", kCreated},
          {"model", model},
          {"system_fingerprint", "fp_fake"},
          {"choices",
           {{{"index", 0},
             {"delta", std::move(delta)},
             {"logprobs", nullptr},
             {"finish_reason", finish_reason ? nlohmann::ordered_json(*finish_reason) : nlohmann::ordered_json(nullptr)}}}}};
}

// The blank line ends a server-sent event. dump() without an indent writes one line and escapes
// newlines inside strings, so a single "data: " prefix is enough.
std::string Event(const nlohmann::ordered_json& data) { return "data: " + data.dump() + "\n\n"; }

// The events of a streamed reply, one string each.
std::vector<std::string> StreamEvents(const FakeOpenAI::Reply& reply, std::string_view model, bool include_usage) {
  std::vector<std::string> events;
  // The role comes first and in a chunk of its own, with empty content, even when the reply has no
  // text.
  events.push_back(Event(ChunkJson(model, {{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr)));
  if (!reply.reasoning.empty()) {
    for (const std::string& piece : SplitChars(reply.reasoning, reply.text_piece)) {
      events.push_back(Event(ChunkJson(model, {{"reasoning_content", piece}}, nullptr)));
    }
  }
  // Counts content deltas alone; the role chunk and the reasoning deltas before them do not move
  // the point of the error.
  size_t deltas = 0;
  if (!reply.text.empty()) {
    for (const std::string& piece : SplitChars(reply.text, reply.text_piece)) {
      // Tested before the push, so 0 sends no content at all. With text "abcdef", text_piece 2 and
      // a limit of 1, the stream is the role chunk, "ab" and the error event.
      if (reply.error_after_deltas && deltas == *reply.error_after_deltas) break;
      events.push_back(Event(ChunkJson(model, {{"content", piece}}, nullptr)));
      ++deltas;
    }
  }
  // Reached also when the text ran out before the limit, so the error event is sent in either
  // case. It is the last event: tool calls, finish chunk, usage and "[DONE]" are all left out.
  if (reply.error_after_deltas) {
    // Works on a copy because the reply is const and the type may need its default.
    FakeOpenAI::Reply err = reply;
    if (err.error_type.empty()) err.error_type = "server_error";
    events.push_back(Event(ErrorJson(err)));
    return events;
  }
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const FakeOpenAI::ToolCall& call = reply.tool_calls[i];
    // The opening delta alone carries id and name. The argument deltas after it repeat just
    // "index", by which a client joins them to their call.
    events.push_back(Event(ChunkJson(
        model,
        {{"tool_calls",
          {{{"index", i},
            {"id", call.id},
            {"type", "function"},
            {"function", {{"name", call.name}, {"arguments", ""}}}}}}},
        nullptr)));
    // SplitBytes would return one empty piece here and add a delta that says nothing.
    if (call.arguments.empty()) continue;
    for (const std::string& piece : SplitBytes(call.arguments, reply.args_piece)) {
      events.push_back(Event(
          ChunkJson(model, {{"tool_calls", {{{"index", i}, {"function", {{"arguments", piece}}}}}}}, nullptr)));
    }
  }
  const std::string finish = FinishReason(reply);
  // The finish chunk needs an empty object as its delta; a default-constructed JSON value would be
  // written as null.
  events.push_back(Event(ChunkJson(model, nlohmann::ordered_json::object(), &finish)));
  if (include_usage) {
    // Comes after the finish chunk and has an empty "choices", so a client must not expect a first
    // choice in every chunk. A reply without usage reports zeros here, whereas CompletionJson
    // leaves the member out.
    nlohmann::ordered_json usage_chunk = {{"id", kCompletionID},
                                          {"object", "chat.completion.chunk"},
                                          {"created", kCreated},
                                          {"model", model},
                                          {"system_fingerprint", "fp_fake"},
                                          {"choices", nlohmann::ordered_json::array()},
                                          {"usage", UsageJson(reply.usage.value_or(FakeOpenAI::Usage{}))}};
    events.push_back(Event(usage_chunk));
  }
  if (!reply.omit_done) events.push_back("data: [DONE]\n\n");
  return events;
}

std::string CompletionJson(const FakeOpenAI::Reply& reply, std::string_view model) {
  nlohmann::ordered_json message = {{"role", "assistant"},
                                    {"content", reply.text.empty() ? nlohmann::ordered_json(nullptr)
                                                                   : nlohmann::ordered_json(reply.text)}};
  // ordered_json writes members in the order they are added, so the place of these assignments
  // decides where the optional members appear in the body.
  if (!reply.reasoning.empty()) message["reasoning_content"] = reply.reasoning;
  if (!reply.tool_calls.empty()) {
    nlohmann::ordered_json calls = nlohmann::ordered_json::array();
    for (const FakeOpenAI::ToolCall& call : reply.tool_calls) {
      // The arguments go out whole and as a string; args_piece has no effect on an answer that is
      // not streamed.
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  message["refusal"] = nullptr;
  nlohmann::ordered_json out = {
      {"id", kCompletionID},
      {"object", "chat.completion"},
      {"created", kCreated},
      {"model", model},
      {"choices",
       {{{"index", 0}, {"message", std::move(message)}, {"logprobs", nullptr}, {"finish_reason", FinishReason(reply)}}}}};
  if (reply.usage) out["usage"] = UsageJson(*reply.usage);
  out["system_fingerprint"] = "fp_fake";
  return out.dump();
}

// Where the JSON value starting at `at` ends, for a value that is skipped
// rather than parsed: strings and nesting are followed, nothing else is
// checked. npos when the text ends first.
size_t SkipValue(std::string_view text, size_t at) {
  // Counts open brackets of both kinds. For {"a":"}"} the brace inside the string is stepped over
  // with the string, and the scan returns 9, just past the last brace.
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character, so \" does not close the string. A backslash at the
        // very end moves `i` past the text, which is why the check below uses >= and not ==.
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Ends a bare value such as the 1 in {"a":1} and leaves the brace for the caller to read. If
      // it stands at `at` itself, the result equals `at`, which RequestFields takes as a missing
      // value.
      if (depth == 0) return i;  // the end of the enclosing object
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
      return i;
    }
  }
  // A bare number or word may run to the end of the text; an object or array still open there has
  // no end.
  return depth == 0 ? text.size() : std::string_view::npos;
}

// The request's top-level members the handler reads. The conversation and
// the tool schemas, most of a request's bytes, are stepped over instead of
// parsed, so that the fake spends little of a turn on its own work; only the
// members read are parsed. A body this scan cannot follow is parsed whole,
// as before: null when it is not JSON.
nlohmann::json RequestFields(const std::string& body) {
  // A member the handler starts to read must be added here. Otherwise it is missing from the
  // result whenever the scan succeeds and present just when the whole body was parsed.
  static constexpr std::string_view kRead[] = {"model",       "stream",     "stream_options", "max_tokens",
                                               "temperature", "max_completion_tokens"};
  const std::string_view text = body;
  // The fallback for each doubtful case. It can return an array, a number or null as well as an
  // object, so callers check is_object() before they look up members.
  auto whole = [&] {
    nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    return v.is_discarded() ? nlohmann::json() : v;
  };
  auto skip_space = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    return i;
  };
  nlohmann::json out = nlohmann::json::object();
  size_t i = skip_space(0);
  if (i >= text.size() || text[i] != '{') return whole();
  i = skip_space(i + 1);
  if (i < text.size() && text[i] == '}') return out;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return whole();
    const size_t key_end = text.find('"', i + 1);
    if (key_end == std::string_view::npos) return whole();
    const std::string_view key = text.substr(i + 1, key_end - i - 1);
    if (key.find('\\') != std::string_view::npos) return whole();  // an escaped name: the parser decodes it
    i = skip_space(key_end + 1);
    if (i >= text.size() || text[i] != ':') return whole();
    const size_t value_at = skip_space(i + 1);
    const size_t value_end = SkipValue(text, value_at);
    // An end equal to the start means that no value stands after the colon, as in {"a":,}.
    if (value_end == std::string_view::npos || value_end == value_at) return whole();
    if (std::find(std::begin(kRead), std::end(kRead), key) != std::end(kRead)) {
      nlohmann::json value =
          nlohmann::json::parse(text.substr(value_at, value_end - value_at), nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) return whole();
      // When a name occurs twice the later value replaces the earlier one.
      out[std::string(key)] = std::move(value);
    }
    i = skip_space(value_end);
    if (i < text.size() && text[i] == ',') {
      // Back at the top a quoted name must follow, so a comma right before the closing brace goes
      // to the full parser.
      i = skip_space(i + 1);
      continue;
    }
    // The object counts as read if nothing but white space follows it; other trailing text leaves
    // the verdict to the full parser.
    if (i < text.size() && text[i] == '}' && skip_space(i + 1) == text.size()) return out;
    return whole();
  }
}

// "gpt-5-mini", "o1" and "o3-mini" match; "gpt-4o" does not, since the 'o' has to come first, nor
// does "omni", whose second character is no digit from 1 to 9.
bool IsReasoningModel(std::string_view model) {
  if (model.starts_with("gpt-5")) return true;
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '1' && model[1] <= '9';
}

// The refusal the API gives a reasoning model's request for a parameter those
// models do not take; nullopt when the request is fine.
std::optional<FakeOpenAI::Reply> ReasoningModelRefusal(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) return std::nullopt;
  if (!IsReasoningModel(body["model"].get<std::string>())) return std::nullopt;
  // Checked before the temperature, so a request that breaks both rules is told about max_tokens.
  if (body.contains("max_tokens")) {
    return FakeOpenAI::Refusal(400,
                               "Unsupported parameter: 'max_tokens' is not supported with this model. Use "
                               "'max_completion_tokens' instead.",
                               "invalid_request_error", "unsupported_parameter");
  }
  // Both 1 and 1.0 pass. The type test comes first because get<double>() throws on a string or
  // null, and those are refused too.
  if (body.contains("temperature") && !(body["temperature"].is_number() && body["temperature"].get<double>() == 1.0)) {
    return FakeOpenAI::Refusal(400,
                               "Unsupported value: 'temperature' does not support " + body["temperature"].dump() +
                                   " with this model. Only the default (1) value is supported.",
                               "invalid_request_error", "unsupported_value");
  }
  return std::nullopt;
}

// The completion a request asks room for: its "max_tokens" or
// "max_completion_tokens"; 0 when it names none.
int64_t CompletionTokens(const nlohmann::json& body) {
  // The first name found with an integer wins, so "max_completion_tokens" takes precedence when
  // both are sent. A value such as 100.0 is not an integer in JSON terms here and is passed over.
  for (const char* key : {"max_completion_tokens", "max_tokens"}) {
    if (body.is_object() && body.contains(key) && body[key].is_number_integer()) return body[key].get<int64_t>();
  }
  return 0;
}

// The body a server of `form` refuses a request too long for `window`
// tokens with; `bytes` and `prompt` are the request's, `completion` the room
// it asked for (0 when not counted).
std::string TooLongBody(FakeOpenAI::ContextRefusal form, int64_t window, size_t bytes, int64_t prompt,
                        int64_t completion) {
  using Form = FakeOpenAI::ContextRefusal;
  // With prompt 900 and completion 200 this reads "you requested 1100 tokens (900 in the messages,
  // 200 in the completion)". A completion of 0 picks the shorter sentence, for kVllm as well.
  const std::string requested =
      completion > 0 ? std::format("However, you requested {} tokens ({} in the messages, {} in the completion). "
                                   "Please reduce the length of the messages or completion.",
                                   prompt + completion, prompt, completion)
                     : std::format("However, your messages resulted in {} tokens. Please reduce the length of the "
                                   "messages.",
                                   prompt);
  const std::string sized = std::format("This model's maximum context length is {} tokens. {}", window, requested);
  // Two forms have a body of their own and return from the switch; the other two share the body
  // below and differ in its message.
  switch (form) {
    case Form::kVllm:
      return nlohmann::ordered_json{{"object", "error"}, {"message", sized}, {"type", "BadRequestError"},
                                    {"param", nullptr},  {"code", 400}}
          .dump();
    case Form::kLlamaCpp:
      return nlohmann::ordered_json{
          {"error",
           {{"code", 400},
            {"message", "the request exceeds the available context size, try increasing it"},
            {"type", "exceed_context_size_error"},
            {"n_prompt_tokens", prompt},
            {"n_ctx", window}}}}
          .dump();
    case Form::kUnsized:
    case Form::kOpenAI:
      break;
  }
  const std::string message = form == Form::kUnsized
                                  ? std::format("maximum context length is exceeded: the request has {} bytes", bytes)
                                  : sized;
  return nlohmann::ordered_json{{"error",
                                 {{"message", message},
                                  {"type", "invalid_request_error"},
                                  {"param", "messages"},
                                  {"code", "context_length_exceeded"}}}}
      .dump();
}

}  // namespace

FakeOpenAI::Reply FakeOpenAI::Text(std::string text) {
  return Text(std::move(text), Usage{.prompt_tokens = 12, .completion_tokens = 7});
}

FakeOpenAI::Reply FakeOpenAI::Calls(std::vector<ToolCall> calls, std::string text) {
  return Calls(std::move(calls), std::move(text), Usage{.prompt_tokens = 12, .completion_tokens = 7});
}

FakeOpenAI::Reply FakeOpenAI::Text(std::string text, std::optional<Usage> usage) {
  // Passing nullopt gives an answer without usage. Designated initializers must follow the order
  // in which Reply declares its fields, so moving a field there can break these builders.
  return Reply{.text = std::move(text), .usage = usage};
}

FakeOpenAI::Reply FakeOpenAI::Calls(std::vector<ToolCall> calls, std::string text, std::optional<Usage> usage) {
  return Reply{.text = std::move(text), .tool_calls = std::move(calls), .usage = usage};
}

std::string FakeOpenAI::LastUserWord(const nlohmann::json& request) {
  std::string text;
  for (const nlohmann::json& m : request.value("messages", nlohmann::json::array())) {
    if (m.value("role", "") != "user") continue;
    // Each user message overwrites the one before, which leaves the latest. Content given as parts
    // is searched as JSON text, so [{"text":"say hi","type":"text"}] yields everything after the
    // last space: hi","type":"text"}].
    text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  const size_t space = text.find_last_of(" \n");
  // Text without a space or newline is returned whole, and a request without a user message gives
  // an empty string. Text that ends in a space gives an empty string as well.
  return space == std::string::npos ? text : text.substr(space + 1);
}

std::function<FakeOpenAI::Reply(const RecordedRequest&)> FakeOpenAI::EchoLastWord(
    std::shared_ptr<const std::atomic<bool>> hold) {
  return [hold = std::move(hold)](const RecordedRequest& req) {
    Reply reply = Text("re: " + LastUserWord(req.Json()));
    // The flag is read once per request, while its reply is built, so a test can change it between
    // requests. `hold` must not be null.
    if (*hold) reply.transport.stall_before_headers = true;
    return reply;
  };
}

FakeOpenAI::Reply FakeOpenAI::Refusal(int status, std::string message, std::string type, std::string code) {
  return Reply{.status = status,
               .error_message = std::move(message),
               .error_type = std::move(type),
               .error_code = std::move(code)};
}

// Joins the same events that Handle sends, so a recorded stream matches a served one. The reply's
// status and transport play no part.
std::string FakeOpenAI::RenderStream(const Reply& reply, std::string_view model, bool include_usage) {
  std::string out;
  for (const std::string& ev : StreamEvents(reply, model, include_usage)) out += ev;
  return out;
}

// The handlers keep `this`, so the object must stay at one address for as long as the server runs;
// the deleted copy operations see to that.
FakeOpenAI::FakeOpenAI(Options options) : options_(std::move(options)) {
  http_.server().Post("/v1/chat/completions",
                      [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  http_.server().Get("/v1/models",
                     [this](const httplib::Request& req, httplib::Response& res) { HandleModelList(req, res); });
}

// Stops the server before the members are destroyed. They go in reverse order of declaration, so
// the script, the mutexes and the responder would otherwise be gone while http_ could still run a
// handler that uses them.
FakeOpenAI::~FakeOpenAI() { Stop(); }

Status FakeOpenAI::Start() { return http_.Start(); }

void FakeOpenAI::Stop() { http_.Stop(); }

void FakeOpenAI::Enqueue(Reply reply) { script_.Enqueue(std::move(reply)); }

// Replaces the limit as a whole but keeps the refusal count. A request that has already copied the
// old limit is still judged by it.
void FakeOpenAI::SetContextLimit(ContextLimit limit) {
  std::lock_guard lock{limit_mu_};
  limit_ = std::move(limit);
}

size_t FakeOpenAI::context_refusals() const {
  std::lock_guard lock{limit_mu_};
  return limit_refusals_;
}

int64_t FakeOpenAI::RequestTokens(const RecordedRequest& request, bool count_completion) {
  // Adding 2 before the division rounds up: 9 bytes are 3 tokens, 10 bytes are 4, and an empty
  // body is 0.
  const int64_t prompt = static_cast<int64_t>((request.body.size() + 2) / 3);
  return count_completion ? prompt + CompletionTokens(RequestFields(request.body)) : prompt;
}

void FakeOpenAI::SetResponder(std::function<Reply(const RecordedRequest&)> responder) {
  std::lock_guard lock{responder_mu_};
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeOpenAI::requests() const { return script_.requests(); }

// Returns a copy made under the lock, so a listing that arrives later cannot disturb a test that
// is reading the result.
std::vector<RecordedRequest> FakeOpenAI::model_list_requests() const {
  std::lock_guard lock{list_mu_};
  return list_requests_;
}

::testing::AssertionResult FakeOpenAI::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  return script_.WaitForRequests(count, timeout);
}

FakeOpenAI::Reply FakeOpenAI::Next(const RecordedRequest& request) {
  // Queued replies come before the responder, so a test can override single turns of a
  // conversation that the responder otherwise answers.
  if (std::optional<Reply> queued = script_.Take()) return std::move(*queued);
  std::function<Reply(const RecordedRequest&)> responder;
  {
    std::lock_guard lock{responder_mu_};
    responder = responder_;
  }
  if (responder) return responder(request);  // without the lock: it may call back into the fake
  // A request the test did not plan for gets an error it can see in the client. Handle sends it
  // like a queued refusal.
  return Refusal(500, "fake openai: no reply queued", "server_error");
}

bool FakeOpenAI::RefuseTooLong(const RecordedRequest& request, httplib::Response& res) {
  // Copied out so that `applies` runs without the lock. The mutex is not recursive, and a
  // predicate that called context_refusals() would deadlock on it.
  ContextLimit limit;
  {
    std::lock_guard lock{limit_mu_};
    limit = limit_;
  }
  if (limit.max_bytes == 0 && limit.max_tokens == 0) return false;
  if (limit.applies && !limit.applies(request)) return false;
  const bool count_completion = limit.form == ContextRefusal::kVllm || limit.count_completion;
  const int64_t prompt = RequestTokens(request, false);
  // The body is scanned for its token limits just when the completion counts; otherwise the room
  // asked for is 0 and only the prompt is weighed.
  const int64_t completion = count_completion ? CompletionTokens(RequestFields(request.body)) : 0;
  // Either bound is enough to refuse, and a request that exactly meets a bound passes. With
  // max_tokens 100, a body of 270 bytes is 90 tokens: asking for 10 more passes when they are
  // counted, 11 is refused.
  const bool too_long = (limit.max_bytes > 0 && request.body.size() > limit.max_bytes) ||
                        (limit.max_tokens > 0 && prompt + completion > limit.max_tokens);
  if (!too_long) return false;
  {
    // Counted before the answer is sent, so a client that has seen the 400 also finds it in
    // context_refusals().
    std::lock_guard lock{limit_mu_};
    ++limit_refusals_;
  }
  // A limit in bytes alone is reported in tokens at the same three bytes per token, rounded down:
  // max_bytes 3000 is named as 1000.
  const int64_t window = limit.max_tokens > 0 ? limit.max_tokens : static_cast<int64_t>(limit.max_bytes / 3);
  (void)SendShaped(http_, res, 400, "application/json",
                   {TooLongBody(limit.form, window, request.body.size(), prompt, completion)}, false, {});
  return true;
}

bool FakeOpenAI::RefuseKey(const RecordedRequest& request, httplib::Response& res) {
  // An empty api_key turns the check off. Otherwise the whole header must match exactly, "Bearer "
  // and its case included.
  if (options_.api_key.empty() || request.Header("Authorization") == "Bearer " + options_.api_key) return false;
  const Reply refusal = Refusal(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
  (void)SendShaped(http_, res, 401, "application/json", {ErrorJson(refusal).dump()}, false, {});
  return true;
}

void FakeOpenAI::HandleModelList(const httplib::Request& req, httplib::Response& res) {
  const RecordedRequest recorded = RecordRequest(req);
  {
    // Recorded before the key check, so listings that end in 401 also show up in
    // model_list_requests().
    std::lock_guard lock{list_mu_};
    list_requests_.push_back(recorded);
  }
  if (RefuseKey(recorded, res)) return;
  // Made an array explicitly, so that no models give [] and not null.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const std::string& id : options_.models) {
    data.push_back({{"id", id}, {"object", "model"}, {"created", kCreated}, {"owned_by", "system"}});
  }
  const nlohmann::ordered_json list = {{"object", "list"}, {"data", std::move(data)}};
  (void)SendShaped(http_, res, 200, "application/json", {list.dump()}, false, {});
}

void FakeOpenAI::Handle(const httplib::Request& req, httplib::Response& res) {
  const RecordedRequest recorded = RecordRequest(req);
  // Recording comes before each check, so requests() also holds the requests that are refused.
  script_.Record(recorded);
  if (RefuseKey(recorded, res)) return;
  if (RefuseTooLong(recorded, res)) return;
  // Holds the few members RequestFields reads, not the conversation; a responder gets the full
  // recorded request instead.
  const nlohmann::json body = RequestFields(recorded.body);
  if (options_.reasoning_model_rules) {
    if (std::optional<Reply> refusal = ReasoningModelRefusal(body)) {
      (void)SendShaped(http_, res, refusal->status, "application/json", {ErrorJson(*refusal).dump()}, false, {});
      return;
    }
  }
  // Takes a reply off the queue, so it must stay below the checks. A client that is refused and
  // then retries still finds the reply meant for it.
  const Reply reply = Next(recorded);
  std::string model = reply.model;
  // The reply's own model wins over the request's. With neither, the answer carries an empty name.
  if (model.empty() && body.is_object() && body.contains("model") && body["model"].is_string()) {
    model = body["model"].get<std::string>();
  }
  if (reply.status != 200) {
    // raw_body replaces the usual error object and is sent as given, so it need not be JSON even
    // though the content type says so.
    std::string error_body = reply.raw_body.empty() ? ErrorJson(reply).dump() : reply.raw_body;
    if (reply.retry_after) res.set_header("retry-after", std::to_string(*reply.retry_after));
    (void)SendShaped(http_, res, reply.status, "application/json", {std::move(error_body)}, false, reply.transport);
    return;
  }
  // is_object() has to come first, since value() throws on anything that is not an object, such as
  // the null of an unreadable body.
  const bool stream = body.is_object() && body.value("stream", false);
  if (!stream) {
    (void)SendShaped(http_, res, 200, "application/json", {CompletionJson(reply, model)}, false, reply.transport);
    return;
  }
  bool include_usage = false;
  // `stream` being true has already shown that the body is an object. The options still need their
  // own check before value() is called on them.
  if (body.contains("stream_options") && body["stream_options"].is_object()) {
    include_usage = body["stream_options"].value("include_usage", false);
  }
  (void)SendShaped(http_, res, 200, "text/event-stream", StreamEvents(reply, model, include_usage), true,
                   reply.transport);
}

}  // namespace ostrel::testing
