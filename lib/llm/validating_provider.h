#pragma once

// A Provider wrapper that checks every request against size limits
// (ValidateRequest) before it leaves, so an oversized conversation fails
// locally with an invalid-request error instead of at the provider. Safe from
// any thread, like the provider it wraps.

#include <memory>

#include "lib/llm/message.h"
#include "lib/llm/provider.h"

namespace ostrel::llm {

class ValidatingProvider final : public Provider {
 public:
  // `inner` may be null; every call then fails with "llm: validating provider
  // requires non-nil inner provider".
  ValidatingProvider(std::shared_ptr<Provider> inner, ValidationOptions options)
      : inner_(std::move(inner)), options_(options) {}

  // Provider: the ValidateRequest error without calling the inner provider,
  // else the inner call's outcome as it is.
  [[nodiscard]] Result<Response> Complete(const Context& ctx, const Request& request) override;
  [[nodiscard]] Result<std::unique_ptr<StreamIterator>> Stream(const Context& ctx,
                                                              const Request& request) override;

 private:
  [[nodiscard]] Status Check(const Request& request) const;

  const std::shared_ptr<Provider> inner_;
  const ValidationOptions options_;
};

}  // namespace ostrel::llm
