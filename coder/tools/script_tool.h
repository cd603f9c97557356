#pragma once

// Tools the coding agent makes for itself from scripts in its workspace.
//
// A script tool runs one child process per call: the interpreter with the
// script's absolute path as its one argument, in the workspace root, with the
// scrubbed tool environment plus OSTREL_TOOL_CALL_ID (the call id) and, when
// the call has a deadline at least a second away, OSTREL_TIMEOUT_SEC (whole
// seconds left). The call's raw JSON arguments arrive on standard input; the
// script answers with one JSON object {"output", "details", "error"} on
// standard output. The process is killed when the call's context ends.
//
// `create_agent_tool` registers such a tool into the run's mutable registry
// layer and on request persists it: the script is copied to
// .ostrel-coder/tools/<name><extension> and recorded in the manifest
// .ostrel-coder/tools/manifest.json, from which later runs load it again.
// Every path written (the tools directory, the copies, the manifest) is
// resolved for writing through the workspace policy and opened without
// following a final link; the manifest is replaced atomically, and updates
// of one manifest are serialised within the process.
//
// Everything here is safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coder/tools/registry.h"
#include "lib/afs/policy.h"
#include "lib/runtime/context.h"

namespace ostrel::coder::tools {

// The interpreters allowed when a run names none.
inline const std::vector<std::string> kDefaultAllowedInterpreters = {"bash", "python3"};

// Names neither create_agent_tool nor the persisted-tool loader accept.
inline constexpr std::string_view kReservedToolNames[] = {"read", "write",    "edit", "exec",
                                                          "grep", "find",     "ls",   "truncate",
                                                          "create_agent_tool"};

struct ScriptTool {
  std::string interpreter;  // looked up on the search path
  std::string script_path;  // absolute
  std::string workspace;    // the working directory

  // Runs the script for one call. The answer is the script's parsed answer
  // (whatever its exit status), else the failure text "error: script failed:
  // <why>[\nstderr: <at most 500 bytes>]", else (a clean exit with output that
  // is not JSON) the protocol reminder. Never an error outcome.
  ToolResult Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                     std::string_view args) const;
};

struct CreateAgentToolOpts {
  Registry& registry;  // the run's mutable layer
  const afs::Policy& policy;
  std::vector<std::string> allowed_interpreters;  // empty: kDefaultAllowedInterpreters
  bool require_approval_for_persist = false;
};

// The definition of "create_agent_tool".
ToolDef CreateAgentToolDef();

// The run function of create_agent_tool: validates the request, registers
// the script tool into `opts.registry` and, with "persist", copies the
// script and records it in the manifest. Failures are error results; a
// failure after registration leaves the tool registered for the run.
ToolResult CreateAgentToolExecute(const Context& ctx, std::string_view call_id, std::string_view args,
                                  const CreateAgentToolOpts& opts);

// One manifest entry. JSON keys in this order: "name", "scriptPath"
// (relative to the workspace root), "description", "parameters" (raw JSON),
// "interpreter" and "version" (both left out when empty).
struct PersistedToolEntry {
  std::string name;
  std::string script_path;
  std::string description;
  std::string parameters;  // compact JSON text
  std::string interpreter;
  std::string version;
};

// {"version", "tools"}, written with two-space indentation and no final line
// feed.
struct PersistedManifest {
  std::string version = "1.0";
  std::vector<PersistedToolEntry> tools;
};

// <workspace root>/.ostrel-coder/tools/manifest.json.
std::string ManifestPath(std::string_view workspace_root);

// The manifest of the policy's workspace; nullopt when there is none.
// Errors: a read failure, or "invalid manifest: <cause>".
[[nodiscard]] Result<std::optional<PersistedManifest>> LoadPersistedManifest(const afs::Policy& policy);

// Writes the manifest atomically, creating the tools directory (0755 before
// the umask). A tools directory or manifest path that leads outside the
// workspace is refused with the policy's error.
[[nodiscard]] Status SavePersistedManifest(const afs::Policy& policy, const PersistedManifest& manifest);

// Adds `entry` to the manifest (made with version "1.0" when missing); an
// entry of the same name is replaced in place, so re-creating a persisted
// tool leaves one entry. Load, change and save run under a per-manifest lock.
[[nodiscard]] Status AddPersistedTool(const afs::Policy& policy, const PersistedToolEntry& entry);

// Copies the script at the absolute `script_path` to
// .ostrel-coder/tools/<name><extension> (".sh" when the script has no
// extension), mode 0755 for a new copy; returns the copy's path relative to
// the workspace root.
[[nodiscard]] Result<std::string> CopyScriptIntoToolsDir(const afs::Policy& policy, std::string_view name,
                                                         const std::string& script_path);

// Registers every usable manifest entry into `registry`. Skipped silently:
// entries without a name or script path, reserved names, a name already
// loaded from an earlier entry, script paths that do not resolve for writing,
// and entries whose interpreter (stored, or inferred from the extension) is
// missing or not one of `allowed_interpreters` (empty: the default list). A
// registration failure ends the loading with "persisted tool \"<name>\":
// <cause>"; no manifest is no error.
[[nodiscard]] Status LoadPersistedTools(const afs::Policy& policy, Registry& registry,
                                        const std::vector<std::string>& allowed_interpreters);

}  // namespace ostrel::coder::tools
