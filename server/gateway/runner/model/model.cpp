/*
 * Hands each caller its own copy of the const configuration, after checking that the context has
 * not ended.
 */
#include "server/gateway/runner/model/model.h"

namespace ostrel::gateway::runner::model {

Result<ModelConfig> StaticSelector::Select(const Context& ctx, const domain::Task& /*task*/,
                                           lane::Name /*lane*/) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  return config_;
}

}  // namespace ostrel::gateway::runner::model
