// The workspace tools on the inputs that cost the most. Run by hand:
//
//   build/<dir>/bench/coder_tools/coder_tools_bench --benchmark_counters_tabular=true
//
// BM_TolerantEdit replaces one line of a 5 MiB file of short lines through a
// match that only the tolerant form finds (the file has a curly apostrophe
// where the call has a straight one), so every pass normalises the whole
// file, maps the match back and diffs the changed region. Each iteration
// rewrites the file first (not timed). The counter peak_rss_mib is the
// process's peak resident size after the runs.
//
// BM_GrepTree searches a tree of 400 files of 500 lines (about 10 MiB) for a
// pattern that matches one line per file, with and without a glob, under a
// limit high enough that the whole tree is read.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "coder/tools/tools.h"

namespace ostrel::coder::tools {
namespace {

namespace fs = std::filesystem;

// A directory under the system temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "coder-tools-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

double PeakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_TolerantEdit(benchmark::State& state) {
  ScratchDir dir;
  std::string content;
  int line = 0;
  while (content.size() < 5 * 1024 * 1024 - 64) {
    content += "line " + std::to_string(line++) + " of text\n";
  }
  const size_t middle = content.find('\n', content.size() / 2) + 1;
  content.insert(middle, "it\xE2\x80\x99s the line to change\n");
  const fs::path file = dir.path() / "big.txt";
  afs::Policy policy(dir.path().string());
  const std::string args = R"({"path":"big.txt","oldText":"it's the line to change","newText":"changed"})";
  for (auto _ : state) {
    state.PauseTiming();
    WriteFile(file, content);
    state.ResumeTiming();
    ToolResult r = EditTool(Context::Background(), policy, "c", args, Options{});
    if (r.error) {
      state.SkipWithError(r.output.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
  state.counters["file_mib"] = static_cast<double>(content.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = PeakRssMiB();
}
BENCHMARK(BM_TolerantEdit)->Unit(benchmark::kMillisecond);

void BM_GrepTree(benchmark::State& state) {
  static ScratchDir* tree = [] {
    auto* dir = new ScratchDir;
    for (int f = 0; f < 400; ++f) {
      std::string body;
      for (int l = 0; l < 500; ++l) {
        body += l == 250 ? "  value = find_the_needle(x);\n" : "  int value_" + std::to_string(l) + " = compute(x);\n";
      }
      const std::string ext = f % 2 == 0 ? ".cpp" : ".h";
      WriteFile(dir->path() / ("dir" + std::to_string(f % 20)) / ("sub" + std::to_string(f % 7)) /
                    ("file" + std::to_string(f) + ext),
                body);
    }
    return dir;
  }();
  afs::Policy policy(tree->path().string());
  const bool with_glob = state.range(0) != 0;
  const std::string args = with_glob ? R"({"pattern":"find_the_needle","glob":"**/*.cpp","limit":1000})"
                                     : R"({"pattern":"find_the_needle","limit":1000})";
  Options options;
  options.max_grep_matches = 1000;
  for (auto _ : state) {
    ToolResult r = GrepTool(Context::Background(), policy, "c", args, options);
    if (r.error) {
      state.SkipWithError(r.output.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = with_glob ? 200 : 400;
}
BENCHMARK(BM_GrepTree)->Arg(0)->Arg(1)->ArgName("glob")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::coder::tools
