#pragma once

// A scratch workspace for the fuzz targets of the workspace tools: a
// workspace directory with a few small files, made afresh for each input,
// and one file beside it that no call may touch. Removed when the fuzzer
// exits.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/afs/policy.h"
#include "testing/fuzz/fuzz_support.h"

namespace ostrel::fuzz {

class ScratchWorkspace {
 public:
  ScratchWorkspace() {
    char dir[] = "/tmp/ostrel-fuzz-tools-XXXXXX";
    Check(::mkdtemp(dir) != nullptr);
    base_ = dir;
    root_ = base_ / "ws";
    std::filesystem::create_directories(root_);
    policy_ = std::make_unique<afs::Policy>(root_.string());
    static std::string to_remove;
    to_remove = base_.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(to_remove, ec);
    });
  }

  const afs::Policy& policy() const { return *policy_; }

  // The workspace as each input finds it.
  void Reset() const {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::create_directories(root_ / "src" / "deep");
    std::ofstream(root_ / "notes.txt") << "first line\nsecond line\n\tthird\r\nlast";
    std::ofstream(root_ / "src" / "main.py") << "def main():\n    print('hi')\n";
    std::ofstream(root_ / "src" / "deep" / "data.json") << R"({"a": [1, 2, 3]})";
    std::ofstream(root_ / "pixel.png") << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    std::ofstream(base_ / "outside.txt") << "outside";
  }

  // The file beside the workspace is as Reset left it, and nothing else
  // appeared beside the workspace.
  bool OutsideIntact() const {
    std::ifstream in(base_ / "outside.txt");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s == "outside" &&
           std::distance(std::filesystem::directory_iterator(base_), std::filesystem::directory_iterator()) == 2;
  }

  // Whether a reading call with these arguments stays in the workspace (a
  // call the tool refuses before reading counts as staying).
  bool ReadsInside(std::string_view args) const {
    const nlohmann::json j = nlohmann::json::parse(args, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return true;
    auto it = j.find("path");
    if (it == j.end() || !it->is_string()) return true;
    Result<std::string> resolved = policy_->Resolve(it->get<std::string>(), afs::Op::kRead);
    if (!resolved) return true;
    const std::string& r = *resolved;
    const std::string& ws = policy_->WorkspaceRoot();
    return r == ws || (r.size() > ws.size() && r.starts_with(ws) && r[ws.size()] == '/');
  }

 private:
  std::filesystem::path base_;  // holds the workspace and a file beside it
  std::filesystem::path root_;
  std::unique_ptr<afs::Policy> policy_;
};

}  // namespace ostrel::fuzz
