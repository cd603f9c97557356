/*
 * Looks up, checks, runs and time-limits tool calls. Registry validates the arguments and runs the
 * tool's function, CompositeRegistry picks the first layer that defines the name, and
 * TimeLimitRegistry passes the call to its inner registry on a worker thread while the caller
 * waits. Failures are mostly turned into result text through ErrResult, so the caller gets an
 * outcome rather than an exception. Locks are released before a tool runs, and what the call needs
 * is copied or shared beforehand.
 */
#include "coder/tools/registry.h"

#include <mutex>
#include <set>
#include <system_error>

#include "coder/schema/schema.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/worker_threads.h"

namespace ostrel::coder::tools {
namespace {

// "90s" for whole seconds, else "250ms".
std::string DurationText(std::chrono::milliseconds d) {
  // Only whole seconds are shortened, so nothing is rounded away: 1500 stays "1500ms".
  if (d.count() % 1000 == 0) return std::format("{}s", d.count() / 1000);
  return std::format("{}ms", d.count());
}

constexpr std::string_view kErrorPrefix = "error: ";

// What a write call that lost its content is told instead of the bare schema
// message: models that split a write over two calls recover from this.
constexpr std::string_view kWriteContentHint =
    "missing required parameter \"content\". You must pass both \"path\" and \"content\" in one "
    "call. Example: "
    R"({"path": "src/hello.py", "content": "def main():\n    print(\"hello\")\n"})";

// Fills both channels: the result carries readable text, and the error carries the sentinel that
// callers can test for.
ToolOutcome NotFound(std::string_view name) {
  return ToolOutcome{ErrResult("tool not found: " + std::string(name)),
                     Error::FromSentinel(kErrToolNotFound, "tool not found: " + std::string(name))};
}

}  // namespace

void ApplyDefaults(Options& o) {
  // A default-constructed Options supplies the values, so the defaults live only in the struct. A
  // new integer limit needs its own `fix` line below.
  const Options d;
  const auto fix = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  fix(o.max_read_lines, d.max_read_lines);
  fix(o.max_exec_output_len, d.max_exec_output_len);
  fix(o.exec_timeout_default_sec, d.exec_timeout_default_sec);
  fix(o.exec_timeout_max_sec, d.exec_timeout_max_sec);
  if (o.shell.empty()) o.shell = d.shell;
  fix(o.max_grep_matches, d.max_grep_matches);
  fix(o.max_find_results, d.max_find_results);
  fix(o.max_ls_entries, d.max_ls_entries);
  fix(o.max_write_size, d.max_write_size);
  fix(o.max_edit_file_size, d.max_edit_file_size);
  fix(o.max_command_len, d.max_command_len);
  fix(o.max_diff_cells, d.max_diff_cells);
}

// Applying it to its own output changes nothing, so a message that has already passed through here
// keeps a single prefix. An empty message becomes "error: unknown error".
ToolResult ErrResult(std::string message) {
  if (message.empty()) message = "unknown error";
  if (!message.starts_with(kErrorPrefix)) message.insert(0, kErrorPrefix);
  ToolResult r;
  r.output = std::move(message);
  r.error = true;
  return r;
}

std::string FormatSize(int64_t n) {
  if (n < 1024) return std::format("{}B", n);
  if (n >= 1048576) return std::format("{:.1f}MB", static_cast<double>(n) / 1048576.0);
  // The unit is chosen before rounding: 1536 gives "1.5KB", while 1048575 is still below the
  // megabyte limit and gives "1024.0KB".
  return std::format("{:.1f}KB", static_cast<double>(n) / 1024.0);
}

// The outcome's error is left empty even when the body fails; such a failure shows only in the
// result's own flag.
RunFunc ResultRunFunc(std::function<ToolResult(const Context&, std::string_view, std::string_view)> body) {
  return [body = std::move(body)](const Context& ctx, std::string_view call_id, std::string_view args) {
    return ToolOutcome{body(ctx, call_id, args), std::nullopt};
  };
}

Status Registry::Register(ToolDef def, RunFunc run) {
  std::unique_lock lock{mu_};
  if (entries_.contains(def.name)) {
    return Fail(Error::FromSentinel(kErrDuplicateToolName, "duplicate tool name: " + def.name));
  }
  // The name is copied out before `def` is moved. Both containers change under the same exclusive
  // lock, so a reader sees a name in `order_` together with its entry.
  std::string name = def.name;
  order_.push_back(name);
  entries_.emplace(std::move(name), Entry{std::move(def), std::make_shared<const RunFunc>(std::move(run))});
  return OkStatus();
}

std::vector<ToolDef> Registry::Definitions() const {
  std::shared_lock lock{mu_};
  std::vector<ToolDef> defs;
  defs.reserve(order_.size());
  // The iterator is used without a test because Register puts each name of `order_` into
  // `entries_` too.
  for (const std::string& name : order_) defs.push_back(entries_.find(name)->second.def);
  return defs;
}

