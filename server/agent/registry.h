#pragma once

// The agent registry maps agent IDs to task runners and keeps one fallback
// runner for tasks that name no registered agent; DispatchRunner is the
// runner the lane queue runs, asking the registry which runner serves each
// task. The composition root registers the coding agent as "coder" and swaps
// runners and the fallback when the configuration changes; a task keeps the
// runner it resolved even when that runner is replaced during its run.
//
// Safe from any thread: every single operation is atomic under the
// registry's read/write lock. Registered runners must outlive the registry
// (or their removal and every run that resolved them); a runner registered
// with an owner is kept alive by it, and DispatchRunner holds the owner of
// the runner it resolved until that run ends, so a replaced runner goes as
// soon as its last run does.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/domain/domain.h"
#include "server/gateway/queue/queue.h"

namespace ostrel::agent {

inline constexpr Sentinel kErrEmptyAgentID{"agent ID must not be empty"};
inline constexpr Sentinel kErrNilRunner{"runner must not be nil"};
inline constexpr Sentinel kErrAlreadyRegistered{"agent already registered"};
inline constexpr Sentinel kErrNoRunner{"no runner available for task"};

// A resolved runner and what keeps it alive (null: it lives on its own).
struct HeldRunner {
  gateway::queue::TaskRunner* runner = nullptr;
  std::shared_ptr<const void> owner;
};

class Registry {
 public:
  // `fallback` may be null. Records carry "component" "agent-registry".
  explicit Registry(gateway::queue::TaskRunner* fallback, log::Logger logger = log::Default());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // kErrEmptyAgentID, kErrNilRunner (checked in that order), or
  // "agent already registered: <id>" (Is kErrAlreadyRegistered), keeping the
  // registered runner.
  [[nodiscard]] Status Register(std::string_view agent_id, gateway::queue::TaskRunner* runner);
  // Adds or overwrites; fails only on the two argument checks of Register.
  [[nodiscard]] Status Replace(std::string_view agent_id, gateway::queue::TaskRunner* runner);
  // The same, with `owner` keeping `runner` alive while it is registered
  // and while a run resolved to it goes on.
  [[nodiscard]] Status Replace(std::string_view agent_id, gateway::queue::TaskRunner* runner,
                               std::shared_ptr<const void> owner);
  // Removes the agent; an unknown ID does nothing.
  void Unregister(std::string_view agent_id);
  // The agent's runner, or nullptr.
  gateway::queue::TaskRunner* Get(std::string_view agent_id) const;
  // The registered IDs, in no particular order.
  std::vector<std::string> List() const;
  // Sets the fallback; null clears it.
  void SetFallback(gateway::queue::TaskRunner* runner);
  void SetFallback(gateway::queue::TaskRunner* runner, std::shared_ptr<const void> owner);

  // The runner for `task` (null: kErrNoRunner), the first registered of: the
  // message's "agent" metadata, the agent ID in the queue key, the agent ID
  // in the session key; else the fallback; else
  // "no runner available for task: no match for task <run ID>".
  [[nodiscard]] Result<gateway::queue::TaskRunner*> Resolve(const gateway::domain::Task* task) const;
  // Resolve, with the runner's owner.
  [[nodiscard]] Result<HeldRunner> ResolveHeld(const gateway::domain::Task* task) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, HeldRunner> runners_;  // guarded by mu_
  HeldRunner fallback_;                                  // guarded by mu_
  log::Logger log_;
};

// The agent a key of the form "agent:<id>:..." names: its second
// ":"-separated part, or "" (also for keys not beginning with "agent:").
std::string ExtractAgentID(std::string_view key);
// ExtractAgentID of the queue key from its first "agent:" on ("" when it has
// none), so "main:agent:coder:web:default" gives "coder".
std::string ExtractAgentIDFromQueueKey(std::string_view queue_key);

// Runs each task on the runner the registry picks for it.
class DispatchRunner final : public gateway::queue::TaskRunner {
 public:
  // `registry` may be null (every run then fails with kErrNoRunner) and must
  // outlive the runner.
  explicit DispatchRunner(const Registry* registry) : registry_(registry) {}

  // gateway::queue::TaskRunner
  // The chosen runner's outcome unchanged, or "dispatch: <resolve error>".
  [[nodiscard]] Status Run(const Context& ctx, gateway::domain::Task& task) override;

 private:
  const Registry* registry_;
};

}  // namespace ostrel::agent
