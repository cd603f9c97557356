/*
 * Maps agent IDs to runners and picks one for each task. The two extract functions turn a task's
 * queue and session keys into agent IDs, ResolveHeld looks these up and turns to the fallback when
 * none is registered, and DispatchRunner::Run runs what it returns. Changes take mu_ exclusively
 * and lookups share it, but a runner is called only after the lock is gone, so a long run does not
 * hold up Register or Replace.
 */
#include "server/agent/registry.h"

#include <mutex>
#include <utility>

namespace ostrel::agent {
namespace {

using gateway::queue::TaskRunner;

// Runs before the lock is taken, so a refused call leaves the map untouched. With both arguments
// bad, the empty ID is the one reported.
Status CheckArgs(std::string_view agent_id, const TaskRunner* runner) {
  if (agent_id.empty()) return Fail(kErrEmptyAgentID);
  if (runner == nullptr) return Fail(kErrNilRunner);
  return OkStatus();
}

}  // namespace

Registry::Registry(TaskRunner* fallback, log::Logger logger)
    : fallback_{.runner = fallback}, log_(std::move(logger).Component("agent-registry")) {}

Status Registry::Register(std::string_view agent_id, TaskRunner* runner) {
  if (Status s = CheckArgs(agent_id, runner); !s) return s;
  std::unique_lock lock(mu_);
  auto [it, inserted] = runners_.try_emplace(std::string(agent_id), HeldRunner{.runner = runner});
  if (!inserted) {
    return Fail(Error::WithCause(std::string(kErrAlreadyRegistered.text()) + ": " + std::string(agent_id),
                                 Error(kErrAlreadyRegistered)));
  }
  log_.Info("agent registered", {{"agent_id", agent_id}});
  return OkStatus();
}

Status Registry::Replace(std::string_view agent_id, TaskRunner* runner) { return Replace(agent_id, runner, nullptr); }

Status Registry::Replace(std::string_view agent_id, TaskRunner* runner, std::shared_ptr<const void> owner) {
  if (Status s = CheckArgs(agent_id, runner); !s) return s;
  HeldRunner replaced;  // released after the lock
  {
    std::unique_lock lock(mu_);
    // An unknown ID gets an empty entry here, which turns the call into an add and leaves
    // `replaced` empty. For a known ID the old owner moves out, so a destructor it triggers runs
    // without mu_ held and may call the registry.
    HeldRunner& entry = runners_[std::string(agent_id)];
    replaced = std::move(entry);
    entry = HeldRunner{.runner = runner, .owner = std::move(owner)};
  }
  log_.Info("agent replaced", {{"agent_id", agent_id}});
  return OkStatus();
}

void Registry::Unregister(std::string_view agent_id) {
  HeldRunner removed;  // released after the lock
  {
    std::unique_lock lock(mu_);
    auto it = runners_.find(std::string(agent_id));
    if (it == runners_.end()) return;
    removed = std::move(it->second);
    runners_.erase(it);
  }
  log_.Info("agent unregistered", {{"agent_id", agent_id}});
}

// Hands out the bare pointer. Once the lock is gone, a Replace may release the runner's owner, so
// code that runs the runner needs ResolveHeld.
TaskRunner* Registry::Get(std::string_view agent_id) const {
  std::shared_lock lock(mu_);
  auto it = runners_.find(std::string(agent_id));
  return it == runners_.end() ? nullptr : it->second.runner;
}

std::vector<std::string> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(runners_.size());
  for (const auto& [id, runner] : runners_) ids.push_back(id);
  return ids;
}

void Registry::SetFallback(TaskRunner* runner) { SetFallback(runner, nullptr); }

void Registry::SetFallback(TaskRunner* runner, std::shared_ptr<const void> owner) {
  HeldRunner replaced;  // released after the lock
  std::unique_lock lock(mu_);
  replaced = std::move(fallback_);
  fallback_ = HeldRunner{.runner = runner, .owner = std::move(owner)};
  lock.unlock();
}

Result<TaskRunner*> Registry::Resolve(const gateway::domain::Task* task) const {
  Result<HeldRunner> held = ResolveHeld(task);
  if (!held) return Fail(held.error());
  return held->runner;
}

Result<HeldRunner> Registry::ResolveHeld(const gateway::domain::Task* task) const {
  if (task == nullptr) return Fail(kErrNoRunner);
  // Each lookup locks on its own; the registry may change between them.
  for (const std::string& id : {task->message.Meta("agent"), ExtractAgentIDFromQueueKey(task->queue_key),
                                ExtractAgentID(task->message.session_key)}) {
    if (id.empty()) continue;
    std::shared_lock lock(mu_);
    // Copied under the lock, so the owner's count rises before a concurrent Replace or Unregister
    // can drop the entry.
    if (auto it = runners_.find(id); it != runners_.end()) return it->second;
  }
  {
    std::shared_lock lock(mu_);
    if (fallback_.runner != nullptr) return fallback_;
  }
  return Fail(Error::WithCause(std::string(kErrNoRunner.text()) + ": no match for task " + task->run_id,
                               Error(kErrNoRunner)));
}

// For "agent:coder:web" the rest is "coder:web" and the colon at 5 ends the ID "coder". Without a
// further colon, as in "agent:solo", find gives npos and substr keeps the whole rest.
std::string ExtractAgentID(std::string_view key) {
  constexpr std::string_view kPrefix = "agent:";
  if (key.size() < kPrefix.size() || !key.starts_with(kPrefix)) return "";
  std::string_view rest = key.substr(kPrefix.size());
  // The second of at most four ":"-separated parts.
  std::string_view id = rest.substr(0, rest.find(':'));
  return std::string(id);
}

// The match may start inside a word: "cron:task-agent:x" matches at 10 and gives "x". Only the
// first match is tried.
std::string ExtractAgentIDFromQueueKey(std::string_view queue_key) {
  size_t at = queue_key.find("agent:");
  if (at == std::string_view::npos) return "";
  return ExtractAgentID(queue_key.substr(at));
}

Status DispatchRunner::Run(const Context& ctx, gateway::domain::Task& task) {
  if (registry_ == nullptr) return Fail(kErrNoRunner);
  // The owner keeps the runner alive through the run, even when a rebuild
  // replaces it meanwhile.
  Result<HeldRunner> held = registry_->ResolveHeld(&task);
  // Only a failed lookup gets the "dispatch" prefix; the runner's own error passes through as it
  // is.
  if (!held) return Fail(Wrap(held.error(), "dispatch"));
  return held->runner->Run(ctx, task);
}

}  // namespace ostrel::agent
