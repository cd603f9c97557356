#pragma once

// Client is a thin client of the Telegram Bot API for one bot token. Every
// call is one POST of JSON to <base>/bot<token>/<method>; the reply envelope
// {"ok", "result", "error_code", "description", "parameters"} becomes the
// decoded result or an error carrying an APIError. The client neither
// retries nor paces its calls (the adapter's rate limiter does, and reads the
// wait the API asks for from APIError::retry_after).
//
// No error text holds the bot token: transport failures name the method and
// the HTTP client's origin-only description, replies are described by the
// method and the HTTP status. The account state, events and logs that quote
// these texts rely on it.
//
// Safe from any thread; the client keeps no state between calls besides its
// connection pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/channel/telegram/api/types.h"

namespace ostrel::channel::telegram::api {

// The public Bot API endpoint.
inline constexpr std::string_view kPublicBaseURL = "https://api.telegram.org";
// The server's override of the endpoint (a loopback fake, a proxy).
inline constexpr std::string_view kBaseURLEnv = "OSTREL_IO_TELEGRAM_API_URL";

// A call the Bot API answered with "ok" false; found with
// err.As<APIError>(). The error's text is "telegram: <code> <description>".
struct APIError final : ErrorDetail {
  APIError(int code, std::string description, int retry_after, int64_t migrate_to_chat_id)
      : code(code),
        description(std::move(description)),
        retry_after(retry_after),
        migrate_to_chat_id(migrate_to_chat_id) {}
  int code;
  std::string description;
  int retry_after;  // seconds; 0 when absent
  int64_t migrate_to_chat_id;
};

class Client {
 public:
  struct Options {
    // Without a trailing slash.
    std::string base_url{kPublicBaseURL};
    // The whole of one call: connecting, sending, reading the reply.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
  };

  Client(std::string token, Options options);
  explicit Client(std::string token) : Client(std::move(token), Options{}) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One call of `method` with `params` as the JSON body (none: an empty body
  // and no Content-Type). The reply's "result", null when absent. Errors:
  // "telegram: <method>: <transport failure>", "telegram: read response for
  // <method>: ...", "telegram: decode response for <method> (status <n>):
  // ..." (a body that is not the envelope: an HTML error page), or the
  // APIError's "telegram: <code> <description>".
  [[nodiscard]] Result<nlohmann::json> Do(const Context& ctx, std::string_view method,
                                          const nlohmann::ordered_json* params) const;

  // The typed methods. Decoding failures of a result read "telegram: decode
  // result for <method>: ...".
  [[nodiscard]] Result<User> GetMe(const Context& ctx) const;
  [[nodiscard]] Status SetWebhook(const Context& ctx, const SetWebhookParams& params) const;
  // Sends {"drop_pending_updates": <drop_pending>}, the member always present.
  [[nodiscard]] Status DeleteWebhook(const Context& ctx, bool drop_pending) const;
  [[nodiscard]] Result<WebhookInfo> GetWebhookInfo(const Context& ctx) const;
  [[nodiscard]] Result<Message> SendMessage(const Context& ctx, const SendMessageParams& params) const;
  [[nodiscard]] Result<Message> SendPhoto(const Context& ctx, const SendMediaParams& params) const;
  [[nodiscard]] Result<Message> SendVideo(const Context& ctx, const SendMediaParams& params) const;
  [[nodiscard]] Result<Message> SendAudio(const Context& ctx, const SendMediaParams& params) const;
  [[nodiscard]] Result<Message> SendVoice(const Context& ctx, const SendMediaParams& params) const;
  [[nodiscard]] Result<Message> SendDocument(const Context& ctx, const SendMediaParams& params) const;
  [[nodiscard]] Status SendChatAction(const Context& ctx, int64_t chat_id, std::string_view action) const;
  [[nodiscard]] Result<Message> EditMessageText(const Context& ctx, const EditMessageTextParams& params) const;
  [[nodiscard]] Status AnswerCallbackQuery(const Context& ctx, const AnswerCallbackQueryParams& params) const;
  [[nodiscard]] Status SetMyCommands(const Context& ctx, const std::vector<BotCommand>& commands) const;

 private:
  [[nodiscard]] Result<Message> SendMedia(const Context& ctx, const char* method, const char* member,
                                          const SendMediaParams& params) const;

  const std::string token_;
  const std::string base_url_;
  mutable http::Client http_;
};

}  // namespace ostrel::channel::telegram::api
