#pragma once

// The coding agent as the server builds it from the configuration: its
// CoderConfig (provider, workspace and session directories, system prompt,
// the conversation store, the host tool set behind the judge, the memory
// hooks and the compaction settings), the host tool set itself (the coding
// tools, the platform toolkit's tools and any further registries, all behind
// one JudgedRegistry), the judge every model-reviewed tool call goes to, and
// the extension points through which later components add to all of this.
//
// The builders run on the thread of start-up or of a rebuild; what they build
// serves concurrent runs. Each build is new: a rebuild never changes what a
// running run holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coder/agent/session_store.h"
#include "coder/embed/embed.h"
#include "lib/runtime/log.h"
#include "server/agent/coder/coder_runner.h"
#include "server/agent/coder/judged_registry.h"
#include "server/app/adapters.h"
#include "server/app/providers.h"
#include "server/app/runners.h"
#include "server/judge/judge.h"
#include "server/platform/toolkit.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config
namespace ostrel::db::sessionstore {
class SessionTreeStore;
}  // namespace ostrel::db::sessionstore
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events
namespace ostrel::gateway::loop {
class EscalationHandler;
}  // namespace ostrel::gateway::loop

namespace ostrel::app {

// The coding agent's identity when the workspace gives none.
inline constexpr std::string_view kCoderIdentity =
    "You are Ostrel, a personal AI operations platform that runs entirely on your owner's machine. You are their "
    "always-on assistant for coding, research, writing, scheduling and any task that benefits from persistence and "
    "context.\n\n"
    "You remember conversations across sessions and channels, adapt to your owner's preferences, style and "
    "workflow, and keep their data local unless told otherwise.\n\n"
    "You can:\n"
    "- Read, write, edit and search files in the workspace\n"
    "- Run shell commands and programs\n"
    "- Write, review and debug code\n"
    "- Research current topics online and save findings to memory\n"
    "- Schedule recurring tasks and automated workflows\n"
    "- Keep persistent memory of what matters\n"
    "- Work across channels such as the desktop, Telegram and the CLI\n\n"
    "Be thorough and precise: break tasks into steps, use the right tools and verify your work.";

inline constexpr std::string_view kCoderBestPractice =
    "You follow best practices: read files before editing, use precise edits over full rewrites, verify your work, "
    "and keep responses concise.";

// The coding agent's built-in tools and how to use them.
inline constexpr std::string_view kCoderToolBlock =
    "\nAvailable tools:\n"
    "- read: read a file (path; optional offset and limit). Text files, and JPEG, PNG and GIF images, which are "
    "returned for viewing\n"
    "- write: create or overwrite a file (path and content in the same call; content is the full file body)\n"
    "- edit: replace text in a file (path, oldText, newText)\n"
    "- exec: run shell commands\n"
    "- grep: search file contents by regular expression or literal text (pattern; path, glob, ignoreCase, "
    "literal, context, limit)\n"
    "- find: find files by glob pattern (pattern; path, limit)\n"
    "- ls: list a directory (path, limit)\n"
    "- truncate: keep the head or tail of a file by lines or bytes (path, mode, lines or bytes)\n"
    "- workspace_info: the workspace root, home directory and platform (no arguments)\n\n"
    "Guidelines:\n"
    "- Use grep to search contents, find to discover files by pattern, ls to list directories\n"
    "- Read a file before editing it\n"
    "- Use edit for precise changes; its old text must match exactly\n"
    "- Use write only for new files or complete rewrites\n"
    "- Use exec only for shell behaviour the other tools do not cover\n"
    "- Use workspace_info when unsure about the workspace root or locations\n"
    "- Be concise\n"
    "- Show file paths clearly";

// What every builder of a runner generation sees: the configuration, the
// main provider, the provider map, the bus, the workspace directory.
struct BuildContext {
  const config::Manager* config = nullptr;
  ProviderEnv provider;
  const ProviderMap* providers = nullptr;
  events::Bus* bus = nullptr;
  std::string workspace_dir;
  log::Logger logger;
  // Ends when the server (or its database-bound services) stops.
  Context ctx = Context::Background();
  // The runner generation being built: a tool call given up by its time
  // limit keeps it until the call returns. Empty outside a generation.
  std::weak_ptr<const void> generation;
};

// One more registry of the host tool set, placed behind the coding tools and
// the platform tools (a plugin adapter), with the prompt text that describes
// it.
struct HostRegistry {
  std::shared_ptr<coder::agent::ToolRegistry> registry;
  std::string system_prompt;
  // The risk level of one of its tools, asked at each call (its tools may
  // change after the build); empty, or nullopt: the tool counts as
  // "critical".
  std::function<std::optional<std::string>(std::string_view name)> risk_of;
};

// The extension points of the runners. A component that joins the server
// appends to these lists in the wiring (Wire), before the first build; every
// build (start-up and each rebuild) calls them again, so what they add
// follows the configuration. Each function runs on the building thread under
// the rebuild lock.
struct RunnerExtensions {
  // Refreshes what the component keeps that depends on the configuration
  // (memory retriever, search dependencies, consolidation job), first in
  // every build.
  std::vector<std::function<void(const BuildContext&)>> refresh;
  // Fills each new platform toolkit: tools and prompt blocks (memory,
  // scheduling, web search, skills).
  std::vector<std::function<void(platform::Toolkit&, const BuildContext&)>> toolkit;
  // Further registries of the coding agent's host tool set (plugins); none
  // gives nullopt.
  std::vector<std::function<std::optional<HostRegistry>(const BuildContext&)>> host_tools;
  // The workspace's context files for the coding agent: the first answer
  // with a non-empty identity (SOUL.md) replaces kCoderIdentity; the count of
  // files says which warning is logged without one. Its blocks are unused
  // here (see coder_prompt_blocks).
  std::vector<std::function<WorkspacePrompt()>> coder_identity;
  // Blocks of the coding agent's system prompt after the tool block (project
  // files, skills), each after a blank line when not empty.
  std::vector<std::function<std::string()>> coder_prompt_blocks;
  // Before-run hooks of the coding runner that read only the run's context
  // and prompt (memory auto-recall): they start with the run, beside the
  // session's load.
  std::vector<std::function<std::optional<coder::embed::BeforeRun>(const BuildContext&)>> coder_before_run;
  // Transcript hooks of the coding runner (memory extraction).
  std::vector<std::function<agent::coder::TranscriptHookFn(const BuildContext&)>> coder_transcript;
};

// The coding agent's system prompt: the identity (kCoderIdentity unless an
// extension gives one), a blank line, kCoderBestPractice, a line break,
// kCoderToolBlock, then the extension blocks.
std::string CoderSystemPrompt(const RunnerExtensions* extensions, const log::Logger& logger);

// The judge of the tool loop and the coding agent: an LLM judge when
// "judge.api_key" is set (on "judge.provider", default "anthropic", with
// "judge.model", default "claude-haiku-4-5-20251001" for Anthropic and
// "gpt-4o-mini" otherwise, at "judge.base_url" when set), else AllowAll.
// "judge.risk_overrides" empty or an empty JSON object means no overrides;
// anything else is parsed as tool:level pairs and ignored when invalid. The
// parts are kept in `set`. `coder` chooses the coding agent's log texts.
judge::Judge* BuildJudge(const config::Manager* config, events::Bus* bus, const log::Logger& logger,
                         TaskRunnerSet& set, bool coder);
inline judge::Judge* BuildJudgeForCoder(const config::Manager* config, events::Bus* bus, const log::Logger& logger,
                                        TaskRunnerSet& set) {
  return BuildJudge(config, bus, logger, set, /*coder=*/true);
}

// The platform toolkit's tools as a coding-tool registry, or null when the
// toolkit is null or has no tools.
std::shared_ptr<coder::agent::ToolRegistry> BuildPlatformCoderRegistry(const platform::Toolkit* toolkit,
                                                                       const log::Logger& logger);

// The host tool set: the coding tools over the workspace's path policy, the
// platform tools and the extensions' registries, in that precedence, behind
// a JudgedRegistry with the judge, `escalation` (null: calls that need the
// user's approval are refused), the toolkit's risks and lookup, and a
// persona gate. nullopt when the coding tools cannot be built. Parts are
// kept in `set`.
std::optional<coder::embed::HostToolSet> BuildHostToolSet(const BuildContext& build,
                                                          gateway::loop::EscalationHandler* escalation,
                                                          const platform::Toolkit* toolkit,
                                                          const RunnerExtensions* extensions, TaskRunnerSet& set);

// The compaction settings from "compaction.*"; nullopt when
// "compaction.enabled" is false. A "compaction.provider" other than the main
// provider takes its provider object from the map (without one, the main
// provider is used and the name cleared).
std::optional<agent::coder::CompactionConfig> BuildCompactionConfig(const BuildContext& build);

// The longest a command of the coding agent may run, in seconds (the
// catalogue bounds it); a longer time limit a call asks for is cut to it.
inline constexpr std::string_view kExecTimeoutMaxKey = "coder.exec_timeout_max";

// The coding agent's own workspace; a leading "~" is the home directory,
// and a missing directory is made.
inline constexpr std::string_view kCoderWorkspaceKey = "coder.workspace_dir";

inline constexpr std::string_view kCompactionReserveKey = "compaction.reserve_tokens";
inline constexpr std::string_view kCompactionWindowKey = "compaction.context_window";

// The check config.set makes of a new kCompactionReserveKey or
// kCompactionWindowKey value against the other one, so that no value is
// saved that the coding agent then refuses on every run: a reserve is 0
// (automatic) or at least the agent's minimum and under a set window (under
// the window the agent uses for the main model when the window is
// automatic); a window is 0 (automatic) or above the reserve (the default
// one when it is automatic).
[[nodiscard]] Status ValidateCompactionSetting(const config::Manager& config, std::string_view key,
                                               std::string_view value);

// The judge's tool risk overrides: a JSON map of tool names to levels, or
// the environment's "tool:level" pairs.
inline constexpr std::string_view kRiskOverridesKey = "judge.risk_overrides";

// The check config.set makes of a new kRiskOverridesKey value: what the
// judge could not use is refused with the parser's reason, rather than
// saved and then ignored.
[[nodiscard]] Status ValidateRiskOverrides(std::string_view value);

// The coding agent's whole configuration (see the header comment). Its
// llm_provider is null when the provider map has no main provider. Parts
// are kept in `set`.
agent::coder::CoderConfig BuildCoderConfig(const BuildContext& build, CoderSessionStore* sessions,
                                           gateway::loop::EscalationHandler* escalation,
                                           const platform::Toolkit* toolkit, const RunnerExtensions* extensions,
                                           TaskRunnerSet& set);

}  // namespace ostrel::app
