#include "desktop/src/host/sidecar.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "lib/runtime/process.h"

namespace ostrel::desktop::host {
namespace {

// Shared by the handle and the threads: the child stays signalable while
// either lives.
struct Child {
  std::mutex mu;
  std::optional<Process> process;
  UniqueFd in;
};

class ProcessSidecar final : public Sidecar {
 public:
  ProcessSidecar(std::shared_ptr<Child> child, pid_t pid) : child_(std::move(child)), pid_(pid) {}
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
};

// Reads `fd` to its end, handing each line (without "\n" or "\r\n") on.
void read_lines(UniqueFd fd, const std::function<void(std::string)>& on_line) {
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (on_line) on_line(std::move(line));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && on_line) on_line(std::move(pending));
}

}  // namespace

Result<std::unique_ptr<Sidecar>> start_sidecar_process(const std::filesystem::path& program, const SidecarSpec& spec,
                                                       SidecarEvents events) {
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
  UniqueFd out = started->TakeStdout();
  UniqueFd err = started->TakeStderr();
  const pid_t pid = started->pid();
  child->process.emplace(std::move(*started));

  auto shared_events = std::make_shared<SidecarEvents>(std::move(events));
  std::thread err_reader(
      [fd = std::move(err), shared_events]() mutable { read_lines(std::move(fd), shared_events->on_stderr); });
  std::thread([child, fd = std::move(out), shared_events, err_reader = std::move(err_reader)]() mutable {
    read_lines(std::move(fd), shared_events->on_stdout);
    err_reader.join();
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
  }).detach();
  return std::unique_ptr<Sidecar>(std::make_unique<ProcessSidecar>(std::move(child), pid));
}

}  // namespace ostrel::desktop::host
