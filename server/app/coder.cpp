/*
 * Assembles what one generation of the coding agent runs with: its system prompt, its judge, its
 * layered tool registry, its compaction settings and the config struct that carries them.
 * BuildCoderConfig is the root; it calls the other builders and hands them the TaskRunnerSet,
 * which takes ownership of the long-lived objects while they refer to each other through plain
 * pointers and references. Objects are therefore built from the inside out, each one kept in the
 * set before the next one wraps it. A part that cannot be built is mostly logged and replaced by a
 * default or left out, so a config still comes back. The two Validate functions stand apart: they
 * judge a proposed setting value and return a refusal with its reason.
 */
#include "server/app/coder.h"

#include <algorithm>
#include <charconv>
#include <format>
#include <utility>

#include <nlohmann/json.hpp>

#include "coder/tools/registry.h"
#include "coder/tools/tools.h"
#include "lib/afs/policy.h"
#include "lib/llm/providers/providers.h"
#include "lib/llm/registry.h"
#include "lib/llm/retry_provider.h"
#include "server/app/wiring.h"
#include "server/config/manager.h"
#include "server/db/sessionstore/session_tree_store.h"
#include "server/events/bus.h"
#include "server/persona/gate.h"
#include "server/shared/home/instance_lock.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// How long after its time limit a tool call that does not stop is waited for,
// at most.
constexpr std::chrono::milliseconds kToolCallGrace = 10s;

// An owner-less view of a collaborator that outlives every user of the
// pointer (the composition keeps it).
template <typename T>
std::shared_ptr<T> Borrowed(T* p) {
  // The aliasing constructor with an empty owner stores the address without a control block, so
  // dropping the last copy deletes nothing. A null p gives a shared_ptr that tests false.
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

// True for "" and a JSON object without members: no overrides.
bool NoOverrides(const std::string& text) {
  // Blank text is settled before parsing, because the parser would treat it as malformed JSON.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  // With exceptions off, malformed text parses to a discarded value, which is not an object. The
  // answer is then false, so the text goes on to the real override parser and its error gets
  // logged instead of being taken for "no overrides".
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() && parsed.empty();
}

// A platform dispatcher as a run function of the coding agent's tools.
coder::embed::CustomToolExecutor DispatchAsExecutor(platform::CoderDispatcher dispatch) {
  // The dispatcher is moved into the closure, so the executor can be copied and used after the
  // CoderTools it came from is gone. A failed dispatch becomes an outcome with its error set, not
  // a failure of the executor itself.
  return [dispatch = std::move(dispatch)](const Context& ctx, std::string_view call_id, std::string_view name,
                                          std::string_view args) {
    Result<llm::tools::ToolResult> r = dispatch(ctx, call_id, name, args);
    if (!r) return coder::agent::ToolOutcome{.error = r.error()};
    return coder::agent::ToolOutcome{.result = std::move(*r)};
  };
}

}  // namespace

// Puts the prompt together in a fixed order: identity, best practice, tool block, then the blocks
// of the extensions. Null extensions are allowed and lead to the built-in identity.
std::string CoderSystemPrompt(const RunnerExtensions* extensions, const log::Logger& logger) {
  std::string identity;
  size_t total_files = 0;
  if (extensions != nullptr) {
    for (const auto& fn : extensions->coder_identity) {
      if (!fn) continue;
      WorkspacePrompt workspace = fn();
      // The largest count seen serves just to pick the warning below: files were loaded but gave
      // no identity, or there were no files at all.
      total_files = std::max(total_files, workspace.total_files);
      // The first source with a non-empty identity wins and later ones are not called. An empty
      // one leaves identity empty, so the search goes on.
      if (!(identity = std::move(workspace.identity)).empty()) break;
    }
  }
  if (identity.empty()) {
    if (total_files > 0) {
      logger.Warn("Workspace files loaded but SOUL.md not found; using default identity",
                  {{"total_files", static_cast<int64_t>(total_files)}});
    } else {
      logger.Warn("No workspace context files available; using default identity");
    }
    identity = std::string(kCoderIdentity);
  } else {
    logger.Info("SOUL.md loaded into coder system prompt", {{"len", static_cast<int64_t>(identity.size())}});
  }
  std::string prompt = identity + "\n\n" + std::string(kCoderBestPractice) + "\n" + std::string(kCoderToolBlock);
  if (extensions != nullptr) {
    for (const auto& fn : extensions->coder_prompt_blocks) {
      if (!fn) continue;
      // An empty block adds nothing, not even the separating blank line.
      if (std::string block = fn(); !block.empty()) prompt += "\n\n" + block;
    }
  }
  return prompt;
}

