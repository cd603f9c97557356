/*
 * Assembles the object graph behind one task runner, together with the system prompt that runner
 * sends. NewTaskRunner picks a builder; both builders fill an empty TaskRunnerSet, starting with
 * the shared inference parts, and pass the raw pointers that Keep returns to the parts made
 * afterwards. Parts must therefore be kept in dependency order with the runner last, because the
 * set destroys them backwards. What comes in through RunnerDeps by pointer or reference stays
 * borrowed and must outlive the set. A null result tells the caller to fall back to the no-LLM
 * runner.
 */
#include "server/app/runners.h"

#include "server/app/coder.h"
#include "server/app/memory_setup.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "lib/afs/policy.h"
#include "server/app/plugin_setup.h"
#include "server/config/manager.h"
#include "server/events/bus.h"
#include "server/gateway/bootstrap/bootstrap.h"
#include "server/gateway/executor/executor.h"
#include "server/gateway/loop/controller.h"
#include "server/gateway/pipeline/pipeline.h"
#include "server/gateway/pipeline/safety.h"
#include "server/gateway/pipeline/stages.h"
#include "server/gateway/registry/registry.h"
#include "server/persona/gate.h"
#include "server/platform/toolkit.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
namespace runner = gateway::runner;
namespace pipeline = gateway::pipeline;

// An unset HOME becomes an empty string, since constructing a std::string from a null pointer is
// undefined.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

// The persona gate's view of the platform toolkit, which must outlive it.
class ToolkitLookupAdapter final : public pipeline::ToolkitLookup {
 public:
  explicit ToolkitLookupAdapter(const platform::Toolkit& toolkit) : toolkit_(toolkit) {}
  std::optional<llm::tools::PlatformToolDef> Get(std::string_view name) const override {
    return toolkit_.Get(name);
  }

 private:
  const platform::Toolkit& toolkit_;
};

// The main provider, shared with its runners' extractions; null when the map
// has none under its name.
std::shared_ptr<llm::Provider> MainProvider(const RunnerDeps& deps) {
  // The returned copy adds an owner to the provider, whereas BuildInference takes raw pointers
  // from the same map.
  auto it = deps.providers.find(deps.provider.provider);
  return it != deps.providers.end() ? it->second : nullptr;
}

// Model selection and inference, shared by both runners: the main
// provider's model, through the providers of the map, behind a circuit
// breaker (3 failures open it for 30 s, 1 success closes it).
struct Inference {
  runner::ModelSelector* selector;
  runner::InferenceProvider* inference;
};
Inference BuildInference(const RunnerDeps& deps, TaskRunnerSet& set) {
  // The provider name, model and endpoint are read here once per build, so a changed setting
  // reaches runs through a newly built set.
  auto* selector = set.Keep(std::make_unique<runner::model::StaticSelector>(runner::ModelConfig{
      .provider = deps.provider.provider, .model = deps.provider.model, .endpoint = deps.provider.base_url}));
  // The adapter gets raw pointers, so deps.providers has to keep its entries alive as long as the
  // set. std::less<> permits lookups by string_view without building a temporary string.
  std::map<std::string, llm::Provider*, std::less<>> providers;
  for (const auto& [name, p] : deps.providers) providers.emplace(name, p.get());
  auto* adapter = set.Keep(std::make_unique<runner::inference::LLMAdapter>(std::move(providers)));
  auto* circuit = set.Keep(std::make_unique<runner::breaker::Circuit>(
      *adapter, runner::breaker::Config{.failure_threshold = 3, .success_threshold = 1, .open_timeout = 30s}));
  // Callers receive the circuit rather than the adapter, which puts the breaker in front of the
  // completions they request.
  return {selector, circuit};
}

// Both system prompts end their fixed text with this block, so either runner gives the model the
// same platform, home and workspace facts.
std::string EnvironmentBlock(const std::string& workspace_dir) {
  return afs::FormatSystemContext(afs::EnvContext{
      .platform = std::string(afs::PlatformName()), .home_dir = HomeDir(), .workspace_root = workspace_dir});
}

}  // namespace

