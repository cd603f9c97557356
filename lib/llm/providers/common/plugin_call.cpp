/*
 * Carries requests of the wire clients over HTTP and turns the outcomes into results or errors.
 * PostForBody takes a whole answer. OpenEventStream hands back a reader, which PumpEvents then
 * drains by passing each event through the caller's decoder and on to its callback. Both openers
 * leave a status outside 2xx to the caller's `api_error`, for which RefusalError composes the text
 * and the structured detail.
 */
#include "lib/llm/providers/common/plugin_call.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/llm/errors.h"
#include "lib/runtime/text.h"

namespace ostrel::llm::providers::common {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Overloaded";
    // RefusalError leaves the phrase out when it is empty, so a 418 reads "status 418: ..." with
    // no stray space.
    default: return "";
  }
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value) {
  value = TrimAsciiSpace(value);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be one number: "120" gives 120 seconds, while "1.5" stops at the point
  // and an HTTP date fails at its first letter. A number too large for int64_t is reported through
  // `ec`.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0) return std::nullopt;
  return std::chrono::seconds(n);
}

Error RefusalError(std::string_view prefix, int status, const http::Headers& headers, std::string_view type,
                   std::string_view message, std::string_view body, int64_t context_window,
                   int64_t prompt_tokens) {
  // The cut is made before the trimming, so leading blanks count towards the quoted bytes.
  if (message.empty()) message = TrimAsciiSpace(body.substr(0, kMaxQuotedBody));
  std::string text = std::string(prefix) + ": status " + std::to_string(status);
  if (std::string_view reason = ReasonPhrase(status); !reason.empty()) text.append(" ").append(reason);
  if (std::optional<std::chrono::seconds> after = ParseRetryAfter(headers.Get("retry-after"))) {
    text += " (retry-after: " + std::to_string(after->count()) + ")";
  }
  text.append(": ").append(message);
  if (!type.empty()) text.append(" (type ").append(type).append(")");
  auto detail = std::make_shared<ProviderRefusal>();
  detail->status = status;
  detail->type = std::string(type);
  detail->context_window = context_window;
  detail->prompt_tokens = prompt_tokens;
  return Error::WithDetail(std::move(text), std::move(detail));
}

Error StreamError(std::string_view prefix, std::string_view message) {
  return Error(std::string(prefix) + ": stream error: " +
               (message.empty() ? std::string("unknown error") : std::string(message)));
}

Result<std::string> PostForBody(const Context& ctx, http::Client& client, const http::Request& request,
                                std::string_view prefix, const APIError& api_error) {
  Result<http::Response> resp = client.Do(ctx, request);
  if (!resp) return Fail(Wrap(resp.error(), prefix));
  // Integer division maps 200 to 299 onto 2; a redirect such as 304 that reaches this point counts
  // as a refusal.
  if (resp->status / 100 != 2) return Fail(api_error(resp->status, resp->headers, resp->body));
  return std::move(resp->body);
}

Result<http::SseReader> OpenEventStream(const Context& ctx, http::Client& client, const http::Request& request,
                                        std::string_view prefix, const APIError& api_error) {
  Result<http::ResponseStream> stream = client.Stream(ctx, request);
  if (!stream) return Fail(Wrap(stream.error(), prefix));
  if (stream->status() / 100 != 2) {
    Result<std::string> error_body = stream->ReadAtMost(ctx, kMaxErrorBody);
    // If reading the refusal's body fails, the error is still built from the status and headers,
    // with an empty body, so the read failure does not hide the refusal.
    return Fail(api_error(stream->status(), stream->headers(), error_body ? *error_body : ""));
  }
  return http::SseReader(std::move(*stream));
}

Status SendParts(const multiprovider::ChunkCallback& on_chunk, std::vector<multiprovider::Part> parts) {
  if (parts.empty()) return OkStatus();
  return on_chunk(multiprovider::Chunk{.content = std::move(parts)});
}

Status PumpEvents(const Context& ctx, http::SseReader& reader, std::string_view prefix,
                  const std::function<Result<std::vector<multiprovider::Part>>(std::string_view data)>& feed,
                  const std::function<bool()>& finished, const multiprovider::ChunkCallback& on_chunk) {
  // Asked before each read, so once `feed` has seen the API's last event the loop does not wait
  // for more from a connection that may stay open.
  while (!finished()) {
    Result<std::optional<http::SseEvent>> event = reader.Next(ctx);
    if (!event) return Fail(Wrap(event.error(), std::string(prefix) + ": stream"));
    if (!*event) break;  // the body ended
    Result<std::vector<multiprovider::Part>> parts = feed((*event)->data);
    if (!parts) return Fail(parts.error());
    // Runs before the next read, so the callback gets parts in event order, and a slow callback
    // holds back the reading.
    if (Status s = SendParts(on_chunk, std::move(*parts)); !s) return s;
  }
  return OkStatus();
}

}  // namespace ostrel::llm::providers::common
