#pragma once

// FakeAnthropic is a loopback Anthropic Messages API for tests: POST
// /v1/messages answers with the replies a test queued, in order, in the
// service's own formats: a message as JSON, or, for "stream": true, the
// server-sent events of that message (message_start, ping, content_block_
// start/delta/stop per block, message_delta, message_stop). A reply can also
// be a refusal (an error status with the service's error body and a
// retry-after header), an event stream of the test's own, a stream cut short
// (no message_stop, or an "error" event in the middle), written in small
// pieces that split events across reads, or one that stalls until the fake
// stops. Like the service it refuses requests without the "X-Api-Key" it
// expects (when one is set), without "anthropic-version", or without
// "model", "max_tokens" and "messages", and answers 400 to a conversation in
// which two "tool_use" blocks share an id. Every request is recorded.
//
//   FakeAnthropic fake;
//   ASSERT_THAT(fake.Start(), IsOk());
//   fake.Enqueue(FakeAnthropic::Answer(FakeAnthropic::Message({FakeAnthropic::Text("hi")})));
//   ... client with base_url = fake.base_url() ...
//   EXPECT_EQ(fake.requests()[0].json["max_tokens"], 8192);
//
// Start, Stop and Enqueue are for the test's thread; requests() and
// WaitForRequests are safe from any thread.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "testing/http_server.h"

namespace ostrel::testing {

// The "usage" of a message the fake answers with.
struct FakeAnthropicUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

class FakeAnthropic {
 public:
  struct Options {
    // When non-empty, requests whose "X-Api-Key" differs get 401.
    std::string api_key;
  };

  using Usage = FakeAnthropicUsage;

  // One queued answer.
  struct Reply {
    // 200 answers with `message`; any other status is a refusal with an
    // {"type":"error","error":{"type":error_type,"message":error_message}} body.
    int status = 200;
    nlohmann::ordered_json message;
    std::string error_type;
    std::string error_message;
    std::optional<int> retry_after;  // seconds, sent as "retry-after"

    // Streamed answers. `events`, when given, is sent instead of the events
    // made from `message` (each item one complete event text, see Event()).
    std::vector<std::string> events;
    size_t piece_bytes = 3;          // text and input JSON per delta event
    bool omit_message_stop = false;  // end the stream without message_stop
    // Replace the events from this index on with one "error" event
    // (overloaded_error) and end the stream.
    std::optional<size_t> error_at;
    // Write the stream in pieces of this many bytes (0: one write per event),
    // so events and lines are split across reads.
    size_t write_bytes = 0;
    // Pause between the last event and the end of the body.
    std::chrono::milliseconds end_delay{0};
    // After the events, keep the stream open until the fake stops.
    bool stall = false;
  };

  // A request as it arrived.
  struct Recorded {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::ordered_json json;  // the decoded body; discarded when it is no JSON
    int remote_port = 0;          // the client's end of the connection it came over

    // The header's value, "" when absent (any letter case).
    std::string Header(std::string_view name) const;
  };

  FakeAnthropic() : FakeAnthropic(Options{}) {}
  explicit FakeAnthropic(Options options);
  FakeAnthropic(const FakeAnthropic&) = delete;
  FakeAnthropic& operator=(const FakeAnthropic&) = delete;
  ~FakeAnthropic();  // Stop()

  [[nodiscard]] Status Start();
  // Ends stalled streams, closes connections and joins. Idempotent.
  void Stop();
  // "http://127.0.0.1:<port>", the client's base URL.
  std::string base_url() const { return http_.Url(); }

  // Queues the answer to the next request. With nothing queued a request
  // gets 500 (api_error).
  void Enqueue(Reply reply);

  std::vector<Recorded> requests() const;
  // Waits until at least `n` requests have arrived.
  [[nodiscard]] ::testing::AssertionResult WaitForRequests(size_t n,
                                                           std::chrono::milliseconds timeout);
  // Waits until at least `n` stalling streams have written all their events.
  [[nodiscard]] ::testing::AssertionResult WaitForStalls(size_t n,
                                                         std::chrono::milliseconds timeout);

  // ---- Builders in the service's formats ----

  // {"type":"text","text":...}
  static nlohmann::ordered_json Text(std::string_view text);
  // {"type":"thinking","thinking":...,"signature":...}
  static nlohmann::ordered_json Thinking(std::string_view thinking,
                                         std::string_view signature = "sig");
  // {"type":"tool_use","id":...,"name":...,"input":...}
  static nlohmann::ordered_json ToolUse(std::string_view id, std::string_view name,
                                        nlohmann::ordered_json input);
  // A complete message object with these blocks.
  static nlohmann::ordered_json Message(std::vector<nlohmann::ordered_json> content,
                                        std::string_view stop_reason = "end_turn",
                                        Usage usage = {.input_tokens = 12, .output_tokens = 7},
                                        std::string_view model = "claude-sonnet-4-5-20250929");
  // A 200 answer.
  static Reply Answer(nlohmann::ordered_json message);
  // A refusal: 429 "rate_limit_error", 529 "overloaded_error", 401
  // "authentication_error", ...
  static Reply Refusal(int status, std::string_view type, std::string_view message,
                       std::optional<int> retry_after = std::nullopt);

  // One event text: "event: <name>\ndata: <data>\n\n".
  static std::string Event(std::string_view name, const nlohmann::ordered_json& data);
  // The standard events of a message, text and input JSON in pieces of
  // `piece_bytes` (never splitting a UTF-8 sequence).
  static std::vector<std::string> EventsFromMessage(const nlohmann::ordered_json& message,
                                                    size_t piece_bytes = 3);

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  // The refusal a request deserves by itself, if any.
  std::optional<Reply> Refuse(const Recorded& rec) const;

  const Options options_;
  HttpServer http_;

  mutable std::mutex mu_;
  std::condition_variable arrived_;  // a request arrived or a stream stalled
  std::deque<Reply> replies_;      // guarded by mu_
  std::vector<Recorded> requests_;  // guarded by mu_
  size_t stalls_ = 0;               // guarded by mu_
};

}  // namespace ostrel::testing
