/*
 * Serves Slack method calls and file uploads over a local HTTP server, and builds and posts signed
 * events to the server under test. Uploads go straight into their own log. Method calls go through
 * Handle, which records the call and then sends a scripted reply, a refusal or the body that
 * Answer builds. Server threads and test threads share the logs, scripts and counters under mu_,
 * and called_ wakes waiting tests after a new record. The static helpers touch none of that state,
 * so they work without a started fake.
 */
#include "testing/fakes/slack/fake_slack.h"

#include <utility>

#include "testing/fakes/call_log.h"
#include "testing/fakes/slack/signature.h"

namespace ostrel::testing {

using json = nlohmann::json;

json FakeSlack::Call::Json() const {
  // With exceptions turned off, a malformed body gives a discarded value, which becomes null here.
  // Readers therefore test is_object() before they look up a field.
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

FakeSlack::FakeSlack(Options options) : options_(std::move(options)) {
  // Uploads bypass Handle, so they need no token and take no script. The file id from the path
  // fills the method field: a post to /upload/F1 is recorded with method "F1".
  http_.server().Post(R"(/upload/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock{mu_};
      uploads_.push_back(Call{.method = req.matches[1].str(),
                              .authorization = req.get_header_value("Authorization"),
                              .content_type = req.get_header_value("Content-Type"),
                              .body = req.body});
    }
    called_.notify_all();
    res.set_content("OK - " + std::to_string(req.body.size()), "text/plain");
  });
  // The pattern has no digits and no second slash, so /chat.postMessage matches while /upload/F1
  // is left to the route above.
  http_.server().Post(R"(/([A-Za-z.]+))", [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res);
  });
}

// The handlers use mu_ and the logs, which are declared after http_ and so destroyed before it.
// Stopping in the destructor body ends serving while those members still exist.
FakeSlack::~FakeSlack() { Stop(); }

Status FakeSlack::Start() { return http_.Start(); }
void FakeSlack::Stop() { http_.Stop(); }

void FakeSlack::Script(std::string method, Reply reply) {
  std::lock_guard lock{mu_};
  scripts_[std::move(method)].push_back(std::move(reply));
}

FakeSlack::Reply FakeSlack::TooManyRequests(std::optional<int> retry_after) {
  Reply r{.status = 429, .body = R"({"ok":false,"error":"ratelimited"})"};
  // With nullopt the reply has no Retry-After header at all, so the client has to choose its own
  // delay.
  if (retry_after) r.headers["Retry-After"] = std::to_string(*retry_after);
  return r;
}

FakeSlack::Reply FakeSlack::SlackError(std::string code) {
  return Reply{.body = json{{"ok", false}, {"error", std::move(code)}}.dump()};
}

FakeSlack::Reply FakeSlack::OkOfSize(size_t size) {
  const std::string head = R"({"ok":true,"pad":")";
  const std::string tail = R"("})";
  // The fixed parts take 18 and 2 bytes, so a size of 100 gets 80 filler characters. `size` must
  // be at least 20, because the unsigned subtraction would wrap below that.
  return Reply{.body = head + std::string(size - head.size() - tail.size(), 'x') + tail};
}

std::vector<FakeSlack::Call> FakeSlack::calls() const {
  // Returns a copy, so the test can walk it while server threads go on appending.
  std::lock_guard lock{mu_};
  return calls_;
}

std::vector<FakeSlack::Call> FakeSlack::calls(std::string_view method) const {
  std::lock_guard lock{mu_};
  return CallsOf(calls_, method);
}

std::vector<FakeSlack::Call> FakeSlack::uploads() const {
  std::lock_guard lock{mu_};
  return uploads_;
}

::testing::AssertionResult FakeSlack::WaitForCalls(std::string_view method, size_t n,
                                                   std::chrono::milliseconds timeout) const {
  // A unique_lock, because waiting on called_ has to release mu_ for Handle to record the awaited
  // call.
  std::unique_lock lock{mu_};
  return WaitForCallsOf(lock, called_, calls_, method, n, timeout, "fake slack");
}