// A std::vector's own destructor promises no newest-first order, so the parts are popped from the
// back explicitly. With selector, adapter and circuit kept in that order, the circuit goes first,
// then the adapter it wraps, then the selector. runner_ merely aliases a part, so it is cleared
// before that part is destroyed.
TaskRunnerSet::~TaskRunnerSet() {
  runner_ = nullptr;
  while (!parts_.empty()) parts_.pop_back();
}

std::string AgentSystemPrompt(const std::string& workspace_dir, const WorkspacePrompt& workspace,
                              const log::Logger& logger, bool with_memory) {
  std::string prompt = workspace.identity;
  if (!prompt.empty()) {
    logger.Info("SOUL.md loaded into agent system prompt", {{"len", static_cast<int64_t>(prompt.size())}});
  } else {
    // The file count changes the warning and not the prompt: both branches continue with the
    // default identity.
    if (workspace.total_files > 0) {
      logger.Warn("Workspace files loaded but SOUL.md not found; using default identity",
                  {{"total_files", static_cast<int64_t>(workspace.total_files)}});
    } else {
      logger.Warn("No workspace context files available; using default identity");
    }
    prompt = std::string(kAgentIdentity);
  }
  // A blank line precedes each block. Identity "I" with blocks "A" and "B" and no memory gives
  // "I\n\nA\n\nB\n" followed by the environment block. kAgentMemorySentence begins with its own
  // blank line, so it is appended without a separator.
  for (const std::string& block : workspace.blocks) prompt += "\n\n" + block;
  if (with_memory) prompt += kAgentMemorySentence;
  return prompt + "\n" + EnvironmentBlock(workspace_dir);
}

std::string LoopSystemPrompt(const std::string& workspace_dir, const WorkspacePrompt& workspace,
                             const platform::Toolkit* toolkit, const log::Logger& logger) {
  std::string prompt = workspace.identity;
  if (!prompt.empty()) {
    logger.Info("SOUL.md loaded into loop system prompt", {{"len", static_cast<int64_t>(prompt.size())}});
  } else {
    logger.Warn("No SOUL.md for loop runner; using default identity",
                {{"total_files", static_cast<int64_t>(workspace.total_files)}});
    prompt = std::string(kLoopIdentity);
  }
  // The path rules are added whichever identity was chosen, so a custom SOUL.md cannot drop them
  // from the prompt.
  prompt += "\n\n" + std::string(kPathResolutionBlock);
  for (const std::string& block : workspace.blocks) prompt += "\n\n" + block;
  prompt += "\n" + EnvironmentBlock(workspace_dir);
  // The toolkit's text comes last. A null toolkit or an empty text adds nothing, not even the
  // separating newline.
  if (toolkit != nullptr) {
    if (std::string tools = toolkit->SystemPrompt(); !tools.empty()) prompt += "\n" + tools;
  }
  return prompt;
}

std::unique_ptr<TaskRunnerSet> NewTaskRunner(const RunnerDeps& deps) {
  // The key check comes before the choice of runner, so "coder.runner" set to "loop" without a key
  // also yields null.
  if (deps.provider.api_key.empty()) return nullptr;
  // The match is exact: an unset value or another spelling selects the single-completion runner.
  if (deps.config.GetString("coder.runner") == "loop") return NewLoopRunner(deps);
  return NewAgentRunner(deps);
}

std::unique_ptr<TaskRunnerSet> NewAgentRunner(const RunnerDeps& deps) {
  auto set = std::make_unique<TaskRunnerSet>();
  const Inference inf = BuildInference(deps, *set);
  runner::AgentRunner::Collaborators c;
  c.session_history = deps.history;
  c.transcript_writer = set->Keep(std::make_unique<runner::transcript::NoopWriter>());
  c.model_selector = inf.selector;
  c.inference = inf.inference;
  c.prompt_builder = set->Keep(std::make_unique<runner::prompt::Builder>());
  // Without a memory system the three memory collaborators keep their defaults, and the prompt
  // below leaves out the sentence about memories.
  if (deps.memory != nullptr) {
    c.memory_context_fn = deps.memory->MemoryContextFn();
    c.extraction_fn = deps.memory->ExtractionFn(MainProvider(deps), deps.provider.model);
    c.extraction_gate = deps.memory->ExtractionReady();
  }
  runner::AgentRunner::Config config;
  config.run_timeout = 120s;
  config.max_input_tokens = 8000;
  config.max_output_tokens = 2048;
  config.transcript_append = true;
  // The flag reads c.memory_context_fn, so the prompt has to be built before c is moved into the
  // runner.
  config.system_prompt = AgentSystemPrompt(deps.workspace_dir, deps.workspace_prompt, deps.logger,
                                           /*with_memory=*/c.memory_context_fn != nullptr);
  set->SetRunner(std::make_unique<runner::AgentRunner>(std::move(c), std::move(config),
                                                       deps.logger.Component("agent-runner")));
  return set;
}

