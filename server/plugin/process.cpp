#include "server/plugin/process.h"

#include <thread>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/runtime/process.h"
#include "lib/runtime/scope_exit.h"
#include "lib/runtime/text.h"
#include "server/gateway/loop/errors.h"
#include "server/plugin/jsonrpc/client.h"
#include "server/plugin/protocol.h"
#include "server/plugin/transport/frame.h"

namespace ostrel::plugin {
namespace {

using Json = nlohmann::json;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::chrono::seconds kDefaultInitializeTimeout{10};
constexpr std::chrono::seconds kDefaultShutdownTimeout{5};
constexpr std::chrono::seconds kDefaultToolTimeout{60};
// The longest a frame to a plugin may take to write by default. A plugin
// that stops reading its input fails the writer in this time instead of
// holding it, and the frames after it, for good.
constexpr std::chrono::seconds kDefaultWriteTimeout{10};

double WholeMillis(steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ProtocolMessage Entry(std::string_view direction, std::string method, std::string summary,
                      std::string body) {
  ProtocolMessage m;
  m.timestamp = system_clock::now();
  m.direction = std::string(direction);
  m.method = std::move(method);
  m.summary = std::move(summary);
  m.body = body.empty() ? "null" : std::move(body);
  return m;
}

std::string ErrorBody(const Error& err) { return Json{{"error", err.message()}}.dump(); }

constexpr std::string_view kErrStoppedDuringStart = "plugin stopped during start";

bool Startable(std::string_view state) {
  return state == kStateApproved || state == kStateCrashed || state == kStateStopped;
}

}  // namespace

ProcessConfig ProcessConfig::WithDefaults() const {
  ProcessConfig c = *this;
  if (c.initialize_timeout.count() == 0) c.initialize_timeout = kDefaultInitializeTimeout;
  if (c.shutdown_timeout.count() == 0) c.shutdown_timeout = kDefaultShutdownTimeout;
  if (c.tool_timeout.count() == 0) c.tool_timeout = kDefaultToolTimeout;
  if (c.write_timeout.count() == 0) c.write_timeout = kDefaultWriteTimeout;
  if (c.max_message_bytes == 0) c.max_message_bytes = transport::kDefaultMaxFrameSize;
  return c;
}

nlohmann::ordered_json PluginInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["version"] = version;
  if (!description.empty()) j["description"] = description;
  if (!author.empty()) j["author"] = author;
  j["state"] = state;
  j["approved"] = approved;
  j["has_config"] = has_config;
  j["configured"] = configured;
  j["restarts"] = restarts;
  if (started_at) j["started_at"] = FormatRFC3339Nano(*started_at);
  j["tool_count"] = tool_count;
  j["skill_count"] = skill_count;
  if (!code_hash.empty()) j["code_hash"] = code_hash;
  return j;
}

// One spawn: the child, this side of its pipes, its client and the threads
// that watch it. Destroyed without the owner's lock held: the destructor
// joins the reaper and the client's read loop, which take that lock.
struct Process::Run {
  ostrel::Process child;
  UniqueFd in, out;
  std::unique_ptr<jsonrpc::Client> client;
  Context exited = Context::Background();  // ends once the reaper has waited for the child
  CancelFunc mark_exited;
  DoneCallback read_watch;  // runs OnReadLoopEnd when the read loop ends
  std::thread reaper;
  // Set (under the owner's mu_) when the read loop ended on output that was
  // not a frame: that error, not the kill that follows, explains the crash.
  bool output_broken = false;

  explicit Run(ostrel::Process c) : child(std::move(c)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    exited = std::move(ctx);
    mark_exited = std::move(cancel);
  }
  ~Run() {
    child.Kill();
    if (reaper.joinable()) reaper.join();
    read_watch.Reset();
    // Ends the read loop even when the output stays open: a process the
    // child started in a session of its own can hold it for good.
    client.reset();
  }
};

Process::Process(Manifest manifest, events::Bus* bus, const log::Logger& logger)
    : manifest_(std::move(manifest)), bus_(bus), log_(logger.With({"plugin", manifest_.name})) {}

Process::~Process() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock{mu_};
    run = std::move(run_);
  }
  run.reset();
}