ToolOutcome Registry::Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                              std::string_view args) {
  std::string parameters;
  std::shared_ptr<const RunFunc> run;
  {
    std::shared_lock lock{mu_};
    auto it = entries_.find(name);
    if (it == entries_.end()) return NotFound(name);
    // The schema is copied and the function shared, so neither depends on the map once the lock is
    // gone; validation and the tool itself run unlocked.
    parameters = it->second.def.parameters;
    run = it->second.run;
  }
  // A tool registered with empty parameters has no schema to test, so its arguments reach it
  // unchecked.
  if (!parameters.empty()) {
    if (Status valid = schema::ValidateArgs(parameters, args); !valid) {
      std::string message = valid.error().message();
      if (name == "write" && message.find("content") != std::string::npos) {
        message = std::string(kWriteContentHint);
      }
      return ToolOutcome{ErrResult(std::move(message)), std::nullopt};
    }
  }
  Result<ToolOutcome> outcome = Guard([&] { return (*run)(ctx, call_id, args); });
  if (!outcome) return ToolOutcome{ErrResult(outcome.error().message()), std::nullopt};
  return std::move(*outcome);
}

void CompositeRegistry::Add(ToolRegistry& layer) { layers_.push_back(&layer); }

std::vector<ToolDef> CompositeRegistry::Definitions() const {
  std::vector<ToolDef> defs;
  std::set<std::string, std::less<>> seen;
  for (const ToolRegistry* layer : layers_) {
    for (ToolDef& def : layer->Definitions()) {
      // insert reports whether the name is new, which lets the earliest layer win and drops later
      // definitions of the same name.
      if (seen.insert(def.name).second) defs.push_back(std::move(def));
    }
  }
  return defs;
}

ToolOutcome CompositeRegistry::Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                                       std::string_view args) {
  for (ToolRegistry* layer : layers_) {
    // Definitions are fetched anew for each call, so a tool registered during a run is found. Once
    // a layer defines the name its outcome is final: a failure there does not fall through to the
    // next layer.
    for (const ToolDef& def : layer->Definitions()) {
      if (def.name == name) return layer->Execute(ctx, call_id, name, args);
    }
  }
  return NotFound(name);
}

// The owner is held weakly because it keeps this registry alive; a strong reference would form a
// cycle that is never released.
TimeLimitRegistry::TimeLimitRegistry(ToolRegistry& inner, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds grace, std::weak_ptr<const void> owner)
    : inner_(inner), limit_(limit), grace_(grace), owner_(std::move(owner)) {}

TimeLimitRegistry::~TimeLimitRegistry() {
  std::unique_lock lock{mu_};
  // Calls that were given up still use `inner_` and this object's members, so destruction waits
  // until the count is zero.
  idle_.wait(lock, [this] { return running_ == 0; });
}

ToolOutcome TimeLimitRegistry::Execute(const Context& ctx, std::string_view call_id, std::string_view name,
                                       std::string_view args) {
  // What the call's thread and the waiting caller share; either may be the
  // last to hold it.
  struct Call {
    std::mutex mu;
    std::condition_variable changed;
    bool done = false;  // guarded by mu
    ToolOutcome outcome;  // guarded by mu; set once with done
  };
  auto call = std::make_shared<Call>();
  auto [call_ctx, cancel] = WithTimeout(ctx, limit_);
  {
    std::lock_guard lock{mu_};
    // Counted before the thread is requested, so the destructor cannot see zero while a call is
    // about to start.
    ++running_;
  }
  // The owner is held until the call has returned, and let go only after
  // the count below, so that this registry's destructor (run when the owner
  // goes with it) finds no call running.
  auto work = [this, call, call_ctx, hold = owner_.lock(), id = std::string(call_id), tool = std::string(name),
               raw = std::string(args)] {
    // The id, name and arguments were copied into strings because the caller may give up and
    // return, ending the life of its views, while the tool still runs.
    Result<ToolOutcome> ran = Guard([&] { return inner_.Execute(call_ctx, id, tool, raw); }, "tool panic");
    {
      std::lock_guard lock{call->mu};
      call->outcome = ran ? std::move(*ran) : ToolOutcome{.error = ran.error()};
      call->done = true;
    }
    call->changed.notify_all();
    std::lock_guard lock{mu_};
    // Notified with `mu_` held: the destructor cannot wake, return and destroy `idle_` until this
    // thread has let go of the mutex.
    if (--running_ == 0) idle_.notify_all();
  };
  try {
    SharedWorkerThreads().Run(std::move(work));
  } catch (const std::system_error& e) {  // no thread: the call never started
    cancel();
    {
      std::lock_guard lock{mu_};
      if (--running_ == 0) idle_.notify_all();
    }
    return ToolOutcome{.result = ErrResultf("tool {} could not start: {}", Quote(name), e.what())};
  }

  // The caller's context ending stops the wait too.
  DoneCallback wake = ctx.OnDone([call] {
    // Taking the mutex before notifying closes the gap between the waiter's test of its condition
    // and its sleep, in which the wake-up would be lost.
    std::lock_guard lock{call->mu};
    call->changed.notify_all();
  });
  std::unique_lock lock{call->mu};
  // With a limit of 60 s and a grace of 5 s the wait lasts at most 65 s. The trailing test of
  // `done` tells a finished call from a timeout or an ended caller context; a call that has
  // finished wins over both.
  const bool finished =
      call->changed.wait_for(lock, limit_ + grace_, [&] { return call->done || ctx.Done(); }) && call->done;
  // Ends the call's context on each way out, which tells a tool still running that nobody waits
  // for it any more.
  cancel();
  if (finished) return std::move(call->outcome);
  // If the caller's context has ended, its own message is reported instead of the time limit text.
  if (std::optional<Error> err = ctx.Err()) return ToolOutcome{.result = ErrResult(err->message())};
  return ToolOutcome{.result = ErrResultf("tool {} did not finish within {}; it was stopped", Quote(name),
                                          DurationText(limit_))};
}

}  // namespace ostrel::coder::tools
