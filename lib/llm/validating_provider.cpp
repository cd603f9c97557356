/*
 * Both calls run Check first and reach the inner provider only when it succeeds.
 */
#include "lib/llm/validating_provider.h"

namespace ostrel::llm {

Status ValidatingProvider::Check(const Request& request) const {
  // Tested before the request, so a null inner provider is reported even for an oversized request,
  // and callers may dereference inner_ after success.
  if (!inner_) return Fail("llm: validating provider requires non-nil inner provider");
  return ValidateRequest(request, options_);
}

Result<Response> ValidatingProvider::Complete(const Context& ctx, const Request& request) {
  if (Status s = Check(request); !s) return Fail(s.error());
  return inner_->Complete(ctx, request);
}

Result<std::unique_ptr<StreamIterator>> ValidatingProvider::Stream(const Context& ctx,
                                                                   const Request& request) {
  if (Status s = Check(request); !s) return Fail(s.error());
  return inner_->Stream(ctx, request);
}

}  // namespace ostrel::llm
