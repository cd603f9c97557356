#pragma once

// The HTTP side that the JSON wire clients of the toolkit (the OpenAI and
// Gemini plugins) share: post a request body and take a 2xx answer's body,
// open a server-sent event stream, and pump its events through a decoder to
// the caller's chunk callback. What differs per API (the URL, the headers,
// the error body's shape, the decoding) comes in as arguments. Free
// functions; each call uses only what it is given, one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/client.h"
#include "lib/http/sse.h"
#include "lib/llm/multiprovider/toolkit.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/json.h"

namespace ostrel::llm::providers::common {

// The longest answer body the wire clients take by default (a whole stream
// included): an answer beyond it fails with http::kErrBodyTooLarge rather
// than growing without bound.
inline constexpr uint64_t kDefaultMaxBodyBytes = 32ull << 20;

// The bounds of every JSON text a provider sends: a whole answer, one
// streamed event, a tool call's arguments. The size is the whole answer's;
// the depth keeps the decoded value safe to copy and write back.
inline constexpr json::Bounds kAnswerBounds{json::kMaxOutsideDepth, kDefaultMaxBodyBytes};

// The most of a refusal's streamed body that is read for its error.
inline constexpr size_t kMaxErrorBody = 64 * 1024;

// The API's error for a refusal with `status`, the headers and the body it
// sent.
using APIError = std::function<Error(int status, const http::Headers& headers, std::string_view body)>;

// The most of a refusal's body that RefusalError quotes.
inline constexpr size_t kMaxQuotedBody = 512;

// The reason phrase of an HTTP status ("Too Many Requests"); "" for one not
// listed.
std::string_view ReasonPhrase(int status);

// A "retry-after" header given in whole seconds; nullopt when absent or not
// a number.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value);

// "<prefix>: status <status> <reason>[ (retry-after: <n>)]: <message>[ (type
// <type>)]", where an empty `message` (the body had none the API's way) is
// the start of `body` (kMaxQuotedBody bytes). The status, the reason and the
// type stay in the text for people and for the error kinds; the hint for the
// retry layers. Carries an llm::ProviderRefusal with `status`, `type` and
// the window sizes the body stated as fields (0: none).
Error RefusalError(std::string_view prefix, int status, const http::Headers& headers, std::string_view type,
                   std::string_view message, std::string_view body, int64_t context_window = 0,
                   int64_t prompt_tokens = 0);

// "<prefix>: stream error: <message>" for an error the API sent inside a
// stream; "unknown error" when `message` is empty.
Error StreamError(std::string_view prefix, std::string_view message);

// Sends `request` and returns the body of a 2xx answer. Errors: transport
// failures, timeouts (http::kErrTimeout) and the context's error as
// "<prefix>: <cause>"; any other status as `api_error` makes it.
[[nodiscard]] Result<std::string> PostForBody(const Context& ctx, http::Client& client,
                                              const http::Request& request, std::string_view prefix,
                                              const APIError& api_error);

// Sends `request` and returns the reader of a 2xx answer's event stream.
// Errors as PostForBody; a refusal's body is read up to kMaxErrorBody.
[[nodiscard]] Result<http::SseReader> OpenEventStream(const Context& ctx, http::Client& client,
                                                      const http::Request& request,
                                                      std::string_view prefix,
                                                      const APIError& api_error);

// Hands `parts` to `on_chunk` as one chunk; nothing when there are none.
// Returns the callback's error.
[[nodiscard]] Status SendParts(const multiprovider::ChunkCallback& on_chunk,
                               std::vector<multiprovider::Part> parts);

// Reads the events of `reader` until the body ends or `finished()` holds,
// handing each event's data to `feed` and the parts it returns to
// `on_chunk` (SendParts). Errors: a failed read as "<prefix>: stream:
// <cause>", then those of `feed` and `on_chunk`, which end the reading.
[[nodiscard]] Status PumpEvents(
    const Context& ctx, http::SseReader& reader, std::string_view prefix,
    const std::function<Result<std::vector<multiprovider::Part>>(std::string_view data)>& feed,
    const std::function<bool()>& finished, const multiprovider::ChunkCallback& on_chunk);

}  // namespace ostrel::llm::providers::common
