/*
 * Starts real programs such as sh, cat and sleep and checks what Process, RunProcess and the
 * environment helpers make of them. The Process tests hold a child, talk to it through its pipe
 * descriptors or signals and collect it with Wait; the RunProcess tests hand over a whole run and
 * check the gathered output, status and interruption. Some tests change state that children
 * inherit, such as variables, the signal mask or open descriptors. Deadlines and time limits far
 * below the 60 seconds of the sleeping children tell a kill from a natural end.
 */
#include "lib/runtime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;

// The script is a single argument to `sh -c`, so quoting, redirections and `&` in it are the
// shell's work. Other options keep their defaults until a test sets them.
ProcessOptions Sh(std::string script) { return ProcessOptions{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// True when `pid` has ended (or ends within `limit`). A pidfd polls readable
// once the process has exited, child of ours or not.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means no process has this id any more, which counts as ended; another error gives false.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // poll returns 1 once the process has exited, 0 when the limit runs out and -1 on an error, so
  // only a seen exit gives true.
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r == 1;
}

TEST(ExitStatusTest, ReadsLikeGo) {
  struct Case {
    ExitStatus status;
    std::string want;
  };
  // A child ended by a signal has code -1 and the signal's number. Number 40 lies in Linux's
  // real-time range and has no name to print, so the text falls back on the number.
  const Case cases[] = {
      {{.code = 0}, "exit status 0"},
      {{.code = 3}, "exit status 3"},
      {{.code = -1, .signal = SIGKILL}, "signal: killed"},
      {{.code = -1, .signal = SIGTERM}, "signal: terminated"},
      {{.code = -1, .signal = SIGSEGV, .core_dumped = true}, "signal: segmentation fault (core dumped)"},
      {{.code = -1, .signal = 40}, "signal: signal 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.status.ToString(), c.want);
  }
  EXPECT_TRUE(ExitStatus{.code = 0}.success());
  // The extra parentheses keep the macro from taking the comma between the two initialisers as the
  // start of a second argument.
  EXPECT_FALSE((ExitStatus{.code = -1, .signal = SIGKILL}.success()));
}

TEST(RunProcessTest, CollectsSeparateOutputAndExitCode) {
  // A non-zero exit is a result and not an error: the call succeeds and the 3 is found in the
  // status.
  auto r = RunProcess(Context::Background(), Sh("printf out; printf err >&2; exit 3"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.ToString(), "exit status 3");
  EXPECT_FALSE(r->interrupted.has_value());
}

TEST(RunProcessTest, CombinesOutputInOrder) {
  ProcessOptions o = Sh("printf a; printf b >&2; printf c");
  // With one shared stream the bytes keep the order in which the child wrote them; two separate
  // pipes would not show that b came between a and c.
  o.stderr_to_stdout = true;
  auto r = RunProcess(Context::Background(), o);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, "abc");
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->status.success());
}

TEST(RunProcessTest, FeedsLargeInputWhileReadingOutput) {
  // Larger than any pipe buffer in both directions: writing and reading
  // must interleave or the two sides deadlock.
  std::string input;
  // Numbered lines up to 1 MiB make a lost, repeated or swapped block change the content and not
  // just the length.
  for (int i = 0; input.size() < (1 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto r = RunProcess(Context::Background(), ProcessOptions{.argv = {"cat"}}, RunOptions{.stdin_data = input});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(r->out == input);
}

TEST(RunProcessTest, ChildThatIgnoresInputDoesNotBreakTheCaller) {
  // The shell closes its own stdin at once, and 1 MiB does not fit in a default pipe buffer, so
  // the writer is bound to meet a pipe without a reader.
  auto r = RunProcess(Context::Background(), Sh("exec 0<&-; echo done"),
               RunOptions{.stdin_data = std::string(1 << 20, 'x')});
  ASSERT_THAT(r, IsOk()) << "EPIPE on stdin is not a failure, and no SIGPIPE kills us";
  EXPECT_EQ(r->out, "done\n");
}

TEST(RunProcessTest, CapsOutputButDrainsTheRest) {
  // 300000 bytes are more than a default pipe holds. If reading stopped at the cap of 1000, head
  // would block and the shell would never reach the printf, so "tail" on stderr shows that the
  // rest was read and dropped.
  auto r = RunProcess(Context::Background(), Sh("head -c 300000 /dev/zero; printf tail >&2"),
               RunOptions{.max_output = 1000});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "tail");
  EXPECT_FALSE(r->err_truncated);
  EXPECT_TRUE(r->status.success()) << "the child was never blocked on a full pipe";
}

TEST(RunProcessTest, EnvironmentIsReplacedOrInherited) {
  // The key A comes twice: A=1 goes and A=3 stays in its own place after B=2, which gives the
  // order expected below.
  ProcessOptions replaced{.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"A=1", "B=2", "A=3"}};
  auto r = RunProcess(Context::Background(), replaced);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, "B=2\nA=3\n") << "later entries win, nothing else is passed";

  ASSERT_EQ(::setenv("OSTREL_PROCESS_TEST_VAR", "inherited", 1), 0);
  // No env is set in these options, so the child gets the variables of this process, the one just
  // set among them.
  auto inherited = RunProcess(Context::Background(), Sh("printf %s \"$OSTREL_PROCESS_TEST_VAR\""));
  ASSERT_THAT(inherited, IsOk());
  EXPECT_EQ(inherited->out, "inherited");

  std::vector<std::string> env = Environ();
  // Changes only the copied list. This process still has "inherited", so the child can have
  // "overridden" only from the options.
  SetEnv(env, "OSTREL_PROCESS_TEST_VAR", "overridden");
  ProcessOptions o = Sh("printf %s \"$OSTREL_PROCESS_TEST_VAR\"");
  o.env = env;
  auto overridden = RunProcess(Context::Background(), o);
  ASSERT_THAT(overridden, IsOk());
  EXPECT_EQ(overridden->out, "overridden");
  ::unsetenv("OSTREL_PROCESS_TEST_VAR");
}

