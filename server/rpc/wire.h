#pragma once

// The JSON-RPC 2.0 wire format of POST /rpc: the request record, the three
// response writers, the error codes, the body limit, and `Reply`, the answer
// every method operation gives (a result value, or an error code with a
// message).
//
// Responses are written as this server always writes JSON: members in
// record order, "<", ">" and "&" inside strings as \u003c, \u003e and
// \u0026, one line ended by a newline. A request's "id" is echoed exactly as
// it came (compacted). Results are ordered JSON values; a fragment that must
// be written exactly as stored (a message's raw content) is embedded with
// RawJson. Pure functions; safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::rpc {

// Error codes.
inline constexpr int kCodeParseError = -32700;      // not one JSON-RPC request object
inline constexpr int kCodeInvalidRequest = -32600;  // not a POST
inline constexpr int kCodeMethodNotFound = -32601;
inline constexpr int kCodeInvalidParams = -32602;   // params that do not decode or are invalid
inline constexpr int kCodeInternal = -32603;        // an internal failure
inline constexpr int kCodeApplication = -32000;     // a refusal or failure the user can act on
inline constexpr int kCodeDatabaseNotReady = -32001;

// The body limit when nothing else sets one.
inline constexpr int64_t kDefaultMaxBodyBytes = 65536;

inline constexpr std::string_view kContentTypeJSON = "application/json";

// What a method operation answers: a result (set on success; nullopt when
// the operation produced no value) or a non-zero code with its message.
struct Reply {
  std::optional<nlohmann::ordered_json> result;
  int code = 0;
  std::string message;

  static Reply Success(nlohmann::ordered_json result) { return Reply{std::move(result), 0, {}}; }
  static Reply Failure(int code, std::string message) {
    return Reply{std::nullopt, code, std::move(message)};
  }
  bool ok() const { return code == 0; }
};

// An ordered JSON value standing for `compact_json`, a JSON text that Encode
// writes unchanged. Requires: `compact_json` is one valid, compact JSON value
// with the server's escapes (session::CompactJSON makes such text).
nlohmann::ordered_json RawJson(std::string_view compact_json);

// `value` as one line of JSON in the server's form (json::MarshalOrdered),
// with RawJson fragments written as they are.
std::string Encode(const nlohmann::ordered_json& value);

// One parsed request.
struct Request {
  std::string method;
  // The exact text of "params", undecoded; empty when the member is absent.
  std::string params;
  // The text of "id" compacted; empty when the member is absent.
  std::string id;
};

// Decodes `body` as one JSON object: "jsonrpc" (a string, otherwise
// ignored), "method" (a string), "params" and "id" (any JSON, kept as
// text). Unknown members are ignored. Fails with "empty request body" for an
// empty body, and for text that is not one JSON object, trailing text, or a
// "jsonrpc" or "method" that is neither a string nor null. Params are kept
// as text whatever their depth; the dispatcher refuses deep ones.
[[nodiscard]] Result<Request> ParseRequest(std::string_view body);

// The deepest params a method is given: the methods write and walk their
// params recursively, so deeper ones are refused as invalid params before
// any method runs.
inline constexpr size_t kMaxParamsDepth = 256;

// A response to write: HTTP status and body, Content-Type kContentTypeJSON.
struct HttpReply {
  int status = 200;
  std::string body;
};

// {"jsonrpc":"2.0","result":...,"id":...} with HTTP 200. `id` is a request's
// raw id text; empty (absent) is written as null. A nullopt result leaves
// "result" out.
HttpReply WriteResult(std::string_view id, const std::optional<nlohmann::ordered_json>& result);

// {"jsonrpc":"2.0","error":{"code","message"},"id"}: HTTP 400 for
// kCodeParseError and kCodeInvalidRequest, else 200. A nullopt `id` (the
// error arose before the request was parsed) leaves "id" out; an empty one
// is written as null.
HttpReply WriteError(std::optional<std::string_view> id, int code, std::string_view message);
// The same with "data" in the error object.
HttpReply WriteErrorWithData(std::optional<std::string_view> id, int code, std::string_view message,
                             const nlohmann::ordered_json& data);

// Reads up to `max` more bytes of a request body into `out`; false when
// reading fails.
using BodyReader = std::function<bool(std::string& out, size_t max)>;

struct BodyRead {
  std::string body;
  int code = 0;  // 0, or kCodeInternal / kCodeApplication with `message`
  std::string message;
};

// Reads at most limit + 1 bytes with `reader` (a limit of 0 or less means
// kDefaultMaxBodyBytes): a read failure gives kCodeInternal "failed to read
// body", more than `limit` bytes kCodeApplication "request body too large".
BodyRead ReadBodyWithLimit(const BodyReader& reader, int64_t limit);

}  // namespace ostrel::rpc
