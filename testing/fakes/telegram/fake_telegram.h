#pragma once

// FakeTelegram is a loopback Telegram Bot API for tests. It answers
// POST /bot<token>/<method> in the API's reply envelope and records every
// call (token, method, content type, body) before answering:
//
//   getMe                 the bot user of Options
//   setWebhook            keeps "url" and "secret_token" for the pushes below
//   deleteWebhook         forgets them
//   getWebhookInfo        the kept url, no pending updates
//   sendMessage, sendPhoto, sendVideo, sendAudio, sendVoice, sendDocument,
//   editMessageText       a Message with the next message id, the chat and text
//   anything else         true
//
// A call whose token differs from Options::token (when set) gets 401
// "Unauthorized", as the API answers a revoked token. A test can script the
// next answers of one method (Script): a 429 with "retry_after", a proxy's
// 502 HTML page, any refusal, or no answer at all (Hold); and the answer to
// every send into one chat (ScriptChat).
//
// The fake also plays the API's side of the webhook: PushUpdate posts an
// update to the address setWebhook last registered (PushUpdateFor to the one
// a given bot registered), with the secret in the header
// X-Telegram-Bot-Api-Secret-Token, and PushConcurrently posts many at once,
// one connection each, as the API's parallel deliveries do.
//
//   FakeTelegram tg({.token = "123:abc"});
//   ASSERT_THAT(tg.Start(), IsOk());
//   ... an adapter with base URL tg.base_url() ...
//   ASSERT_TRUE(tg.WaitForCalls("setWebhook", 1, 10s));
//   EXPECT_EQ(tg.PushUpdate(update), 200);
//
// Start and Stop are for the test's thread; everything else is safe from
// any thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "testing/http_server.h"

namespace ostrel::testing {

class FakeTelegram {
 public:
  struct Options {
    std::string token;  // empty: every token is accepted
    int64_t bot_id = 7000001;
    std::string bot_username = "ostrel_test_bot";
    std::string bot_first_name = "Ostrel";
  };

  struct Call {
    std::string token;
    std::string method;
    std::string content_type;
    std::string body;
    // The body as JSON; null when empty or not JSON.
    nlohmann::json Json() const;
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // The call is recorded and then left without an answer until
    // ReleaseHeld or Stop, which answer it as an unscripted call (a platform
    // that took the message and has not answered yet).
    bool hold = false;
    // Answered as an unscripted call: a script's place holder.
    bool pass = false;
  };

  FakeTelegram() : FakeTelegram(Options{}) {}
  explicit FakeTelegram(Options options);
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;
  ~FakeTelegram();

  [[nodiscard]] Status Start();
  void Stop();
  // "http://127.0.0.1:<port>", the client's base URL.
  std::string base_url() const { return http_.Url(); }

  // Answers the next call of `method` with `reply` (scripts of one method are
  // taken in order, each once).
  void Script(std::string method, Reply reply);
  // While set, every send* call to `chat_id` gets `reply` (before the
  // method scripts), as the API answers a chat it is pausing; nullopt
  // clears it.
  void ScriptChat(int64_t chat_id, std::optional<Reply> reply);
  // Answers the calls held so far and holds no later one.
  void ReleaseHeld();
  // A reply with hold set; one with pass set.
  static Reply Hold();
  static Reply Pass();
  // 429 {"ok":false,"error_code":429,"description":"Too Many Requests: retry
  // after <n>","parameters":{"retry_after":<n>}}.
  static Reply TooManyRequests(int retry_after);
  // 502 with an HTML page, as a proxy in front of the API answers.
  static Reply BadGatewayHtml();
  // {"ok":false,"error_code":<code>,"description":<description>} with status `code`.
  static Reply Refusal(int code, std::string description);

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  // Waits until at least `n` calls of `method` have been recorded.
  [[nodiscard]] ::testing::AssertionResult WaitForCalls(std::string_view method, size_t n,
                                                         std::chrono::milliseconds timeout) const;

  // What the last setWebhook registered (empty after deleteWebhook).
  std::string webhook_url() const;
  std::string webhook_secret() const;

  // Posts `body` to the registered webhook with `secret` in the secret-token
  // header (nullopt: no header). The HTTP status, 0 without an answer or
  // without a webhook.
  int PushRaw(const std::string& body, const std::optional<std::string>& secret) const;
  // Posts `update` with the registered secret.
  int PushUpdate(const nlohmann::json& update) const;
  // Posts `update` to the webhook the bot of `token` registered, with its
  // secret (each bot has a webhook of its own); 0 when it has none.
  int PushUpdateFor(const std::string& token, const nlohmann::json& update) const;
  // Posts every update at once, each on its own connection; their statuses
  // in the same order.
  std::vector<int> PushConcurrently(const std::vector<nlohmann::json>& updates) const;

  // A private text message update from user `from` (the chat id is the
  // user's id).
  static nlohmann::json TextUpdate(int64_t update_id, int64_t from, std::string text);

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  nlohmann::json Answer(const std::string& token, const std::string& method, const nlohmann::json& params);
  int PushTo(const std::string& url, const std::string& body, const std::optional<std::string>& secret) const;

  const Options options_;
  HttpServer http_;

  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  std::vector<Call> calls_;                              // guarded by mu_
  std::map<std::string, std::deque<Reply>> scripts_;     // guarded by mu_
  std::map<int64_t, Reply> chat_scripts_;                // guarded by mu_
  bool released_ = false;                                // guarded by mu_
  std::string webhook_url_;                              // guarded by mu_
  std::string webhook_secret_;                           // guarded by mu_
  // Each bot's webhook (url, secret) by token.
  std::map<std::string, std::pair<std::string, std::string>> webhooks_;  // guarded by mu_
  int64_t next_message_id_ = 1000;                       // guarded by mu_
};

}  // namespace ostrel::testing
