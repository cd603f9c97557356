#pragma once

// What the loopback fakes of the LLM APIs share: the record of a request as a
// fake received it, how a scripted reply travels (in pieces, slowly, cut off
// or stalled), the httplib plumbing that sends a body that way, and the
// splitting of a text into streamed pieces. Plain values and free functions;
// SendShaped's content provider runs on the server's worker thread of the
// request.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http_server.h"

namespace ostrel::testing {

// A request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;                               // without the query
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int remote_port = 0;  // the client's end of the connection it came over

  // The first header named `name` (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  nlohmann::json Json() const;
};

RecordedRequest RecordRequest(const httplib::Request& req);

// How a reply travels: applied to the whole body of a JSON reply, or to the
// event stream of a streamed one.
struct ReplyTransport {
  // Bytes per write; 0 = a JSON body in one write, a stream one write per
  // event. Any size cuts events, lines and UTF-8 sequences at arbitrary points.
  size_t write_bytes = 0;
  // Pause before each write after the first: a slow server. Ends early when
  // the fake stops.
  std::chrono::milliseconds write_delay{0};
  // Pause between a stream's last write and the end of its body, as a
  // server that ends the body only after its last event has gone. Ends
  // early when the fake stops.
  std::chrono::milliseconds end_delay{0};
  // Closes the connection after this many body bytes, without ending the
  // body properly: a dropped connection.
  std::optional<size_t> cut_after_bytes;
  // Sends this many body bytes (after the status line and headers; 0 = only
  // those), then nothing more until the fake stops: a stalled server.
  std::optional<size_t> stall_after_bytes;
  // Holds back even the status line until the fake stops.
  bool stall_before_headers = false;
};

// Sends `pieces` (the body, split where the caller's format splits it: per
// event for a stream, whole for JSON) as `transport` says, on `res`. A
// stream goes chunked; a JSON body carries its length, so that a cut shows.
// Returns false when the handler must not answer at all (stalled before the
// headers, released by the fake's stop).
bool SendShaped(const HttpServer& http, httplib::Response& res, int status, std::string content_type,
                std::vector<std::string> pieces, bool stream, const ReplyTransport& transport);

// `text` in pieces of `n` code points (whole UTF-8 sequences, as the APIs'
// deltas are); one piece for n == 0 or an empty text.
std::vector<std::string> SplitChars(const std::string& text, size_t n);

}  // namespace ostrel::testing