// Returns a judge owned by set, so the pointer is good for as long as set keeps it, and it is
// never null on the paths here that build AllowAll. The coder flag changes the log wording and
// nothing else.
judge::Judge* BuildJudge(const config::Manager* cfg, events::Bus* bus, const log::Logger& logger, TaskRunnerSet& set,
                         bool coder) {
  const std::string prefix = coder ? "Coder " : "";
  const std::string key = cfg != nullptr ? cfg->GetSecret("judge.api_key") : std::string();
  // A null cfg also yields an empty key and leaves here, which is why the code below dereferences
  // cfg without a check.
  if (key.empty()) {
    if (!coder) logger.Info("Judge: AllowAll (no judge.api_key set)");
    return set.Keep(std::make_unique<judge::AllowAll>());
  }
  std::string provider_name = cfg->GetString("judge.provider");
  if (provider_name.empty()) provider_name = "anthropic";
  std::string model = cfg->GetString("judge.model");
  // The default model follows the provider: with both settings empty the pair is anthropic and
  // claude-haiku-4-5-20251001, while provider "openai" without a model gives gpt-4o-mini. A model
  // that is set is kept whatever the provider.
  if (model.empty()) model = provider_name == "anthropic" ? "claude-haiku-4-5-20251001" : "gpt-4o-mini";

  std::unique_ptr<llm::Provider> inner;
  if (provider_name == "anthropic") {
    inner = llm::providers::NewAnthropic(key);
  } else {
    // Every provider name other than "anthropic" takes this branch, so a differently named service
    // is reached through the OpenAI client, with judge.base_url pointing to it.
    std::vector<llm::providers::openai::RequestOption> options{llm::providers::openai::WithTimeout(30s)};
    if (std::string base = cfg->GetString("judge.base_url"); !base.empty()) {
      options.push_back(llm::providers::openai::WithBaseURL(base));
    }
    Result<std::unique_ptr<llm::providers::openai::Client>> created =
        llm::providers::NewOpenAI(key, std::move(options));
    if (!created) {
      logger.Error(prefix + "Judge: failed to create OpenAI provider", {{"error", created.error()}});
      logger.Warn(prefix + "Judge: AllowAll (provider init failed despite api_key being set)");
      return set.Keep(std::make_unique<judge::AllowAll>());
    }
    inner = std::move(*created);
  }
  // The judge below takes the provider by reference, so the retrying wrapper has to be in set
  // first. The wrapper in turn owns the actual client.
  auto* provider = set.Keep(std::make_unique<llm::RetryProvider>(
      std::shared_ptr<llm::Provider>(std::move(inner)),
      llm::RetryOptions{.max_attempts = 3, .initial_backoff = 1s, .max_backoff = 30s}));

  judge::Config config = judge::DefaultConfig();
  config.model = model;
  config.provider = provider_name;
  // Blank text and {} skip the parser, so no "loaded" line with a count of 0 is logged. Overrides
  // that fail to parse leave the default ones in place and the judge is still built.
  if (std::string overrides = cfg->GetString(std::string(kRiskOverridesKey)); !NoOverrides(overrides)) {
    Result<std::vector<judge::RiskOverride>> parsed = judge::ParseRiskOverrides(overrides);
    if (!parsed) {
      logger.Error(coder ? "invalid judge.risk_overrides for coder, ignoring" : "invalid judge.risk_overrides, ignoring",
                   {{"error", parsed.error()}});
    } else {
      logger.Info("Judge risk overrides loaded", {{"count", static_cast<int64_t>(parsed->size())}});
      config.risk_overrides = std::move(*parsed);
    }
  }
  judge::Judge* j = set.Keep(judge::NewLLMJudge(*provider, bus, std::move(config), logger));
  logger.Info(prefix + "LLM Judge enabled", {{"model", model}, {"provider", provider_name}});
  return j;
}

