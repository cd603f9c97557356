/*
 * Serves POST /v1/messages from a queue of scripted replies. Handle runs on the server's threads:
 * it records the request, has Refuse check it, and if that finds nothing takes the front reply
 * from replies_, then sends an error body, a JSON message or a chunked event stream. The streamed
 * events come from EventsFromMessage unless the reply brings its own. Handlers and the test's
 * thread share replies_, requests_ and stalls_ under mu_, and arrived_ wakes the two wait methods
 * when requests_ or stalls_ grows. The static builders make the JSON and the replies that a test
 * queues.
 */
#include "testing/fakes/anthropic/fake_anthropic.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <utility>

#include "testing/secret_scan.h"
#include "lib/runtime/text.h"

namespace ostrel::testing {
namespace {

using ordered_json = nlohmann::ordered_json;

// `s` in pieces of about `n` bytes, never cutting a UTF-8 sequence.
std::vector<std::string> Pieces(std::string_view s, size_t n) {
  std::vector<std::string> out;
  // A size of 0 would leave `end` at `i` and the loop would not advance, so it counts as 1.
  if (n == 0) n = 1;
  size_t i = 0;
  while (i < s.size()) {
    // The cut moves forward past continuation bytes (10xxxxxx), so a piece can be longer than `n`:
    // "héllo" with n = 2 gives "hé" (3 bytes), "ll" and "o".
    size_t end = std::min(s.size(), i + n);
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string ErrorBody(std::string_view type, std::string_view message) {
  // ordered_json keeps insertion order, so the keys go out in the order they are set here.
  ordered_json err;
  err["type"] = type;
  err["message"] = message;
  ordered_json body;
  body["type"] = "error";
  body["error"] = std::move(err);
  return body.dump();
}

}  // namespace

std::string FakeAnthropic::Recorded::Header(std::string_view name) const {
  // Lowering only `name` is enough because Handle stores the names lowered. A missing header and
  // an empty one both give "".
  auto it = headers.find(AsciiLower(name));
  return it == headers.end() ? "" : it->second;
}

FakeAnthropic::FakeAnthropic(Options options) : options_(std::move(options)) {
  http_.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res);
  });
}

// http_ is declared before mu_, arrived_ and the queues, so it is destroyed after them. Stopping
// first ends the handlers while the members they use still exist.
FakeAnthropic::~FakeAnthropic() { Stop(); }

Status FakeAnthropic::Start() { return http_.Start(); }

void FakeAnthropic::Stop() { http_.Stop(); }

void FakeAnthropic::Enqueue(Reply reply) {
  std::lock_guard lock{mu_};
  replies_.push_back(std::move(reply));
}

std::vector<FakeAnthropic::Recorded> FakeAnthropic::requests() const {
  std::lock_guard lock{mu_};
  return requests_;
}

