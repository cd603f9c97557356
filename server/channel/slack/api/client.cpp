#include "server/channel/slack/api/client.h"

#include <charconv>
#include <optional>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::channel::slack::api {
namespace {

using nlohmann::json;

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The wait before the next attempt after rate limit number `attempt` (1-based).
std::chrono::nanoseconds RateLimitWait(const http::Headers& headers, int attempt) {
  std::chrono::nanoseconds base = ParseRetryAfter(headers.Get("Retry-After"));
  if (base.count() == 0) base = std::chrono::seconds(attempt);
  return JitterDuration(base, NowNanos());
}

Error RateLimited(std::string message, std::chrono::nanoseconds wait) {
  auto detail = std::make_shared<APIError>("ratelimited", std::move(message), wait);
  std::string text = detail->Text();
  return Error::WithDetail(std::move(text), std::move(detail));
}

Status NoResult(const Result<json>& r) {
  if (!r) return Fail(r.error());
  return OkStatus();
}

}  // namespace

std::string APIError::Text() const {
  if (retry_after.count() <= 0) return "slack api: " + code;
  return "slack api: " + code + " (retry after " + FormatDuration(retry_after) + ")";
}

std::chrono::nanoseconds ParseRetryAfter(std::string_view value) {
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds <= 0) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(seconds);
}

std::chrono::nanoseconds JitterDuration(std::chrono::nanoseconds d, int64_t now_ns) {
  const double factor = 1.0 + (static_cast<double>(now_ns % 500) - 250.0) / 1000.0;
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
}

Client::Client(std::string token, log::Logger logger, Options options)
    : token_(std::move(token)),
      base_url_(TrimTrailingSlashes(std::move(options.base_url))),
      max_retry_wait_(options.max_retry_wait),
      log_(logger.Component("slack-api")),
      http_(http::Client::Options{.timeout = options.timeout}) {}

Result<json> Client::Do(const Context& ctx, std::string_view method, const Json* params) const {
  const std::string name(method);
  std::string body;
  if (params != nullptr) {
    try {
      body = params->dump();
    } catch (const std::exception& e) {
      return Fail(Wrap(Error(e.what()), "marshal params"));
    }
  }
  std::optional<Error> last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) log_.Debug("retrying", {{"attempt", attempt}, {"method", name}});
    http::Request request{.method = "POST", .url = base_url_ + "/" + name, .body = body};
    request.headers.Add("Authorization", "Bearer " + token_);
    if (params != nullptr) request.headers.Add("Content-Type", "application/json; charset=utf-8");

    Result<http::ResponseStream> stream = http_.Stream(ctx, request);
    if (!stream) {
      if (ctx.Done()) return Fail(Wrap(stream.error(), "http " + name));
      last = Wrap(stream.error(), "http " + name);
      continue;
    }
    Result<std::string> answer = stream->ReadAtMost(ctx, kMaxResponseBytes + 1);
    stream->Close();
    if (!answer) {
      if (ctx.Done()) return Fail(Wrap(answer.error(), "read response"));
      last = Wrap(answer.error(), "read response");
      continue;
    }
    if (answer->size() > kMaxResponseBytes) return Fail("response too large for " + name);

    const int status = stream->status();
    if (status == 429) {
      const std::chrono::nanoseconds wait = RateLimitWait(stream->headers(), attempt + 1);
      log_.Warn("rate limited (HTTP 429)", {{"method", name}, {"retry_after", FormatDuration(wait)}});
      Error err = RateLimited("rate limited", wait);
      if (attempt + 1 == kMaxAttempts || wait > max_retry_wait_) return Fail(std::move(err));
      if (Status s = SleepFor(ctx, wait); !s) return Fail(s.error());
      last = std::move(err);
      continue;
    }
    if (status < 200 || status > 299) {
      return Fail("slack " + name + ": HTTP " + std::to_string(status) + ": " + *answer);
    }
    Result<json> parsed = ostrel::json::ParseBounded(*answer, {ostrel::json::kMaxOutsideDepth, kMaxResponseBytes});
    if (!parsed && ostrel::json::IsOverBounds(parsed.error())) {
      return Fail(Wrap(parsed.error(), "decode " + name + " response"));
    }
    if (!parsed || !parsed->is_object()) {
      return Fail(Wrap(Error("invalid JSON"), "decode " + name + " response"));
    }
    const json& envelope = *parsed;
    auto ok = envelope.find("ok");
    if (ok != envelope.end() && ok->is_boolean() && ok->get<bool>()) return envelope;

    std::string code;
    if (auto e = envelope.find("error"); e != envelope.end() && e->is_string()) code = e->get<std::string>();
    if (code != "ratelimited") {
      auto detail = std::make_shared<APIError>(code, "slack api: " + code, std::chrono::nanoseconds(0));
      std::string text = detail->Text();
      return Fail(Error::WithDetail(std::move(text), std::move(detail)));
    }
    const std::chrono::nanoseconds wait = RateLimitWait(stream->headers(), attempt + 1);
    Error err = RateLimited("slack api: ratelimited", wait);
    if (attempt + 1 == kMaxAttempts || wait > max_retry_wait_) return Fail(std::move(err));
    log_.Warn("rate limited (API)", {{"method", name}, {"retry_after", FormatDuration(wait)}});
    if (Status s = SleepFor(ctx, wait); !s) return Fail(s.error());
    last = std::move(err);
  }
  return Fail(*last);
}

