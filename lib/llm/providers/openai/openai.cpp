#include "lib/llm/providers/openai/openai.h"

#include <cstdlib>
#include <utility>

#include "lib/runtime/guard.h"
#include "lib/runtime/text.h"

namespace ostrel::llm::providers::openai {
namespace {

// OpenAI's reasoning models: the o-series ("o1", "o3-mini", "o4-mini") and
// the gpt-5 family. They take no "temperature" but the default.
bool IsReasoningModel(std::string_view model) {
  if (model.starts_with(kModelPrefix)) model.remove_prefix(kModelPrefix.size());
  if (model.starts_with("gpt-5")) return true;
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '1' && model[1] <= '9';
}

// The request for the toolkit: the model prefixed, and the parameters the
// OpenAI plugin merges into the request body in Config. A request with
// nothing to fold in goes on as it is (its own Config included).
Request WithOpenAIParams(const Request& request, bool openai_api) {
  Request out = request;
  if (!out.model.empty() && !out.model.starts_with(kModelPrefix)) out.model = std::string(kModelPrefix) + out.model;
  const RequestOptions& o = request.options;
  nlohmann::json table = nlohmann::json::object();
  if (o.thinking_capability) {
    if (std::string effort = MapOpenAIThinking(o.thinking_level, *o.thinking_capability); !effort.empty()) {
      table["reasoning_effort"] = effort;
    }
  }
  // Passed whether or not a reasoning effort applies, so a caller's output
  // limit holds on every request. OpenAI's API refuses "max_tokens" for its
  // reasoning models and takes "max_completion_tokens" for all of them;
  // compatible servers know only "max_tokens".
  if (o.max_tokens > 0) table[openai_api ? "max_completion_tokens" : "max_tokens"] = o.max_tokens;
  if (o.temperature > 0 && !(openai_api && IsReasoningModel(out.model))) table["temperature"] = o.temperature;
  if (!o.stop_sequences.empty()) table["stop"] = o.stop_sequences;
  if (!table.empty()) out.config = std::move(table);
  return out;
}

}  // namespace

RequestOption WithBaseURL(std::string base_url) {
  return [base_url = std::move(base_url)](ChatOptions& o) { o.base_url = base_url; };
}

RequestOption WithAPIKey(std::string api_key) {
  return [api_key = std::move(api_key)](ChatOptions& o) { o.api_key = api_key; };
}

RequestOption WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ChatOptions& o) { o.http.timeout = timeout; };
}

RequestOption WithHTTPOptions(http::Client::Options options) {
  return [options = std::move(options)](ChatOptions& o) { o.http = options; };
}

Client::Client(ChatOptions options)
    : ToolkitClient(std::make_unique<ChatPlugin>(options)), openai_api_(options.openai_api) {}

Request Client::Prepare(const Request& request) const { return WithOpenAIParams(request, openai_api_); }

Result<std::unique_ptr<Client>> New(std::string_view api_key, std::vector<RequestOption> options) {
  std::string key(TrimAsciiSpace(api_key));
  if (key.empty()) {
    const char* env = std::getenv(std::string(kAPIKeyEnv).c_str());
    key = std::string(TrimAsciiSpace(env != nullptr ? env : ""));
  }
  if (key.empty()) return Fail("openai: API key is required (set via parameter or OPENAI_API_KEY env)");
  // The options are the caller's code; one that throws must not take the
  // process down.
  return Guard(
      [&]() -> std::unique_ptr<Client> {
        ChatOptions chat{.api_key = key};
        for (const RequestOption& option : options) {
          if (option) option(chat);
        }
        return std::make_unique<Client>(std::move(chat));
      },
      "openai: toolkit initialisation failed");
}

Result<std::unique_ptr<Client>> Compat(std::string_view base_url, std::string_view api_key,
                                       std::vector<RequestOption> options) {
  const std::string url(TrimAsciiSpace(base_url));
  const std::string key(TrimAsciiSpace(api_key));
  std::vector<RequestOption> all;
  all.push_back([](ChatOptions& o) { o.openai_api = false; });
  if (!key.empty()) all.push_back(WithAPIKey(key));
  if (!url.empty()) all.push_back(WithBaseURL(url));
  for (RequestOption& option : options) all.push_back(std::move(option));
  return New(key, std::move(all));
}

}  // namespace ostrel::llm::providers::openai
