#pragma once

// Client is the Provider for OpenAI models through the OpenAI API, and for
// any endpoint that speaks its Chat Completions protocol (a local Ollama,
// through Compat). It names the model "openai/<model>", folds the request's
// reasoning effort, max tokens, temperature and stop sequences into the
// request's config and hands the request to the generic provider adapter
// (lib/llm/multiprovider) over a toolkit holding only the OpenAI plugin
// (chat.h). Messages, tools, streaming and usage are the adapter's.
//
// A Client holds no per-call state and serves concurrent calls from any
// thread; each call works on its own copy of the request. Streams share the
// toolkit with the Client and may outlive it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/provider.h"
#include "lib/llm/providers/common/toolkit_client.h"
#include "lib/llm/providers/openai/chat.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::providers::openai {

// Read by New when it is given no key.
inline constexpr std::string_view kAPIKeyEnv = "OPENAI_API_KEY";
// The toolkit's model prefix for OpenAI and OpenAI-compatible models.
inline constexpr std::string_view kModelPrefix = "openai/";

// An extra option of the wire client, applied in order (a later one wins).
using RequestOption = std::function<void(ChatOptions&)>;
// The API root, such as "http://localhost:11434/v1".
RequestOption WithBaseURL(std::string base_url);
// The key sent as a bearer token (replaces New's key).
RequestOption WithAPIKey(std::string api_key);
// The limit of the whole exchange, a streamed answer included.
RequestOption WithTimeout(std::chrono::milliseconds timeout);
// Every HTTP limit and setting at once.
RequestOption WithHTTPOptions(http::Client::Options options);

class Client final : public common::ToolkitClient {
 public:
  // The adapter over a toolkit of the plugin for `options` alone.
  explicit Client(ChatOptions options);

 private:
  // common::ToolkitClient
  Request Prepare(const Request& request) const override;

  const bool openai_api_;  // ChatOptions::openai_api
};

// A Client for `api_key` (white space trimmed), or for the environment's
// OPENAI_API_KEY (read now, trimmed) when that is empty; `options` follow the
// key. Fails with "openai: API key is required (set via parameter or
// OPENAI_API_KEY env)" when there is no key, and with an error beginning
// "openai: toolkit initialisation failed: " when an option throws. Contacts
// nobody.
[[nodiscard]] Result<std::unique_ptr<Client>> New(std::string_view api_key,
                                                  std::vector<RequestOption> options = {});

// A Client for an OpenAI-compatible endpoint at `base_url` (trimmed; empty =
// OpenAI's), speaking the protocol without OpenAI's own parameter rules, with `api_key` (trimmed) as its bearer key; `options` follow.
// An empty key falls back to OPENAI_API_KEY and fails as New without one
// (local servers take any key, such as "ollama").
[[nodiscard]] Result<std::unique_ptr<Client>> Compat(std::string_view base_url, std::string_view api_key,
                                                     std::vector<RequestOption> options = {});

}  // namespace ostrel::llm::providers::openai
