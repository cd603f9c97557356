#pragma once

// The escalation methods: "escalation.list", "escalation.get" and
// "escalation.resolve" over the escalation handler and its store. A decision
// through "escalation.resolve" is recorded with the resolver name "ui"; the
// handler wakes the waiting run, publishes "escalation.resolved" and edits
// the request's message on its channel.
//
// The handler keeps no state and borrows the escalation handler, which must
// outlive it. Safe from any thread.

#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/escalation/handler.h"
#include "server/rpc/family.h"

namespace ostrel::rpc {

class EscalationRPCHandler final : public MethodFamily {
 public:
  EscalationRPCHandler(escalation::Handler& handler, log::Logger log) : handler_(handler), log_(std::move(log)) {}

  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  // Without a session id: every pending request oldest first, or with
  // status "all" the 200 newest. With one: the session's requests newest
  // first, only the pending ones unless status is "all". A pending request
  // whose notice failed carries "notify_error" (here and in Get).
  Reply List(const Context& ctx, std::string_view params);
  Reply Get(const Context& ctx, std::string_view params);
  Reply Resolve(const Context& ctx, std::string_view params);

 private:
  nlohmann::ordered_json Shown(escalation::Escalation e) const;
  nlohmann::ordered_json One(const escalation::Escalation& e) const;

  escalation::Handler& handler_;
  const log::Logger log_;
};

}  // namespace ostrel::rpc