::testing::AssertionResult FakeAnthropic::WaitForRequests(size_t n,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock{mu_};
  // wait_for gives up mu_ while it sleeps, so handlers can record meanwhile, and holds it again
  // for each check and for the failure message below.
  if (arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "fake anthropic: " << requests_.size() << " requests after " << timeout.count()
         << "ms, want " << n;
}

::testing::AssertionResult FakeAnthropic::WaitForStalls(size_t n,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock{mu_};
  // arrived_ also signals plain requests, so a wake-up may find stalls_ unchanged and the wait
  // goes on. stalls_ counts up only: a stream that has ended still counts.
  if (arrived_.wait_for(lock, timeout, [&] { return stalls_ >= n; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "fake anthropic: " << stalls_ << " stalled streams after "
                                       << timeout.count() << "ms, want " << n;
}

std::optional<FakeAnthropic::Reply> FakeAnthropic::Refuse(const Recorded& rec) const {
  // A missing header reads as "", which differs from a non-empty key, so it is refused like a
  // wrong one.
  if (!options_.api_key.empty() && rec.Header("x-api-key") != options_.api_key) {
    return Refusal(401, "authentication_error", "invalid x-api-key");
  }
  if (rec.Header("anthropic-version").empty()) {
    return Refusal(400, "invalid_request_error", "anthropic-version: header is required");
  }
  // A body that failed to parse is a discarded value, not an object, so it ends here together with
  // valid JSON such as an array. The lookups below rely on an object.
  if (!rec.json.is_object()) return Refusal(400, "invalid_request_error", "body is not JSON");
  for (const char* field : {"model", "max_tokens", "messages"}) {
    if (!rec.json.contains(field)) {
      return Refusal(400, "invalid_request_error", std::string(field) + ": Field required");
    }
  }
  // The service refuses a conversation in which two tool calls share an id.
  std::set<std::string> ids;
  // The const operator[] needs an existing key, which the field check above ensures.
  const ordered_json& messages = rec.json["messages"];
  for (size_t m = 0; messages.is_array() && m < messages.size(); ++m) {
    const ordered_json& content = messages[m].is_object() ? messages[m].value("content", ordered_json())
                                                          : ordered_json();
    for (size_t c = 0; content.is_array() && c < content.size(); ++c) {
      const ordered_json& block = content[c];
      if (!block.is_object() || block.value("type", "") != "tool_use") continue;
      // The set spans all messages, so a repeat is found across turns too. If content 0 of message
      // 1 and content 1 of message 3 both use "a", the error names "messages.3.content.1". A block
      // without an id counts as "", so two of those also collide.
      if (!ids.insert(block.value("id", "")).second) {
        return Refusal(400, "invalid_request_error",
                       "messages." + std::to_string(m) + ".content." + std::to_string(c) +
                           ": `tool_use` ids must be unique");
      }
    }
  }
  return std::nullopt;
}

void FakeAnthropic::Handle(const httplib::Request& req, httplib::Response& res) {
  Recorded rec{.method = req.method, .path = req.path, .body = req.body, .remote_port = req.remote_port};
  // When a header is repeated, the last value visited wins.
  for (const auto& [name, value] : req.headers) rec.headers[AsciiLower(name)] = value;
  // With exceptions off, bad JSON gives a discarded value that Refuse can answer with 400, and the
  // request is still recorded.
  rec.json = ordered_json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  RecordTrace("model requests", req.body);

  std::optional<Reply> reply = Refuse(rec);
  // Only the boolean true asks for a stream; "stream": 1 or "stream": "true" gets the plain JSON
  // answer.
  const bool stream = rec.json.is_object() && rec.json.contains("stream") && rec.json["stream"].is_boolean() &&
                      rec.json["stream"].get<bool>();
  {
    // Recording and taking the reply happen under one lock, so with concurrent requests the
    // replies still go out in the order of requests_. A request that Refuse turned down is
    // recorded but leaves the queue untouched.
    std::lock_guard lock{mu_};
    requests_.push_back(rec);
    if (!reply) {
      if (replies_.empty()) {
        reply = Refusal(500, "api_error", "fake: no reply queued");
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
  }
  arrived_.notify_all();

  // requests() locks mu_, which is not recursive, so this has to come after the block above has
  // released it.
  res.set_header("request-id", "req_fake_" + std::to_string(requests().size()));
  // A refusal is a plain JSON body even when the request asked for a stream.
  if (reply->status != 200) {
    res.status = reply->status;
    if (reply->retry_after) res.set_header("retry-after", std::to_string(*reply->retry_after));
    res.set_content(ErrorBody(reply->error_type, reply->error_message), "application/json");
    return;
  }
  if (!stream) {
    res.status = 200;
    res.set_content(reply->message.dump(), "application/json");
    return;
  }

  std::vector<std::string> events =
      reply->events.empty() ? EventsFromMessage(reply->message, reply->piece_bytes) : reply->events;
  // This runs before error_at, whose index is therefore compared with the shortened list. Events
  // of the test's own that don't end in message_stop stay as they are.
  if (reply->omit_message_stop && !events.empty() &&
      events.back().starts_with("event: message_stop")) {
    events.pop_back();
  }
  // A message with one text block "hi" makes 7 events; error_at = 3 keeps message_start, ping and
  // content_block_start, then sends the error. An index at or past the end changes nothing.
  if (reply->error_at && *reply->error_at < events.size()) {
    events.resize(*reply->error_at);
    ordered_json err;
    err["type"] = "overloaded_error";
    err["message"] = "Overloaded";
    ordered_json data;
    data["type"] = "error";
    data["error"] = std::move(err);
    events.push_back(Event("error", data));
  }
  std::vector<std::string> writes;
  if (reply->write_bytes == 0) {
    writes = std::move(events);
  } else {
    // Joining first lets a write span two events: 25 bytes with write_bytes = 10 go out as 10, 10
    // and 5. These cuts may also fall inside a UTF-8 sequence, unlike those of Pieces.
    std::string all;
    for (const std::string& e : events) all += e;
    for (size_t i = 0; i < all.size(); i += reply->write_bytes) {
      writes.push_back(all.substr(i, reply->write_bytes));
    }
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // The provider runs after Handle has returned, so it owns its data: the writes through a shared
  // pointer, the two settings by copy.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(writes));
  const bool stall = reply->stall;
  const std::chrono::milliseconds end_delay = reply->end_delay;
  res.set_chunked_content_provider(
      "text/event-stream", [this, shared, stall, end_delay](size_t, httplib::DataSink& sink) {
        for (const std::string& w : *shared) {
          if (!sink.write(w.data(), w.size())) return false;
        }
        // Counted only after the last write, so WaitForStalls returns once the events are out. The
        // lock is dropped before the long wait, or other requests and the test would block on mu_.
        if (stall) {
          {
            std::lock_guard lock{mu_};
            ++stalls_;
          }
          arrived_.notify_all();
          (void)http_.WaitForStop(std::chrono::minutes(5));
          return false;  // the connection is dropped, as a server shutting down does
        }
        // Waiting on the server's stop instead of sleeping lets Stop cut the pause short.
        if (end_delay.count() > 0) (void)http_.WaitForStop(end_delay);
        sink.done();
        return true;
      });
}

// ---- Builders ------------------------------------------------------------------

ordered_json FakeAnthropic::Text(std::string_view text) {
  ordered_json b;
  b["type"] = "text";
  b["text"] = text;
  return b;
}

ordered_json FakeAnthropic::Thinking(std::string_view thinking, std::string_view signature) {
  ordered_json b;
  b["type"] = "thinking";
  b["thinking"] = thinking;
  b["signature"] = signature;
  return b;
}

ordered_json FakeAnthropic::ToolUse(std::string_view id, std::string_view name,
                                    ordered_json input) {
  ordered_json b;
  b["type"] = "tool_use";
  b["id"] = id;
  b["name"] = name;
  b["input"] = std::move(input);
  return b;
}

ordered_json FakeAnthropic::Message(std::vector<ordered_json> content, std::string_view stop_reason,
                                    Usage usage, std::string_view model) {
  ordered_json u;
  u["input_tokens"] = usage.input_tokens;
  u["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
  u["cache_read_input_tokens"] = usage.cache_read_input_tokens;
  u["output_tokens"] = usage.output_tokens;
  ordered_json m;
  m["id"] = "msg_fake";
  m["type"] = "message";
  m["role"] = "assistant";
  m["model"] = model;
  m["content"] = ordered_json(std::move(content));
  // An empty stop_reason becomes null, not "".
  m["stop_reason"] = stop_reason.empty() ? ordered_json(nullptr) : ordered_json(stop_reason);
  m["stop_sequence"] = nullptr;
  m["usage"] = std::move(u);
  return m;
}

FakeAnthropic::Reply FakeAnthropic::Answer(ordered_json message) {
  return Reply{.status = 200, .message = std::move(message)};
}

FakeAnthropic::Reply FakeAnthropic::Refusal(int status, std::string_view type,
                                            std::string_view message,
                                            std::optional<int> retry_after) {
  return Reply{.status = status,
               .error_type = std::string(type),
               .error_message = std::string(message),
               .retry_after = retry_after};
}

std::string FakeAnthropic::Event(std::string_view name, const ordered_json& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  // dump() without indent escapes line breaks inside strings, so the data stays on one line and
  // the blank line after it ends the event.
  out += data.dump();
  out += "\n\n";
  return out;
}

std::vector<std::string> FakeAnthropic::EventsFromMessage(const ordered_json& message,
                                                          size_t piece_bytes) {
  std::vector<std::string> out;
  const ordered_json usage = message.value("usage", ordered_json::object());

  // message_start carries the input usage and one output token; message_delta
  // the final output count, as the service sends them.
  ordered_json start_msg = message;
  // The content is emptied here because the blocks follow in their own events.
  start_msg["content"] = ordered_json::array();
  start_msg["stop_reason"] = nullptr;
  start_msg["stop_sequence"] = nullptr;
  ordered_json start_usage = usage;
  start_usage["output_tokens"] = usage.value("output_tokens", 0) > 0 ? 1 : 0;
  start_msg["usage"] = std::move(start_usage);
  ordered_json start;
  start["type"] = "message_start";
  start["message"] = std::move(start_msg);
  out.push_back(Event("message_start", start));
  out.push_back(Event("ping", ordered_json{{"type", "ping"}}));

  auto delta_event = [&](size_t index, ordered_json delta) {
    ordered_json d;
    d["type"] = "content_block_delta";
    d["index"] = index;
    d["delta"] = std::move(delta);
    out.push_back(Event("content_block_delta", d));
  };
  const ordered_json content = message.value("content", ordered_json::array());
  for (size_t i = 0; i < content.size(); ++i) {
    const ordered_json& block = content[i];
    const std::string type = block.value("type", "");
    // The copy keeps fields such as a tool's id and name, while the streamed fields are blanked
    // below so a client that appends deltas doesn't get them twice. A block of another type goes
    // out whole, with no deltas.
    ordered_json opened = block;
    std::vector<ordered_json> deltas;
    if (type == "text") {
      opened["text"] = "";
      for (std::string& p : Pieces(block.value("text", ""), piece_bytes)) {
        deltas.push_back(ordered_json{{"type", "text_delta"}, {"text", std::move(p)}});
      }
    } else if (type == "thinking") {
      opened["thinking"] = "";
      opened["signature"] = "";
      for (std::string& p : Pieces(block.value("thinking", ""), piece_bytes)) {
        deltas.push_back(ordered_json{{"type", "thinking_delta"}, {"thinking", std::move(p)}});
      }
      // The signature follows the thinking text in one piece, and is sent even when empty.
      deltas.push_back(
          ordered_json{{"type", "signature_delta"}, {"signature", block.value("signature", "")}});
    } else if (type == "tool_use") {
      opened["input"] = ordered_json::object();
      // The input travels as JSON text: {"q":1} in pieces of 3 gives {"q then ":1 then }. An empty
      // input still sends one delta or more, spelling {}.
      const std::string input = block.value("input", ordered_json::object()).dump();
      for (std::string& p : Pieces(input, piece_bytes)) {
        deltas.push_back(ordered_json{{"type", "input_json_delta"}, {"partial_json", std::move(p)}});
      }
    }
    ordered_json s;
    s["type"] = "content_block_start";
    s["index"] = i;
    s["content_block"] = std::move(opened);
    out.push_back(Event("content_block_start", s));
    for (ordered_json& d : deltas) delta_event(i, std::move(d));
    ordered_json stop;
    stop["type"] = "content_block_stop";
    stop["index"] = i;
    out.push_back(Event("content_block_stop", stop));
  }

  ordered_json md;
  md["type"] = "message_delta";
  md["delta"] = ordered_json{{"stop_reason", message.value("stop_reason", ordered_json(nullptr))},
                             {"stop_sequence", nullptr}};
  md["usage"] = ordered_json{{"output_tokens", usage.value("output_tokens", 0)}};
  out.push_back(Event("message_delta", md));
  out.push_back(Event("message_stop", ordered_json{{"type", "message_stop"}}));
  return out;
}

}  // namespace ostrel::testing
