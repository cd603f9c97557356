#pragma once

// The coding agent's tool registries and the conventions every tool shares.
//
// `Registry` maps a tool name to its definition and run function, tests a
// call's arguments against the tool's parameter schema and runs the tool.
// `CompositeRegistry` layers several registries, an earlier layer taking
// precedence over a later one for the same name; `MutableCompositeRegistry`
// adds a last layer that accepts registrations while a run is in progress
// (tools the agent creates). All three are `agent::ToolRegistry`s.
//
// Tool failures are results, not errors: `ErrResultf` builds the result whose
// output begins with "error: " (never twice) and whose error flag is set.
//
// `Registry` is safe from any thread: registration takes a write lock, a call
// holds the read lock only for the look-up, so tools run concurrently and a
// long-running tool never blocks registration. A `CompositeRegistry` has no
// lock of its own: add its layers before sharing it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <format>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "coder/agent/tool_registry.h"
#include "lib/afs/policy.h"
#include "lib/llm/tools/tool.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::coder::tools {

using llm::tools::ToolDef;
using llm::tools::ToolResult;
using agent::ToolOutcome;
// One layer of a registry stack; the agent loop's own interface.
using ToolRegistry = agent::ToolRegistry;

// No tool of that name is registered (also the Execute error for one).
inline constexpr Sentinel kErrToolNotFound{"tool not found"};
// Register was given a name that is already registered.
inline constexpr Sentinel kErrDuplicateToolName{"duplicate tool name"};
// An image header of a format the read tool does not accept.
inline constexpr Sentinel kErrUnsupportedImageFormat{"unsupported image format"};
// The workspace policy's refusal of a path outside the workspace, under the
// tools' own name, so that callers of the tools can test for it.
inline constexpr const Sentinel& kErrOutsideWorkspace = afs::kErrOutsideWorkspace;

// The limits of the built-in tools. ApplyDefaults replaces every field that
// is zero or negative (Shell: empty) by the default shown.
struct Options {
  int64_t max_read_lines = 2000;             // most lines one read returns
  int64_t max_exec_output_len = 30000;       // most bytes of one exec output
  int64_t exec_timeout_default_sec = 60;     // exec time limit when the call names none
  int64_t exec_timeout_max_sec = 600;        // the most a call may ask for; longer asks get this
  std::string shell = "bash";                // program that runs exec commands
  int64_t max_grep_matches = 100;            // most output lines of one grep
  int64_t max_find_results = 1000;           // most paths of one find
  int64_t max_ls_entries = 500;              // most entries of one ls
  int64_t max_write_size = 5242880;          // most content bytes of one write (5 MiB)
  int64_t max_edit_file_size = 5242880;      // largest file edit accepts (5 MiB)
  int64_t max_command_len = 32768;           // longest exec command in bytes
  // Above this many cells (old lines times new lines of the changed region)
  // an edit's diff lists the region's old lines as removed and its new lines
  // as added instead of aligning them line by line.
  int64_t max_diff_cells = 4000000;
};

// Sets, in place, every integer field of `options` that is zero or negative
// to its default, and an empty shell to "bash".
void ApplyDefaults(Options& options);

// A failure result: the message, "unknown error" when empty, with "error: "
// in front unless it already begins with it; the error flag set.
ToolResult ErrResult(std::string message);

// ErrResult of a std::format message.
template <typename... Args>
ToolResult ErrResultf(std::format_string<Args...> fmt, Args&&... args) {
  return ErrResult(std::format(fmt, std::forward<Args>(args)...));
}

// "%dB" below 1024, "%.1fKB" below 1048576, else "%.1fMB" (51200 is
// "50.0KB", 5242880 is "5.0MB").
std::string FormatSize(int64_t n);

// A tool body: runs under the call's context with the call id and the raw
// JSON arguments as the registry received them. The result belongs to the
// caller.
using RunFunc =
    std::function<ToolOutcome(const Context& ctx, std::string_view call_id, std::string_view args)>;

class Registry final : public ToolRegistry {
 public:
  Registry() = default;

  // Adds a tool. Fails with kErrDuplicateToolName ("duplicate tool name:
  // <name>") when the name is taken; the earlier entry stays. Makes no other
  // test: empty names, descriptions and parameters are accepted.
  [[nodiscard]] Status Register(ToolDef def, RunFunc run);

