#pragma once

// Test doubles of the loop's model side, for the tests of the loop and of
// what runs it: a model that answers from a script, and a selector that
// always picks the same model. Safe from any thread.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/gateway/runner/runner.h"

namespace ostrel::gateway::loop::fakes {

// A model that answers from a script, one entry per completion; when the
// script runs out it repeats its last entry.
class ScriptedModel final : public runner::InferenceProvider {
 public:
  using Step = std::function<Result<runner::Completion>(const Context&, const runner::CompletionRequest&)>;

  ScriptedModel() = default;
  // Answers with `script`'s completions in order.
  explicit ScriptedModel(std::vector<runner::Completion> script) {
    for (runner::Completion& c : script) {
      Then([c = std::move(c)](const Context&, const runner::CompletionRequest&) -> Result<runner::Completion> {
        return c;
      });
    }
  }

  void Then(Step step) { steps_.push_back(std::move(step)); }
  void ThenAnswer(std::string text, int in = 0, int out = 0) {
    Then([=](const Context&, const runner::CompletionRequest&) -> Result<runner::Completion> {
      return runner::Completion{.text = text, .input_tokens = in, .output_tokens = out, .stop_reason = "end_turn"};
    });
  }
  void ThenCall(std::vector<runner::ToolCall> calls, std::string text = "", int in = 0, int out = 0) {
    Then([=](const Context&, const runner::CompletionRequest&) -> Result<runner::Completion> {
      return runner::Completion{.text = text, .tool_calls = calls, .input_tokens = in, .output_tokens = out};
    });
  }
  void ThenFail(Error err) {
    Then([=](const Context&, const runner::CompletionRequest&) -> Result<runner::Completion> { return Fail(err); });
  }

  Result<runner::Completion> Complete(const Context& ctx, const runner::CompletionRequest& request,
                                      const runner::ModelConfig&) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    const size_t i = std::min(next_++, steps_.size() - 1);
    return steps_[i](ctx, request);
  }
  // The requests the model was asked, in order.
  std::vector<runner::CompletionRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::vector<runner::CompletionRequest> requests_;
};

// Selects the model "fake-model" of the provider "fake"; fails with "no
// model" while `fail` is set.
class FixedSelector final : public runner::ModelSelector {
 public:
  Result<runner::ModelConfig> Select(const Context&, const domain::Task&, lane::Name) override {
    if (fail) return Fail("no model");
    return runner::ModelConfig{.provider = "fake", .model = "fake-model"};
  }
  bool fail = false;
};

}  // namespace ostrel::gateway::loop::fakes
