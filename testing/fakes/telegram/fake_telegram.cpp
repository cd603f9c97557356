/*
 * Answers Telegram bot calls over a local HTTP server and posts updates to the webhooks that bots
 * register with it. Handle records each call, picks a chat script, a method script or a token
 * refusal, and otherwise wraps what Answer returns. Answer also stores the webhook addresses that
 * the push methods read later, so setWebhook has to arrive before a push can reach anyone. All
 * changing state sits under mu_; called_ serves both tests waiting for calls and handlers holding
 * back an answer.
 */
#include "testing/fakes/telegram/fake_telegram.h"

#include <regex>
#include <thread>
#include <utility>

#include "testing/fakes/call_log.h"

namespace ostrel::testing {

using json = nlohmann::json;

json FakeTelegram::Call::Json() const {
  // Parse errors give a discarded value instead of an exception, and that is turned into null for
  // callers to test.
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

FakeTelegram::FakeTelegram(Options options) : options_(std::move(options)) {
  // The token is whatever stands between "/bot" and the next slash, even nothing; Handle compares
  // it later, so calls with a wrong token are recorded too.
  http_.server().Post(R"(/bot([^/]*)/([A-Za-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res);
  });
}

FakeTelegram::~FakeTelegram() { Stop(); }

Status FakeTelegram::Start() { return http_.Start(); }
void FakeTelegram::Stop() {
  // A held handler sleeps until released_ is set, so it is let go first; otherwise it would still
  // be waiting while the server shuts down.
  ReleaseHeld();
  http_.Stop();
}

void FakeTelegram::ScriptChat(int64_t chat_id, std::optional<Reply> reply) {
  std::lock_guard lock{mu_};
  if (reply) {
    // Replaces an earlier reply for the chat. Unlike a method script it is not used up and stays
    // until nullopt erases it.
    chat_scripts_[chat_id] = std::move(*reply);
  } else {
    chat_scripts_.erase(chat_id);
  }
}

void FakeTelegram::ReleaseHeld() {
  {
    std::lock_guard lock{mu_};
    // Nothing sets this back to false, so after one release a Hold reply no longer delays its
    // call.
    released_ = true;
  }
  // Handlers and waiting tests sleep on the same condition variable. Waking just one could pick a
  // test and leave a held call asleep.
  called_.notify_all();
}

FakeTelegram::Reply FakeTelegram::Hold() { return {.hold = true}; }
FakeTelegram::Reply FakeTelegram::Pass() { return {.pass = true}; }

void FakeTelegram::Script(std::string method, Reply reply) {
  std::lock_guard lock{mu_};
  scripts_[std::move(method)].push_back(std::move(reply));
}

FakeTelegram::Reply FakeTelegram::TooManyRequests(int retry_after) {
  // The delay appears in the description and in "parameters", both in the body; no Retry-After
  // header is set.
  return {.status = 429,
          .body = json{{"ok", false},
                       {"error_code", 429},
                       {"description", "Too Many Requests: retry after " + std::to_string(retry_after)},
                       {"parameters", {{"retry_after", retry_after}}}}
                      .dump()};
}

FakeTelegram::Reply FakeTelegram::BadGatewayHtml() {
  return {.status = 502,
          .body = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
                  "Gateway</h1></center>\r\n</body>\r\n</html>\r\n",
          .content_type = "text/html"};
}

FakeTelegram::Reply FakeTelegram::Refusal(int code, std::string description) {
  return {.status = code,
          .body = json{{"ok", false}, {"error_code", code}, {"description", std::move(description)}}.dump()};
}

std::vector<FakeTelegram::Call> FakeTelegram::calls() const {
  std::lock_guard lock{mu_};
  return calls_;
}

std::vector<FakeTelegram::Call> FakeTelegram::calls(std::string_view method) const {
  std::lock_guard lock{mu_};
  return CallsOf(calls_, method);
}

::testing::AssertionResult FakeTelegram::WaitForCalls(std::string_view method, size_t n,
                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock{mu_};
  return WaitForCallsOf(lock, called_, calls_, method, n, timeout, "fake telegram");
}

std::string FakeTelegram::webhook_url() const {
  std::lock_guard lock{mu_};
  return webhook_url_;
}

std::string FakeTelegram::webhook_secret() const {
  std::lock_guard lock{mu_};
  return webhook_secret_;
}

void FakeTelegram::Handle(const httplib::Request& req, httplib::Response& res) {
  Call call{.token = req.matches[1].str(),
            .method = req.matches[2].str(),
            .content_type = req.get_header_value("Content-Type"),
            .body = req.body};
  std::optional<Reply> scripted;
  json params = call.Json();
  {
    std::lock_guard lock{mu_};
    calls_.push_back(call);
    // sendMessage and sendPhoto count as sends here; sendChatAction and editMessageText do not, so
    // a chat script leaves those two to the method scripts.
    const bool send = call.method.starts_with("send") && call.method != "sendChatAction";
    auto chat = send && params.is_object() && params.contains("chat_id") && params["chat_id"].is_number_integer()
                    ? chat_scripts_.find(params["chat_id"].get<int64_t>())
                    : chat_scripts_.end();
    auto it = scripts_.find(call.method);
    if (chat != chat_scripts_.end()) {
      // Copied, not moved, because the chat's reply must serve later sends too. The method's queue
      // is not touched, so its scripts wait until the chat script is cleared.
      scripted = chat->second;
    } else if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // Notified before any hold, so WaitForCalls can see a call that is still without an answer.
  called_.notify_all();
  if (scripted && scripted->hold) {
    std::unique_lock lock{mu_};
    // The wait gives up mu_, so other calls are still recorded and ReleaseHeld can set the flag.
    // If it is already set, the wait returns at once.
    called_.wait(lock, [&] { return released_; });
    scripted.reset();
  }
  // A Pass has already left the queue by now, so it uses up one turn: Pass followed by a 429 lets
  // the first call through and fails the second.
  if (scripted && scripted->pass) scripted.reset();
  // Checked last, so a wrong token overrides any script, and a held call gets its 401 only after
  // the release.
  if (!options_.token.empty() && call.token != options_.token) scripted = Refusal(401, "Unauthorized");
  if (scripted) {
    res.status = scripted->status;
    res.set_content(scripted->body, scripted->content_type);
    return;
  }
  res.set_content(json{{"ok", true}, {"result", Answer(call.token, call.method, params)}}.dump(), "application/json");
}

json FakeTelegram::Answer(const std::string& token, const std::string& method, const json& params) {
  auto text = [&](const char* key) { return params.is_object() ? params.value(key, std::string()) : std::string(); };
  if (method == "getMe") {
    return json{{"id", options_.bot_id},
                {"is_bot", true},
                {"first_name", options_.bot_first_name},
                {"username", options_.bot_username}};
  }
  // getMe reads only const options and needs no lock. Everything below may touch webhook state or
  // the message counter.
  std::lock_guard lock{mu_};
  if (method == "setWebhook") {
    webhook_url_ = text("url");
    webhook_secret_ = text("secret_token");
    // The registration is kept twice: the two single fields hold the latest one from any bot, for
    // PushUpdate, and this map holds one per token, for PushUpdateFor.
    webhooks_[token] = {webhook_url_, webhook_secret_};
    return true;
  }
  if (method == "deleteWebhook") {
    webhook_url_.clear();
    webhook_secret_.clear();
    webhooks_.erase(token);
    return true;
  }
  if (method == "getWebhookInfo") {
    return json{{"url", webhook_url_}, {"has_custom_certificate", false}, {"pending_update_count", 0}};
  }
  if ((method.starts_with("send") && method != "sendChatAction") || method == "editMessageText") {
    const int64_t chat_id = params.is_object() ? params.value("chat_id", int64_t{0}) : 0;
    // Only sends advance the counter, the first getting 1001. An edit answers with the message_id
    // it was given.
    const int64_t id = method == "editMessageText" ? params.value("message_id", int64_t{0}) : ++next_message_id_;
    return json{{"message_id", id},
                {"date", 1735689600},
                {"chat", {{"id", chat_id}, {"type", chat_id < 0 ? "supergroup" : "private"}}},
                {"text", text("text")}};
  }
  return true;
}

int FakeTelegram::PushRaw(const std::string& body, const std::optional<std::string>& secret) const {
  return PushTo(webhook_url(), body, secret);
}

int FakeTelegram::PushUpdateFor(const std::string& token, const json& update) const {
  std::pair<std::string, std::string> hook;
  {
    // The pair is copied out and mu_ released before posting. The webhook's receiver may call this
    // fake before it answers the push, and Handle would then block on mu_.
    std::lock_guard lock{mu_};
    auto it = webhooks_.find(token);
    if (it == webhooks_.end()) return 0;
    hook = it->second;
  }
  return PushTo(hook.first, update.dump(), hook.second);
}

int FakeTelegram::PushTo(const std::string& url, const std::string& body,
                         const std::optional<std::string>& secret) const {
  static const std::regex kUrl(R"(^(https?://[^/]+)(/.*)$)");
  std::smatch m;
  if (!std::regex_match(url, m, kUrl)) return 0;
  httplib::Client client(m[1].str());
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers headers;
  if (secret) headers.emplace("X-Telegram-Bot-Api-Secret-Token", *secret);
  httplib::Result r = client.Post(m[2].str(), headers, body, "application/json");
  return r ? r->status : 0;
}

int FakeTelegram::PushUpdate(const json& update) const { return PushRaw(update.dump(), webhook_secret()); }

std::vector<int> FakeTelegram::PushConcurrently(const std::vector<json>& updates) const {
  // Sized in full up front, so each thread writes its own element and the vector never moves under
  // them.
  std::vector<int> statuses(updates.size(), 0);
  std::vector<std::thread> threads;
  threads.reserve(updates.size());
  for (size_t i = 0; i < updates.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds only because all threads are joined before the return.
    threads.emplace_back([&, i] { statuses[i] = PushUpdate(updates[i]); });
  }
  for (std::thread& t : threads) t.join();
  return statuses;
}

json FakeTelegram::TextUpdate(int64_t update_id, int64_t from, std::string text) {
  return json{{"update_id", update_id},
              {"message",
               {{"message_id", update_id * 10},
                {"from", {{"id", from}, {"is_bot", false}, {"first_name", "Olga"}}},
                {"chat", {{"id", from}, {"type", "private"}, {"username", "olga"}}},
                {"date", 1735689600},
                {"text", std::move(text)}}}};
}

}  // namespace ostrel::testing
