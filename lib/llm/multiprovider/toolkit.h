#pragma once

// The multi-provider toolkit the generic provider adapter runs on: a
// provider-neutral generation call (one model turn, messages of role-tagged
// parts, tool declarations, an opaque per-provider configuration value) and
// a Toolkit that routes each call to the model plugin named by the model's
// prefix ("openai/gpt-4o" goes to the plugin named "openai", which sees
// "gpt-4o"). Plugins are the wire clients of the individual APIs.
//
// The toolkit never runs tools: tool requests of the model come back to the
// caller as parts of the response, and every call is exactly one model turn.
// Plain values, an interface and a router: a Toolkit is immutable after
// construction and safe from any thread, as plugins must be.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::multiprovider {

enum class Role { kSystem, kUser, kModel, kTool };

// "system", "user", "model", "tool".
std::string_view RoleName(Role role);

enum class PartKind { kText, kMedia, kToolRequest, kToolResponse, kReasoning };

// One part of a message; `kind` says which fields count.
struct Part {
  PartKind kind = PartKind::kText;
  std::string text;          // kText, kReasoning
  std::string content_type;  // kMedia: the media type ("image/png")
  std::string url;           // kMedia: a data URL ("data:image/png;base64,...")
  std::string name;          // kToolRequest, kToolResponse: the tool's name
  std::string ref;           // kToolRequest, kToolResponse: the call's reference id
  std::optional<nlohmann::json> input;  // kToolRequest: the arguments; nullopt = absent
  nlohmann::json output;                // kToolResponse: the tool's output

  static Part Text(std::string text);
  static Part Reasoning(std::string text);
  static Part Media(std::string content_type, std::string url);
  static Part ToolRequest(std::string name, std::string ref, std::optional<nlohmann::json> input);
  static Part ToolResponse(std::string name, std::string ref, nlohmann::json output);

  bool operator==(const Part&) const = default;
};

struct Message {
  Role role = Role::kUser;
  std::vector<Part> content;

  bool operator==(const Message&) const = default;
};

// A tool the model may request. Tools are only declared: the toolkit hands
// requests back instead of running them.
struct ToolDeclaration {
  std::string name;
  std::string description;
  // A JSON Schema object, shared and never changed: the same schemas go
  // with every request of a run. Null reads as a null schema.
  std::shared_ptr<const nlohmann::json> input_schema;

  const nlohmann::json& Schema() const {
    static const nlohmann::json kNone;
    return input_schema != nullptr ? *input_schema : kNone;
  }
  bool operator==(const ToolDeclaration& other) const {
    return name == other.name && description == other.description && Schema() == other.Schema();
  }
};

// Token counts as the provider reports them.
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_content_tokens = 0;  // part of the input served from the provider's cache
  int64_t thoughts_tokens = 0;        // reasoning tokens

  bool operator==(const Usage&) const = default;
};

// One model turn.
struct GenerateRequest {
  // The Toolkit takes "<plugin>/<model>"; a plugin receives the bare model.
  std::string model;
  std::vector<Message> messages;
  std::vector<ToolDeclaration> tools;
  // The provider's own generation parameters, passed to the plugin as they
  // are (each plugin documents the shape it takes); null = none.
  nlohmann::json config;
};

struct GenerateResponse {
  std::optional<Message> message;  // the model's message; nullopt when it sent none
  std::string finish_reason;       // the provider's own text; may be empty
  std::optional<Usage> usage;      // nullopt when the provider reported none
};

// A piece of a streamed answer: the parts that arrived, in order.
struct Chunk {
  std::vector<Part> content;
};

// Called for every chunk of a stream, on the thread that called
// GenerateStream. An error ends the generation early: the transfer is
// abandoned and GenerateStream returns that error.
using ChunkCallback = std::function<Status(const Chunk& chunk)>;

// The wire client of one API. Implementations are safe from any thread.
class ModelPlugin {
 public:
  virtual ~ModelPlugin() = default;

  // The model prefix this plugin serves, without the slash ("openai").
  virtual std::string_view Name() const = 0;

  // One model turn; `request.model` is the bare model name. Fails with a
  // transport error, an API error (whose text carries the HTTP status and
  // the provider's message) or the context's error.
  [[nodiscard]] virtual Result<GenerateResponse> Generate(const Context& ctx,
                                                          const GenerateRequest& request) = 0;

  // The same turn streamed: `on_chunk` sees the parts as they arrive, then
  // the assembled response is returned. Text and reasoning arrive in pieces;
  // a tool request arrives once, complete. Errors as Generate, plus the
  // error of `on_chunk` when it ended the stream.
  [[nodiscard]] virtual Result<GenerateResponse> GenerateStream(const Context& ctx,
                                                                const GenerateRequest& request,
                                                                const ChunkCallback& on_chunk) = 0;
};

// Routes generation calls to the plugin named by the model prefix.
class Toolkit {
 public:
  explicit Toolkit(std::vector<std::unique_ptr<ModelPlugin>> plugins);
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // As ModelPlugin::Generate, with `request.model` prefixed. A model whose
  // prefix names no plugin fails with an error matching kErrInvalidRequest
  // (lib/llm/errors.h).
  // The request is taken by value: the plugin is given it with the bare
  // model, and a caller done with its request moves it in instead of having
  // every message and tool copied.
  [[nodiscard]] Result<GenerateResponse> Generate(const Context& ctx, GenerateRequest request) const;
  // As ModelPlugin::GenerateStream, routed like Generate.
  [[nodiscard]] Result<GenerateResponse> GenerateStream(const Context& ctx, GenerateRequest request,
                                                        const ChunkCallback& on_chunk) const;

 private:
  // The plugin for `model` and the bare name, or an error.
  Result<std::pair<ModelPlugin*, std::string>> Route(std::string_view model) const;

  const std::vector<std::unique_ptr<ModelPlugin>> plugins_;
};

// "data:<content_type>;base64,<bytes in standard base64 with padding>".
std::string DataURL(std::string_view content_type, std::string_view bytes);

// The media type and the base64 text of a base64 data URL; nullopt for any
// other URL. Views into `url`.
struct DataURLParts {
  std::string_view content_type;
  std::string_view base64;
};
std::optional<DataURLParts> ParseDataURL(std::string_view url);

}  // namespace ostrel::llm::multiprovider
