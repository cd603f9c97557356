#include "desktop/src/host/sidecar.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <thread>
#include <utility>

#include "lib/runtime/process.h"

namespace ostrel::desktop::host {
namespace {

// Shared by the handle and the threads: the child stays signalable while
// either lives.
struct Child {
  std::mutex mu;
  std::optional<Process> process;
  UniqueFd in;
  // Readable once the handle is gone: the readers stop at once, even while a
  // grandchild that inherited the pipes keeps them open.
  UniqueFd stop;
};

// Reads `fd` to its end, or until `stop` is readable, handing each line
// (without "\n" or "\r\n") on. A line longer than kMaxSidecarLine bytes is
// handed on cut to that length with kSidecarLineCutMark appended, and its
// rest up to the newline is read and dropped, so a child that never writes
// a newline cannot grow this process's memory. False when `stop` ended it.
bool read_lines(int fd, int stop, const std::function<void(std::string)>& on_line) {
  const auto hand_on = [&on_line](std::string line) {
    if (on_line) on_line(std::move(line));
  };
  std::string pending;
  bool dropping = false;  // the rest of a line already handed on cut
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    const auto size = static_cast<size_t>(n);
    while (start < size) {
      const void* found = std::memchr(buf + start, '\n', size - start);
      const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - buf) : size;
      if (!dropping) {
        pending.append(buf + start, end - start);
        if (pending.size() > kMaxSidecarLine) {
          pending.resize(kMaxSidecarLine);
          pending += kSidecarLineCutMark;
          hand_on(std::exchange(pending, {}));
          dropping = true;
        }
      }
      if (!found) break;
      start = end + 1;
      if (std::exchange(dropping, false)) continue;
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      hand_on(std::exchange(pending, {}));
    }
  }
  if (!pending.empty()) hand_on(std::move(pending));
  return true;
}

class ProcessSidecar final : public Sidecar {
 public:
  ProcessSidecar(std::shared_ptr<Child> child, pid_t pid) : child_(std::move(child)), pid_(pid) {}
  // Nobody can stop the child once its handle is gone, so it ends with the
  // handle (its whole group), and the readers are joined.
  ~ProcessSidecar() override {
    const uint64_t one = 1;
    (void)!::write(child_->stop.get(), &one, sizeof one);
    child_->process->Kill();
    // The last owner may let go from an event callback on the monitor thread
    // itself, which ends right after it.
    if (monitor_.get_id() == std::this_thread::get_id()) {
      monitor_.detach();
    } else if (monitor_.joinable()) {
      monitor_.join();
    }
  }
  void set_monitor(std::thread monitor) { monitor_ = std::move(monitor); }
  pid_t pid() const override { return pid_; }
  Status write_stdin(std::string_view data) override {
    std::lock_guard lock(child_->mu);
    if (!child_->in) return Fail("stdin is closed");
    return WriteAll(child_->in.get(), data);
  }
  void close_stdin() override {
    std::lock_guard lock(child_->mu);
    child_->in.reset();
  }
  Status signal(int sig) override { return child_->process->Signal(sig); }
  Status signal_group(int sig) override { return child_->process->SignalGroup(sig); }

 private:
  std::shared_ptr<Child> child_;
  pid_t pid_;
  std::thread monitor_;  // reads both streams, then reports the end
};

}  // namespace

Result<std::unique_ptr<Sidecar>> start_sidecar_process(const std::filesystem::path& program, const SidecarSpec& spec,
                                                       SidecarEvents events) {
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Fail(std::string("eventfd: ") + std::strerror(errno));
  ProcessOptions options;
  options.argv = spec.prefix;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = Environ();
  for (const auto& [key, value] : spec.env) SetEnv(env, key, value);
  options.env = std::move(env);
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  Result<Process> started = Process::Start(Context::Background(), std::move(options));
  if (!started) return Fail(started.error());

  auto child = std::make_shared<Child>();
  child->in = started->TakeStdin();
  child->stop = std::move(stop);
  UniqueFd out = started->TakeStdout();
  UniqueFd err = started->TakeStderr();
  const pid_t pid = started->pid();
  child->process.emplace(std::move(*started));

  auto sidecar = std::make_unique<ProcessSidecar>(child, pid);
  auto shared_events = std::make_shared<SidecarEvents>(std::move(events));
  sidecar->set_monitor(std::thread([child, out = std::move(out), err = std::move(err), shared_events]() mutable {
    bool stopped = false;
    std::thread err_reader([&child, &err, &shared_events, &stopped] {
      if (!read_lines(err.get(), child->stop.get(), shared_events->on_stderr)) stopped = true;
    });
    const bool out_ended = read_lines(out.get(), child->stop.get(), shared_events->on_stdout);
    err_reader.join();
    // The handle is gone and has killed the child: nobody listens any more.
    if (!out_ended || stopped) return;
    Result<ExitStatus> status = child->process->Wait(Context::Background());
    {
      std::lock_guard lock(child->mu);
      child->in.reset();
    }
    if (!status) {
      if (shared_events->on_error) shared_events->on_error(status.error().message());
      return;
    }
    if (shared_events->on_exit) {
      shared_events->on_exit(status->signal == 0 ? std::optional<int>(status->code) : std::nullopt,
                             status->signal != 0 ? std::optional<int>(status->signal) : std::nullopt);
    }
  }));
  return std::unique_ptr<Sidecar>(std::move(sidecar));
}

}  // namespace ostrel::desktop::host
