/*
 * Sends Messages API requests over HTTP and returns either one decoded message or a stream of
 * events. Create and CreateStream share MakeRequest for the request and RefusalError for a status
 * outside 200 to 299. Create reads the whole answer and hands it to ParseApiMessage; CreateStream
 * wraps the open response in a MessageStream, whose Next gives one decoded event per call until
 * the stream ends. JSON is parsed within common::kAnswerBounds on both paths, and going over those
 * bounds is reported apart from malformed JSON.
 */
#include "lib/llm/providers/anthropic/messages_client.h"

#include <charconv>
#include <utility>

#include "lib/http/sse.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::llm::providers::anthropic {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kMessagesPath = "/v1/messages";
// How much of a refusal's body is read and quoted in its error.
constexpr size_t kMaxRefusalBody = 64 * 1024;
// Smaller than the read limit on purpose: up to 65536 bytes are parsed for the error's type and
// message, but at most 2048 go into the text.
constexpr size_t kMaxQuotedBody = 2048;

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  // Without this check an all-blank input would go on to compute with npos.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The service's error type and message from an error body
// {"type":"error","error":{"type":...,"message":...}}.
void ReadErrorBody(std::string_view body, APIError& detail) {
  // A body that does not parse, perhaps because it was cut at the read limit, becomes null here
  // and leaves detail as it was. Type and message are then read independently, so one can be set
  // without the other.
  const ordered_json v = json::ParseBounded<ordered_json>(body, common::kAnswerBounds).value_or(nullptr);
  if (!v.is_object()) return;
  auto err = v.find("error");
  if (err == v.end() || !err->is_object()) return;
  if (auto t = err->find("type"); t != err->end() && t->is_string()) detail.type = *t;
  if (auto m = err->find("message"); m != err->end() && m->is_string()) detail.message = *m;
}

}  // namespace

// ---- MessagesClient ------------------------------------------------------------

MessagesClient::MessagesClient(Options options)
    : options_(std::move(options)), http_(options_.http) {}

http::Request MessagesClient::MakeRequest(const ordered_json& params, bool stream) const {
  // Trailing slashes are dropped because the path brings its own: a base ending in "/api//" gives
  // "/api/v1/messages".
  std::string base = options_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The stream flag only picks the Accept header. The body's "stream" field comes from params, so
  // the caller has to keep the two in step, as CreateStream does.
  return http::Request{
      .method = "POST",
      .url = base + std::string(kMessagesPath),
      .headers = {{"X-Api-Key", options_.api_key},
                  {"anthropic-version", options_.api_version},
                  {"Content-Type", "application/json"},
                  {"Accept", stream ? "text/event-stream" : "application/json"}},
      .body = json::MarshalOrdered(params),
  };
}

Error MessagesClient::RefusalError(int status, const http::Headers& headers,
                                   std::string_view body) const {
  auto detail = std::make_shared<APIError>();
  detail->status = status;
  detail->request_id = headers.Get("request-id");
  detail->retry_after = common::ParseRetryAfter(headers.Get("retry-after"));
  // Trimmed before both uses, so a body of nothing but whitespace adds no dangling ": " to the
  // text.
  body = Trim(body);
  ReadErrorBody(body, *detail);

  // The status in words and the retry-after hint stay in the text: the error
  // kinds and the retry layers read them from there.
  std::string text = "anthropic: messages: status " + std::to_string(status);
  if (std::string_view reason = common::ReasonPhrase(status); !reason.empty()) {
    text += " ";
    text += reason;
  }
  // Collected apart so that the parentheses appear only when there is a hint. A count of 30 and
  // the id r1 give " (retry-after: 30, request-id: r1)"; either one alone has no comma.
  std::string hints;
  if (detail->retry_after) hints += "retry-after: " + std::to_string(detail->retry_after->count());
  if (!detail->request_id.empty()) {
    if (!hints.empty()) hints += ", ";
    hints += "request-id: " + detail->request_id;
  }
  if (!hints.empty()) text += " (" + hints + ")";
  if (!body.empty()) {
    text += ": ";
    text += body.substr(0, kMaxQuotedBody);
  }
  // The same facts travel twice, as text and as a typed APIError, so callers can read the fields
  // without parsing the message.
  return Error::WithDetail(std::move(text), std::move(detail));
}