void FakeSlack::Handle(const httplib::Request& req, httplib::Response& res) {
  Call call{.method = req.matches[1].str(),
            .authorization = req.get_header_value("Authorization"),
            .content_type = req.get_header_value("Content-Type"),
            .body = req.body};
  std::optional<Reply> scripted;
  // Parsed before mu_ is taken, so a large body does not hold up other calls.
  const json params = call.Json();
  {
    // Recording the call and taking its script share one lock. Concurrent calls of one method thus
    // get the scripted replies in the order in which calls_ lists them.
    std::lock_guard lock{mu_};
    calls_.push_back(call);
    auto it = scripts_.find(call.method);
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // Waiters wake before the answer is sent, so a test may see a call whose client is still waiting
  // for its reply.
  called_.notify_all();
  // This comes after the script was taken: a call with a wrong token is still recorded and still
  // uses up a scripted reply, but gets invalid_auth instead.
  if (!options_.token.empty() && call.authorization != "Bearer " + options_.token) scripted = SlackError("invalid_auth");
  // chat.update, chat.delete and reactions.add name the conversation: a user
  // id there is a channel Slack does not find.
  const std::string named = params.is_object() ? params.value("channel", std::string()) : std::string();
  // A scripted reply wins over this check, and so does the invalid_auth set just above.
  if (!scripted && IsUserID(named) &&
      (call.method == "chat.update" || call.method == "chat.delete" || call.method == "reactions.add")) {
    scripted = SlackError("channel_not_found");
  }
  if (scripted) {
    res.status = scripted->status;
    for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
    // A scripted body is sent as it stands. Nothing adds "ok" to it, so the script has to supply
    // the whole envelope.
    res.set_content(scripted->body, "application/json; charset=utf-8");
    return;
  }
  json answer = Answer(call.method, params);
  // Answer returns only the fields particular to a method. Adding "ok" here turns its empty object
  // for an unlisted method into {"ok":true}.
  answer["ok"] = true;
  res.set_content(answer.dump(), "application/json; charset=utf-8");
}

json FakeSlack::Answer(const std::string& method, const json& params) {
  // A missing key, or a body that is not a JSON object, reads as an empty string.
  auto text = [&](const char* key) { return params.is_object() ? params.value(key, std::string()) : std::string(); };
  if (method == "auth.test") {
    return json{{"team_id", options_.team_id},
                {"team", options_.team},
                {"user_id", options_.bot_user_id},
                {"user", options_.bot_user},
                {"bot_id", options_.bot_id}};
  }
  if (method == "users.info") {
    // No user list is consulted, so each id is found: "U1" gets the name "uU1" and the display
    // name "User U1".
    const std::string id = text("user");
    return json{{"user", {{"id", id}, {"name", "u" + id}, {"profile", {{"display_name", "User " + id}}}}}};
  }
  if (method == "conversations.list") return json{{"channels", options_.channels}};
  if (method == "users.list") return json{{"members", options_.members}};
  // The branches above read only the const options_. Those below change counters, so they need
  // mu_, which Handle must have released by now because the mutex is not recursive.
  std::lock_guard lock{mu_};
  if (method == "chat.postMessage") {
    // Incremented before use, so the first post gets "1700000001.000100" and each later one a
    // higher whole part.
    const std::string ts = std::to_string(++next_ts_) + ".000100";
    // A post to a user goes to the app's direct message with that user, and
    // the answer names that conversation.
    const std::string channel = text("channel");
    return json{{"channel", IsUserID(channel) ? DirectMessageID(channel) : channel},
                {"ts", ts},
                {"message", {{"type", "message"}, {"text", text("text")}, {"user", options_.bot_user_id}}}};
  }
  if (method == "files.getUploadURLExternal") {
    // Incremented after use, so the first file is F1. The id must stay alphanumeric for the upload
    // route to match the URL returned here.
    const std::string id = "F" + std::to_string(next_file_++);
    return json{{"upload_url", http_.Url("/upload/" + id)}, {"file_id", id}};
  }
  return json::object();
}

// Only the first letter counts: "UBOT" is a user id, "C1" and an empty string are not.
bool FakeSlack::IsUserID(std::string_view id) { return id.starts_with('U') || id.starts_with('W'); }

// Swaps the first letter, so "W9" becomes "D9". `user` must not be empty, since substr(1) throws
// on an empty view; Answer checks IsUserID first.
std::string FakeSlack::DirectMessageID(std::string_view user) { return "D" + std::string(user.substr(1)); }

std::string FakeSlack::Sign(std::string_view secret, std::string_view timestamp, std::string_view body) {
  return SlackSignature(secret, timestamp, body);
}

FakeSlack::Posted FakeSlack::PostRaw(int port, std::string_view account_id, const std::string& body,
                                     const std::optional<std::string>& timestamp,
                                     const std::optional<std::string>& signature,
                                     const std::map<std::string, std::string>& extra) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers headers(extra.begin(), extra.end());
  if (timestamp) headers.emplace("X-Slack-Request-Timestamp", *timestamp);
  if (signature) headers.emplace("X-Slack-Signature", *signature);
  httplib::Result r = client.Post("/webhook/slack/" + std::string(account_id), headers, body, "application/json");
  // No response at all, such as a refused connection or a timeout, gives status 0, which a test
  // can tell from any HTTP status.
  if (!r) return Posted{};
  return Posted{.status = r->status, .body = r->body, .content_type = r->get_header_value("Content-Type")};
}