std::shared_ptr<Process::Run> Process::CurrentRun() const {
  std::lock_guard lock{mu_};
  return run_;
}

Status Process::Start(const Context& call, const Context& lifetime, ProcessConfig config) {
  config = config.WithDefaults();
  std::shared_ptr<Run> previous;
  {
    std::lock_guard lock{mu_};
    if (!Startable(state_)) {
      return Fail(Error::FromSentinel(
          kErrInvalidState, std::string(kErrInvalidState.text()) + ": cannot start plugin in state " + state_));
    }
    // A lifetime that is already over would make the spawn fail, and a spawn
    // failure is final; nothing has been tried, so nothing changes.
    if (auto st = lifetime.Check(); !st) return st;
    state_ = kStateStarting;
    ++starts_under_way_;
    config_ = config;
    previous = std::move(run_);
  }
  // Until this call returns, a crash of the child is its to answer.
  ScopeExit start_done{[this] {
    std::lock_guard lock{mu_};
    --starts_under_way_;
  }};
  previous.reset();  // a crashed run's threads are joined before the next spawn

  const std::string program = manifest_.InterpreterProgram();
  log_.Info("starting plugin", {{"interpreter", program.empty() ? manifest_.interpreter : program}, {"main", manifest_.main}});
  ProcessOptions opts;
  const std::string entry = manifest_.MainAbsPath();
  if (program.empty()) {
    opts.argv = {entry};
  } else {
    opts.argv = {program, entry};
  }
  opts.dir = config.work_dir.empty() ? manifest_.dir : config.work_dir;
  opts.env = PluginEnvironment(config.env, config.bytecode_dir);
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_mode = Stdio::kNull;
  // A plugin busy with a call when the server is killed would not notice its
  // input closing; it must not run on beside the next server's instance.
  opts.die_with_parent = true;
  auto child = ostrel::Process::Start(lifetime, std::move(opts));
  if (!child) {
    TransitionToFailed(Wrap(child.error(), "start"));
    return Fail(child.error());
  }
  auto run = std::make_shared<Run>(std::move(*child));
  run->in = run->child.TakeStdin();
  run->out = run->child.TakeStdout();
  run->client = jsonrpc::Client::New(run->in.get(), run->out.get(), config.max_message_bytes, config.write_timeout);
  run->client->SetNotificationHandler(
      [this](const std::string& method, const std::string& params) { HandleNotification(method, params); });
  bool stopped = false;
  {
    std::lock_guard lock{mu_};
    // A Stop that came while the child was spawned found no run to end: the
    // child is this call's to end, and the plugin stays stopped.
    stopped = state_ != kStateStarting;
    if (!stopped) {
      run_ = run;
      started_at_ = steady_clock::now();
      started_wall_ = system_clock::now();
    }
  }
  if (stopped) {
    run.reset();  // kills the child and joins its client
    return Fail(Error(std::string(kErrStoppedDuringStart)));
  }
  Run* raw = run.get();
  run->reaper = std::thread([this, raw] { Reap(raw); });
  run->read_watch = run->client->Done().OnDone([this, raw] { OnReadLoopEnd(raw); });

  Status hs = Handshake(call, *run, config);
  std::function<void()> hook;
  {
    std::lock_guard lock{mu_};
    hook = after_handshake_hook_;
  }
  if (hook) hook();
  if (!hs) {
    {
      // Stopped during the handshake: that ended it, and the plugin is not
      // crashed (which would have it restarted).
      std::lock_guard lock{mu_};
      if (state_ == kStateShuttingDown || state_ == kStateStopped) stopped = true;
    }
    if (stopped) {
      (void)Stop(Context::Background());  // waits for the stop under way, if any
      return Fail(Error(std::string(kErrStoppedDuringStart)));
    }
    log_.Error("initialize handshake failed", {{"error", hs.error()}});
    (void)Stop(Context::Background());
    TransitionToCrashed(hs.error());
    return hs;
  }
  size_t tools = 0, skill_count = 0;
  {
    std::lock_guard lock{mu_};
    if (state_ != kStateStarting || run_ != run) {
      // The child died (or its output broke) during the handshake.
      return Fail(exit_err_.value_or(Error("plugin exited during start")));
    }
    state_ = kStateReady;
    tools = tools_.size();
    skill_count = skills_.size();
  }
  log_.Info("plugin ready", {{"tools", tools}, {"skills", skill_count}});
  return OkStatus();
}

