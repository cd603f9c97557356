/*
 * Wraps a single plugin in a toolkit and the generic provider, then forwards each call there after
 * the subclass's Prepare has reshaped the request.
 */
#include "lib/llm/providers/common/toolkit_client.h"

#include <utility>
#include <vector>

namespace ostrel::llm::providers::common {
namespace {

std::unique_ptr<multiprovider::Provider> OnePluginProvider(std::unique_ptr<multiprovider::ModelPlugin> plugin,
                                                           WorkerThreads& threads) {
  // Filled with push_back because a braced list would copy its elements, and a unique_ptr cannot
  // be copied. Ownership passes from here to the toolkit.
  std::vector<std::unique_ptr<multiprovider::ModelPlugin>> plugins;
  plugins.push_back(std::move(plugin));
  return multiprovider::NewProvider(std::make_unique<multiprovider::Toolkit>(std::move(plugins)), "", threads);
}

}  // namespace

ToolkitClient::ToolkitClient(std::unique_ptr<multiprovider::ModelPlugin> plugin, WorkerThreads& threads)
    : toolkit_(OnePluginProvider(std::move(plugin), threads)) {}

Result<Response> ToolkitClient::Complete(const Context& ctx, const Request& request) {
  return toolkit_->Complete(ctx, Prepare(request));
}

Result<std::unique_ptr<StreamIterator>> ToolkitClient::Stream(const Context& ctx, const Request& request) {
  return toolkit_->Stream(ctx, Prepare(request));
}

}  // namespace ostrel::llm::providers::common
