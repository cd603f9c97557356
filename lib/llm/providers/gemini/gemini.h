#pragma once

// Client is the Provider for Google Gemini models through the Gemini API. It
// names the model "googleai/<model>", folds the request's max tokens,
// temperature, stop sequences and thinking level into a Gemini generation
// configuration in the request's config, and hands the request to the generic
// provider adapter (lib/llm/multiprovider) over a toolkit holding only the
// Gemini plugin (generate.h). Messages, tools, streaming and usage are the
// adapter's.
//
// A Client holds no per-call state and serves concurrent calls from any
// thread; each call works on its own copy of the request. Streams share the
// toolkit with the Client and may outlive it.

#include <memory>
#include <string>
#include <string_view>

#include "lib/http/client.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/llm/provider.h"
#include "lib/llm/providers/common/toolkit_client.h"
#include "lib/llm/providers/gemini/generate.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::providers::gemini {

// Read by New, in this order, when the configuration gives no key.
inline constexpr std::string_view kAPIKeyEnv = "GEMINI_API_KEY";
inline constexpr std::string_view kGoogleAPIKeyEnv = "GOOGLE_API_KEY";
// The toolkit's model prefix for Gemini models.
inline constexpr std::string_view kModelPrefix = "googleai/";

struct ClientConfig {
  std::string api_key;
  // The API root; empty = Google's.
  std::string base_url;
  // Limits of the HTTP exchange: `timeout` abandons a stalled server,
  // `max_body_bytes` an answer that never ends.
  http::Client::Options http{.timeout = kDefaultTimeout, .max_body_bytes = common::kDefaultMaxBodyBytes};
};

class Client final : public common::ToolkitClient {
 public:
  // The adapter over a toolkit of the plugin for `options` alone.
  explicit Client(GenerateOptions options);

 private:
  // common::ToolkitClient
  Request Prepare(const Request& request) const override;
};

// A Client with the key of `config` (may be null), else of GEMINI_API_KEY,
// else of GOOGLE_API_KEY, read now. Without a key it fails with "gemini
// requires API key (config.APIKey or GEMINI_API_KEY or GOOGLE_API_KEY)",
// matching kErrInvalidRequest. Contacts nobody; `ctx` is not kept.
[[nodiscard]] Result<std::unique_ptr<Client>> New(const Context& ctx, const ClientConfig* config);

}  // namespace ostrel::llm::providers::gemini
