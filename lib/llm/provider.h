#pragma once

// The one interface every LLM provider adapter and every wrapper (validation,
// retries) implements, so callers never know which provider they talk to.
// Implementations keep no per-call state and are called from many runs at
// once: safe from any thread.

#include <memory>

#include "lib/llm/message.h"
#include "lib/llm/stream.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm {

class Provider {
 public:
  virtual ~Provider() = default;

  // One model turn. Either the response or an error (one of the kinds of
  // errors.h where the provider's failure allows). `request` is never changed;
  // an adapter that must change it works on a copy.
  [[nodiscard]] virtual Result<Response> Complete(const Context& ctx, const Request& request) = 0;

  // One model turn as a stream. Fails only when the stream cannot start (a bad
  // request, an ended context); once an iterator is returned, failures arrive
  // as an "error" event and as the error of its Result(). The iterator may
  // outlive the call and the provider: it keeps alive what it reads from.
  [[nodiscard]] virtual Result<std::unique_ptr<StreamIterator>> Stream(const Context& ctx,
                                                                      const Request& request) = 0;
};

}  // namespace ostrel::llm