  // agent::ToolRegistry
  // Every registered definition, in registration order.
  std::vector<ToolDef> Definitions() const override;
  // An unknown name gives the result "error: tool not found: <name>" with
  // kErrToolNotFound. Arguments that break the tool's schema give an error
  // result (the tool does not run); for "write" a message about "content" is
  // replaced by a hint showing a complete call. Otherwise the tool's own
  // outcome; an exception it throws becomes an error result.
  ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                      std::string_view args) override;

 private:
  struct Entry {
    ToolDef def;
    std::shared_ptr<const RunFunc> run;  // shared: a call keeps it after the lock is gone
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::vector<std::string> order_;                     // guarded by mu_; names as registered
};

// Layers in precedence order. The layers are borrowed and must outlive the
// composite.
class CompositeRegistry : public ToolRegistry {
 public:
  CompositeRegistry() = default;

  // Appends a layer behind the existing ones. Requires: not yet shared.
  void Add(ToolRegistry& layer);

  // agent::ToolRegistry
  // The layers' definitions in layer order, the first of each name only.
  std::vector<ToolDef> Definitions() const override;
  // Runs the call on the first layer that defines the name; without one, the
  // result "error: tool not found: <name>" with kErrToolNotFound.
  ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                      std::string_view args) override;

 private:
  std::vector<ToolRegistry*> layers_;
};

// A composite whose last layer, its own `mutable_layer()`, takes tools while
// the run that owns it is in progress. The builder adds the earlier layers
// with Add and then AddMutableLayer, so the mutable layer stays behind them.
class MutableCompositeRegistry final : public ToolRegistry {
 public:
  MutableCompositeRegistry() = default;

  void Add(ToolRegistry& layer) { composite_.Add(layer); }
  // Places the mutable layer behind the layers added so far.
  void AddMutableLayer() { composite_.Add(mutable_); }

  // Registers into the mutable layer, with Registry::Register's rules.
  [[nodiscard]] Status Register(ToolDef def, RunFunc run) { return mutable_.Register(std::move(def), std::move(run)); }
  Registry& mutable_layer() { return mutable_; }

  // agent::ToolRegistry: those of the composite.
  std::vector<ToolDef> Definitions() const override { return composite_.Definitions(); }
  ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                      std::string_view args) override {
    return composite_.Execute(ctx, call_id, name, args);
  }

 private:
  Registry mutable_;
  CompositeRegistry composite_;  // borrows mutable_: declared after it
};

// Bounds every call of `inner` in time, so that no call holds the run (and
// the lane it runs in) for good. A call runs on one of the process's worker
// threads (lib/runtime/worker_threads.h) under a context that ends after
// `limit`; a call still running `grace` after that (a tool that does not look
// at its context), or when the caller's context has ended, is given up: the
// outcome is a failed result that says so, and the run goes on.
//
// A given-up call still uses `inner` until it returns. With an `owner` (what
// keeps this registry, `inner` and what `inner` borrows alive), every call
// holds the owner until it returns, so that the owner goes only after its
// last call, on that call's thread, and whoever drops the owner's last other
// reference (a run's lane, a settings change) never waits for a call.
// Without an owner the destructor waits for the calls still running, and
// `inner` must outlive this registry.
class TimeLimitRegistry final : public ToolRegistry {
 public:
  TimeLimitRegistry(ToolRegistry& inner, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                    std::weak_ptr<const void> owner = {});
  ~TimeLimitRegistry() override;
  TimeLimitRegistry(const TimeLimitRegistry&) = delete;
  TimeLimitRegistry& operator=(const TimeLimitRegistry&) = delete;

  // agent::ToolRegistry
  std::vector<ToolDef> Definitions() const override { return inner_.Definitions(); }
  // The inner outcome, or the result "error: tool <quoted name> did not
  // finish within <limit>; it was stopped" for a call given up.
  ToolOutcome Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                      std::string_view args) override;

 private:
  ToolRegistry& inner_;
  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds grace_;
  const std::weak_ptr<const void> owner_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_: calls whose thread has not ended
};

// A run function for a built-in tool body that reports failures in its result.
RunFunc ResultRunFunc(std::function<ToolResult(const Context&, std::string_view, std::string_view)> body);

}  // namespace ostrel::coder::tools
