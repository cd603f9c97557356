/*
 * Turns scripted replies into the JSON bodies and server-sent events of the Gemini API and serves
 * them on one loopback route. Handle records a request, takes its reply from script_, and then
 * answers with a key error, a refusal, an unknown-method error, a whole JSON body or a stream,
 * each sent through SendShaped. ResponseJson builds the response object for both successful forms,
 * so they differ only in how the parts are spread.
 */
#include "testing/fakes/gemini/fake_gemini.h"

#include <utility>

namespace ostrel::testing {
namespace {

using Json = nlohmann::ordered_json;

Json ErrorJson(int status, const std::string& message, const std::string& error_status) {
  return {{"error", {{"code", status}, {"message", message}, {"status", error_status}}}};
}

// The total leaves the cached tokens out but counts the thoughts: 12 prompt, 7 candidate and 5
// thought tokens give 24.
Json UsageJson(const FakeGemini::Usage& u) {
  Json out = {{"promptTokenCount", u.prompt_tokens},
              {"candidatesTokenCount", u.candidates_tokens},
              {"totalTokenCount", u.prompt_tokens + u.candidates_tokens + u.thoughts_tokens}};
  if (u.cached_tokens > 0) out["cachedContentTokenCount"] = u.cached_tokens;
  if (u.thoughts_tokens > 0) out["thoughtsTokenCount"] = u.thoughts_tokens;
  return out;
}

Json CallPart(const FakeGemini::FunctionCall& call) {
  Json fn = {{"name", call.name}, {"args", call.args}};
  if (!call.id.empty()) fn["id"] = call.id;
  return {{"functionCall", std::move(fn)}};
}

// One GenerateContentResponse with `parts`; `last` adds the finish reason
// and the usage.
Json ResponseJson(const FakeGemini::Reply& reply, Json parts, bool last) {
  Json candidate = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}};
  if (last && !reply.finish_reason.empty()) candidate["finishReason"] = reply.finish_reason;
  candidate["index"] = 0;
  Json out = {{"candidates", Json::array({std::move(candidate)})}};
  if (last && reply.usage) out["usageMetadata"] = UsageJson(*reply.usage);
  out["modelVersion"] = reply.model_version;
  out["responseId"] = "fake-response";
  return out;
}

// dump() without an indent keeps the object on one line and escapes newlines inside strings, so a
// single data: line holds it; the blank line ends the event.
std::string Event(const Json& data) { return "data: " + data.dump() + "\r\n\r\n"; }

// Collects the part lists first, because only their number tells which event is the last. "Hello"
// with text_piece 2 becomes "He", "ll" and "o", and the third event gets the finish reason and
// usage.
std::vector<std::string> StreamEvents(const FakeGemini::Reply& reply) {
  std::vector<Json> part_lists;
  if (!reply.thought.empty()) {
    for (const std::string& piece : SplitChars(reply.thought, reply.text_piece)) {
      part_lists.push_back(Json::array({{{"text", piece}, {"thought", true}}}));
    }
  }
  if (!reply.text.empty()) {
    for (const std::string& piece : SplitChars(reply.text, reply.text_piece)) {
      part_lists.push_back(Json::array({{{"text", piece}}}));
    }
  }
  if (!reply.calls.empty()) {
    Json calls = Json::array();
    for (const FakeGemini::FunctionCall& call : reply.calls) calls.push_back(CallPart(call));
    part_lists.push_back(std::move(calls));
  }
  // An empty reply still needs one event to carry its finish reason and usage.
  if (part_lists.empty()) part_lists.push_back(Json::array({{{"text", ""}}}));
  std::vector<std::string> events;
  for (size_t i = 0; i < part_lists.size(); ++i) {
    // Checked before each event, so 0 makes the error the first and only one. The events sent
    // before it have no finish reason, and the HTTP status remains 200.
    if (reply.error_after_events && events.size() == *reply.error_after_events) {
      events.push_back(Event(ErrorJson(500, reply.error_message, "INTERNAL")));
      return events;
    }
    // omit_finish keeps last false throughout, which drops the usage as well as the finish reason.
    const bool last = i + 1 == part_lists.size() && !reply.omit_finish;
    events.push_back(Event(ResponseJson(reply, std::move(part_lists[i]), last)));
  }
  return events;
}