Status Process::Handshake(const Context& call, Run& run, const ProcessConfig& config) {
  auto [ctx, cancel] = WithTimeout(call, config.initialize_timeout);
  const Json params = InitializeParams(config.config);
  ProtocolMessage request = Entry(kHostToPlugin, "initialize", "Initialize handshake",
                                  MaskSecrets(params, manifest_.config).dump());
  request.id = 1;
  proto_log_.Append(std::move(request));
  const auto t0 = steady_clock::now();
  auto res = run.client->Call(ctx, "initialize", params);
  const double ms = WholeMillis(steady_clock::now() - t0);
  if (!res) {
    ProtocolMessage m = Entry(kPluginToHost, "initialize", "Error: " + res.error().message(), ErrorBody(res.error()));
    m.id = 1;
    m.is_error = true;
    m.duration_ms = ms;
    proto_log_.Append(std::move(m));
    return Fail(Wrap(res.error(), "initialize call"));
  }
  ProtocolMessage response = Entry(kPluginToHost, "initialize", "Initialize response", *res);
  response.id = 1;
  response.duration_ms = ms;
  proto_log_.Append(std::move(response));
  auto answer = ParseInitializeResult(*res);
  if (!answer) return Fail(answer.error());
  auto tools = PluginToolDefs(manifest_, answer->tools, log_);
  auto skill_defs = PluginSkillDefs(manifest_, answer->skills_content, log_);
  {
    std::lock_guard lock{mu_};
    tools_ = std::move(tools);
    skills_ = std::move(skill_defs);
    supports_config_reload_ = answer->supports_config_reload;
  }
  (void)run.client->Notify("initialized");
  proto_log_.Append(Entry(kHostToPlugin, "initialized", "Initialization complete (notification)", ""));
  return OkStatus();
}

void Process::Reap(Run* run) {
  auto status = run->child.Wait(Context::Background());
  const Error err(status ? status->ToString() : status.error().message());
  bool crashed = false;
  {
    std::lock_guard lock{mu_};
    if (run_.get() == run) {
      if (state_ == kStateShuttingDown || state_ == kStateStopped) {
        state_ = kStateStopped;
      } else if (state_ == kStateCrashed) {
        // The read loop ended first and reported the crash; its error
        // stays when the output broke, the exit status explains the rest.
        if (!run->output_broken) {
          exit_err_ = err;
          crashed = true;
        }
      } else if (state_ != kStateFailed) {
        exit_err_ = err;
        state_ = kStateCrashed;
        last_crash_ = system_clock::now();
        crashed = true;
      }
    }
  }
  run->mark_exited();
  // The child is gone: what it wrote is read, and then the reading ends, so
  // that a call it left unanswered fails now rather than at its time limit,
  // even when a process it started holds its output open.
  run->client->StopReadingWhenDrained();
  if (crashed) log_.Warn("plugin crashed", {{"error", err}});
}