// Null means there is no platform layer to add: no toolkit, a failed conversion or an empty tool
// list. The caller then simply goes without that layer.
std::shared_ptr<coder::agent::ToolRegistry> BuildPlatformCoderRegistry(const platform::Toolkit* toolkit,
                                                                       const log::Logger& logger) {
  if (toolkit == nullptr) return nullptr;
  Result<platform::CoderTools> tools = toolkit->ForCoder();
  if (!tools) {
    logger.Error("Failed to convert platform tools for coder registry", {{"error", tools.error()}});
    return nullptr;
  }
  if (tools->defs.empty()) return nullptr;
  auto registry = std::make_shared<coder::tools::Registry>();
  const coder::embed::CustomToolExecutor executor = DispatchAsExecutor(tools->dispatch);
  for (const llm::tools::ToolDef& def : tools->defs) {
    // The run function of a registry entry is not told the tool's name, while the dispatcher needs
    // it, so each closure carries its own copy. Capturing def by reference would dangle, since
    // tools ends with this function.
    Status st = registry->Register(
        def, [executor, name = def.name](const Context& ctx, std::string_view call_id, std::string_view args) {
          return executor(ctx, call_id, name, args);
        });
    if (!st) logger.Warn("Failed to register platform tool in coder registry", {{"tool", def.name}});
  }
  logger.Info("Platform tools built for coder registry", {{"count", static_cast<int64_t>(tools->defs.size())}});
  return registry;
}