// The stream settings text_piece, omit_finish and error_after_events have no effect here: last is
// always true.
std::string ResponseBody(const FakeGemini::Reply& reply) {
  Json parts = Json::array();
  if (!reply.thought.empty()) parts.push_back({{"text", reply.thought}, {"thought", true}});
  if (!reply.text.empty()) parts.push_back({{"text", reply.text}});
  for (const FakeGemini::FunctionCall& call : reply.calls) parts.push_back(CallPart(call));
  return ResponseJson(reply, std::move(parts), true).dump();
}

}  // namespace

FakeGemini::Reply FakeGemini::Text(std::string text) {
  return Reply{.text = std::move(text), .usage = Usage{.prompt_tokens = 12, .candidates_tokens = 7}};
}

FakeGemini::Reply FakeGemini::Calls(std::vector<FunctionCall> calls, std::string text) {
  return Reply{.text = std::move(text), .calls = std::move(calls), .usage = Usage{.prompt_tokens = 12, .candidates_tokens = 7}};
}

FakeGemini::Reply FakeGemini::Refusal(int status, std::string message, std::string error_status) {
  return Reply{.status = status, .error_message = std::move(message), .error_status = std::move(error_status)};
}

std::string FakeGemini::RenderStream(const Reply& reply) {
  std::string out;
  for (const std::string& ev : StreamEvents(reply)) out += ev;
  return out;
}

FakeGemini::FakeGemini(Options options) : options_(std::move(options)) {
  // "<model>:<method>" is split in Handle: httplib reads a ":" in a pattern
  // as a path parameter.
  http_.server().Post(R"(/v1beta/models/([^/]+))",
                      [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
}

// script_ is declared after http_ and so is destroyed first; without this stop a running handler
// could still use it.
FakeGemini::~FakeGemini() { Stop(); }

Status FakeGemini::Start() { return http_.Start(); }

void FakeGemini::Stop() { http_.Stop(); }

void FakeGemini::Enqueue(Reply reply) { script_.Enqueue(std::move(reply)); }

std::vector<RecordedRequest> FakeGemini::requests() const { return script_.requests(); }

::testing::AssertionResult FakeGemini::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return script_.WaitForRequests(n, timeout);
}

void FakeGemini::Handle(const httplib::Request& req, httplib::Response& res) {
  const RecordedRequest recorded = RecordRequest(req);
  script_.Record(recorded);
  // Taken before the checks below, so a request with a wrong key or an unknown method uses up a
  // queued reply too.
  std::optional<Reply> queued = script_.Take();
  if (!options_.api_key.empty() && recorded.Header("x-goog-api-key") != options_.api_key) {
    (void)SendShaped(http_, res, 400, "application/json",
                     {ErrorJson(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT").dump()},
                     false, {});
    return;
  }
  const Reply reply = queued ? std::move(*queued) : Refusal(500, "fake gemini: no reply queued", "INTERNAL");
  // Comes before the method check, so a queued refusal, or the 500 for an empty queue, also
  // answers an unknown method.
  if (reply.status != 200) {
    std::string body = reply.raw_body.empty() ? ErrorJson(reply.status, reply.error_message, reply.error_status).dump()
                                              : reply.raw_body;
    if (reply.retry_after) res.set_header("retry-after", std::to_string(*reply.retry_after));
    (void)SendShaped(http_, res, reply.status, "application/json", {std::move(body)}, false, reply.transport);
    return;
  }
  const std::string target = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
  // "gemini-2.5-flash:generateContent" has its colon at 16, so the method starts at 17. Without a
  // colon the start is the size, which yields an empty method and the 404 below.
  const std::string method = target.substr(target.find(':') == std::string::npos ? target.size() : target.find(':') + 1);
  if (method != "generateContent" && method != "streamGenerateContent") {
    (void)SendShaped(http_, res, 404, "application/json",
                     {ErrorJson(404, "Method not found.", "NOT_FOUND").dump()}, false, {});
    return;
  }
  const bool stream = method == "streamGenerateContent";
  if (!stream) {
    (void)SendShaped(http_, res, 200, "application/json", {ResponseBody(reply)}, false, reply.transport);
    return;
  }
  (void)SendShaped(http_, res, 200, "text/event-stream", StreamEvents(reply), true, reply.transport);
}

}  // namespace ostrel::testing
