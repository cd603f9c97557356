// The arguments of every workspace tool. The input's first byte picks the
// tool, the rest is its raw JSON arguments, run through the default
// registry in a scratch workspace made afresh for each input: every call
// ends in a result without a throw, an error result says so in its text,
// and nothing is written outside the workspace.
//
// exec runs under a context that has already ended, so its arguments are
// checked and no command ever starts. The reading tools may leave the
// workspace; a call whose path resolves outside it is not made, so that a
// search of the whole disk cannot stall the run.

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "coder/tools/tools.h"
#include "lib/afs/policy.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/scratch_workspace.h"

namespace tools = ostrel::coder::tools;
namespace fs = std::filesystem;
using ostrel::fuzz::Check;

namespace {

constexpr std::string_view kTools[] = {"read", "write", "edit", "exec", "grep",
                                       "find", "ls", "truncate", "workspace_info"};

struct Workspace : ostrel::fuzz::ScratchWorkspace {
  std::unique_ptr<tools::Registry> registry;

  Workspace() {
    ostrel::Result<std::unique_ptr<tools::Registry>> r = tools::NewDefaultRegistry(policy(), tools::Options{});
    Check(r.has_value());
    registry = std::move(*r);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Workspace* ws = new Workspace();
  const std::string_view name = kTools[data[0] % std::size(kTools)];
  const ostrel::fuzz::ExactText args(data + 1, size - 1);
  const bool reads = name == "read" || name == "grep" || name == "find" || name == "ls";
  if (reads && !ws->ReadsInside(args)) return 0;

  ws->Reset();
  ostrel::Context ctx = ostrel::Context::Background();
  auto [ended, cancel] = ostrel::WithCancel(ctx);
  if (name == "exec") {
    cancel();
    ctx = ended;
  }
  const tools::ToolOutcome outcome = ws->registry->Execute(ctx, "call-1", name, args);
  cancel();
  Check(outcome.result.has_value() || outcome.error.has_value());
  if (outcome.result && outcome.result->error) Check(outcome.result->output.starts_with("error: "));
  Check(ws->OutsideIntact());
  return 0;
}
