/*
 * Hands each construction request to the matching provider adapter and returns whatever the
 * adapter returns, errors included. Option lists are taken by value and moved on, so they are not
 * copied again here. Only the model listing sets up anything of its own, an HTTP client.
 */
#include "lib/llm/providers/providers.h"

#include <utility>

#include "lib/http/client.h"
#include "lib/llm/providers/common/plugin_call.h"
#include "lib/llm/providers/openai/chat.h"

namespace ostrel::llm::providers {

std::unique_ptr<anthropic::Client> NewAnthropic(std::string_view api_key) { return anthropic::New(api_key); }

Result<std::unique_ptr<gemini::Client>> NewGemini(const Context& ctx, const gemini::ClientConfig* config) {
  return gemini::New(ctx, config);
}

Result<std::unique_ptr<openai::Client>> NewOpenAI(std::string_view api_key, std::vector<openai::RequestOption> options) {
  return openai::New(api_key, std::move(options));
}

Result<std::unique_ptr<openai::Client>> OpenAICompat(std::string_view base_url, std::string_view api_key,
                                                     std::vector<openai::RequestOption> options) {
  return openai::Compat(base_url, api_key, std::move(options));
}

Result<std::vector<std::string>> ListOpenAICompatModels(const Context& ctx, std::string_view base_url,
                                                        std::string_view api_key) {
  // The client lives only for this call, and its body cap limits how large an answer the endpoint
  // can give.
  http::Client client({.max_body_bytes = common::kDefaultMaxBodyBytes});
  return openai::ListModels(ctx, client, base_url, api_key);
}

}  // namespace ostrel::llm::providers
