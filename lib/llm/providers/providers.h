#pragma once

// One constructor per LLM provider for the composition root, each forwarding
// unchanged to its adapter: Anthropic (anthropic/anthropic.h), Gemini
// (gemini/gemini.h), OpenAI and OpenAI-compatible endpoints
// (openai/openai.h), and the model list of an OpenAI-compatible endpoint.
// Construction contacts nobody. Stateless: safe from any
// thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/providers/anthropic/anthropic.h"
#include "lib/llm/providers/gemini/gemini.h"
#include "lib/llm/providers/openai/openai.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::providers {

// anthropic::New. Requires: a non-empty key (here or in ANTHROPIC_API_KEY).
std::unique_ptr<anthropic::Client> NewAnthropic(std::string_view api_key);

// gemini::New: fails (invalid-request kind) without a key in `config` (may
// be null), GEMINI_API_KEY or GOOGLE_API_KEY.
[[nodiscard]] Result<std::unique_ptr<gemini::Client>> NewGemini(const Context& ctx,
                                                                const gemini::ClientConfig* config);

// openai::New: fails without a key here or in OPENAI_API_KEY.
[[nodiscard]] Result<std::unique_ptr<openai::Client>> NewOpenAI(std::string_view api_key,
                                                                std::vector<openai::RequestOption> options = {});

// openai::Compat: an OpenAI-compatible endpoint at `base_url`.
[[nodiscard]] Result<std::unique_ptr<openai::Client>> OpenAICompat(std::string_view base_url,
                                                                   std::string_view api_key,
                                                                   std::vector<openai::RequestOption> options = {});

// openai::ListModels over a client of its own: the ids of the models the
// OpenAI-compatible endpoint at `base_url` lists, bounded by `ctx` and by the
// wire clients' largest answer. Contacts the endpoint.
[[nodiscard]] Result<std::vector<std::string>> ListOpenAICompatModels(const Context& ctx, std::string_view base_url,
                                                                      std::string_view api_key);

}  // namespace ostrel::llm::providers
