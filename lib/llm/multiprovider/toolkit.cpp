/*
 * Builds message parts, routes generation calls to plugins and packs media into data URLs. Both
 * generation calls take the same path: Route finds the plugin by the model's prefix, the request's
 * model is replaced by the bare name, and the plugin's result is returned unchanged. The plugin
 * list is not modified after construction, so routing needs no lock.
 */
#include "lib/llm/multiprovider/toolkit.h"

#include <openssl/evp.h>

#include <utility>

#include "lib/llm/errors.h"
#include "lib/runtime/gotext.h"

namespace ostrel::llm::multiprovider {

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kSystem:
      return "system";
    case Role::kUser:
      return "user";
    case Role::kModel:
      return "model";
    case Role::kTool:
      return "tool";
  }
  // Reached when the value matches no enumerator, for example after a cast from an integer.
  return "user";
}

Part Part::Text(std::string text) { return Part{.kind = PartKind::kText, .text = std::move(text)}; }

Part Part::Reasoning(std::string text) {
  return Part{.kind = PartKind::kReasoning, .text = std::move(text)};
}

Part Part::Media(std::string content_type, std::string url) {
  return Part{.kind = PartKind::kMedia, .content_type = std::move(content_type), .url = std::move(url)};
}

Part Part::ToolRequest(std::string name, std::string ref, std::optional<nlohmann::json> input) {
  return Part{.kind = PartKind::kToolRequest,
              .name = std::move(name),
              .ref = std::move(ref),
              .input = std::move(input)};
}

Part Part::ToolResponse(std::string name, std::string ref, nlohmann::json output) {
  return Part{.kind = PartKind::kToolResponse,
              .name = std::move(name),
              .ref = std::move(ref),
              .output = std::move(output)};
}

Toolkit::Toolkit(std::vector<std::unique_ptr<ModelPlugin>> plugins) : plugins_(std::move(plugins)) {}

Result<std::pair<ModelPlugin*, std::string>> Toolkit::Route(std::string_view model) const {
  const size_t slash = model.find('/');
  // The name is split at its first slash, so "openai/team/model" goes to "openai" as "team/model".
  // A name without a slash matches no plugin.
  if (slash != std::string_view::npos) {
    const std::string_view prefix = model.substr(0, slash);
    for (const auto& plugin : plugins_) {
      // Null entries are skipped, and if two plugins share a name the earlier one wins.
      if (plugin != nullptr && plugin->Name() == prefix) {
        return std::pair<ModelPlugin*, std::string>(plugin.get(), std::string(model.substr(slash + 1)));
      }
    }
  }
  return Fail(KindError(kErrInvalidRequest, "multiprovider: no model plugin for model " + Quote(model)));
}

Result<GenerateResponse> Toolkit::Generate(const Context& ctx, GenerateRequest request) const {
  auto route = Route(request.model);
  if (!route) return Fail(route.error());
  // Route returned the bare name as its own string, so overwriting the text it was cut from does
  // no harm.
  request.model = std::move(route->second);
  return route->first->Generate(ctx, request);
}

Result<GenerateResponse> Toolkit::GenerateStream(const Context& ctx, GenerateRequest request,
                                                 const ChunkCallback& on_chunk) const {
  auto route = Route(request.model);
  if (!route) return Fail(route.error());
  request.model = std::move(route->second);
  return route->first->GenerateStream(ctx, request, on_chunk);
}

std::string DataURL(std::string_view content_type, std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Empty input encodes to nothing, leaving a URL that ends right after the marker.
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string url = "data:";
  url.append(content_type);
  url.append(";base64,");
  url.append(encoded);
  return url;
}

std::optional<DataURLParts> ParseDataURL(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const size_t marker = url.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  // In "data:image/png;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5
  // and the payload starts at 22. The payload is neither decoded nor checked.
  return DataURLParts{.content_type = url.substr(kScheme.size(), marker - kScheme.size()),
                      .base64 = url.substr(marker + kMarker.size())};
}

}  // namespace ostrel::llm::multiprovider