FakeSlack::Posted FakeSlack::PostEvent(int port, std::string_view account_id, std::string_view secret,
                                       const std::string& body, std::optional<int64_t> timestamp) {
  const int64_t ts = timestamp.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  // The signature covers the timestamp text, so the very string that is signed must also go into
  // the header.
  const std::string header = std::to_string(ts);
  return PostRaw(port, account_id, body, header, Sign(secret, header, body));
}

FakeSlack::Posted FakeSlack::PostRetry(int port, std::string_view account_id, std::string_view secret,
                                       const std::string& body, int num, std::string_view reason) {
  // Takes the current time instead of the first delivery's, so the signature differs between
  // attempts although the body is the same.
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return PostRaw(port, account_id, body, ts, Sign(secret, ts, body),
                 {{"X-Slack-Retry-Num", std::to_string(num)}, {"X-Slack-Retry-Reason", std::string(reason)}});
}

json FakeSlack::Callback(std::string event_id, json event) {
  // Apart from the id and the inner event all fields are fixed, including event_time, which does
  // not follow the event's own "ts".
  return json{{"token", "verification-token"},
              {"team_id", "T0001"},
              {"type", "event_callback"},
              {"event_id", std::move(event_id)},
              {"event_time", 1735689600},
              {"event", std::move(event)}};
}

json FakeSlack::DirectMessage(std::string event_id, std::string user, std::string channel, std::string text,
                              std::string ts) {
  // The last group of a UUID has 12 digits. "1700000001.000100" is stripped to 1700000001000100
  // and gives "000001000100"; a short "12.5" is padded to "000000000125". The same `ts` always
  // gives the same id.
  std::string digits;
  for (char c : ts) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
  json event{{"type", "message"},
             {"client_msg_id", "5f1c0e2a-7d3b-4c8e-9a61-" + digits.substr(digits.size() - 12)},
             {"user", std::move(user)},
             {"channel", std::move(channel)},
             {"text", std::move(text)},
             {"ts", ts},
             {"event_ts", ts},
             {"channel_type", "im"}};
  return Callback(std::move(event_id), std::move(event));
}

json FakeSlack::Mention(std::string event_id, std::string user, std::string channel, std::string text, std::string ts,
                        std::string thread_ts) {
  json event{{"type", "app_mention"}, {"user", std::move(user)}, {"channel", std::move(channel)},
             {"text", std::move(text)}, {"ts", ts},              {"event_ts", ts}};
  // The key is left out for an empty `thread_ts`, so a mention outside a thread has no "thread_ts"
  // field, not an empty one.
  if (!thread_ts.empty()) event["thread_ts"] = std::move(thread_ts);
  return Callback(std::move(event_id), std::move(event));
}

}  // namespace ostrel::testing
