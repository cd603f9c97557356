#pragma once

// The runners follow the configuration. A Rebuilder builds one generation of
// what the runners depend on (the main provider and the provider map, the
// platform toolkit, the runner itself: the coding agent, the tool loop or the
// single-completion runner) and installs it in the agent registry; whenever
// a key under one of kRebuildPrefixes changes it builds a new generation and
// installs that instead. "paths.workspace" moves the workspace first
// (ReloadWorkspaceDir), the workspace and skills managers with it, and then
// rebuilds. Both start modes make the same
// subscriptions through the wiring.
//
// A run keeps the runner it was dispatched to: the agent registry holds the
// installed generation, and each run holds the one it was dispatched to, so
// a replaced generation (its providers, toolkit, judge caches and plugin
// bundles) goes as soon as the last run on it ends.
//
// Extending: a component whose settings feed the runners adds its key prefix
// to kRebuildPrefixes below, and its refresh step, toolkit tools, host
// registries, prompt blocks and coding-runner hooks to the RunnerExtensions
// it hands the wiring (server/app/coder.h).
//
// Safe from any thread: rebuilds serialise on the rebuild lock; the agent
// registry guards its own entries, so dispatch goes on during a rebuild.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/app/coder.h"
#include "server/app/providers.h"
#include "server/app/runners.h"
#include "server/platform/toolkit.h"

namespace ostrel::agent {
class Registry;
}  // namespace ostrel::agent
namespace ostrel::config {
class Manager;
}  // namespace ostrel::config
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events
namespace ostrel::gateway::loop {
class EscalationHandler;
}  // namespace ostrel::gateway::loop
namespace ostrel::gateway::queue {
class TaskRunner;
}  // namespace ostrel::gateway::queue
namespace ostrel::gateway::runner {
class SessionHistory;
}  // namespace ostrel::gateway::runner
namespace ostrel::rpc {
class ServerInfoHandler;
}  // namespace ostrel::rpc

namespace ostrel::app {

class PluginSetup;
class WorkspaceSkills;

// The configuration-key prefixes whose change rebuilds the runners: the one
// place a component registers its own ("memory.", "search.", ...).
// "workspace." and "skills." rebuild after the managers have read their new
// settings, so a new budget reaches the prompts at once.
inline constexpr std::string_view kRebuildPrefixes[] = {"llm.",    "coder.",  "judge.",     "compaction.",
                                                        "search.", "memory.", "workspace.", "skills."};

// The key whose change moves the workspace directory.
inline constexpr std::string_view kWorkspaceKey = "paths.workspace";

// What one build made. Immutable once installed.
struct RunnerGeneration {
  ProviderEnv provider;
  ProviderMap providers;
  std::string workspace_dir;
  std::unique_ptr<platform::Toolkit> toolkit;
  // The coding agent or the base runner; null when the no-LLM runner serves.
  std::unique_ptr<TaskRunnerSet> runner;  // after toolkit: it borrows it
  bool coder = false;                     // `runner` is the coding agent
};

class Rebuilder {
 public:
  struct Deps {
    // Each must outlive the Rebuilder's Close; null pointers are absent.
    config::Manager& config;
    agent::Registry& agents;
    gateway::queue::TaskRunner& noop;  // the no-LLM runner
    events::Bus* bus = nullptr;
    gateway::runner::SessionHistory* history = nullptr;     // the base runners' conversation view
    CoderSessionStore* coder_sessions = nullptr;   // the coding agent's conversations
    gateway::loop::EscalationHandler* escalation = nullptr;  // none: approvals are refused
    rpc::ServerInfoHandler* server_info = nullptr;
    const RunnerExtensions* extensions = nullptr;
    MemorySystem* memory = nullptr;  // the base runners' memory context and extraction
    const PluginSetup* plugins = nullptr;  // the loop runner's plugin tools
    persona::Resolver* personas = nullptr;  // the persona gate's re-check
    WorkspaceSkills* workspace_skills = nullptr;  // SOUL.md, project files and skills of the prompts
    ProviderConstructors constructors = DefaultProviderConstructors();
    Context ctx = Context::Background();
    log::Logger logger;
    // The start-up and rebuild lines, and what a rebuild could not build
    // (the service hub's wiring passes a discarding logger).
    log::Logger notes;
  };

  explicit Rebuilder(Deps deps);
  Rebuilder(const Rebuilder&) = delete;
  Rebuilder& operator=(const Rebuilder&) = delete;
  ~Rebuilder() { Close(); }

  // The start-up build: installs the first generation, with the start-up
  // log lines.
  void Start();

  // Builds and installs a new generation for the configuration as it is now;
  // `key` is only logged. Never fails: without a provider the no-LLM runner
  // becomes the fallback, and what cannot be built is logged.
  void RebuildOnConfigChange(const std::string& key, const std::string& value);

  // Moves the workspace to the configured directory (created when missing),
  // moves the workspace and skills managers there, tells the
  // server-information handler, then rebuilds. A directory that
  // cannot be resolved is logged and changes nothing.
  void ReloadWorkspaceDir(const std::string& key, const std::string& value);

  // Subscribes `self` on its configuration manager: every prefix of
  // kRebuildPrefixes to RebuildOnConfigChange, kWorkspaceKey to
  // ReloadWorkspaceDir. The callbacks hold `self` weakly and do nothing once
  // it is gone or closed.
  static void Subscribe(const std::shared_ptr<Rebuilder>& self);

  // Ends rebuilding (waiting for one in progress) and releases every
  // generation. Requires: no run uses a runner any more. Idempotent.
  void Close();

  // The installed generation; null before Start and after Close.
  std::shared_ptr<const RunnerGeneration> Current() const;

 private:
  // Builds a generation; `startup` selects the start-up log lines. Requires mu_.
  std::shared_ptr<RunnerGeneration> Build(bool startup);
  // Puts `generation` into the agent registry. Requires mu_.
  void Install(const std::shared_ptr<RunnerGeneration>& generation);
  // A line through deps_.notes.
  void Note(log::Level level, std::string_view message, log::Fields fields = {}) const;

  const Deps deps_;
  mutable std::mutex mu_;  // the rebuild lock
  bool closed_ = false;    // guarded by mu_
  std::shared_ptr<RunnerGeneration> current_;  // guarded by mu_
};

}  // namespace ostrel::app
