#pragma once

// The eight built-in tools of the agent loop: three small demonstration tools
// ("get_time", "echo", "dangerous_echo") and five workspace tools that read,
// write and list files, run shell commands and describe the environment.
// Every path goes through the workspace path policy: reads may reach any
// path that is not blocked as sensitive, writes only paths inside the
// workspace root. Commands run in the workspace root with an environment
// reduced to an allowlist, so the server's secrets (bearer token, keys,
// database password) never reach a command the model chose.
//
// The functions hold only the policy or environment they were built with
// (copied) and may run from many calls at once.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/afs/policy.h"
#include "lib/llm/tools/tool.h"
#include "server/gateway/loop/tool.h"

namespace ostrel::gateway::bootstrap {

inline constexpr std::string_view kGetTime = "get_time";
inline constexpr std::string_view kEcho = "echo";
inline constexpr std::string_view kDangerousEcho = "dangerous_echo";
inline constexpr std::string_view kReadFile = "read_file";
inline constexpr std::string_view kWriteFile = "write_file";
inline constexpr std::string_view kListDirectory = "list_directory";
inline constexpr std::string_view kRunCommand = "run_command";
inline constexpr std::string_view kWorkspaceInfo = "workspace_info";

inline constexpr size_t kMaxFileBytes = 524288;  // read and written at most
inline constexpr size_t kMaxListEntries = 500;
inline constexpr std::chrono::seconds kCommandTimeout{30};
inline constexpr size_t kMaxCommandOutput = 65536;

using FuncMap = std::map<std::string, llm::tools::ExecutorFunc>;

// "get_time", "echo", "dangerous_echo", in that order.
std::vector<loop::ToolDef> DefaultToolDefs();
loop::ToolDef ReadFileDef();
loop::ToolDef WriteFileDef();
loop::ToolDef ListDirectoryDef();
loop::ToolDef RunCommandDef();
loop::ToolDef WorkspaceInfoDef();
// DefaultToolDefs, then read_file, write_file, list_directory, run_command,
// workspace_info.
std::vector<loop::ToolDef> AllToolDefs();

// The three demonstration tools.
FuncMap DefaultToolFuncs();

llm::tools::ExecutorFunc ReadFileFunc(const afs::Policy& policy);
llm::tools::ExecutorFunc WriteFileFunc(const afs::Policy& policy);
llm::tools::ExecutorFunc ListDirectoryFunc(const afs::Policy& policy);

struct RunCommandOptions {
  // The command is killed (with every process it started) after this long.
  std::chrono::nanoseconds timeout = kCommandTimeout;
  // The output text is cut after this many bytes.
  size_t max_output = kMaxCommandOutput;
};
llm::tools::ExecutorFunc RunCommandFunc(const afs::Policy& policy, RunCommandOptions options = {});

// "Current environment:\n" and the facts as indented JSON.
llm::tools::ExecutorFunc WorkspaceInfoFunc(afs::EnvContext env);

// All eight, with "workspace_info" showing this platform, the user's home
// directory (looked up once; empty when unknown) and the policy's root.
FuncMap AllToolFuncs(const afs::Policy& policy);

}  // namespace ostrel::gateway::bootstrap
