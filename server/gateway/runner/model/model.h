#pragma once

// StaticSelector is the ModelSelector that answers one fixed model
// configuration, whatever the task and lane. Immutable; safe from any thread.

#include "server/gateway/runner/runner.h"

namespace ostrel::gateway::runner::model {

class StaticSelector final : public ModelSelector {
 public:
  explicit StaticSelector(ModelConfig config) : config_(std::move(config)) {}

  // ModelSelector. The fixed configuration; fails only with the context's
  // own error when it is already done.
  [[nodiscard]] Result<ModelConfig> Select(const Context& ctx, const domain::Task& task,
                                           lane::Name lane) override;

 private:
  const ModelConfig config_;
};

}  // namespace ostrel::gateway::runner::model