Result<AuthTestResponse> Client::AuthTest(const Context& ctx) const {
  Result<json> r = Do(ctx, "auth.test", nullptr);
  if (!r) return Fail(r.error());
  return DecodeAuthTest(*r);
}

Result<Message> Client::PostMessage(const Context& ctx, const PostMessageParams& params) const {
  const Json body = ToJson(params);
  Result<json> r = Do(ctx, "chat.postMessage", &body);
  if (!r) return Fail(r.error());
  Message m = r->contains("message") ? DecodeMessage((*r)["message"]) : Message{};
  m.channel = r->value("channel", std::string());
  m.ts = r->value("ts", std::string());
  return m;
}

Status Client::UpdateMessage(const Context& ctx, const UpdateMessageParams& params) const {
  const Json body = ToJson(params);
  return NoResult(Do(ctx, "chat.update", &body));
}

Status Client::DeleteMessage(const Context& ctx, const DeleteMessageParams& params) const {
  const Json body = ToJson(params);
  return NoResult(Do(ctx, "chat.delete", &body));
}

Status Client::AddReaction(const Context& ctx, const ReactionParams& params) const {
  const Json body = ToJson(params);
  return NoResult(Do(ctx, "reactions.add", &body));
}

Status Client::RemoveReaction(const Context& ctx, const ReactionParams& params) const {
  const Json body = ToJson(params);
  return NoResult(Do(ctx, "reactions.remove", &body));
}

Result<ConversationsListResult> Client::ConversationsList(const Context& ctx, ConversationsListParams params) const {
  if (params.limit <= 0) params.limit = 200;
  const Json body = ToJson(params);
  Result<json> r = Do(ctx, "conversations.list", &body);
  if (!r) return Fail(r.error());
  return DecodeConversationsList(*r);
}

Result<UsersListResult> Client::UsersList(const Context& ctx, UsersListParams params) const {
  if (params.limit <= 0) params.limit = 200;
  const Json body = ToJson(params);
  Result<json> r = Do(ctx, "users.list", &body);
  if (!r) return Fail(r.error());
  return DecodeUsersList(*r);
}

Result<User> Client::UsersInfo(const Context& ctx, std::string_view user_id) const {
  const Json body{{"user", user_id}};
  Result<json> r = Do(ctx, "users.info", &body);
  if (!r) return Fail(r.error());
  return DecodeUser(r->contains("user") ? (*r)["user"] : json());
}

Status Client::FilesUploadV2(const Context& ctx, std::string_view channel_id, std::string_view file_name,
                             std::string_view data) const {
  const Json step1{{"filename", file_name}, {"length", static_cast<int64_t>(data.size())}};
  Result<json> target = Do(ctx, "files.getUploadURLExternal", &step1);
  if (!target) return Fail(Wrap(target.error(), "get upload URL"));
  const std::string upload_url = target->value("upload_url", std::string());
  const std::string file_id = target->value("file_id", std::string());

  http::Request upload{.method = "POST", .url = upload_url, .body = std::string(data)};
  upload.headers.Add("Content-Type", "application/octet-stream");
  Result<http::Response> sent = http_.Do(ctx, upload);
  if (!sent) {
    if (Is(sent.error(), http::kErrInvalidRequest)) return Fail(Wrap(sent.error(), "create upload request"));
    return Fail(Wrap(sent.error(), "upload file"));
  }
  if (sent->status < 200 || sent->status > 299) return Fail("upload file: HTTP " + std::to_string(sent->status));

  const Json step3{{"files", Json::array({Json{{"id", file_id}, {"title", file_name}}})}, {"channel_id", channel_id}};
  return NoResult(Do(ctx, "files.completeUploadExternal", &step3));
}

}  // namespace ostrel::channel::slack::api