// The returned pointer is not owned by the caller; the judge's parts live in `set`, so the judge
// is usable for as long as the set is.
judge::Judge* BuildLoopJudge(const RunnerDeps& deps, TaskRunnerSet& set) {
  return BuildJudge(&deps.config, deps.bus, deps.logger, set, /*coder=*/false);
}

std::unique_ptr<TaskRunnerSet> NewLoopRunner(const RunnerDeps& deps) {
  const log::Logger& logger = deps.logger;
  auto set = std::make_unique<TaskRunnerSet>();
  const Inference inf = BuildInference(deps, *set);

  // A missing directory is created, but a path that cannot become a directory fails. Returning
  // null then also destroys the inference parts already kept in the set. Later steps use the
  // resolved *workspace instead of deps.workspace_dir.
  Result<std::string> workspace = afs::ResolveWorkspace(deps.workspace_dir, /*create=*/true);
  if (!workspace) {
    logger.Error("Invalid workspace directory; loop runner unavailable",
                 {{"dir", deps.workspace_dir}, {"error", workspace.error()}});
    return nullptr;
  }

  // The built-in tools: the bootstrap workspace tools, then the platform
  // tools, whose definition and executor win for a name both have.
  auto* policy = set->Keep(std::make_unique<afs::Policy>(*workspace));
  // These functions work under the policy, which the set keeps because they run long after this
  // builder has returned.
  std::vector<gateway::loop::ToolDef> defs = gateway::bootstrap::AllToolDefs();
  std::map<std::string, llm::tools::ExecutorFunc> funcs = gateway::bootstrap::AllToolFuncs(*policy);
  if (deps.toolkit != nullptr) {
    platform::LoopTools platform_tools = deps.toolkit->ForLoop();
    for (auto& d : platform_tools.defs) defs.push_back(std::move(d));
    // Assignment replaces a bootstrap function of the same name, where emplace would keep the old
    // one. Definitions are appended instead, so for a shared name the platform's comes second in
    // defs.
    for (auto& [name, fn] : platform_tools.funcs) funcs[name] = std::move(fn);
  }
  auto* builtin = set->Keep(gateway::registry::NewInMemory(std::move(defs)));

  // The plugin tools come after the built-ins; the plugin executor runs
  // what the execute stage has no function for.
  std::vector<gateway::registry::Source> sources{gateway::registry::Source{
      .name = std::string(gateway::registry::kSourceBuiltin), .priority = 0, .registry = builtin}};
  // Stays null without plugins, leaving the execute stage with the functions in funcs.
  gateway::loop::ToolExecutor* plugin_executor = nullptr;
  if (deps.plugins != nullptr) {
    sources.push_back(gateway::registry::Source{.name = std::string(gateway::registry::kSourcePlugin),
                                                .priority = 1,
                                                .registry = set->Keep(deps.plugins->NewRegistry())});
    plugin_executor = set->Keep(deps.plugins->NewExecutor());
  } else {
    logger.Warn("Plugin manager unavailable; loop runner will operate without plugins");
  }
  // The pipeline executor and the controller both get this composite, so the tools offered to the
  // model and the tools looked up for its calls come from one registry.
  auto* tools = set->Keep(gateway::registry::NewComposite(std::move(sources)));

  judge::Judge* judge = BuildLoopJudge(deps, *set);

  auto* gate = set->Keep(std::make_unique<persona::Gate>(deps.personas, deps.bus, logger));
  const pipeline::ToolkitLookup* lookup = nullptr;
  if (deps.toolkit != nullptr) lookup = set->Keep(std::make_unique<ToolkitLookupAdapter>(*deps.toolkit));
  auto* limiter = set->Keep(std::make_unique<pipeline::RateLimiter>());
  // The order of this vector is the order of the pipeline. Validation, persona gate, policy and
  // judge stand before ExecuteStage so that a call can be refused before it has effects; output
  // trimming, redaction and audit need its result. The stages borrow the gate, limiter, lookup and
  // judge, which is why those went into the set first.
  std::vector<std::unique_ptr<pipeline::Stage>> stages;
  // Empty without a memory system. Otherwise the function holds a pointer to that system's
  // redactor, which must outlive the pipeline.
  gateway::loop::TextRedactor redact;
  if (deps.memory != nullptr) {
    // What memory redaction takes from a remembered text never reaches the
    // log through the call's arguments either.
    redact = [redactor = &deps.memory->redactor()](std::string_view text) { return redactor->Redact(text).first; };
  }
  stages.push_back(std::make_unique<pipeline::ValidateStage>(std::move(redact)));
  stages.push_back(std::make_unique<pipeline::PersonaGateStage>(*gate, lookup));
  stages.push_back(std::make_unique<pipeline::PolicyChecker>(pipeline::PolicyConfig{}, *limiter));
  stages.push_back(std::make_unique<pipeline::JudgeStage>(judge, deps.bus));
  stages.push_back(std::make_unique<pipeline::ExecuteStage>(funcs, plugin_executor, std::chrono::nanoseconds::zero()));
  stages.push_back(std::make_unique<pipeline::PostProcessStage>(
      pipeline::PostProcessConfig{.max_output_bytes = 30000, .strip_ansi = true}));
  stages.push_back(std::make_unique<pipeline::RedactionStage>(deps.bus));
  stages.push_back(std::make_unique<pipeline::AuditStage>(deps.bus));
  auto* pipe = set->Keep(std::make_unique<pipeline::Pipeline>(pipeline::NewPipeline(logger, std::move(stages))));
  auto* executor = set->Keep(gateway::executor::NewPipelineExecutor(*tools, *pipe, deps.bus, logger));

  gateway::loop::LoopConfig config = gateway::loop::DefaultLoopConfig();
  // The prompt names the same resolved path the policy was built on, so what the model is told
  // matches what its tools enforce.
  config.system_prompt = LoopSystemPrompt(*workspace, deps.workspace_prompt, deps.toolkit, logger);

  gateway::loop::Controller::Collaborators c;
  c.session_history = deps.history;
  c.transcript_writer = set->Keep(std::make_unique<runner::transcript::NoopWriter>());
  c.model_selector = inf.selector;
  c.inference = inf.inference;
  c.prompt_builder = set->Keep(std::make_unique<runner::prompt::Builder>());
  if (deps.plugins != nullptr) {
    // This wraps the plain builder made just above. The wrapper takes it by reference, and it
    // stays alive in the set although c.prompt_builder now points at the wrapper.
    c.prompt_builder = set->Keep(std::make_unique<PluginPromptBuilder>(*c.prompt_builder, *deps.plugins, false));
  }
  c.registry = tools;
  c.executor = executor;
  c.escalation_handler = deps.escalation;
  if (deps.memory != nullptr) {
    c.memory_context_fn = deps.memory->MemoryContextFn();
    c.extraction_fn = deps.memory->ExtractionFn(MainProvider(deps), deps.provider.model);
    c.extraction_gate = deps.memory->ExtractionReady();
  }
  // LoopRunner refers to the controller, so the controller is kept as a part of its own before
  // SetRunner adds the runner, and is destroyed after it.
  auto* controller = set->Keep(std::make_unique<gateway::loop::Controller>(
      std::move(c), std::move(config), gateway::loop::Controller::Options{}, logger.Component("agent-loop")));
  set->SetRunner(std::make_unique<gateway::loop::LoopRunner>(*controller));
  return set;
}

}  // namespace ostrel::app