void Process::OnReadLoopEnd(Run* run) {
  const std::optional<Error> read_err = run->client->ReadError();
  const Error cause = read_err.value_or(Error(transport::kErrEOF));
  bool kill = false;
  {
    std::lock_guard lock{mu_};
    if (run_.get() == run && (state_ == kStateReady || state_ == kStateStarting)) {
      // A plugin whose output is gone can answer nothing: fail now rather
      // than let every call wait for its time limit. A plain end of output
      // is usually the child exiting; the reaper then records its status.
      state_ = kStateCrashed;
      exit_err_ = Error::WithCause("plugin output stream closed: " + cause.message(), cause);
      last_crash_ = system_clock::now();
      run->output_broken = !Is(cause, transport::kErrEOF);
      kill = true;
    }
  }
  if (!kill) return;
  (void)run->client->Close();  // calls made from now on fail at once
  run->child.Kill();
  if (!Is(cause, transport::kErrEOF)) log_.Warn("plugin crashed", {{"error", "plugin output stream closed: " + cause.message()}});
}

Status Process::Stop(const Context& ctx) {
  std::shared_ptr<Run> run;
  std::chrono::nanoseconds timeout{};
  {
    std::lock_guard lock{mu_};
    if (state_ == kStateStopped || state_ == kStateFailed) return OkStatus();
    state_ = kStateShuttingDown;
    run = run_;
    timeout = config_.WithDefaults().shutdown_timeout;
  }
  if (run) {
    auto [wait_ctx, stop_waiting] = WithTimeout(ctx, timeout);
    proto_log_.Append(Entry(kHostToPlugin, "shutdown", "Shutdown requested (notification)", ""));
    // Bounded by the same wait: a plugin that no longer reads is killed
    // when the shutdown time is up, whatever its input holds.
    (void)run->client->Notify(wait_ctx.Deadline().value_or(SteadyTime::max()), "shutdown");
    (void)run->client->Close();
    {
      DoneCallback on_exit = run->exited.OnDone([&stop_waiting] { stop_waiting(); });
      wait_ctx.Wait();
    }
    stop_waiting();
    if (!run->exited.Done()) {
      log_.Warn("plugin did not exit gracefully, killing");
      run->child.Kill();
      run->exited.Wait();  // the kill reaches the whole group; the reaper follows at once
    }
  }
  std::shared_ptr<Run> finished;
  {
    std::lock_guard lock{mu_};
    state_ = kStateStopped;
    if (run_ == run) finished = std::move(run_);
  }
  log_.Info("plugin stopped");
  run.reset();
  finished.reset();
  return OkStatus();
}

Result<std::string> Process::Execute(const Context& ctx, const std::string& tool, const Json& arguments) {
  std::shared_ptr<Run> run;
  std::chrono::nanoseconds timeout{};
  {
    std::lock_guard lock{mu_};
    if (state_ != kStateReady || !run_) {
      return Fail("plugin " + Quote(manifest_.name) + " not ready (state: " + state_ + ")");
    }
    run = run_;
    timeout = config_.tool_timeout;
  }
  auto [call_ctx, cancel] = WithTimeout(ctx, timeout);
  const Json params = {{"name", tool}, {"arguments", arguments}};
  proto_log_.Append(Entry(kHostToPlugin, "tools/call", "Tool call: " + tool, params.dump()));
  const auto t0 = steady_clock::now();
  auto res = run->client->Call(call_ctx, "tools/call", params);
  const double ms = WholeMillis(steady_clock::now() - t0);
  if (!res) {
    ProtocolMessage m = Entry(kPluginToHost, "tools/call", "Tool error: " + res.error().message(),
                              ErrorBody(res.error()));
    m.is_error = true;
    m.duration_ms = ms;
    proto_log_.Append(std::move(m));
    // A plugin that no longer takes its input answers nothing more: ended,
    // it is a crash like any other, and the recovery starts it again.
    if (Is(res.error(), transport::kErrWriteTimeout)) {
      log_.Warn("plugin stopped reading its input, killing");
      run->child.Kill();
    }
    if (Is(res.error(), kErrDeadlineExceeded)) {
      return Fail(Error::FromSentinel(gateway::loop::kErrToolTimeout,
                                      std::string(gateway::loop::kErrToolTimeout.text()) + ": " + tool));
    }
    return Fail(Wrap(res.error(), "plugin tool call " + Quote(tool)));
  }
  ProtocolMessage m = Entry(kPluginToHost, "tools/call", "Tool result: " + tool, *res);
  m.duration_ms = ms;
  proto_log_.Append(std::move(m));
  return ToolResultText(*res);
}

