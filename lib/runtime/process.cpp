/*
 * Starts child processes with chosen streams, environment and directory, then signals, waits for
 * and reaps them. Start validates its input, builds the pipes, and launches through posix_spawn
 * or, when the child must die with this process, through a fork on a dedicated thread. The pid,
 * group flag and exit status live in a heap-allocated State whose mutex covers both kills and
 * reaping, so a signal is never sent to a pid already given back to the kernel. RunProcess builds
 * on Start and Wait with a poll loop that feeds stdin and collects the output streams, while an
 * eventfd turns the end of a context into something poll can see. The remaining functions write to
 * descriptors without raising SIGPIPE, edit environment lists and search PATH.
 */
#include "lib/runtime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "lib/runtime/gotext.h"

extern char** environ;

namespace ostrel {
namespace {

// Go's names for the Linux signals (syscall.Signal.String).
std::string SignalName(int sig) {
  // The index is the signal number, so order matters and slot 0 is a filler. The table ends at 31:
  // signal 9 gives "killed", while 34 falls through to "signal 34".
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

// An exit with 3 gives code 3 and signal 0; a death by SIGKILL leaves code at its default -1 and
// sets signal to 9.
ExitStatus FromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
    st.core_dumped = WCOREDUMP(ws);
  }
  return st;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// An entry without "=" is its own key, because find then returns npos and substr takes the whole
// string. The result views into `entry` and must not outlive it.
std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Later entries for a key win; entries keep the order of their last
// occurrence (as Go's exec does).
std::vector<const std::string*> DedupEnv(const std::vector<std::string>& env) {
  // Walking backwards makes the first sighting of a key its last occurrence: A=1, B=2, A=3
  // collects A=3 then B=2, and the reversal yields B=2, A=3. The pointers refer into `env`, which
  // must stay unchanged while they are used.
  std::unordered_set<std::string_view> seen;
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(EnvKey(*it)).second) kept.push_back(&*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // Close-on-exec is set atomically with creation, so a program started by another thread at the
  // same moment does not inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(OsError("pipe", "", errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return OkStatus();
}

// Moves a descriptor the child will dup2 onto 0..2 out of that range, so that
// no dup2 is a no-op that would leave the close-on-exec flag set.
Status LiftAboveStdio(UniqueFd& fd) {
  // An empty descriptor (a stream that is not a pipe) passes through untouched. Moving low ones
  // also keeps one stream's dup2 from overwriting an end still needed by another, for example a
  // stdout end that happened to land on 0.
  if (!fd || fd.get() > 2) return OkStatus();
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(OsError("fcntl", "", errno));
  fd.reset(moved);
  return OkStatus();
}

Status SetNonBlocking(int fd) {
  // The flag belongs to the open file description, so it also affects duplicates of this
  // descriptor, but not the other end of a pipe.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(OsError("fcntl", "", errno));
  return OkStatus();
}

// write(2) that reports a vanished reader as EPIPE without the process
// receiving SIGPIPE: the signal is blocked in this thread for the call, and
// one it raised is taken off the thread's pending set before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // A SIGPIPE that was pending before the write is not ours to consume, so its presence is noted
  // first and the cleanup below is then skipped.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    // The zero timeout makes this a pure check: it takes the signal if it is there and returns at
    // once otherwise.
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The calls above may overwrite errno, and callers decide between retry, wait and failure by it.
  errno = err;
  return n;
}

// An eventfd that becomes readable when a context ends.
class ContextWake {
 public:
  static Result<ContextWake> Make(const Context& ctx) {
    ContextWake w;
    w.fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!w.fd_) return Fail(OsError("eventfd", "", errno));
    // Captures the descriptor number; the callback is unregistered (and
    // waited for) before fd_ closes, as members go in reverse order.
    w.on_done_ = ctx.OnDone([fd = w.fd_.get()] {
      // An eventfd accepts writes of exactly eight bytes, hence the 64-bit integer.
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    return w;
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  DoneCallback on_done_;  // after fd_: destroyed first
};

// Runs jobs on one thread that is never ended, so that a child it forks
// keeps its parent-death signal until this process ends.
class SpawnThread {
 public:
  static SpawnThread& Get() {
    static SpawnThread* const thread = new SpawnThread();  // never destroyed: it must outlive every caller
    return *thread;
  }
  // Runs `job` there and waits for it.
  void Run(const std::function<void()>& job) {
    std::unique_lock lock{mu_};
    // Jobs run one at a time in queue order, so the count of finished jobs reaching this ticket
    // means this job is done. With two jobs finished, tickets 1 and 2 may return while ticket 3
    // keeps waiting.
    const uint64_t ticket = ++queued_;
    // Storing a bare pointer is enough because the caller stays in this function until the job has
    // run. A job must not call Run itself: it would wait for the thread it occupies.
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  SpawnThread() {
    std::thread([this] {
      std::unique_lock lock{mu_};
      for (;;) {
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        const std::function<void()>* job = jobs_.front();
        jobs_.pop_front();
        // The job runs unlocked so that other callers can queue theirs meanwhile.
        lock.unlock();
        (*job)();
        lock.lock();
        ++done_;
        // Callers and the worker share one condition variable, so all are woken and each checks
        // its own condition.
        cv_.notify_all();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<const std::function<void()>*> jobs_;  // guarded by mu_
  uint64_t queued_ = 0;                            // guarded by mu_
  uint64_t done_ = 0;                              // guarded by mu_
};

// What a forked child sets up before it runs the program.
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* env;
  const char* dir;  // null: keep
  Stdio modes[3];
  int child_fds[3];  // the child's ends of the pipes, -1 for none
  bool err_to_out;
  bool new_group;
};

// Forks the child of `plan` with SIGKILL as its parent-death signal; the
// child's pid, or -errno when it could not be started. Called on the
// SpawnThread.
pid_t ForkDyingWithParent(const ForkPlan& plan) {
  // The report pipe tells a failed start from a good one. A successful execve closes the write
  // end, so the parent reads end of file; a failing step sends its errno first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const auto fail = [&] {
      // Saved first because the write may change errno. _exit skips the atexit handlers and stdio
      // buffers copied from the parent.
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    // The request covers only a parent that dies after this call, which is why the parent's pid is
    // compared right afterwards.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // The child becomes leader of a group numbered like its own pid, which is what lets KillLocked
    // signal the group as -pid.
    if (plan.new_group && ::setpgid(0, 0) != 0) fail();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Dispositions are reset before the mask is cleared, so a signal let through by the unblocking
    // meets its default action and not a handler copied from the parent. SIGKILL and SIGSTOP
    // cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ascending order matters: by the time 2 is copied from 1, descriptor 1 already has its final
    // target. An inherited stream matches no branch and is left as it is.
    for (int target = 0; target < 3; ++target) {
      if (target == 2 && plan.err_to_out) {
        if (::dup2(1, 2) < 0) fail();
        continue;
      }
      if (plan.modes[target] == Stdio::kNull) {
        const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0 || ::dup2(fd, target) < 0) fail();
        // When the target was closed beforehand, open may return that very number, and closing it
        // would undo the connection.
        if (fd != target) ::close(fd);
      } else if (plan.modes[target] == Stdio::kPipe) {
        if (::dup2(plan.child_fds[target], target) < 0) fail();
      }
    }
    if (plan.dir != nullptr && ::chdir(plan.dir) != 0) fail();
    // Every descriptor above 2 goes, but the report pipe closes on exec.
    if (report[1] > 3) (void)::syscall(SYS_close_range, 3U, static_cast<unsigned>(report[1] - 1), 0U);
    (void)::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0U, 0U);
    ::execve(plan.path, plan.argv, plan.env);
    fail();
  }
  // Saved before the close, which could change it. The parent's copy of the write end must go
  // before the read, or end of file would never come.
  const int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -fork_errno;
  }
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A full integer means the child failed before running the program. It is reaped here because no
  // Process will ever own it.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -child_errno;
  }
  return pid;
}

}  // namespace


std::string ExitStatus::ToString() const {
  // The signal decides the wording, since code is -1 in that case. A default-constructed status
  // reads "exit status -1".
  std::string s = signal != 0 ? "signal: " + SignalName(signal) : "exit status " + std::to_string(code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

// Reaping and recording the status happen under one hold of `mu`, as do checking the status and
// signalling. The object stays at one heap address while its Process is moved, so the context
// callback can keep a plain pointer to it.
struct Process::State {
  pid_t pid = -1;       // constant after start
  bool group = true;    // constant after start
  UniqueFd pidfd;       // constant after start; invalid when the kernel has none
  std::mutex mu;
  std::optional<ExitStatus> status;  // guarded by mu; set once reaped
  bool killed_by_context = false;    // guarded by mu

  // SIGKILL to the child (or its group) unless it has been reaped, after
  // which the pid may belong to someone else. Requires: mu held.
  void KillLocked() {
    if (status) return;
    ::kill(group ? -pid : pid, SIGKILL);
  }

  // Reaps the child when it has exited (with `block`, waits for it). True
  // once reaped. Requires: mu held.
  bool ReapLocked(bool block) {
    if (status) return true;
    for (;;) {
      int ws = 0;
      // Without `block`, waitpid returns 0 for a child that is still running, which becomes the
      // false result below.
      const pid_t r = ::waitpid(pid, &ws, block ? 0 : WNOHANG);
      if (r == pid) {
        status = FromWaitStatus(ws);
        return true;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      // ECHILD: reaped behind our back. The pid is no longer ours to signal.
      status = ExitStatus{};
      // The real outcome is lost, so the recorded status keeps its defaults: code -1 and signal 0.
      return true;
    }
  }
};

Process::Process(std::unique_ptr<State> state, UniqueFd in, UniqueFd out, UniqueFd err)
    : state_(std::move(state)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child currently held is killed and reaped before the other one is taken over, so this
    // assignment can block briefly.
    Destroy();
    state_ = std::move(other.state_);
    bound_ = std::move(other.bound_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() { Destroy(); }

void Process::Destroy() {
  // Must come before `mu` is taken: the callback locks `mu` itself, so waiting for it with the
  // lock held would deadlock.
  bound_.Reset();  // no kill from the start context after this point
  if (state_) {
    std::lock_guard lock{state_->mu};
    // Killing first keeps the blocking reap short. Both calls do nothing when Wait has already
    // reaped the child.
    state_->KillLocked();
    state_->ReapLocked(true);
  }
  state_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

// Input is checked before any descriptor is opened, and the pipe ends are owned by locals, so an
// early return leaves nothing to undo.
Result<Process> Process::Start(const Context& ctx, ProcessOptions o) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (o.argv.empty()) return Fail("exec: no command");
  for (const std::string& a : o.argv) {
    // The strings reach the kernel as C strings, so an embedded NUL would silently cut an argument
    // short.
    if (HasNul(a)) return Fail(OsError("fork/exec", o.argv[0], EINVAL));
  }
  if (HasNul(o.dir)) return Fail(OsError("chdir", o.dir, EINVAL));
  if (o.env) {
    for (const std::string& e : *o.env) {
      if (HasNul(e)) return Fail("exec: environment variable contains NUL");
    }
  }
  // A name containing "/" is kept as given. If relative, it resolves against `dir`, because the
  // child changes directory before it executes the program.
  std::string path = o.argv[0];
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(path);
    if (!found) return Fail(found.error());
    path = *found;
  }
  if (!o.dir.empty()) {
    // Checked up front so that a bad directory is reported under its own name; a failure inside
    // the spawn comes back as one error code attributed to the program.
    struct stat st {};
    if (::stat(o.dir.c_str(), &st) != 0) return Fail(OsError("chdir", o.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(OsError("chdir", o.dir, ENOTDIR));
  }

  // The child's ends are closed in this process when Start returns. Keeping a write end of stdout
  // open here would prevent the reader from ever seeing end of file.
  UniqueFd parent_in, child_in, parent_out, child_out, parent_err, child_err;
  if (o.stdin_mode == Stdio::kPipe) {
    if (auto s = MakePipe(child_in, parent_in); !s) return Fail(s.error());
  }
  if (o.stdout_mode == Stdio::kPipe) {
    if (auto s = MakePipe(parent_out, child_out); !s) return Fail(s.error());
  }
  const bool separate_err = !o.stderr_to_stdout;
  if (separate_err && o.stderr_mode == Stdio::kPipe) {
    if (auto s = MakePipe(parent_err, child_err); !s) return Fail(s.error());
  }
  // Has to happen before the numbers are recorded in the spawn actions or the fork plan below.
  for (UniqueFd* fd : {&child_in, &child_out, &child_err}) {
    if (auto s = LiftAboveStdio(*fd); !s) return Fail(s.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // kInherit adds no action, so the child keeps this process's stream.
  const auto connect = [&](Stdio mode, int target, const UniqueFd& child_end, int null_flags) {
    if (mode == Stdio::kNull) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    if (mode == Stdio::kPipe) posix_spawn_file_actions_adddup2(&actions, child_end.get(), target);
  };
  connect(o.stdin_mode, 0, child_in, O_RDONLY);
  connect(o.stdout_mode, 1, child_out, O_WRONLY);
  if (separate_err) {
    connect(o.stderr_mode, 2, child_err, O_WRONLY);
  } else {
    // Actions run in the order they were added, so 1 already points at its final target when 2 is
    // copied from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.dir.c_str());
  // Comes after the dup2 actions, since it closes the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered after the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&all);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&all, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  // These pointers refer into `o.argv`, so the strings must not change until the child has
  // started.
  for (std::string& a : o.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (o.env) {
    for (const std::string* e : DedupEnv(*o.env)) envp.push_back(const_cast<char*>(e->c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = 0;
  if (o.die_with_parent) {
    const ForkPlan plan{.path = path.c_str(),
                        .argv = argv.data(),
                        .env = env,
                        .dir = o.dir.empty() ? nullptr : o.dir.c_str(),
                        .modes = {o.stdin_mode, o.stdout_mode, o.stderr_mode},
                        .child_fds = {child_in.get(), child_out.get(), child_err.get()},
                        .err_to_out = !separate_err,
                        .new_group = o.new_process_group};
    // Run returns after the job has finished, so capturing locals by reference is fine and `rc`
    // and `pid` are set when it returns.
    SpawnThread::Get().Run([&] {
      const pid_t forked = ForkDyingWithParent(plan);
      if (forked < 0) rc = -forked;
      pid = forked;
    });
  } else {
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, and the fork path turns its
  // negative result into the same positive form.
  if (rc != 0) return Fail(OsError("fork/exec", path, rc));

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->group = o.new_process_group;
  // A pidfd lets Wait sleep in poll until the exit; the pid cannot be reused
  // before we reap it, so opening it after the spawn is race-free.
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Process proc(std::move(state), std::move(parent_in), std::move(parent_out), std::move(parent_err));
  // The callback captures the State and not `proc`, because `proc` is moved out to the caller
  // while the binding lives on.
  State* s = proc.state_.get();
  proc.bound_ = ctx.OnDone([s] {
    std::lock_guard lock{s->mu};
    // Set only while the child is unreaped, so a context that ends after a normal Wait does not
    // mark the child as killed.
    if (!s->status) s->killed_by_context = true;
    s->KillLocked();
  });
  return proc;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  State& s = *state_;
  {
    std::lock_guard lock{s.mu};
    // Checked before the context, so a child that has already exited yields its status even when
    // `ctx` is done.
    if (s.ReapLocked(false)) return *s.status;
  }
  const auto kill_and_reap = [&] {
    std::lock_guard lock{s.mu};
    s.KillLocked();
    s.ReapLocked(true);
  };
  if (auto err = ctx.Err()) {
    kill_and_reap();
    return Fail(*err);
  }
  Result<ContextWake> wake = ContextWake::Make(ctx);
  if (!wake) return Fail(wake.error());
  for (;;) {
    // poll runs without `mu`, so other threads can signal the child while this one sleeps.
    pollfd fds[2] = {{wake->fd(), POLLIN, 0}, {s.pidfd.get(), POLLIN, 0}};
    // Without a pidfd, look at the child every 10 ms.
    const int r = ::poll(fds, s.pidfd ? 2 : 1, s.pidfd ? -1 : 10);
    // An interrupted or timed-out poll is not an error; it goes on to the non-blocking reap below
    // and then loops.
    if (r < 0 && errno != EINTR) return Fail(OsError("poll", "", errno));
    if (r > 0 && (fds[0].revents & POLLIN)) {
      kill_and_reap();
      return Fail(*ctx.Err());
    }
    std::lock_guard lock{s.mu};
    if (s.ReapLocked(false)) return *s.status;
  }
}

std::optional<ExitStatus> Process::exit_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock{state_->mu};
  return state_->status;
}

bool Process::killed_by_context() const {
  if (!state_) return false;
  std::lock_guard lock{state_->mu};
  return state_->killed_by_context;
}

Status Process::Signal(int sig) {
  std::lock_guard lock{state_->mu};
  // The lock is held across the check and the kill, so the child cannot be reaped and its pid
  // reused in between.
  if (state_->status) return Fail(kErrProcessDone);
  if (::kill(state_->pid, sig) != 0) return Fail(OsError("kill", "", errno));
  return OkStatus();
}

Status Process::SignalGroup(int sig) {
  std::lock_guard lock{state_->mu};
  if (!state_->group) {
    if (state_->status) return Fail(kErrProcessDone);
    if (::kill(state_->pid, sig) != 0) return Fail(OsError("kill", "", errno));
    return OkStatus();
  }
  // The recorded status is not consulted here, since the group may outlive its leader. ESRCH means
  // no member is left, reported as a finished process.
  if (::kill(-state_->pid, sig) != 0) {
    if (errno == ESRCH) return Fail(kErrProcessDone);
    return Fail(OsError("kill", "", errno));
  }
  return OkStatus();
}

void Process::Kill() {
  std::lock_guard lock{state_->mu};
  state_->KillLocked();
}

Result<RunOutput> RunProcess(const Context& ctx, ProcessOptions options, RunOptions run) {
  options.stdout_mode = Stdio::kPipe;
  if (!options.stderr_to_stdout) options.stderr_mode = Stdio::kPipe;
  if (run.stdin_data) options.stdin_mode = Stdio::kPipe;
  Result<Process> started = Process::Start(ctx, std::move(options));
  if (!started) return Fail(started.error());
  Process& proc = *started;
  // Taken out of the Process so that each end can be closed on its own as its stream finishes. Any
  // early return below destroys `started`, which kills and reaps the child.
  UniqueFd in = proc.TakeStdin(), out = proc.TakeStdout(), err = proc.TakeStderr();
  // With non-blocking ends, neither a large stdin nor a slow output stream can stall the loop
  // while another stream needs service.
  for (const UniqueFd* fd : {&in, &out, &err}) {
    if (*fd) {
      if (auto s = SetNonBlocking(fd->get()); !s) return Fail(s.error());
    }
  }
  std::string_view pending = run.stdin_data ? std::string_view(*run.stdin_data) : std::string_view();
  // With nothing to send, the child sees end of file on stdin at once.
  if (pending.empty()) in.reset();
  Result<ContextWake> wake = ContextWake::Make(ctx);
  if (!wake) return Fail(wake.error());

  RunOutput result;
  std::string buf(64 * 1024, '\0');
  // Reads what `fd` has now. Closes it at end of file.
  const auto drain = [&](UniqueFd& fd, std::string& sink, bool& truncated) -> Status {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        size_t keep = static_cast<size_t>(n);
        if (run.max_output > 0) {
          // With a cap of 100 and 90 bytes held, a read of 25 keeps 10 and sets the flag. Output
          // of exactly 100 bytes is not marked as truncated.
          const size_t room = run.max_output > sink.size() ? run.max_output - sink.size() : 0;
          if (keep > room) {
            keep = room;
            truncated = true;
          }
        }
        sink.append(buf.data(), keep);
        continue;
      }
      if (n == 0) {
        fd.reset();
        return OkStatus();
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return OkStatus();
      return Fail(OsError("read", "", errno));
    }
  };

  bool interrupted = false;
  // Runs until both output streams reach end of file. Unsent stdin does not keep it going.
  while (out || err) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wake->fd(), POLLIN, 0};
    // Slots are handed out only to open streams. The 0 given to a closed one is a placeholder, and
    // the uses below test the stream before the index.
    const nfds_t out_i = out ? n++ : 0;
    if (out) fds[out_i] = {out.get(), POLLIN, 0};
    const nfds_t err_i = err ? n++ : 0;
    if (err) fds[err_i] = {err.get(), POLLIN, 0};
    const nfds_t in_i = in ? n++ : 0;
    if (in) fds[in_i] = {in.get(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("poll", "", errno));
    }
    if (fds[0].revents & POLLIN) {
      interrupted = true;
      break;
    }
    // Any event counts, not just POLLOUT: when the reader has gone poll reports an error
    // condition, and the write then fails and closes the stream.
    if (in && fds[in_i].revents != 0) {
      const ssize_t w = WriteNoSigpipe(in.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A child that stopped reading (EPIPE) just does not get the rest.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
    }
    // A bare hangup without POLLIN must also lead to a read, since the read is what finds end of
    // file and closes the descriptor.
    if (out && fds[out_i].revents != 0) {
      if (auto s = drain(out, result.out, result.out_truncated); !s) return Fail(s.error());
    }
    if (err && fds[err_i].revents != 0) {
      if (auto s = drain(err, result.err, result.err_truncated); !s) return Fail(s.error());
    }
  }
  // A child may close its outputs and still read stdin; without this it would never see end of
  // file and the Wait below could hang.
  in.reset();

  if (!interrupted) {
    Result<ExitStatus> waited = proc.Wait(ctx);
    if (!waited) {
      // Separates an ended context, reported inside the result, from a failure of the waiting
      // itself.
      if (!ctx.Done()) return Fail(waited.error());
      result.interrupted = waited.error();
    } else if (proc.killed_by_context()) {
      // The context's kill closed the pipes before its wake-up was seen:
      // the run was still interrupted.
      result.interrupted = *ctx.Err();
    }
  } else {
    proc.Kill();
    (void)proc.Wait(Context::Background());  // prompt after SIGKILL
    // Keep what the killed processes left in the pipes; whoever still holds
    // them (a process that left the group) is not waited for.
    if (out) (void)drain(out, result.out, result.out_truncated);
    // The pipes are non-blocking, so this stops at an empty pipe instead of waiting for end of
    // file.
    if (err) (void)drain(err, result.err, result.err_truncated);
    result.interrupted = *ctx.Err();
  }
  result.status = proc.exit_status().value_or(ExitStatus{});
  return result;
}

// After a short write of 4 out of 10 bytes, the loop continues with the other 6. A full
// non-blocking descriptor is an error here (EAGAIN); WriteAllBy handles that case by waiting.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status WriteAllBy(int fd, std::string_view data, SteadyTime deadline) {
  // The descriptor is left in non-blocking mode on return.
  if (auto st = SetNonBlocking(fd); !st) return st;
  while (!data.empty()) {
    const ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OsError("write", "", errno));
    // The deadline is looked at only when the descriptor accepts no more, so data that fits is
    // written even if the deadline has already passed.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Fail(Wrap(Error(kErrDeadlineExceeded), "write"));
    // Rounded up so that a wait never ends just before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, POLLOUT, 0};
    // poll takes an int, so a distant deadline is capped. The loop then retries the write and
    // computes the remaining time afresh.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX))) < 0 && errno != EINTR) {
      return Fail(OsError("poll", "", errno));
    }
  }
  return OkStatus();
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  std::string entry{key};
  entry.append("=").append(value);
  bool replaced = false;
  // The first entry for the key is overwritten in place and later ones are erased: A=1, B=2, A=3
  // with A set to 9 becomes A=9, B=2. A new key goes to the end.
  for (auto it = env.begin(); it != env.end();) {
    if (EnvKey(*it) == key) {
      if (replaced) {
        it = env.erase(it);
        continue;
      }
      *it = entry;
      replaced = true;
    }
    ++it;
  }
  if (!replaced) env.push_back(std::move(entry));
}

std::vector<std::string> ToolEnvironment(const std::vector<std::string>& extra) {
  static constexpr std::array<std::string_view, 9> kKept = {"PATH", "HOME",   "USER", "LOGNAME", "SHELL",
                                                            "TERM", "TMPDIR", "TZ",   "LANG"};
  std::vector<std::string> env;
  for (const std::string& entry : Environ()) {
    const std::string_view key = std::string_view(entry).substr(0, entry.find('='));
    // Keys other than the LC_ family must match exactly, so PATHEXT is not let in by PATH.
    if (key.starts_with("LC_") || std::find(kKept.begin(), kKept.end(), key) != kKept.end())
      env.push_back(entry);
  }
  // These entries are not filtered and may add any key. The split is at the first "=", so "K=a=b"
  // sets K to "a=b", and a bare "K" becomes "K=".
  for (const std::string& entry : extra) {
    const size_t eq = entry.find('=');
    SetEnv(env, std::string_view(entry).substr(0, eq),
           eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1));
  }
  return env;
}

Result<std::string> LookPath(std::string_view name) {
  // Returned without checking that the file exists; a bad path shows up when it is executed.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const auto not_found = [&] {
    return Fail(Error::FromSentinel(kErrExecutableNotFound,
                                    "exec: " + Quote(name) + ": executable file not found in $PATH"));
  };
  if (name.empty()) return not_found();
  const char* path_env = std::getenv("PATH");
  // An unset PATH behaves like an empty one: its single empty entry is skipped and the lookup
  // fails.
  std::string_view rest = path_env == nullptr ? "" : path_env;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate{dir};
      candidate.append("/").append(name);
      struct stat st {};
      // Any of the three execute bits is enough, so a hit does not prove that this user may run
      // the file. Because stat follows symbolic links, a link to an executable counts.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    // With "/bin:.:/usr/bin", the loop tries /bin, skips ".", tries /usr/bin, and stops there
    // because no colon is left.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return not_found();
}

}  // namespace ostrel