// Wraps the registries from the inside out: default tools, then platform and extension tools
// beside them in a composite, then the time limit, then the judged registry that the agent sees.
// Returns nullopt only when the default registry cannot be built. The registry handed back is
// borrowed, so set must outlive the HostToolSet.
std::optional<coder::embed::HostToolSet> BuildHostToolSet(const BuildContext& build,
                                                          gateway::loop::EscalationHandler* escalation,
                                                          const platform::Toolkit* toolkit,
                                                          const RunnerExtensions* extensions, TaskRunnerSet& set) {
  const log::Logger& logger = build.logger;
  auto* policy = set.Keep(std::make_unique<afs::Policy>(build.workspace_dir.empty() ? "." : build.workspace_dir));
  coder::tools::Options tool_options;
  if (build.config != nullptr) tool_options.exec_timeout_max_sec = build.config->GetInt(kExecTimeoutMaxKey);
  Result<std::unique_ptr<coder::tools::Registry>> defaults = coder::tools::NewDefaultRegistry(*policy, tool_options);
  if (!defaults) {
    logger.Error("Failed to build default coder registry for HostToolSet", {{"error", defaults.error()}});
    return std::nullopt;
  }
  coder::agent::ToolRegistry* inner = set.Keep(std::move(*defaults));

  std::vector<coder::agent::ToolRegistry*> layers{inner};
  if (auto platform_registry = BuildPlatformCoderRegistry(toolkit, logger)) {
    layers.push_back(platform_registry.get());
    // The set takes unique pointers, so the shared_ptr is boxed in one. Moving it does not move
    // the registry, and the raw pointer already in layers stays good.
    set.Keep(std::make_unique<std::shared_ptr<coder::agent::ToolRegistry>>(std::move(platform_registry)));
  }
  std::string prompt = toolkit != nullptr ? toolkit->SystemPrompt() : std::string();
  std::vector<std::function<std::optional<std::string>(std::string_view)>> extra_risks;
  if (extensions != nullptr) {
    for (const auto& fn : extensions->host_tools) {
      if (!fn) continue;
      std::optional<HostRegistry> extra = fn(build);
      // An extension without a registry is passed over whole: its prompt and risk function are
      // dropped too, as they would describe tools that are not there.
      if (!extra || extra->registry == nullptr) continue;
      // The raw pointer has to be taken before the shared_ptr is moved into set a few lines down;
      // afterwards extra->registry is null.
      layers.push_back(extra->registry.get());
      if (extra->risk_of) extra_risks.push_back(std::move(extra->risk_of));
      if (!extra->system_prompt.empty()) prompt += "\n" + extra->system_prompt;
      set.Keep(std::make_unique<std::shared_ptr<coder::agent::ToolRegistry>>(std::move(extra->registry)));
    }
  }
  // With the default registry alone no composite is needed and inner stays as it is.
  if (layers.size() > 1) {
    auto* composite = set.Keep(std::make_unique<coder::tools::CompositeRegistry>());
    for (coder::agent::ToolRegistry* layer : layers) composite->Add(*layer);
    inner = composite;
  }

  // No call holds the run (and its lane) for good: the longest a command may
  // run bounds every tool's call, and a call that ignores its end is given
  // up a little later. Such a call keeps the generation until it returns, so
  // neither the lane nor a settings change waits for it.
  coder::tools::ApplyDefaults(tool_options);
  // Read after ApplyDefaults, because without a config the field was never filled in from a
  // setting.
  const std::chrono::milliseconds limit = std::chrono::seconds(tool_options.exec_timeout_max_sec);
  // The grace is never longer than the limit itself: a limit of 5 s gives 5 s of grace, so a call
  // is given up after about 10 s, while a limit of 600 s gives the full 10 s, about 610 s in all.
  inner = set.Keep(std::make_unique<coder::tools::TimeLimitRegistry>(*inner, limit, std::min(limit, kToolCallGrace),
                                                                     build.generation));

  const persona::Gate* gate = set.Keep(std::make_unique<persona::Gate>(nullptr, build.bus, logger));
  judge::Judge* judge = BuildJudgeForCoder(build.config, build.bus, logger, set);
  agent::coder::JudgedRegistryOptions options;
  options.shutdown = build.ctx;
  agent::coder::ToolkitLookup lookup;
  if (toolkit != nullptr) {
    options.risk_map = toolkit->RiskMap();
    // The lookup keeps the plain toolkit pointer, so the toolkit must outlive the judged registry.
    // Without a toolkit the lookup stays an empty function.
    lookup = [toolkit](std::string_view name) { return toolkit->Get(name); };
  }
  if (!extra_risks.empty()) {
    // The first registry that knows the tool answers, in layer order.
    options.risk_lookup = [risks = std::move(extra_risks)](std::string_view name) -> std::optional<std::string> {
      for (const auto& risk_of : risks) {
        if (std::optional<std::string> risk = risk_of(name)) return risk;
      }
      return std::nullopt;
    };
  }
  // Being outermost, this registry gets each call first, and the time limit covers just the call
  // it passes down, not the time it spends on a decision of its own.
  auto* judged = set.Keep(std::make_unique<agent::coder::JudgedRegistry>(*inner, *judge, escalation, build.bus, logger,
                                                                         gate, std::move(lookup), std::move(options)));
  return coder::embed::HostToolSet{.registry = Borrowed<coder::agent::ToolRegistry>(judged),
                                   .system_prompt = std::move(prompt)};
}

// Returns nullopt when there is no configuration or compaction is switched off. Otherwise
// llm_provider is set only for a provider that differs from the main one and is found in the map.
std::optional<agent::coder::CompactionConfig> BuildCompactionConfig(const BuildContext& build) {
  const config::Manager* cfg = build.config;
  const log::Logger& logger = build.logger;
  if (cfg == nullptr) return std::nullopt;
  if (!cfg->GetBool("compaction.enabled")) {
    logger.Info("Coder compaction disabled via compaction.enabled=false");
    return std::nullopt;
  }
  agent::coder::CompactionConfig c;
  c.reserve_tokens = static_cast<int>(cfg->GetInt("compaction.reserve_tokens"));
  c.keep_last_n_turns = static_cast<int>(cfg->GetInt("compaction.keep_turns"));
  c.context_window = static_cast<int>(cfg->GetInt("compaction.context_window"));
  c.model = cfg->GetString("compaction.model");
  c.provider = cfg->GetString("compaction.provider");
  if (!c.provider.empty() && c.provider != build.provider.provider) {
    // Without a map the iterator is a mere placeholder; the null check on the next line comes
    // first, so it is never compared or dereferenced.
    const auto it = build.providers != nullptr ? build.providers->find(c.provider) : ProviderMap::const_iterator{};
    if (build.providers != nullptr && it != build.providers->end()) {
      c.llm_provider = it->second;
      // The main model's name means nothing to another provider: without a
      // compaction model, that provider's own model summarises.
      if (c.model.empty()) c.model = TryResolveProvider(*cfg, c.provider).model;
    } else {
      logger.Warn("Compaction provider not found in provider map; falling back to main provider",
                  {{"provider", c.provider}});
      // Clearing the name gives the same provider choice as a config that never named one.
      c.provider.clear();
    }
  }
  logger.Info("Coder compaction enabled", {{"model", c.model},
                                           {"provider", c.provider},
                                           {"reserve_tokens", c.reserve_tokens},
                                           {"keep_last_n_turns", c.keep_last_n_turns},
                                           {"context_window", c.context_window}});
  return c;
}

