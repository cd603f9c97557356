#pragma once

// The scheduler methods: "scheduler.create", ".list", ".get", ".update",
// ".cancel", ".pause", ".resume" and ".history" over the scheduler manager,
// and "scheduler.dlq.list", ".replay" and ".purge" over the dead-letter
// queue. Tasks are created and listed for the local owner. A replay turns a
// dead-letter entry into a new pending delivery of the outbox; the entry is
// claimed and the delivery written in one transaction, so concurrent replays
// of one entry make one delivery.
//
// The handler keeps no state and borrows its collaborators, which must
// outlive it. Safe from any thread.

#include <string>
#include <string_view>
#include <utility>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/rpc/family.h"
#include "server/scheduler/dlq.h"
#include "server/scheduler/manager.h"

namespace ostrel::rpc {

// The reply code and message for an error of the scheduler manager.
std::pair<int, std::string> MapSchedulerError(const Error& err);

class SchedulerRPCHandler final : public MethodFamily {
 public:
  struct Deps {
    scheduler::Manager& manager;
    scheduler::DLQStore* dlq = nullptr;       // null: the dlq methods are not enabled
    scheduler::ReplayOutbox* outbox = nullptr;  // null: replay is not available
    log::Logger log = log::ForComponent("rpc");
  };
  explicit SchedulerRPCHandler(Deps deps) : deps_(std::move(deps)) {}

  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  Reply Create(const Context& ctx, std::string_view params);
  Reply List(const Context& ctx, std::string_view params);
  Reply Get(const Context& ctx, std::string_view params);
  Reply Update(const Context& ctx, std::string_view params);
  Reply Cancel(const Context& ctx, std::string_view params);
  Reply Pause(const Context& ctx, std::string_view params);
  Reply Resume(const Context& ctx, std::string_view params);
  Reply History(const Context& ctx, std::string_view params);
  Reply DLQList(const Context& ctx, std::string_view params);
  Reply DLQReplay(const Context& ctx, std::string_view params);
  Reply DLQPurge(const Context& ctx, std::string_view params);

 private:
  Deps deps_;
};

}  // namespace ostrel::rpc
