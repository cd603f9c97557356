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

namespace tools = ostrel::coder::tools;
namespace fs = std::filesystem;
using ostrel::fuzz::Check;

namespace {

constexpr std::string_view kTools[] = {"read", "write", "edit", "exec", "grep",
                                       "find", "ls", "truncate", "workspace_info"};

struct Workspace {
  fs::path base;  // holds the workspace and a file beside it
  fs::path root;
  std::unique_ptr<ostrel::afs::Policy> policy;
  std::unique_ptr<tools::Registry> registry;

  Workspace() {
    char dir[] = "/tmp/ostrel-fuzz-tools-XXXXXX";
    Check(::mkdtemp(dir) != nullptr);
    base = dir;
    root = base / "ws";
    fs::create_directories(root);
    policy = std::make_unique<ostrel::afs::Policy>(root.string());
    ostrel::Result<std::unique_ptr<tools::Registry>> r = tools::NewDefaultRegistry(*policy, tools::Options{});
    Check(r.has_value());
    registry = std::move(*r);
    // The scratch directory goes when the fuzzer exits.
    static std::string to_remove;
    to_remove = base.string();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(to_remove, ec);
    });
  }

  // The workspace as each input finds it: a few small files, and one
  // outside that must stay as it is.
  void Reset() const {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "src" / "deep");
    std::ofstream(root / "notes.txt") << "first line\nsecond line\n\tthird\r\nlast";
    std::ofstream(root / "src" / "main.py") << "def main():\n    print('hi')\n";
    std::ofstream(root / "src" / "deep" / "data.json") << R"({"a": [1, 2, 3]})";
    std::ofstream(root / "pixel.png") << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    std::ofstream(base / "outside.txt") << "outside";
  }

  bool OutsideIntact() const {
    std::ifstream in(base / "outside.txt");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s == "outside" && fs::directory_iterator(base) != fs::directory_iterator() &&
           std::distance(fs::directory_iterator(base), fs::directory_iterator()) == 2;
  }

  // Whether a reading tool's call stays in the workspace.
  bool ReadsInside(std::string_view args) const {
    const nlohmann::json j = nlohmann::json::parse(args, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return true;  // refused before any path is read
    auto it = j.find("path");
    if (it == j.end() || !it->is_string()) return true;  // the workspace root, or refused
    ostrel::Result<std::string> resolved = policy->Resolve(it->get<std::string>(), ostrel::afs::Op::kRead);
    if (!resolved) return true;  // refused
    const std::string& r = *resolved;
    const std::string& ws = policy->WorkspaceRoot();
    return r == ws || (r.size() > ws.size() && r.starts_with(ws) && r[ws.size()] == '/');
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Workspace* ws = new Workspace();
  const std::string_view name = kTools[data[0] % std::size(kTools)];
  const std::string args(reinterpret_cast<const char*>(data + 1), size - 1);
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
