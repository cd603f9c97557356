#pragma once

// FakeSlack is a loopback Slack Web API for tests. It answers POST /<method>
// in Slack's envelope ({"ok": true, ...} or {"ok": false, "error": ...}) and
// records every call (method, Authorization and Content-Type headers, body)
// before answering:
//
//   auth.test                      the team and bot user of Options
//   chat.postMessage               {"channel", "ts" (a new one per post), "message"}; a
//                                  post to a user id ("U…", "W…") answers the id of
//                                  the app's direct message with that user
//                                  (DirectMessageID)
//   chat.update, chat.delete,      {"ok": false, "error": "channel_not_found"} for a
//   reactions.add                  user id as "channel": they need the conversation
//   users.info                     a user whose display name is "User <id>"
//   conversations.list, users.list the lists of Options
//   files.getUploadURLExternal     an upload URL on the fake itself and a file id
//   anything else                  {"ok": true}
//
// A call without "Authorization: Bearer <Options::token>" (when a token is
// set) gets {"ok": false, "error": "invalid_auth"}. A test can script the
// next answers of one method (Script): a 429 with or without Retry-After, an
// HTTP 500, any Slack error. Uploads to the URL it handed out are recorded
// with their headers (Uploads).
//
// The fake also plays Slack's side of the Events API: Sign computes the
// signature header of a body, and PostEvent posts a signed callback to a
// server's /webhook/slack/<account id>.
//
// Start and Stop are for the test's thread; everything else is safe from any
// thread.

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

class FakeSlack {
 public:
  struct Options {
    std::string token;  // empty: every token is accepted
    std::string team_id = "T0001";
    std::string team = "Ostrel Team";
    std::string bot_user_id = "UBOT";
    std::string bot_user = "ostrel";
    std::string bot_id = "B0001";
    nlohmann::json channels = nlohmann::json::array();  // conversations.list "channels"
    nlohmann::json members = nlohmann::json::array();   // users.list "members"
  };

  struct Call {
    std::string method;
    std::string authorization;  // empty when absent
    std::string content_type;   // empty when absent
    std::string body;
    // The body as JSON; null when empty or not JSON.
    nlohmann::json Json() const;
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
  };

  FakeSlack() : FakeSlack(Options{}) {}
  explicit FakeSlack(Options options);
  FakeSlack(const FakeSlack&) = delete;
  FakeSlack& operator=(const FakeSlack&) = delete;
  ~FakeSlack();

  [[nodiscard]] Status Start();
  void Stop();
  // "http://127.0.0.1:<port>", the client's base URL.
  std::string base_url() const { return http_.Url(); }

  // Answers the next call of `method` with `reply` (in order, each once).
  void Script(std::string method, Reply reply);
  // 429 with "Retry-After: <seconds>" when given.
  static Reply TooManyRequests(std::optional<int> retry_after);
  // {"ok": false, "error": <code>} with status 200.
  static Reply SlackError(std::string code);
  // A body of exactly `size` bytes that is a valid ok envelope.
  static Reply OkOfSize(size_t size);

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  // Waits until at least `n` calls of `method` have been recorded.
  [[nodiscard]] ::testing::AssertionResult WaitForCalls(std::string_view method, size_t n,
                                                         std::chrono::milliseconds timeout) const;
  // The raw uploads to the fake's upload URLs, as calls (method = file id).
  std::vector<Call> uploads() const;

  // "v0=" + hex HMAC-SHA256 of "v0:<timestamp>:<body>" under `secret`.
  static std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view body);
  // Whether `id` is a user id; the id of the app's direct message with the
  // user `user` ("U123" has "D123").
  static bool IsUserID(std::string_view id);
  static std::string DirectMessageID(std::string_view user);

  struct Posted {
    int status = 0;  // 0 without an answer
    std::string body;
    std::string content_type;
  };
  // Posts `body` to http://127.0.0.1:<port>/webhook/slack/<account_id> with
  // the signature headers of `secret` and `timestamp` (default: now).
  static Posted PostEvent(int port, std::string_view account_id, std::string_view secret, const std::string& body,
                          std::optional<int64_t> timestamp = std::nullopt);
  // PostEvent as Slack retries a callback it saw no 200 for: the same body,
  // signed anew, with "X-Slack-Retry-Num: <num>" and "X-Slack-Retry-Reason:
  // <reason>" (Slack's reasons include "http_timeout" and "http_error").
  static Posted PostRetry(int port, std::string_view account_id, std::string_view secret, const std::string& body,
                          int num, std::string_view reason = "http_timeout");
  // As PostEvent with the headers given as they are (nullopt: left out),
  // and `extra` besides.
  static Posted PostRaw(int port, std::string_view account_id, const std::string& body,
                        const std::optional<std::string>& timestamp, const std::optional<std::string>& signature,
                        const std::map<std::string, std::string>& extra = {});

  // An event_callback around one inner event.
  static nlohmann::json Callback(std::string event_id, nlohmann::json event);
  // A direct message from `user` in the DM channel `channel`, with the
  // client_msg_id a Slack client gives a message it sends (a UUID, here made
  // from `ts`).
  static nlohmann::json DirectMessage(std::string event_id, std::string user, std::string channel, std::string text,
                                      std::string ts);
  // An app_mention of the bot by `user` in `channel`; `thread_ts` when it
  // was posted in a thread.
  static nlohmann::json Mention(std::string event_id, std::string user, std::string channel, std::string text,
                                std::string ts, std::string thread_ts = "");

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  nlohmann::json Answer(const std::string& method, const nlohmann::json& params);

  const Options options_;
  HttpServer http_;

  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  std::vector<Call> calls_;                           // guarded by mu_
  std::vector<Call> uploads_;                         // guarded by mu_
  std::map<std::string, std::deque<Reply>> scripts_;  // guarded by mu_
  int64_t next_ts_ = 1700000000;                      // guarded by mu_
  int64_t next_file_ = 1;                             // guarded by mu_
};

}  // namespace ostrel::testing
