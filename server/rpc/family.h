#pragma once

// MethodFamily is what the endpoint needs of a handler family: one call that
// serves any of the family's method names. Every family decodes its own
// params and answers a Reply: a result value, or an error code with a
// message (kCodeInvalidParams for params that do not decode or are invalid,
// kCodeApplication for refusals the user can act on, kCodeInternal for
// internal failures). Families are called concurrently, with the request's
// context, which ends when the client goes away or the server stops; they
// must be safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/runtime/context.h"
#include "server/db/outage.h"
#include "server/rpc/wire.h"

namespace ostrel::rpc {

class MethodFamily {
 public:
  virtual ~MethodFamily() = default;
  // Serves `method`, one of the family's names in the method table, with the
  // raw params text (empty when the request had none).
  virtual Reply Call(const Context& ctx, std::string_view method, std::string_view params) = 0;
};

// Whether the database answers now, asked where a failed read would
// otherwise look like a missing record or a full queue; empty: not asked.
using DatabaseProbe = std::function<bool(const Context& ctx)>;

// The refusal of a request the database was needed for and could not be
// reached.
inline constexpr std::string_view kDatabaseUnreachable = db::kDatabaseUnreachable;

// The reply to params that do not decode.
inline Reply InvalidParams() { return Reply::Failure(kCodeInvalidParams, "invalid params"); }
// The replies of the three kinds of failure, each with its fixed message.
inline Reply InvalidParams(std::string message) { return Reply::Failure(kCodeInvalidParams, std::move(message)); }
inline Reply ApplicationError(std::string message) { return Reply::Failure(kCodeApplication, std::move(message)); }
inline Reply InternalError(std::string message) { return Reply::Failure(kCodeInternal, std::move(message)); }

}  // namespace ostrel::rpc
