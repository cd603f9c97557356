#pragma once

// Client is the server's client of the Slack Web API for one bot token.
// Every call is one JSON POST to <base>/<method> with the token as a bearer
// credential (only ever in the Authorization header, never in a log or an
// error text). A call makes at most 4 attempts: transport and read failures
// are retried at once; a rate limit (HTTP 429, or "ok" false with
// "ratelimited") waits for the Retry-After seconds, or 1, 2, 3 s after the
// first, second and third attempt when the header gives none, each jittered
// by up to ±25%. Other HTTP statuses and Slack errors end the call at once.
// Answers are read up to 4 MiB.
//
// Errors wrap their cause: an `APIError` detail for Slack-level failures
// (found with err.As<APIError>()), the context's own error when the caller's
// context ends during a wait.
//
// Safe from any thread: after construction the client only reads its fields;
// waits for rate limits block only the calling thread.

#include <chrono>
#include <string>
#include <string_view>

#include "lib/http/client.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/slack/api/types.h"

namespace ostrel::channel::slack::api {

// Slack's public Web API endpoint.
inline constexpr std::string_view kPublicBaseURL = "https://slack.com/api";
// The server's override of the endpoint (a loopback fake, a proxy).
inline constexpr std::string_view kBaseURLEnv = "OSTREL_IO_SLACK_API_URL";
// The largest answer read.
inline constexpr size_t kMaxResponseBytes = 4 << 20;
// Attempts per call: the first and 3 retries.
inline constexpr int kMaxAttempts = 4;

// A Slack-level failure. The error text is "slack api: <code>", with
// " (retry after <wait>)" when `retry_after` is positive.
struct APIError final : ErrorDetail {
  APIError(std::string code, std::string message, std::chrono::nanoseconds retry_after)
      : code(std::move(code)), message(std::move(message)), retry_after(retry_after) {}
  std::string code;     // "ratelimited", "channel_not_found", ...
  std::string message;  // "rate limited" for HTTP 429, else "slack api: <code>"
  std::chrono::nanoseconds retry_after;  // the wait applied for a rate limit; zero otherwise
  // The error's text as described above.
  std::string Text() const;
};

class Client {
 public:
  struct Options {
    // Without a trailing slash (one is dropped).
    std::string base_url{kPublicBaseURL};
    // The whole of one request.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // The longest rate-limit wait slept before trying again; a longer
    // "Retry-After" fails at once with it (APIError::retry_after), so that
    // the caller can do other work meanwhile.
    std::chrono::nanoseconds max_retry_wait = std::chrono::seconds(5);
  };

  // `logger` gains "component" = "slack-api".
  Client(std::string token, log::Logger logger, Options options);
  Client(std::string token, log::Logger logger) : Client(std::move(token), std::move(logger), Options{}) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One Web API call of `method`. `params` null: an empty body and no
  // Content-Type. On success, the whole answer as JSON (the envelope's "ok"
  // true). Errors: "marshal params: ...", "http <method>: ...", "read
  // response: ...", "response too large for <method>", "slack <method>: HTTP
  // <status>: <body>", "decode <method> response: ...", or an APIError.
  [[nodiscard]] Result<nlohmann::json> Do(const Context& ctx, std::string_view method, const Json* params) const;

  [[nodiscard]] Result<AuthTestResponse> AuthTest(const Context& ctx) const;
  // The posted message, with "channel" and "ts" of the answer's top level.
  [[nodiscard]] Result<Message> PostMessage(const Context& ctx, const PostMessageParams& params) const;
  [[nodiscard]] Status UpdateMessage(const Context& ctx, const UpdateMessageParams& params) const;
  [[nodiscard]] Status DeleteMessage(const Context& ctx, const DeleteMessageParams& params) const;
  [[nodiscard]] Status AddReaction(const Context& ctx, const ReactionParams& params) const;
  [[nodiscard]] Status RemoveReaction(const Context& ctx, const ReactionParams& params) const;
  // One page; a limit of zero or less asks for 200.
  [[nodiscard]] Result<ConversationsListResult> ConversationsList(const Context& ctx,
                                                                  ConversationsListParams params) const;
  [[nodiscard]] Result<UsersListResult> UsersList(const Context& ctx, UsersListParams params) const;
  [[nodiscard]] Result<User> UsersInfo(const Context& ctx, std::string_view user_id) const;
  // The three-step upload: files.getUploadURLExternal, the raw bytes POSTed
  // to the upload URL it names (no Authorization, not retried), then
  // files.completeUploadExternal sharing the file to `channel_id`.
  [[nodiscard]] Status FilesUploadV2(const Context& ctx, std::string_view channel_id, std::string_view file_name,
                                     std::string_view data) const;

 private:
  const std::string token_;
  const std::string base_url_;
  const std::chrono::nanoseconds max_retry_wait_;
  const log::Logger log_;
  mutable http::Client http_;
};

// The header's decimal seconds; zero for an empty, non-numeric, zero or
// negative value (a date included).
std::chrono::nanoseconds ParseRetryAfter(std::string_view value);
// `d` times 1 + ((now_ns mod 500) - 250) / 1000: between 0.75 and 1.249 d.
std::chrono::nanoseconds JitterDuration(std::chrono::nanoseconds d, int64_t now_ns);

}  // namespace ostrel::channel::slack::api
