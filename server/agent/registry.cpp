#include "server/agent/registry.h"

#include <mutex>
#include <utility>

namespace ostrel::agent {
namespace {

using gateway::queue::TaskRunner;

Status CheckArgs(std::string_view agent_id, const TaskRunner* runner) {
  if (agent_id.empty()) return Fail(kErrEmptyAgentID);
  if (runner == nullptr) return Fail(kErrNilRunner);
  return OkStatus();
}

}  // namespace

Registry::Registry(TaskRunner* fallback, log::Logger logger)
    : fallback_(fallback), log_(std::move(logger).Component("agent-registry")) {}

Status Registry::Register(std::string_view agent_id, TaskRunner* runner) {
  if (Status s = CheckArgs(agent_id, runner); !s) return s;
  std::unique_lock lock(mu_);
  auto [it, inserted] = runners_.try_emplace(std::string(agent_id), runner);
  if (!inserted) {
    return Fail(Error::WithCause(std::string(kErrAlreadyRegistered.text()) + ": " + std::string(agent_id),
                                 Error(kErrAlreadyRegistered)));
  }
  log_.Info("agent registered", {{"agent_id", agent_id}});
  return OkStatus();
}

Status Registry::Replace(std::string_view agent_id, TaskRunner* runner) {
  if (Status s = CheckArgs(agent_id, runner); !s) return s;
  std::unique_lock lock(mu_);
  runners_[std::string(agent_id)] = runner;
  log_.Info("agent replaced", {{"agent_id", agent_id}});
  return OkStatus();
}

void Registry::Unregister(std::string_view agent_id) {
  std::unique_lock lock(mu_);
  if (runners_.erase(std::string(agent_id)) > 0) {
    log_.Info("agent unregistered", {{"agent_id", agent_id}});
  }
}

TaskRunner* Registry::Get(std::string_view agent_id) const {
  std::shared_lock lock(mu_);
  auto it = runners_.find(std::string(agent_id));
  return it == runners_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(runners_.size());
  for (const auto& [id, runner] : runners_) ids.push_back(id);
  return ids;
}

void Registry::SetFallback(TaskRunner* runner) {
  std::unique_lock lock(mu_);
  fallback_ = runner;
}

Result<TaskRunner*> Registry::Resolve(const gateway::domain::Task* task) const {
  if (task == nullptr) return Fail(kErrNoRunner);
  // Each lookup locks on its own; the registry may change between them.
  for (const std::string& id : {task->message.Meta("agent"), ExtractAgentIDFromQueueKey(task->queue_key),
                                ExtractAgentID(task->message.session_key)}) {
    if (id.empty()) continue;
    if (TaskRunner* runner = Get(id)) return runner;
  }
  {
    std::shared_lock lock(mu_);
    if (fallback_ != nullptr) return fallback_;
  }
  return Fail(Error::WithCause(std::string(kErrNoRunner.text()) + ": no match for task " + task->run_id,
                               Error(kErrNoRunner)));
}

std::string ExtractAgentID(std::string_view key) {
  constexpr std::string_view kPrefix = "agent:";
  if (key.size() < kPrefix.size() || !key.starts_with(kPrefix)) return "";
  std::string_view rest = key.substr(kPrefix.size());
  // The second of at most four ":"-separated parts.
  std::string_view id = rest.substr(0, rest.find(':'));
  return std::string(id);
}

std::string ExtractAgentIDFromQueueKey(std::string_view queue_key) {
  size_t at = queue_key.find("agent:");
  if (at == std::string_view::npos) return "";
  return ExtractAgentID(queue_key.substr(at));
}

Status DispatchRunner::Run(const Context& ctx, gateway::domain::Task& task) {
  if (registry_ == nullptr) return Fail(kErrNoRunner);
  Result<TaskRunner*> runner = registry_->Resolve(&task);
  if (!runner) return Fail(Wrap(runner.error(), "dispatch"));
  return (*runner)->Run(ctx, task);
}

}  // namespace ostrel::agent
