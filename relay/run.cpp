/*
 * Runs the relay agent as a program: Main calls Run and turns the final status into output and an
 * exit code. Run parses the flags, sets up logging and events, reads an init line in stdin mode,
 * and then blocks in the agent's own Run. Two nested contexts steer the ending: a signal cancels
 * the outer one, the end of standard input the inner one. Once the agent returns, both are
 * cancelled and the helper threads joined, because those threads use Run's locals by reference.
 */
#include "relay/run.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "lib/runtime/channel.h"
#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "relay/agent/config/config.h"
#include "relay/agent/stdin/stdin.h"
#include "relay/console_sink.h"

namespace ostrel::relay {
namespace {

// Ends a context on SIGINT or SIGTERM, from a thread that waits on a
// signalfd. The signals are blocked in the calling thread (and so in every
// thread it starts later); destruction stops the thread and restores the mask.
class SignalWatcher {
 public:
  explicit SignalWatcher(const CancelFunc& cancel) {  // cancel must outlive the watcher
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocking must come first: a signal that is not blocked takes its normal action, which by
    // default ends the process, instead of waiting on the signalfd.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, &cancel] {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake descriptor is checked first, so destruction wins over a signal that arrives
        // together with it.
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          // Reading takes the signal off the descriptor; left there, it would make every later
          // poll return at once.
          signalfd_siginfo info{};
          (void)!::read(signal_fd_, &info, sizeof info);
          cancel();
        }
      }
    });
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher() {
    // An eventfd takes eight-byte writes; adding 1 to its counter makes it readable and so ends
    // the thread's poll.
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // The thread must have ended before the descriptors it polls are closed.
    thread_.join();
    ::close(signal_fd_);
    ::close(wake_fd_);
    // The mask belongs to the calling thread, so the watcher has to be destroyed on the thread
    // that built it.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace

Status Run(const std::vector<std::string>& args, ProgramIo& io) {
  Result<config::Config> parsed = config::ParseFlags(args);
  if (!parsed) return Fail(parsed.error());
  config::Config cfg = std::move(*parsed);

  std::optional<log::Level> level = LevelFromFlag(cfg.log_level);
  if (io.install_log_sink) {
    log::SetSink(std::make_shared<ConsoleSink>(io.stdout_fd, level.has_value()));
  }
  // Without a level from the flag, the log's present minimum stays as it is.
  if (level) log::SetMinLevel(*level);
  const log::Logger logger = log::Default().With({"service", "ostrel-relay-agent"});

  const Clock& clock = io.clock != nullptr ? *io.clock : RealClock();
  sidecar::Emitter::Writer writer = io.stderr_writer ? io.stderr_writer : sidecar::FdWriter(2);
  sidecar::Emitter emitter(writer, cfg.sidecar_events, clock);
  emitter.Version(sidecar::kProtocolVersion, sidecar::kAgentVersion);

  auto [run_ctx, cancel_run] = WithCancel(Context::Background());
  // Declared after cancel_run and so destroyed before it, since the watcher's thread holds a
  // reference to it. The threads started further down inherit the blocked signals.
  std::optional<SignalWatcher> signals;
  if (io.handle_signals) signals.emplace(cancel_run);

  // ReadInit hands back its scanner, which then moves to the reader thread, so the port lines are
  // read through the same one.
  std::unique_ptr<stdin::LineScanner> scanner;
  if (cfg.stdin) {
    Result<stdin::InitResult> init = stdin::ReadInit(io.stdin_fd, io.init_timeout);
    if (!init) {
      emitter.Emit(sidecar::kFatal,
                   {{"error", init.error().message()}, {"code", "STDIN_INIT_FAILED"}, {"exit_code", 1}},
                   init.error().message());
      cancel_run();
      return Fail(Wrap(init.error(), "stdin init"));
    }
    // A subdomain in the init line overrides the flag's; an empty one leaves the flag's in place.
    if (!init->message.subdomain.empty()) cfg.subdomain = init->message.subdomain;
    scanner = std::move(init->scanner);
    // Zero gets a message of its own; -1 or 70000 falls through to the range check.
    if (cfg.port == 0) {
      cancel_run();
      return Fail("--port is required (stdin mode does not provide initial port)");
    }
    // The init line does not carry a port, so the flag's port must be a real
    // one here too: a port outside 1..65535 would make every request fail.
    if (cfg.port < 1 || cfg.port > 65535) {
      cancel_run();
      return Fail("--port must be between 1 and 65535");
    }
  }

  logger.Info("starting relay agent", {{"relay_url", cfg.relay_url}, {"port", cfg.port}});
  std::vector<tunnel::AgentOption> options;
  if (!cfg.base_domain.empty()) options.push_back(tunnel::WithBaseDomain(cfg.base_domain));
  if (!cfg.subdomain.empty()) options.push_back(tunnel::WithSubdomain(cfg.subdomain));
  // A clock given in io replaces the one in the tunnel options; without one, theirs is kept.
  tunnel::Options tunnel_options = io.tunnel;
  if (io.clock != nullptr) tunnel_options.clock = io.clock;
  tunnel::Agent agent(cfg.relay_url, static_cast<int>(cfg.port), std::string(sidecar::kAgentVersion),
                      emitter, options, logger, std::move(tunnel_options));

  // In stdin mode the agent's context also ends with standard input.
  auto [agent_ctx, cancel_agent] = WithCancel(run_ctx);
  Channel<int> ports(stdin::kPortChannelCapacity);
  std::thread stdin_reader;
  std::thread port_forwarder;
  if (cfg.stdin) {
    // The context is copied into the thread, while the channel, the scanner and the cancel
    // function are Run's own and must outlive it.
    stdin_reader = std::thread([&, c = agent_ctx, &cancel = cancel_agent] {
      stdin::Reader reader(std::move(scanner), ports, logger);
      reader.Run(c, cancel);
    });
    // Recv fails once the agent's context is cancelled, which ends the loop.
    port_forwarder = std::thread([&, c = agent_ctx] {
      for (;;) {
        Result<int> port = ports.Recv(c);
        if (!port) return;
        agent.UpdatePort(*port);
      }
    });
  }

  Status result = agent.Run(agent_ctx);
  emitter.Emit(sidecar::kStopped, {{"exit_code", 0}}, "Agent exited");
  // Cancelling before the joins matters: if the agent fails while standard input is still open,
  // the threads would otherwise go on waiting. Outside stdin mode neither thread was started,
  // hence the joinable checks.
  cancel_agent();
  cancel_run();
  if (stdin_reader.joinable()) stdin_reader.join();
  if (port_forwarder.joinable()) port_forwarder.join();
  return result;
}

int Main(const std::vector<std::string>& args, ProgramIo io) {
  sidecar::Emitter::Writer err = io.stderr_writer ? io.stderr_writer : sidecar::FdWriter(2);
  Status s = Run(args, io);
  if (s) return 0;
  // A request for help arrives as an error but counts as success.
  if (Is(s.error(), config::kErrHelp)) {
    err(config::Usage());
    return 0;
  }
  if (Is(s.error(), config::kErrUsage)) {
    err(s.error().message() + "\n" + config::Usage());
    return 2;
  }
  err("fatal: " + s.error().message() + "\n");
  return 1;
}

}  // namespace ostrel::relay