TEST(RunProcessTest, RunsInTheGivenDirectory) {
  ostrel::testing::TempDir dir;
  // `pwd -P` prints the path with symbolic links resolved, so it is compared with the canonical
  // form of the temporary directory.
  ProcessOptions o = Sh("pwd -P");
  o.dir = dir.path().string();
  auto r = RunProcess(Context::Background(), o);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n");

  // A relative program path is taken from that directory.
  dir.WriteFile("tool.sh", "#!/bin/sh\necho from tool\n");
  // The kernel runs a script only if its file has an execute bit; without this the start would
  // fail with a permission error.
  ASSERT_EQ(::chmod(dir.Path("tool.sh").c_str(), 0755), 0);
  ProcessOptions rel{.argv = {"./tool.sh"}, .dir = dir.path().string()};
  auto tool = RunProcess(Context::Background(), rel);
  ASSERT_THAT(tool, IsOk());
  EXPECT_EQ(tool->out, "from tool\n");
}

TEST(ProcessTest, StartFailuresReadLikeGo) {
  ostrel::testing::TempDir dir;
  // A name without a slash is searched for in PATH, so this fails in the search, and the message
  // says so instead of naming fork/exec.
  auto missing = Process::Start(Context::Background(), {.argv = {"no-such-program-ostrel"}});
  EXPECT_THAT(missing, ErrorIs(kErrExecutableNotFound));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), R"(exec: "no-such-program-ostrel": executable file not found in $PATH)");

  const std::string plain = dir.WriteFile("plain.txt", "not a program").string();
  // A full path needs no search, so the failure comes from running the file itself and the message
  // carries the fork/exec prefix.
  auto not_exec = Process::Start(Context::Background(), {.argv = {plain}});
  EXPECT_THAT(not_exec, ErrorIs(kErrPermission));
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_EQ(not_exec.error().message(), "fork/exec " + plain + ": permission denied");

  const std::string nowhere = dir.Path("nowhere");
  // The program does exist here, so the error has to name the directory; blaming /bin/true would
  // mislead the caller.
  auto bad_dir = Process::Start(Context::Background(), {.argv = {"/bin/true"}, .dir = nowhere});
  EXPECT_THAT(bad_dir, ErrorIs(kErrNotExist));
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().message(), "chdir " + nowhere + ": no such file or directory");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the start: Start itself must then fail with the context's error.
  cancel();
  EXPECT_THAT(Process::Start(ctx, {.argv = {"/bin/true"}}), ErrorIs(kErrCanceled));
}

