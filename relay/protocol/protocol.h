#pragma once

// The tunnel's frames: one JSON object per WebSocket text message, its kind
// in "type" (upper case). This library decodes every frame the relay sends,
// validates WELCOME, encodes what the agent sends, and holds the rules both
// sides apply to tunnelled HTTP headers, the relay's error type and its
// codes. Plain value types and pure functions, safe from any thread.
//
// Decoding matches keys without regard to letter case, ignores keys a frame
// does not define and fails on a value of the wrong JSON type (a text where
// a number belongs, a fraction or a negative where an unsigned id belongs).
// A JSON null leaves a field at its zero value. Encoding writes keys in the
// order of the frame's fields below, leaves out the fields marked "omitted
// when empty", and writes "headers" keys in byte order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/runtime/error.h"

namespace ostrel::relay::protocol {

inline constexpr int kVersion = 1;
// Largest WebSocket message either side reads or the agent writes.
inline constexpr uint64_t kMaxMessageBytes = 10 * 1024 * 1024;
// Frames are flat records; a frame nested deeper than this is refused before
// it is decoded.
inline constexpr size_t kMaxFrameDepth = 64;

// Frame kinds, as written in "type".
inline constexpr std::string_view kTypeHello = "HELLO";
inline constexpr std::string_view kTypeWelcome = "WELCOME";
inline constexpr std::string_view kTypeRequest = "REQUEST";
inline constexpr std::string_view kTypeResponse = "RESPONSE";
inline constexpr std::string_view kTypePing = "PING";
inline constexpr std::string_view kTypePong = "PONG";
inline constexpr std::string_view kTypeUpdate = "UPDATE";
inline constexpr std::string_view kTypeGoodbye = "GOODBYE";
inline constexpr std::string_view kTypeError = "ERROR";

// Relay error codes that end the agent instead of making it retry.
inline constexpr std::string_view kCodeRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kCodeVersionMismatch = "VERSION_MISMATCH";

// One value per header name.
using HeaderMap = std::map<std::string, std::string>;

struct HelloFrame {
  std::string type{kTypeHello};
  int64_t version = kVersion;
  int64_t port = 0;
  std::string agent_version;  // omitted when empty
};

struct WelcomeFrame {
  std::string type{kTypeWelcome};
  int64_t version = 0;
  std::string subdomain;
  std::string relay_id;
  int64_t heartbeat_interval = 0;  // seconds between the relay's PINGs
  int64_t max_streams = 0;         // requests served at the same time
};

struct RequestFrame {
  std::string type{kTypeRequest};
  uint64_t stream_id = 0;
  std::string method;
  std::string path;    // path and query
  HeaderMap headers;   // omitted when empty
  std::string body;    // standard base64; omitted when empty
};

struct ResponseFrame {
  std::string type{kTypeResponse};
  uint64_t stream_id = 0;
  int64_t status = 0;
  HeaderMap headers;  // omitted when empty
  std::string body;   // standard base64; omitted when empty
};

struct PingFrame {
  std::string type{kTypePing};
  int64_t timestamp = 0;
};

struct PongFrame {
  std::string type{kTypePong};
  int64_t timestamp = 0;
};

struct UpdateFrame {
  std::string type{kTypeUpdate};
  int64_t port = 0;
};

struct GoodbyeFrame {
  std::string type{kTypeGoodbye};
  std::string reason;
  std::string message;  // omitted when empty
};

struct ErrorFrame {
  std::string type{kTypeError};
  uint64_t stream_id = 0;  // 0: the whole connection
  std::string code;
  std::string message;
};

using Frame = std::variant<HelloFrame, WelcomeFrame, RequestFrame, ResponseFrame, PingFrame,
                           PongFrame, UpdateFrame, GoodbyeFrame, ErrorFrame>;

// The name of a frame's type ("PingFrame"), for messages.
std::string_view FrameTypeName(const Frame& frame);

// Decodes one message. nullopt (and no error) when "type" names no frame
// kind, lower case and empty included. Errors: "unmarshal frame type: ..."
// when the bytes are not a JSON object with a text "type"; "unmarshal PING:
// ..." (and so on per kind) when the frame's own fields do not decode.
[[nodiscard]] Result<std::optional<Frame>> ParseFrameType(std::string_view bytes);

// Checks a WELCOME, the first failing test deciding: version 1
// ("VERSION_MISMATCH: got 2, want 1"), subdomain, relay_id, a positive
// heartbeat_interval, a positive max_streams. Plain errors, not RelayErrors:
// a bad WELCOME is worth retrying.
[[nodiscard]] Status ValidateWelcome(const WelcomeFrame& welcome);

// Encoders. Each returns the JSON text of one frame (they cannot fail: every
// value is encodable; text that is not UTF-8 is written with U+FFFD).
std::string Marshal(const HelloFrame& frame);
std::string Marshal(const WelcomeFrame& frame);
std::string Marshal(const RequestFrame& frame);
std::string Marshal(const ResponseFrame& frame);
std::string Marshal(const PingFrame& frame);
std::string Marshal(const PongFrame& frame);
std::string Marshal(const UpdateFrame& frame);
std::string Marshal(const GoodbyeFrame& frame);
std::string Marshal(const ErrorFrame& frame);

// A RESPONSE of these values; `body` is already base64.
std::string MarshalResponse(uint64_t stream_id, int64_t status, HeaderMap headers,
                            std::string body);

// A refusal by the relay: a code and a message; its text is "CODE: message".
// Errors carry it as a detail (`err.As<RelayError>()`), through any wrapping.
struct RelayError final : ErrorDetail {
  RelayError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
  std::string Text() const { return code + ": " + message; }
  std::string code;
  std::string message;
};

// An Error whose text is "CODE: message" and which carries the RelayError.
Error NewRelayError(std::string code, std::string message);

// True when `err`, or an error it wraps, carries a RelayError whose code is
// RATE_LIMITED or VERSION_MISMATCH; `code` (when given) receives that code.
bool IsNonRetryable(const Error& err, std::string* code = nullptr);

// The relay's answer to a refused upgrade, read from at most the first 1,024
// bytes of its body: {"error":{"code":..,"message":..}} with a non-empty
// code gives that RelayError; otherwise status 429 gives RATE_LIMITED "too
// many requests — temporarily blocked (HTTP 429)"; otherwise nullopt.
inline constexpr size_t kMaxUpgradeErrorBody = 1024;
std::optional<Error> UpgradeRefusal(int status, std::string_view body);

// Header names, compared in lower case: hop-by-hop names are never
// forwarded, "content-length" is set by the forwarding side itself.
bool IsHopByHopHeader(std::string_view name);
bool IsExcludedHeader(std::string_view name);

}  // namespace ostrel::relay::protocol