// Keeps the reserve smaller than the context window by checking the new value of one against the
// configured value of the other. Any key but the reserve's is treated as the window. The order of
// two changes thus matters: with a window of 100000, raising the reserve to 150000 is refused
// until the window has been raised above 150000.
Status ValidateCompactionSetting(const config::Manager& config, std::string_view key, std::string_view value) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole text must be a number: "12k" stops at the k, and a number too large for 64 bits sets
  // ec. Both pass here.
  if (ec != std::errc() || end != value.data() + value.size()) return OkStatus();  // the type check's to refuse
  // The refusal carries its reason, which config.set answers.
  auto refuse = [key](std::string reason) { return Fail(config::store::MakeValidationError(std::string(key), reason)); };
  if (key == kCompactionReserveKey) {
    const int64_t window = config.GetInt(std::string(kCompactionWindowKey));
    // Passing this check does not end the matter: a reserve that fits the model's window still has
    // to meet the minimum further down.
    if (n > 0 && window <= 0) {
      // Automatic window: the one the coding agent uses for the main model.
      const ProviderEnv main = ResolveProviderFromConfig(config);
      const int model_window = coder::embed::ResolveContextWindow(
          coder::embed::CompactionConfig{.model = main.model, .provider = main.provider});
      if (n >= model_window) {
        return refuse(std::format("must be less than the context window of {} ({} tokens)", main.model,
                                  model_window));
      }
    }
    if (n <= 0) {
      // Automatic means the default reserve, which a set window must exceed
      // as much as a reserve given outright.
      if (window > 0 && coder::embed::kDefaultReserveTokens >= window) {
        return refuse(std::format("0 (automatic) reserves {} tokens, which is not less than {} ({})",
                                  coder::embed::kDefaultReserveTokens, kCompactionWindowKey, window));
      }
      return OkStatus();
    }
    if (n < coder::embed::kMinReserveTokens) {
      return refuse(std::format("must be 0 (automatic) or at least {}", coder::embed::kMinReserveTokens));
    }
    // Equality is refused too: with a window of 100000, a reserve of 100000 fails and 99999
    // passes.
    if (window > 0 && n >= window) return refuse(std::format("must be less than {} ({})", kCompactionWindowKey, window));
    return OkStatus();
  }
  if (n <= 0) return OkStatus();  // 0: the model's own window
  const int64_t reserve = config.GetInt(std::string(kCompactionReserveKey));
  // A reserve of 0 or less stands for the default, so the window is compared with what would
  // really be held back. With a reserve of 20000, a window of 20000 is refused and 20001 passes,
  // the same strict bound as on the reserve's side.
  const int64_t effective = reserve > 0 ? reserve : coder::embed::kDefaultReserveTokens;
  if (n <= effective) {
    return refuse(std::format("must be 0 (automatic) or more than the reserved {} tokens", effective));
  }
  return OkStatus();
}

// Uses the parser that BuildJudge reads the setting with, and passes its message on as the reason
// for the refusal.
Status ValidateRiskOverrides(std::string_view value) {
  Result<std::vector<judge::RiskOverride>> parsed = judge::ParseRiskOverrides(value);
  if (!parsed) return Fail(config::store::MakeValidationError(std::string(kRiskOverridesKey), parsed.error().message()));
  return OkStatus();
}