TEST(ProcessTest, PipesReachTheChild) {
  auto p = Process::Start(Context::Background(),
                          {.argv = {"cat"}, .stdin_mode = Stdio::kPipe, .stdout_mode = Stdio::kPipe});
  ASSERT_THAT(p, IsOk());
  ASSERT_GE(p->stdin_fd(), 0);
  ASSERT_GE(p->stdout_fd(), 0);
  // A stream that was not asked for as a pipe has no descriptor on this side, shown as -1.
  EXPECT_EQ(p->stderr_fd(), -1);
  ASSERT_THAT(WriteAll(p->stdin_fd(), "hello\n"), IsOk());
  // cat ends only when its input does. Without this the read loop below would wait for ever for
  // the end of the output.
  p->CloseStdin();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(p->stdout_fd(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "hello\n");
  auto st = p->Wait(Context::Background());
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->success());
  // Once Wait has collected the child, its id may pass to another process, so a late signal is
  // refused and not sent.
  EXPECT_THAT(p->Signal(SIGTERM), ErrorIs(kErrProcessDone));
}

TEST(ProcessTest, WriteAllToAGoneReaderFailsWithoutSigpipe) {
  auto p = Process::Start(Context::Background(), {.argv = {"/bin/true"}, .stdin_mode = Stdio::kPipe});
  ASSERT_THAT(p, IsOk());
  // Waiting first makes sure the reader is gone. Otherwise the four bytes could still land in the
  // pipe's buffer and the write would succeed.
  ASSERT_THAT(p->Wait(Context::Background()), IsOk());
  Status s = WriteAll(p->stdin_fd(), "data");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "write: broken pipe");
}

