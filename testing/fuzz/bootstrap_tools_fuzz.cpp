// The arguments of the agent loop's built-in tools. The input's first byte
// picks the tool, the rest is its raw JSON arguments, run as the loop runs
// a model's call (the raw text decoded, then the tool) in a scratch
// workspace made afresh for each input: every call ends in a result with a
// text, without a throw, and nothing is written outside the workspace.
//
// run_command runs under a context that has already ended, so its
// arguments are read and no command ever starts. read_file and
// list_directory may leave the workspace; a call whose path resolves
// outside it is not made, so that no read can wait on a device or a pipe.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "lib/llm/tools/tool.h"
#include "server/gateway/bootstrap/bootstrap.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/scratch_workspace.h"

namespace bootstrap = ostrel::gateway::bootstrap;
using ostrel::fuzz::Check;

namespace {

constexpr std::string_view kTools[] = {bootstrap::kReadFile,      bootstrap::kWriteFile, bootstrap::kListDirectory,
                                       bootstrap::kRunCommand,    bootstrap::kWorkspaceInfo, bootstrap::kEcho,
                                       bootstrap::kDangerousEcho, bootstrap::kGetTime};

struct Tools : ostrel::fuzz::ScratchWorkspace {
  bootstrap::FuncMap funcs = bootstrap::AllToolFuncs(policy());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Tools* ws = new Tools();
  const std::string_view name = kTools[data[0] % std::size(kTools)];
  const ostrel::fuzz::ExactText args(data + 1, size - 1);
  const bool reads = name == bootstrap::kReadFile || name == bootstrap::kListDirectory;
  if (reads && !ws->ReadsInside(args)) return 0;

  ws->Reset();
  ostrel::Context ctx = ostrel::Context::Background();
  auto [ended, cancel] = ostrel::WithCancel(ctx);
  if (name == bootstrap::kRunCommand) {
    cancel();
    ctx = ended;
  }
  const ostrel::llm::tools::ToolResult result =
      ostrel::llm::tools::ExecuteRaw(ctx, ws->funcs.at(std::string(name)), args);
  cancel();
  if (result.error) Check(!result.output.empty());
  if (name == bootstrap::kRunCommand) Check(result.error);
  Check(ws->OutsideIntact());
  return 0;
}
