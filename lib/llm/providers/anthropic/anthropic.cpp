#include "lib/llm/providers/anthropic/anthropic.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/llm/errors.h"
#include "lib/llm/providers/anthropic/anthropic_internal.h"
#include "lib/llm/providers/anthropic/params.h"
#include "lib/llm/providers/anthropic/plugin.h"

namespace ostrel::llm::providers::anthropic {
namespace {

std::unique_ptr<multiprovider::Toolkit> NewToolkit(const MessagesClient::Options& options) {
  std::vector<std::unique_ptr<multiprovider::ModelPlugin>> plugins;
  plugins.push_back(std::make_unique<Plugin>(options));
  return std::make_unique<multiprovider::Toolkit>(std::move(plugins));
}

}  // namespace

Client::Client(MessagesClient::Options options, WorkerThreads& threads)
    : toolkit_provider_(NewToolkit(options), /*default_model=*/"", threads),
      sdk_client_(std::make_shared<MessagesClient>(std::move(options))),
      threads_(threads) {}

Result<Response> Client::Complete(const Context& ctx, const Request& request) {
  if (!HasToolResultWithImage(request.messages)) {
    return toolkit_provider_.Complete(ctx, WithAnthropicConfig(WithAnthropicModel(request)));
  }
  const std::string model = BareModelName(request.model);
  Result<ApiMessage> message = sdk_client_->Create(ctx, BuildMessageNewParams(request));
  if (!message) return Fail(MapProviderFailure(message.error()));
  Response response = ResponseFromSDKMessage(&*message, model);
  if (request.pricing) CalculateCost(request.pricing, response.usage);
  return response;
}

Result<std::unique_ptr<StreamIterator>> Client::Stream(const Context& ctx, const Request& request) {
  if (!HasToolResultWithImage(request.messages)) {
    return toolkit_provider_.Stream(ctx, WithAnthropicConfig(WithAnthropicModel(request)));
  }
  return NewSDKStreamIterator(ctx, threads_, BareModelName(request.model), sdk_client_,
                              BuildMessageNewParams(request), request.pricing);
}

std::unique_ptr<Client> New(std::string_view api_key) {
  MessagesClient::Options options;
  if (!api_key.empty()) {
    options.api_key = std::string(api_key);
  } else if (const char* env = std::getenv(std::string(kAPIKeyEnv).c_str()); env != nullptr) {
    options.api_key = env;
  }
  if (const char* base = std::getenv(std::string(kBaseURLEnv).c_str()); base != nullptr && *base != '\0') {
    options.base_url = base;
  }
  return std::make_unique<Client>(std::move(options));
}

}  // namespace ostrel::llm::providers::anthropic