Status Process::NotifyConfigChanged(const ConfigValues& values) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock{mu_};
    if (state_ != kStateReady || !run_) {
      return Fail(Error::FromSentinel(
          kErrInvalidState,
          std::string(kErrInvalidState.text()) + ": cannot notify config change in state " + state_));
    }
    run = run_;
  }
  Json cfg = Json::object();
  for (const auto& [k, v] : values) cfg[k] = v;
  Status st = run->client->Notify("config/changed", Json{{"config", cfg}});
  if (!st && Is(st.error(), transport::kErrWriteTimeout)) {
    log_.Warn("plugin stopped reading its input, killing");
    run->child.Kill();
  }
  return st;
}

void Process::HandleNotification(const std::string& method, const std::string& params) {
  proto_log_.Append(Entry(kPluginToHost, method, NotificationSummary(method, params), params));
  const Json p = Json::parse(params.empty() ? std::string("null") : params, nullptr, false);
  if (method.starts_with("log.")) {
    if (!p.is_object()) return;
    auto msg = p.find("message");
    if (msg == p.end() || !msg->is_string() || msg->get_ref<const std::string&>().empty()) return;
    const std::string level = method.substr(4);
    const std::string& text = msg->get_ref<const std::string&>();
    log::Fields fields{{"source", "plugin"}};
    if (level == "debug") {
      log_.Debug(text, fields);
    } else if (level == "info") {
      log_.Info(text, fields);
    } else if (level == "warn") {
      log_.Warn(text, fields);
    } else if (level == "error") {
      log_.Error(text, fields);
    } else {
      fields.emplace_back("level", level);
      log_.Debug(text, fields);
    }
    return;
  }
  if (method == "event.progress") {
    if (bus_ == nullptr || !p.is_object()) return;
    events::PluginProgressPayload payload;
    payload.plugin = manifest_.name;
    for (auto [key, dst] : {std::pair{"requestToken", &payload.request_token}, {"stage", &payload.stage},
                            {"message", &payload.message}}) {
      auto it = p.find(key);
      if (it == p.end() || it->is_null()) continue;
      if (!it->is_string()) return;
      *dst = it->get<std::string>();
    }
    if (auto it = p.find("percent"); it != p.end() && !it->is_null()) {
      if (!it->is_number_integer()) return;
      payload.percent = it->get<int>();
    }
    bus_->Publish(Context::Background(), events::Event{.type = events::kPluginProgress, .payload = payload});
    return;
  }
  if (method == "event.capabilitiesChanged") {
    log_.Info("plugin signaled capabilities changed");
    return;
  }
  log_.Debug("unknown plugin notification", {{"method", method}});
}

std::string Process::GetState() const {
  std::lock_guard lock{mu_};
  return state_;
}

bool Process::AwaitsRestart() const {
  std::lock_guard lock{mu_};
  return state_ == kStateCrashed && starts_under_way_ == 0;
}

void Process::AfterHandshakeForTest(std::function<void()> hook) {
  std::lock_guard lock{mu_};
  after_handshake_hook_ = std::move(hook);
}

PluginInfo Process::Info() const {
  std::lock_guard lock{mu_};
  PluginInfo info;
  info.name = manifest_.name;
  info.version = manifest_.version;
  info.description = manifest_.description;
  info.author = manifest_.author;
  info.state = state_;
  info.approved = approved_;
  info.has_config = manifest_.config.has_value();
  info.restarts = restarts_;
  info.started_at = started_wall_;
  info.tool_count = static_cast<int>(tools_.size());
  info.skill_count = static_cast<int>(skills_.size());
  return info;
}

