#pragma once

// Client turns one tunnelled REQUEST into one HTTP request to the local
// server and its answer into one RESPONSE frame. It only ever connects to
// 127.0.0.1 on the agent's port: the host and port never come from the
// frame, and only webhook paths are forwarded (the tunnel exists for the
// channels' webhooks; the server's API and health routes stay on the
// machine). Every failure becomes an answer, so the relay always gets one for
// the stream: 404 {"error":"not found"} for a refused path, 502 with a short
// JSON error otherwise.
//
// One Client is shared by every request task of the agent: safe from any
// thread; its pool of idle connections is shared too.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/client.h"
#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "relay/protocol/protocol.h"

namespace ostrel::relay::proxy {

// Error texts of the answers, byte for byte.
inline constexpr std::string_view kMsgDecodeBody = "failed to decode request body";
inline constexpr std::string_view kMsgBuildRequest = "failed to build request";
inline constexpr std::string_view kMsgUnavailable = "local service unavailable";
inline constexpr std::string_view kMsgReadBody = "failed to read response body";
inline constexpr std::string_view kMsgBodyTooLarge = "response body exceeds limit";
inline constexpr std::string_view kMsgFrameTooLarge = "response frame exceeds protocol limit";
inline constexpr std::string_view kMsgNotFound = "not found";

struct Options {
  // One exchange: connect, request, the answer's headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(25)};
  int max_idle_connections = 10;
  std::chrono::seconds idle_connection_lifetime{90};
  // Longest body of the local answer, and longest encoded RESPONSE.
  uint64_t max_body_bytes = 7 * 1024 * 1024;
  uint64_t max_frame_bytes = protocol::kMaxMessageBytes;
};

class Client {
 public:
  // `logger` gets the field "component" = "proxy-client".
  explicit Client(const log::Logger& logger, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The bytes of the RESPONSE to `request`, with its stream id, sent to
  // http://127.0.0.1:<port><path>. Any status of the local server is passed
  // on with its headers and body. `ctx` is the agent's run context: when it
  // ends, the exchange is abandoned (502 "local service unavailable").
  std::string ProxyRequest(const Context& ctx, const protocol::RequestFrame& request, int port);

 private:
  log::Logger log_;
  const Options options_;
  http::Client http_;
};

// An error RESPONSE: body the base64 of {"error": message}, the single
// header "Content-Type: application/json".
std::string MarshalErrorResponse(uint64_t stream_id, int status, std::string_view message);

// True for a path the tunnel may forward: it begins with "/webhook/", and
// before any "?" or "#" holds no "." or ".." segment, no backslash and no
// percent-encoded ".", "/" or "\".
bool IsForwardablePath(std::string_view path);

// A header name in canonical form ("content-type" -> "Content-Type"); a name
// with characters outside the HTTP token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace ostrel::relay::proxy