Result<ApiMessage> MessagesClient::Create(const Context& ctx, const ordered_json& params) {
  Result<http::Response> resp = http_.Do(ctx, MakeRequest(params, /*stream=*/false));
  if (!resp) return Fail(Wrap(resp.error(), "anthropic: messages"));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(RefusalError(resp->status, resp->headers,
                             std::string_view(resp->body).substr(0, kMaxRefusalBody)));
  }
  Result<ordered_json> body = json::ParseBounded<ordered_json>(resp->body, common::kAnswerBounds);
  // Going over the bounds passes its own error on, since the answer may well be JSON. Other parse
  // failures get the fixed text below.
  if (!body && json::IsOverBounds(body.error())) return Fail(Wrap(body.error(), "anthropic: messages"));
  if (!body) return Fail("anthropic: messages: answer is not JSON");
  Result<ApiMessage> message = ParseApiMessage(*body);
  if (!message) return Fail(Wrap(message.error(), "anthropic: messages"));
  return message;
}

// Complete before CreateStream makes one.
struct MessageStream::State {
  explicit State(http::ResponseStream stream) : reader(std::move(stream)) {}
  // Owns the response stream, so the connection's stream lives as long as the State; Close reaches
  // it through here.
  http::SseReader reader;
};

Result<MessageStream> MessagesClient::CreateStream(const Context& ctx, ordered_json params) {
  // params is taken by value, so this does not alter the caller's object. It must be an object or
  // null, as a string key on other JSON types throws.
  params["stream"] = true;
  Result<http::ResponseStream> resp = http_.Stream(ctx, MakeRequest(params, /*stream=*/true));
  if (!resp) return Fail(Wrap(resp.error(), "anthropic: messages"));
  if (resp->status() < 200 || resp->status() > 299) {
    // The refusal's body is short; a failure to read it leaves it out.
    Result<std::string> body = resp->ReadAtMost(ctx, kMaxRefusalBody);
    return Fail(RefusalError(resp->status(), resp->headers(), body ? *body : ""));
  }
  return MessageStream(std::make_unique<MessageStream::State>(std::move(*resp)));
}

// ---- MessageStream -------------------------------------------------------------

MessageStream::MessageStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to destroy one. A
// moved-from stream holds a null state_.
MessageStream::MessageStream(MessageStream&&) noexcept = default;
MessageStream& MessageStream::operator=(MessageStream&&) noexcept = default;
MessageStream::~MessageStream() = default;

// An empty optional means the stream ended; a failure is an error. It uses state_ without a check,
// so it must not be called on a moved-from stream.
Result<std::optional<ServerEvent>> MessageStream::Next(const Context& ctx) {
  Result<std::optional<http::SseEvent>> next = state_->reader.Next(ctx);
  if (!next) return Fail(Wrap(next.error(), "anthropic: messages stream"));
  if (!next->has_value()) return std::optional<ServerEvent>();
  http::SseEvent& ev = **next;
  Result<ordered_json> parsed = json::ParseBounded<ordered_json>(ev.data, common::kAnswerBounds);
  if (!parsed && json::IsOverBounds(parsed.error())) {
    return Fail(Wrap(parsed.error(), "anthropic: decode stream event " + Quote(ev.event)));
  }
  // Malformed data is not refused yet: an "error" event may carry plain text, and its report below
  // is more useful than a decode failure. The discarded value is not an object, so other events
  // fail at the later check.
  ordered_json data = parsed ? std::move(*parsed) : ordered_json(ordered_json::value_t::discarded);
  std::string type = std::move(ev.event);
  // "message" is the default name in server-sent events. Taking the type from the data before the
  // error check means an unnamed error event is caught as well.
  if (type == "message" && data.is_object()) {  // no event name: the data says what it is
    if (auto t = data.find("type"); t != data.end() && t->is_string()) type = *t;
  }
  if (type == "error") {
    auto detail = std::make_shared<APIError>();
    // Parses the raw text again, so detail stays at its defaults when the data is not JSON, while
    // the message still quotes it whole.
    ReadErrorBody(ev.data, *detail);
    return Fail(Error::WithDetail("anthropic: received error while streaming: " + ev.data,
                                  std::move(detail)));
  }
  if (!data.is_object()) {
    return Fail("anthropic: decode stream event " + Quote(type) + ": data is not a JSON object");
  }
  return std::optional<ServerEvent>(ServerEvent{.type = std::move(type), .data = std::move(data)});
}

void MessageStream::Close() {
  // The null check makes this a no-op on a moved-from stream; Finish does the same.
  if (state_) state_->reader.stream().Close();
}

void MessageStream::Finish(const Context& ctx) {
  if (state_) state_->reader.Finish(ctx);
}

}  // namespace ostrel::llm::providers::anthropic