// Fills the config from the provider, the settings and the extensions. The result holds borrowed
// pointers to sessions and to objects in set, so both must outlive every run that uses it.
agent::coder::CoderConfig BuildCoderConfig(const BuildContext& build, CoderSessionStore* sessions,
                                           gateway::loop::EscalationHandler* escalation,
                                           const platform::Toolkit* toolkit, const RunnerExtensions* extensions,
                                           TaskRunnerSet& set) {
  const config::Manager* cfg = build.config;
  const log::Logger& logger = build.logger;
  agent::coder::CoderConfig c;
  c.provider_name = build.provider.provider;
  c.model = build.provider.model;
  c.api_key = build.provider.api_key;
  c.base_url = build.provider.base_url;

  // The first non-empty choice wins: coder.session_dir, then paths.sessions, then the home
  // directory. If that cannot be resolved either, session_dir stays empty and a warning is logged.
  std::string session_dir = cfg != nullptr ? cfg->GetString("coder.session_dir") : std::string();
  if (session_dir.empty() && cfg != nullptr) session_dir = cfg->GetString("paths.sessions");
  if (session_dir.empty()) {
    Result<std::string> home = shared::home::OstrelHome();
    if (home) {
      session_dir = *home;
    } else {
      logger.Warn("Failed to resolve state dir for coder sessions", {{"error", home.error()}});
    }
  }
  c.session_dir = std::move(session_dir);

  std::string workspace =
      ConfiguredWorkspaceDir(cfg != nullptr ? cfg->GetString(std::string(kCoderWorkspaceKey)) : std::string(), logger,
                             /*create=*/true);
  if (workspace.empty()) workspace = build.workspace_dir;
  c.workspace_dir = workspace;
  if (build.providers != nullptr) {
    // A provider missing from the map leaves llm_provider unset; the name, model, key and base URL
    // copied above are still there.
    if (auto it = build.providers->find(build.provider.provider); it != build.providers->end()) {
      c.llm_provider = it->second;
    }
  }
  c.system_prompt = CoderSystemPrompt(extensions, logger);
  c.session_store = Borrowed<coder::agent::SessionStore>(sessions);
  // The lane's done hook stores a successful run's last save with its
  // outcome (gateway::runhooks::RunHooks::OnTaskDone).
  c.leave_last_save = sessions != nullptr;

  // The tools get a copy of the build context with the coder's own workspace, so that the file
  // policy is rooted there. The extension hooks below still receive the unchanged build.
  BuildContext tools_build = build;
  tools_build.workspace_dir = workspace;
  // The host tool set already includes the platform tools, so they are registered separately only
  // when it could not be built.
  if (std::optional<coder::embed::HostToolSet> host = BuildHostToolSet(tools_build, escalation, toolkit, extensions, set)) {
    c.tools_from_host = std::move(*host);
    logger.Info("Coder ToolsFromHost configured (unified tool set)");
  } else if (toolkit != nullptr) {
    Result<platform::CoderTools> tools = toolkit->ForCoder();
    if (!tools) {
      logger.Error("Failed to build platform tools for Coder; platform tools disabled", {{"error", tools.error()}});
    } else if (!tools->defs.empty()) {
      c.custom_tools = tools->defs;
      c.custom_tool_executor = DispatchAsExecutor(tools->dispatch);
      c.system_prompt_extra = tools->system_prompt;
      logger.Info("Platform tools registered for Coder agent (fallback)",
                  {{"count", static_cast<int64_t>(tools->defs.size())}});
    }
  }
  if (extensions != nullptr) {
    for (const auto& fn : extensions->coder_before_run) {
      if (!fn) continue;
      // Two checks are needed: the extension may return no hook, or an optional that holds an
      // empty function.
      if (std::optional<coder::embed::BeforeRun> hook = fn(build); hook && *hook) {
        c.early_before_run_hooks.push_back(std::move(*hook));
      }
    }
    for (const auto& fn : extensions->coder_transcript) {
      if (!fn) continue;
      if (agent::coder::TranscriptHookFn hook = fn(build)) c.transcript_hook_fns.push_back(std::move(hook));
    }
  }
  c.compaction = BuildCompactionConfig(build);
  return c;
}

}  // namespace ostrel::app