std::vector<gateway::loop::ToolDef> Process::Tools() const {
  std::lock_guard lock{mu_};
  return tools_;
}

std::vector<skills::SkillDef> Process::SkillDefs() const {
  std::lock_guard lock{mu_};
  return skills_;
}

bool Process::IsApproved() const {
  std::lock_guard lock{mu_};
  return approved_;
}

void Process::SetApproved(bool approved) {
  std::lock_guard lock{mu_};
  approved_ = approved;
  if (approved && (state_ == kStateDiscovered || state_ == kStateStopped)) {
    state_ = kStateApproved;
  } else if (!approved && (state_ == kStateApproved || state_ == kStateStopped || state_ == kStateCrashed)) {
    state_ = kStateDiscovered;
  }
}

bool Process::SupportsConfigReload() const {
  std::lock_guard lock{mu_};
  return supports_config_reload_;
}

std::chrono::nanoseconds Process::Uptime() const {
  std::lock_guard lock{mu_};
  if (!started_at_) return {};
  return steady_clock::now() - *started_at_;
}

int Process::IncrementRestarts() {
  std::lock_guard lock{mu_};
  return ++restarts_;
}

void Process::ResetRestarts() {
  std::lock_guard lock{mu_};
  restarts_ = 0;
}

std::optional<Error> Process::ExitError() const {
  std::lock_guard lock{mu_};
  return exit_err_;
}

std::optional<system_clock::time_point> Process::LastCrash() const {
  std::lock_guard lock{mu_};
  return last_crash_;
}

void Process::TransitionToFailed(const Error& err) {
  {
    std::lock_guard lock{mu_};
    state_ = kStateFailed;
    exit_err_ = err;
  }
  log_.Error("plugin failed", {{"error", err}});
}

void Process::TransitionToCrashed(const Error& err) {
  std::lock_guard lock{mu_};
  state_ = kStateCrashed;
  exit_err_ = err;
  last_crash_ = system_clock::now();
}

std::vector<skills::SkillDef> PluginSkillDefs(const Manifest& manifest,
                                              const std::vector<InlineSkill>& inline_skills,
                                              const log::Logger& log) {
  if (!manifest.skills) return {};
  std::vector<skills::SkillDef> out;
  auto scanned = skills::Scan(manifest.dir, ".skills", log);
  if (!scanned) {
    log.Warn("failed to scan plugin .skills/ directory", {{"error", scanned.error()}});
  } else {
    out = std::move(*scanned);
  }
  if (out.empty()) {
    for (const InlineSkill& s : inline_skills) {
      const std::string name(TrimSpace(s.name));
      if (name.empty()) {
        log.Warn("skipping inline skill with empty name");
        continue;
      }
      if (name.find('/') != std::string::npos) {
        log.Warn("skipping inline skill with '/' in name", {{"name", name}});
        continue;
      }
      if (TrimSpace(s.content).empty()) {
        log.Warn("skipping inline skill with empty content", {{"name", name}});
        continue;
      }
      skills::SkillDef def;
      def.name = name;
      if (auto parsed = skills::ParseFrontmatter(s.content); parsed) {
        def.description = parsed->frontmatter.description;
        def.instructions = std::string(TrimSpace(parsed->body));
      } else {
        log.Warn("invalid inline skill frontmatter", {{"error", parsed.error()}, {"name", name}});
        def.instructions = std::string(TrimSpace(s.content));
      }
      def.always_active = false;  // inline skills never are, whatever their front matter says
      def.path = "plugin://" + manifest.name + "/" + name;
      def.content_hash = Sha256Hex(s.content);
      def.file_size = static_cast<int64_t>(s.content.size());
      out.push_back(std::move(def));
    }
  }
  for (skills::SkillDef& def : out) {
    def.name = manifest.name + "/" + def.name;
    def.source = std::string(skills::kSourcePlugin);
    def.plugin_name = manifest.name;
  }
  return out;
}

}  // namespace ostrel::plugin
