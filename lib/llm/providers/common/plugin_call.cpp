#include "lib/llm/providers/common/plugin_call.h"

#include <optional>
#include <string>
#include <utility>

namespace ostrel::llm::providers::common {

Error RefusalError(std::string_view prefix, int status, std::string_view message, std::string_view body) {
  if (message.empty()) message = body.substr(0, kMaxQuotedBody);
  return Error(std::string(prefix) + ": status " + std::to_string(status) + ": " + std::string(message));
}

Error StreamError(std::string_view prefix, std::string_view message) {
  return Error(std::string(prefix) + ": stream error: " +
               (message.empty() ? std::string("unknown error") : std::string(message)));
}

Result<std::string> PostForBody(const Context& ctx, http::Client& client, const http::Request& request,
                                std::string_view prefix, const APIError& api_error) {
  Result<http::Response> resp = client.Do(ctx, request);
  if (!resp) return Fail(Wrap(resp.error(), prefix));
  if (resp->status / 100 != 2) return Fail(api_error(resp->status, resp->body));
  return std::move(resp->body);
}

Result<http::SseReader> OpenEventStream(const Context& ctx, http::Client& client, const http::Request& request,
                                        std::string_view prefix, const APIError& api_error) {
  Result<http::ResponseStream> stream = client.Stream(ctx, request);
  if (!stream) return Fail(Wrap(stream.error(), prefix));
  if (stream->status() / 100 != 2) {
    Result<std::string> error_body = stream->ReadAtMost(ctx, kMaxErrorBody);
    return Fail(api_error(stream->status(), error_body ? *error_body : ""));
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
  while (!finished()) {
    Result<std::optional<http::SseEvent>> event = reader.Next(ctx);
    if (!event) return Fail(Wrap(event.error(), std::string(prefix) + ": stream"));
    if (!*event) break;  // the body ended
    Result<std::vector<multiprovider::Part>> parts = feed((*event)->data);
    if (!parts) return Fail(parts.error());
    if (Status s = SendParts(on_chunk, std::move(*parts)); !s) return s;
  }
  return OkStatus();
}

}  // namespace ostrel::llm::providers::common
