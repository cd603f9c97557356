#pragma once

// Child processes, started directly (no shell) from an argument vector, with
// a chosen environment, working directory and standard streams. By default
// the child leads a new process group, and every kill this file makes
// (SIGKILL when a context ends, and on destruction) reaches the whole group,
// so grandchildren that hold a pipe open die with it and cannot hang the
// caller.
//
// The child gets default signal dispositions and an empty signal mask (what
// this process blocks or ignores does not leak into it), and only the
// descriptors 0, 1 and 2.
//
// A Process is owned by one thread at a time (Start, Wait, the pipe
// accessors); Signal, SignalGroup and Kill may be called from any thread.
// Requires: nothing else in the program reaps children it did not start
// (waitpid(-1), SIGCHLD set to SIG_IGN).

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/unique_fd.h"

namespace ostrel {

// How one of the child's standard streams is connected.
enum class Stdio {
  kNull,     // the null device
  kInherit,  // this process's own stream
  kPipe,     // a pipe whose other end the Process holds
};

struct ProcessOptions {
  // The program and its arguments. A program name without "/" is looked up
  // in this process's PATH; one with "/" is used as given (relative to
  // `dir` when relative). Requires: not empty.
  std::vector<std::string> argv;
  // "KEY=value" entries that replace the environment (a later entry for the
  // same key wins); nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // The working directory; empty keeps this process's.
  std::string dir;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // Standard error goes wherever standard output goes (stderr_mode is then
  // ignored): one combined stream.
  bool stderr_to_stdout = false;
  // The child leads a new process group, and kills reach the whole group.
  // When false, kills reach the child alone.
  bool new_process_group = true;
  // The kernel kills the child (SIGKILL) when this process ends, however it
  // ends, a SIGKILL included, so that it never runs on unowned. The child is
  // then started from a thread that lives as long as this process (the
  // signal follows the thread that started it). What the child starts in
  // turn is not reached.
  bool die_with_parent = false;
};

// Starting failed because the program is not in PATH:
// `exec: "name": executable file not found in $PATH`.
inline constexpr Sentinel kErrExecutableNotFound{"executable file not found in $PATH"};
// A signal to a child that has already been waited for.
inline constexpr Sentinel kErrProcessDone{"os: process already finished"};

// How a child ended.
struct ExitStatus {
  int code = -1;        // the exit code, or -1 when a signal ended it
  int signal = 0;       // the signal that ended it, or 0
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // As Go's ProcessState.String: "exit status 3", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string ToString() const;
};

class Process {
 public:
  // Starts the child. It is bound to `ctx`: when `ctx` ends before the child
  // has been waited for, the child (with its group) is killed with SIGKILL;
  // pass Context::Background() for a child that outlives every request.
  // Fails with the context's error when `ctx` is already done (nothing is
  // started), kErrExecutableNotFound, "chdir <dir>: ..." for a bad working
  // directory, "fork/exec <program>: ..." when the program cannot be run
  // (kErrNotExist / kErrPermission where they apply; "invalid argument"
  // for a NUL byte in argv or dir), or "exec: environment variable contains
  // NUL".
  static Result<Process> Start(const Context& ctx, ProcessOptions options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child not yet waited for is killed (with its group) and reaped, so
  // no process or zombie outlives its Process unless Wait returned first.
  ~Process();

  pid_t pid() const;

  // This side of each kPipe stream, or -1. The descriptors stay owned by the
  // Process (closed on destruction) unless taken with Take*. Reading and
  // writing them blocks; writes to a child that closed its end fail with
  // EPIPE, and also raise SIGPIPE unless written with WriteAll.
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  UniqueFd TakeStdin() { return std::move(stdin_); }
  UniqueFd TakeStdout() { return std::move(stdout_); }
  UniqueFd TakeStderr() { return std::move(stderr_); }
  // Closes this side of stdin, so the child reads end of file.
  void CloseStdin() { stdin_.reset(); }

  // Waits until the child exits and reaps it; returns how it ended (a
  // non-zero exit is a status, not an error). When `ctx` ends first, the
  // child (with its group) is killed with SIGKILL and reaped, and the
  // context's error is returned; exit_status() then tells how it ended.
  // Later calls return the same status at once.
  Result<ExitStatus> Wait(const Context& ctx);
  // How the child ended, once it has been waited for.
  std::optional<ExitStatus> exit_status() const;
  // Whether the end of the start context killed the child before it was
  // reaped, so that an exit by SIGKILL was ours.
  bool killed_by_context() const;

  // Sends `sig` to the child. kErrProcessDone once it has been waited for.
  Status Signal(int sig);
  // Sends `sig` to the child's process group (the child alone without
  // new_process_group). Also allowed after Wait, to reach grandchildren
  // left in the group; the group id stays reserved while any member lives.
  Status SignalGroup(int sig);
  // SignalGroup(SIGKILL) while the child runs; does nothing after Wait.
  void Kill();

 private:
  struct State;
  Process(std::unique_ptr<State> state, UniqueFd in, UniqueFd out, UniqueFd err);
  void Destroy();

  std::unique_ptr<State> state_;  // stable address: the context binding points at it
  DoneCallback bound_;            // kills on the start context's end
  UniqueFd stdin_, stdout_, stderr_;
};

// What RunProcess collected.
struct RunOutput {
  ExitStatus status;
  std::string out;  // standard output (with standard error when combined)
  std::string err;  // standard error, unless combined
  bool out_truncated = false;  // more output came than RunOptions::max_output
  bool err_truncated = false;
  // The context's error when `ctx` ended the run: the child (with its group)
  // was killed, reading stopped, and `out`/`err` hold what came before.
  std::optional<Error> interrupted;
};

struct RunOptions {
  // Written to the child's standard input, which is then closed; nullopt
  // connects standard input as ProcessOptions::stdin_mode says.
  std::optional<std::string> stdin_data;
  // Bytes kept per stream; 0 keeps everything. Output past the cap is read
  // and discarded, so the child never blocks on a full pipe.
  size_t max_output = 0;
};

// Runs a child to its end, collecting standard output and standard error
// (their modes in `options` are replaced by pipes; `stderr_to_stdout`
// combines them into `out`). When `ctx` ends first, see
// RunOutput::interrupted: even a grandchild that left the process group and
// holds the pipes cannot delay the return. Fails only when the child cannot
// be started (errors as Process::Start) or the pipes fail.
Result<RunOutput> RunProcess(const Context& ctx, ProcessOptions options, RunOptions run = {});

// Writes all of `data` to `fd`, retrying short writes. A reader that has gone
// away gives "write: broken pipe" without raising SIGPIPE.
Status WriteAll(int fd, std::string_view data);

// WriteAll that gives up at `deadline`: the descriptor is put into
// non-blocking mode and the wait for a reader that takes no bytes sleeps in
// poll. kErrDeadlineExceeded (wrapped "write") once the deadline passes, with
// part of `data` possibly written.
Status WriteAllBy(int fd, std::string_view data, SteadyTime deadline);

// A copy of this process's environment, "KEY=value" per entry.
std::vector<std::string> Environ();
// Sets `key` to `value` in `env`, replacing an existing entry for the key.
void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);

// The environment of a child process that runs on behalf of a model or a
// plugin (tool commands, script tools, plugins): only PATH, HOME, USER,
// LOGNAME, SHELL, TERM, TMPDIR, TZ, LANG and LC_* of this process's
// environment, so no token, key or password of the server reaches it; then
// `extra` ("KEY=value", a later entry winning).
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& extra = {});

// The path at which `name` is found in PATH (Go's exec.LookPath): `name`
// itself when it contains "/", else the first absolute PATH entry holding an
// executable file of that name (relative entries such as "." are skipped, as
// Go refuses them). kErrExecutableNotFound otherwise.
Result<std::string> LookPath(std::string_view name);

}  // namespace ostrel
