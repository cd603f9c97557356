#pragma once

// The built-in workspace tools of the coding agent and the registry that
// holds them. Each tool function takes the call's context, the workspace path
// policy, the call id (unused by these tools), the raw JSON arguments and a
// copy of the options, and reports every failure inside its result ("error:
// " and the error flag); none throws. The tools keep no state between calls
// and are safe from any thread.
//
// Paths go through the policy: read, grep, find and ls resolve for reading
// (paths outside the workspace that are not sensitive are allowed); write,
// edit and truncate resolve for writing (the workspace only) and open the
// real location of the path without following a final link, so a link made
// in the workspace cannot lead a write outside it.

#include <memory>
#include <string>
#include <string_view>

#include "coder/tools/registry.h"
#include "lib/afs/policy.h"
#include "lib/runtime/context.h"

namespace ostrel::coder::tools {

// Text with a line window, or an image (JPEG, PNG, GIF) for the model.
ToolResult ReadTool(const Context& ctx, const afs::Policy& policy, std::string_view call_id,
                    std::string_view args, Options options);
// Creates or replaces a whole file.
ToolResult WriteTool(const Context& ctx, const afs::Policy& policy, std::string_view call_id,
                     std::string_view args, Options options);
// Replaces one occurrence of a text, exactly or tolerantly; the details carry
// the line diff ({"diff", "firstChangedLine"}).
ToolResult EditTool(const Context& ctx, const afs::Policy& policy, std::string_view call_id,
                    std::string_view args, Options options);
// Runs a shell command in the workspace root with the scrubbed tool
// environment; its whole process group dies at the time limit.
ToolResult ExecTool(const Context& ctx, const afs::Policy& policy, std::string_view call_id,
                    std::string_view args, Options options);
// Searches file contents by RE2 pattern or literal text.
ToolResult GrepTool(const Context& ctx, const afs::Policy& policy, std::string_view call_id,
                    std::string_view args, Options options);
// Searches file paths by glob pattern.
ToolResult FindTool(const Context& ctx, const afs::Policy& policy, std::string_view call_id,
                    std::string_view args, Options options);
// Lists a directory.
ToolResult LsTool(const Context& ctx, const afs::Policy& policy, std::string_view call_id,
                  std::string_view args, Options options);
// Cuts a file to its first or last lines or bytes.
ToolResult TruncateFileTool(const Context& ctx, const afs::Policy& policy, std::string_view call_id,
                            std::string_view args, Options options);
// "Current environment:\n" and {"home_dir", "platform", "workspace_root"}.
ToolResult WorkspaceInfoTool(const Context& ctx, std::string_view platform, std::string_view home_dir,
                             std::string_view workspace_root, std::string_view call_id, std::string_view args);

// A registry with the nine built-in tools under their fixed names and
// definitions: read, write, edit, exec, grep, find, ls, truncate and
// workspace_info. `policy` is borrowed and must outlive the registry; the
// options get their defaults applied and each call works on a copy.
// A call made under a context from WithWorkspace works in that context's
// workspace instead (paths, exec's directory, workspace_info).
[[nodiscard]] Result<std::unique_ptr<Registry>> NewDefaultRegistry(const afs::Policy& policy, Options options);

// `ctx` with its own workspace for the default tools: a run that works in a
// subdirectory of the registry's root gives its calls this, so relative
// paths, writes and commands land there, not in the root.
Context WithWorkspace(const Context& ctx, std::shared_ptr<const afs::Policy> policy);

}  // namespace ostrel::coder::tools
