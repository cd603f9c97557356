/*
 * Calls Telegram Bot API methods over HTTP and turns the JSON replies into typed results or
 * errors. Each public method builds its parameters, if it has them, and ends up in Do, which posts
 * the request, reads and parses the reply envelope and returns its "result" value. DecodeResult
 * then converts that value to the caller's type, while NoResult keeps only success or failure.
 * Transport failures go through TransportError so the server's host stays out of the text;
 * refusals by the platform carry an APIError as detail. The token, base URL and HTTP client are
 * set at construction and shared by all calls.
 */
#include "server/channel/telegram/api/client.h"

#include <optional>
#include <utility>

#include "lib/runtime/json.h"

namespace ostrel::channel::telegram::api {
namespace {

// Replies are read up to this size; a longer one fails to decode.
constexpr size_t kMaxReplyBytes = 10 << 20;
// A reply's result is copied to the caller and walked: one nested deeper than
// any the platform sends is refused.
constexpr ostrel::json::Bounds kReplyBounds{ostrel::json::kMaxOutsideDepth, kMaxReplyBytes};

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// T must be default-constructible: a null result, which is also what Do returns when "result" is
// absent, gives T{} and no error, so callers can't tell it from a decoded value by status alone.
template <typename T, typename Decode>
Result<T> DecodeResult(const Result<nlohmann::json>& result, std::string_view method, Decode decode) {
  // Passed on unwrapped, since Do has already put the method name or the platform's answer in the
  // text.
  if (!result) return Fail(result.error());
  if (result->is_null()) return T{};
  Result<T> decoded = decode(*result);
  if (!decoded) return Fail(Wrap(decoded.error(), "telegram: decode result for " + std::string(method)));
  return decoded;
}

Status NoResult(const Result<nlohmann::json>& result) {
  if (!result) return Fail(result.error());
  return OkStatus();
}

// The host of `url` ("api.telegram.org", "127.0.0.1", "::1"), or "".
std::string HostOf(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path goes before the '@' search, otherwise an '@' in the path would be taken for the end
  // of the user info.
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // Brackets are handled before the port cut: "[::1]:8081" gives "::1", while cutting at the first
  // colon would leave "[".
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// A transport failure as the caller sees it: "<context>: <description>",
// where the description is the failure itself. The HTTP client leads its
// errors with the request's origin ("POST https://host:port: ..."), and
// libcurl's own words may repeat the host ("Failed to connect to <host>
// port ..."): neither reaches the text, which channel methods quote back to
// the user. The failure's sentinel (a timeout, the context's end) stays
// reachable.
Error TransportError(const Error& err, const std::string& context, const std::string& host) {
  // Stays at `err` when its message doesn't end in its cause's message, because moving to the
  // cause would then drop words found only in `err`.
  const Error* failure = &err;
  // The first link below the origin prefix is the failure itself.
  if (const Error* cause = err.cause(); cause != nullptr && err.message().ends_with(": " + cause->message())) {
    failure = cause;
  }
  std::string text = failure->message();
  // An empty host matches at every position, so the replacement must not run for it.
  if (!host.empty()) {
    for (size_t at = text.find(host); at != std::string::npos; at = text.find(host, at)) {
      text.replace(at, host.size(), "the Bot API server");
    }
  }
  const Sentinel* sentinel = nullptr;
  // Takes the outermost sentinel at or below `failure`.
  for (const Error* link = failure; link != nullptr && sentinel == nullptr; link = link->cause()) {
    sentinel = link->sentinel();
  }
  // A new error is built instead of wrapping `failure`, whose own message may still hold the host.
  const Error own = sentinel != nullptr ? Error::FromSentinel(*sentinel, std::move(text)) : Error(std::move(text));
  return Wrap(own, context);
}

}  // namespace

// Only base_url is moved out of `options`, so its timeout can still be read for the HTTP client.
Client::Client(std::string token, Options options)
    : token_(std::move(token)),
      base_url_(TrimTrailingSlashes(std::move(options.base_url))),
      http_(http::Client::Options{.timeout = options.timeout,
                                  .max_idle_connections = 100,
                                  .idle_connection_lifetime = std::chrono::seconds(90)}) {}

// `params` may be null; the POST then has neither body nor content type. The HTTP status doesn't
// decide the outcome: a 4xx reply with a valid envelope is still parsed, and the status appears
// only in the decode error.
Result<nlohmann::json> Client::Do(const Context& ctx, std::string_view method,
                                  const nlohmann::ordered_json* params) const {
  const std::string name(method);
  http::Request request{.method = "POST", .url = base_url_ + "/bot" + token_ + "/" + name};
  if (params != nullptr) {
    std::string body;
    // dump() throws on strings that aren't valid UTF-8; this becomes an error return before
    // anything is sent.
    try {
      body = params->dump();
    } catch (const std::exception& e) {
      return Fail(Wrap(Error(e.what()), "telegram: marshal params for " + name));
    }
    request.headers.Add("Content-Type", "application/json");
    request.body = std::move(body);
  }
  Result<http::ResponseStream> stream = http_.Stream(ctx, request);
  if (!stream) return Fail(TransportError(stream.error(), "telegram: " + name, HostOf(base_url_)));
  Result<std::string> body = stream->ReadAtMost(ctx, kMaxReplyBytes);
  // Closed before `body` is checked, so a failed read releases the stream too.
  stream->Close();
  if (!body) return Fail(TransportError(body.error(), "telegram: read response for " + name, HostOf(base_url_)));

  nlohmann::json envelope;
  // Collects both causes, bad JSON and a non-object reply, so they share one error text with the
  // status.
  std::optional<Error> undecodable;
  if (Result<nlohmann::json> parsed = ostrel::json::ParseBounded(*body, kReplyBounds); !parsed) {
    undecodable = parsed.error();
  } else if (!parsed->is_object()) {
    undecodable = Error("reply is not a JSON object");
  } else {
    envelope = std::move(*parsed);
  }
  if (undecodable) {
    return Fail(Wrap(*undecodable, "telegram: decode response for " + name + " (status " +
                                       std::to_string(stream->status()) + ")"));
  }
  auto ok = envelope.find("ok");
  // Only a boolean true counts as success; a missing "ok", 1 or "true" falls through to the error
  // path.
  if (ok != envelope.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = envelope.find("result");
    if (result == envelope.end()) return nlohmann::json();
    return *result;
  }
  // Zero stands for both absent and unusable values. An error_code of 429 with description "Too
  // Many Requests" and retry_after 5 gives "telegram: 429 Too Many Requests" and an APIError
  // holding 429, the description, 5 and 0. The wait is left to the caller.
  int code = 0;
  std::string description;
  int retry_after = 0;
  // 64 bits, since chat ids such as -1001234567890 don't fit in an int.
  int64_t migrate_to = 0;
  // Whole numbers only: json's own conversion of a fraction or an
  // out-of-range number is undefined.
  if (auto it = envelope.find("error_code"); it != envelope.end()) code = json::WholeNumber<int>(*it).value_or(0);
  if (auto it = envelope.find("description"); it != envelope.end() && it->is_string()) {
    description = it->get<std::string>();
  }
  if (auto p = envelope.find("parameters"); p != envelope.end() && p->is_object()) {
    if (auto it = p->find("retry_after"); it != p->end()) retry_after = json::WholeNumber<int>(*it).value_or(0);
    if (auto it = p->find("migrate_to_chat_id"); it != p->end()) {
      migrate_to = json::WholeNumber<int64_t>(*it).value_or(0);
    }
  }
  // Built before `description` is moved into the APIError below.
  std::string text = "telegram: " + std::to_string(code) + " " + description;
  return Fail(Error::WithDetail(std::move(text),
                                std::make_shared<APIError>(code, std::move(description), retry_after, migrate_to)));
}

Result<User> Client::GetMe(const Context& ctx) const {
  return DecodeResult<User>(Do(ctx, "getMe", nullptr), "getMe", DecodeUser);
}

// The result value is ignored: once "ok" is true, the call succeeds whatever "result" holds.
Status Client::SetWebhook(const Context& ctx, const SetWebhookParams& params) const {
  const nlohmann::ordered_json body = ToJson(params);
  return NoResult(Do(ctx, "setWebhook", &body));
}

Status Client::DeleteWebhook(const Context& ctx, bool drop_pending) const {
  const nlohmann::ordered_json body{{"drop_pending_updates", drop_pending}};
  return NoResult(Do(ctx, "deleteWebhook", &body));
}

Result<WebhookInfo> Client::GetWebhookInfo(const Context& ctx) const {
  return DecodeResult<WebhookInfo>(Do(ctx, "getWebhookInfo", nullptr), "getWebhookInfo", DecodeWebhookInfo);
}

Result<Message> Client::SendMessage(const Context& ctx, const SendMessageParams& params) const {
  const nlohmann::ordered_json body = ToJson(params);
  return DecodeResult<Message>(Do(ctx, "sendMessage", &body), "sendMessage", DecodeMessage);
}

// `method` is both the URL's last segment and the name in error texts; `member` is passed to
// ToJson. The two must be changed together, as the Bot API expects a different media field for
// each send method.
Result<Message> Client::SendMedia(const Context& ctx, const char* method, const char* member,
                                  const SendMediaParams& params) const {
  const nlohmann::ordered_json body = ToJson(params, member);
  return DecodeResult<Message>(Do(ctx, method, &body), method, DecodeMessage);
}

Result<Message> Client::SendPhoto(const Context& ctx, const SendMediaParams& p) const {
  return SendMedia(ctx, "sendPhoto", "photo", p);
}
Result<Message> Client::SendVideo(const Context& ctx, const SendMediaParams& p) const {
  return SendMedia(ctx, "sendVideo", "video", p);
}
Result<Message> Client::SendAudio(const Context& ctx, const SendMediaParams& p) const {
  return SendMedia(ctx, "sendAudio", "audio", p);
}
Result<Message> Client::SendVoice(const Context& ctx, const SendMediaParams& p) const {
  return SendMedia(ctx, "sendVoice", "voice", p);
}
Result<Message> Client::SendDocument(const Context& ctx, const SendMediaParams& p) const {
  return SendMedia(ctx, "sendDocument", "document", p);
}

Status Client::SendChatAction(const Context& ctx, int64_t chat_id, std::string_view action) const {
  const nlohmann::ordered_json body{{"chat_id", chat_id}, {"action", action}};
  return NoResult(Do(ctx, "sendChatAction", &body));
}

Result<Message> Client::EditMessageText(const Context& ctx, const EditMessageTextParams& params) const {
  const nlohmann::ordered_json body = ToJson(params);
  return DecodeResult<Message>(Do(ctx, "editMessageText", &body), "editMessageText", DecodeMessage);
}

Status Client::AnswerCallbackQuery(const Context& ctx, const AnswerCallbackQueryParams& params) const {
  const nlohmann::ordered_json body = ToJson(params);
  return NoResult(Do(ctx, "answerCallbackQuery", &body));
}

Status Client::SetMyCommands(const Context& ctx, const std::vector<BotCommand>& commands) const {
  // Starts as an explicit array because a default JSON value is null: with no commands the body is
  // {"commands":[]}.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BotCommand& c : commands) list.push_back(ToJson(c));
  const nlohmann::ordered_json body{{"commands", std::move(list)}};
  return NoResult(Do(ctx, "setMyCommands", &body));
}

}  // namespace ostrel::channel::telegram::api