TEST(ProcessTest, WaitKillsOnDeadlineAndReportsWhy) {
  auto p = Process::Start(Context::Background(), {.argv = {"sleep", "60"}});
  ASSERT_THAT(p, IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  const auto start = std::chrono::steady_clock::now();
  // Wait fails with the reason of its own context, although the child has been killed and
  // collected; the status is then read through exit_status().
  EXPECT_THAT(p->Wait(ctx), ErrorIs(kErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(p->exit_status().has_value());
  EXPECT_EQ(p->exit_status()->ToString(), "signal: killed");
  // A later wait answers at once with the same status.
  auto again = p->Wait(Context::Background());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->signal, SIGKILL);
  cancel();
}

TEST(ProcessTest, StartContextKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Process::Start(ctx, {.argv = {"sleep", "60"}});
  ASSERT_THAT(p, IsOk());
  cancel();
  // This Wait has a context that never ends, so it succeeds and returns the status. It is the
  // context given to Start that ended the child, unlike in the deadline test above.
  auto st = p->Wait(Context::Background());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(ProcessTest, DestructionKillsAndReaps) {
  pid_t pid = -1;
  {
    auto p = Process::Start(Context::Background(), {.argv = {"sleep", "60"}});
    ASSERT_THAT(p, IsOk());
    // Copied out because the Process is destroyed at the closing brace, and the checks after it
    // need the id.
    pid = p->pid();
  }
  // Cleared so that the ECHILD seen below can only come from this waitpid. A child killed but not
  // collected would make waitpid return its id instead of -1.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "already reaped";
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ProcessTest, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // Block SIGTERM here and ignore SIGINT: neither may reach the child.
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal stays blocked, and an ignored one ignored, across fork and exec unless the
  // starter resets them. Both children are started while this thread is in that state.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  struct sigaction ignore {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  auto p1 = Process::Start(Context::Background(), {.argv = {"sleep", "60"}});
  auto p2 = Process::Start(Context::Background(), {.argv = {"sleep", "60"}});
  // Put back before the start results are asserted, so that a failed start does not leave the
  // changed mask and SIGINT handling to later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ASSERT_THAT(p1, IsOk());
  ASSERT_THAT(p2, IsOk());

  // Shorter than the 60 second sleep: if a signal did not get through, Wait would end with a
  // deadline error instead of a sleep that finished by itself.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  ASSERT_THAT(p1->SignalGroup(SIGTERM), IsOk());
  auto st1 = p1->Wait(ctx);
  ASSERT_THAT(st1, IsOk());
  EXPECT_EQ(st1->ToString(), "signal: terminated");
  ASSERT_THAT(p2->Signal(SIGINT), IsOk());
  auto st2 = p2->Wait(ctx);
  ASSERT_THAT(st2, IsOk());
  EXPECT_EQ(st2->ToString(), "signal: interrupt");
  cancel();
}

TEST(ProcessTest, OnlyStandardDescriptorsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // At least 3, so the number is not one of the standard descriptors, which the child is meant to
  // have.
  ASSERT_GE(leaked, 3);
  auto r = RunProcess(Context::Background(),
               Sh("if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi"));
  ::close(leaked);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, "closed\n");
}

// A child that dies with its parent is started another way; what it gets
// is the same: pipes, directory, environment, combined output, default
// signals, an empty mask, its own group, only the standard descriptors, and
// the same start failures.
TEST(ProcessTest, AChildThatDiesWithItsParentStartsLikeAnyOther) {
  ostrel::testing::TempDir dir;
  const std::string plain = dir.WriteFile("plain.txt", "not a program").string();
  for (const bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent ? "dies with its parent" : "outlives its parent");
    // `read` keeps the shell alive until the test writes a line, so its group and descriptors can
    // be looked at first. The final kill ends the shell by SIGTERM only if that signal is neither
    // blocked nor ignored; otherwise it would exit normally.
    ProcessOptions echo = Sh("read line; printf '%s:%s:' \"$line\" \"$V\"; pwd; echo err >&2; kill -TERM $$");
    echo.env = std::vector<std::string>{"V=set"};
    echo.dir = dir.path().string();
    echo.stdin_mode = Stdio::kPipe;
    echo.stdout_mode = Stdio::kPipe;
    echo.stderr_to_stdout = true;
    echo.die_with_parent = die_with_parent;
    // SIGTERM blocked here must not stay blocked in the child.
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    auto p = Process::Start(Context::Background(), echo);
    ::close(leaked);
    // Restored as soon as the child has started, ahead of the first assertion that could leave the
    // test.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ(::getpgid(p->pid()), p->pid()) << "the child leads a group of its own";
    // Looks into the child's own descriptor table, which still exists because the shell is waiting
    // for its line.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(p->pid()) + "/fd/" + std::to_string(leaked)));
    ASSERT_THAT(WriteAll(p->stdin_fd(), "hello\n"), IsOk());
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(p->stdout_fd(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    // The typed line, V from the replaced environment and the working directory come first, then
    // "err", which arrives on the same pipe because stderr was joined to stdout.
    EXPECT_EQ(got, "hello:set:" + dir.path().string() + "\nerr\n");
    auto st = p->Wait(Context::Background());
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(st->ToString(), "signal: terminated");

    // A file that cannot be run must give the same error and text in both ways of starting.
    auto not_exec = Process::Start(Context::Background(), {.argv = {plain}, .die_with_parent = die_with_parent});
    EXPECT_THAT(not_exec, ErrorIs(kErrPermission));
    if (!not_exec) EXPECT_EQ(not_exec.error().message(), "fork/exec " + plain + ": permission denied");
  }
}

// The parent (the holder program) starts two children from a thread that
// ends at once and is then killed with SIGKILL: the child started to die
// with it goes too, the other runs on. Until the kill both run, so the end
// of the thread that started them ended neither.
TEST(ProcessTest, AChildThatDiesWithItsParentGoesWhenTheParentIsKilled) {
  // The children belong to the holder and not to this test, so the test can kill their parent and
  // watch from outside.
  auto holder = Process::Start(Context::Background(), {.argv = {OSTREL_PROCESS_HOLDER}, .stdout_mode = Stdio::kPipe});
  ASSERT_THAT(holder, IsOk());
  // Read byte by byte up to the newline: the holder keeps its stdout open while it waits to be
  // killed, so reading to the end of the output would hang.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(holder->stdout_fd(), &c, 1) == 1) line += c;
  pid_t dying = 0, staying = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &dying, &staying), 2) << line;
  // On Linux a parent-death signal follows the thread that made the child. The pause gives such a
  // signal, set off by the thread that has ended, time to show.
  std::this_thread::sleep_for(200ms);
  // Signal 0 delivers nothing and only asks whether the process id still exists.
  EXPECT_EQ(::kill(dying, 0), 0) << "the end of the starting thread ended the child";
  EXPECT_EQ(::kill(staying, 0), 0);

  ASSERT_THAT(holder->Signal(SIGKILL), IsOk());
  ASSERT_THAT(holder->Wait(Context::Background()), IsOk());
  // waitpid works for our own children only, so the two ends are watched through a pidfd.
  EXPECT_TRUE(EndsWithin(dying, 10s)) << "the child outlived its parent";
  EXPECT_FALSE(EndsWithin(staying, 200ms)) << "a child not asked to die with its parent runs on";
  ::kill(staying, SIGKILL);  // outside our children: clean up by hand
}

TEST(RunProcessTest, DeadlineKillsTheGroupSoAGrandchildCannotHang) {
  // The shell exits at once; its background sleep holds stdout open.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  // `$!` is the process id of the background sleep, which makes it the whole output. The sleep
  // keeps the write end of stdout open, so the output does not end with the shell.
  auto r = RunProcess(ctx, Sh("sleep 60 & echo $!"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_THAT(r, IsOk());
  EXPECT_LT(took, 20s);
  // On a loaded machine the end of output and the deadline can land together;
  // when the run reports an interruption it must be the deadline.
  if (r->interrupted.has_value()) EXPECT_THAT(*r->interrupted, ErrorIs(kErrDeadlineExceeded));
  // atoi stops at the newline and gives 0 for empty output, which the next check turns into a
  // failure.
  const pid_t grandchild = std::atoi(r->out.c_str());
  ASSERT_GT(grandchild, 0) << r->out;
  EXPECT_TRUE(EndsWithin(grandchild, 10s)) << "the grandchild in the group was killed";
  cancel();
}

TEST(RunProcessTest, CancelReturnsEvenWhenAGrandchildLeftTheGroup) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  // setsid moves the sleep to a new session and so to a new group, out of reach of a kill sent to
  // the shell's group. `wait` keeps the shell running, so here the deadline must be what ends the
  // run.
  auto r = RunProcess(ctx, Sh("setsid sleep 60 & echo $!; wait"));
  // The escaped sleep holds stdout for a minute, so a return within 20 seconds means the run did
  // not wait for the output to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(r->interrupted.has_value());
  EXPECT_THAT(*r->interrupted, ErrorIs(kErrDeadlineExceeded));
  EXPECT_THAT(r->out, ::testing::MatchesRegex("[0-9]+\n"));
  const pid_t escaped = std::atoi(r->out.c_str());
  // The guard matters: kill with id 0 would signal this test's own process group.
  if (escaped > 0) ::kill(escaped, SIGKILL);  // outside our group: clean up by hand
  cancel();
}

TEST(RunProcessTest, CancelKeepsTheOutputSoFar) {
  // The child prints, then signals through a FIFO and blocks; the FIFO's
  // reader cancels the run once it hears from the child.
  ostrel::testing::TempDir dir;
  const std::string fifo = dir.Path("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Being a writer too, this descriptor also lets the test release the canceller's read further
  // down.
  const int fifo_fd = ::open(fifo.c_str(), O_RDWR);  // O_RDWR: open does not block
  ASSERT_GE(fifo_fd, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // RunProcess blocks the test's thread, so the cancel has to come from another. The byte arrives
  // after "partial" was written, which keeps the cancel from overtaking the output.
  std::jthread canceller([&, fifo_fd] {
    char c;
    (void)::read(fifo_fd, &c, 1);
    cancel();
  });
  // `exec` puts sleep in the shell's place, so the status is that of the process that was killed.
  auto r = RunProcess(ctx, Sh("echo partial; echo x > '" + fifo + "'; exec sleep 60"));
  (void)::write(fifo_fd, "x", 1);  // releases the reader if the child never wrote
  // Joined before the descriptor is closed, so the thread cannot read from a closed or reused
  // number.
  canceller.join();
  ::close(fifo_fd);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, "partial\n");
  ASSERT_TRUE(r->interrupted.has_value());
  EXPECT_THAT(*r->interrupted, ErrorIs(kErrCanceled));
  EXPECT_EQ(r->status.ToString(), "signal: killed");
}

TEST(LookPathTest, FindsExecutablesInAbsolutePathEntries) {
  ostrel::testing::TempDir dir;
  dir.WriteFile("bin/mytool", "#!/bin/sh\n");
  dir.WriteFile("bin/notexec", "");
  ASSERT_EQ(::chmod(dir.Path("bin/mytool").c_str(), 0755), 0);
  // A directory with execute bits: the permission bits alone must not make it a program.
  ASSERT_EQ(::mkdir(dir.Path("bin/adir").c_str(), 0755), 0);
  const char* old = std::getenv("PATH");
  // Copied, since setenv may invalidate the pointer that getenv returned.
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("PATH", (".:relative:" + dir.Path("bin").string()).c_str(), 1);
  // The look-ups run while PATH is changed and their results are checked after it is back, so a
  // failure does not spoil PATH for other tests.
  auto found = LookPath("mytool");
  auto not_exec = LookPath("notexec");
  auto a_dir = LookPath("adir");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(*found, dir.Path("bin/mytool"));
  EXPECT_THAT(not_exec, ErrorIs(kErrExecutableNotFound));
  EXPECT_THAT(a_dir, ErrorIs(kErrExecutableNotFound));
  // A name with a slash is not searched for and comes back as given.
  EXPECT_THAT(LookPath("./x"), ::ostrel::testing::IsOkAndHolds("./x"));
}

TEST(SetEnvTest, ReplacesEveryEntryOfTheKey) {
  // AB shares its first letter with the key and C has no equals sign; both must stay. The first A
  // entry takes the new value in its place and the second is removed.
  std::vector<std::string> env = {"A=1", "AB=2", "A=3", "C"};
  SetEnv(env, "A", "9");
  EXPECT_EQ(env, (std::vector<std::string>{"A=9", "AB=2", "C"}));
  // A new key goes to the end, and an equals sign inside the value is kept.
  SetEnv(env, "D", "x=y");
  EXPECT_EQ(env.back(), "D=x=y");
}

TEST(ToolEnvironmentTest, KeepsOnlyTheAllowlist) {
  testing::ScopedEnv token("OSTREL_IO_AUTH_TOKEN", "bearer-secret");
  testing::ScopedEnv locale("LC_TEST_KEEP", "yes");
  // LC_TEST_KEEP is set in this process and passed as an extra too, so the extra must replace the
  // kept value.
  std::vector<std::string> env = ToolEnvironment({"OSTREL_TOOL_CALL_ID=c1", "LC_TEST_KEEP=override"});
  for (const std::string& entry : env) {
    EXPECT_FALSE(entry.starts_with("OSTREL_IO_")) << entry;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "OSTREL_TOOL_CALL_ID=c1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "LC_TEST_KEEP=override"), env.end());
  // Exactly one entry: with two, which value counts would depend on the program reading them.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("LC_TEST_KEEP="); }),
            1);
}

}  // namespace
}  // namespace ostrel
