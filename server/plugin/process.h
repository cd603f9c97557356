#pragma once

// Process is one plugin as a runnable child process: it spawns the entry file
// with its interpreter, speaks the JSON-RPC protocol over the child's
// standard input and output, performs the initialize handshake (which yields
// the plugin's tools and skills), runs tool calls, forwards configuration
// changes, handles the plugin's notifications, watches the child for an exit
// and stops it. It keeps the latest protocol traffic for the UI.
//
// Every spawn gets one reaper thread, the only caller of the child's Wait; it
// doubles as the exit monitor, and Stop waits on it instead of reaping the
// child a second time. The read loop of the client is watched too: a read
// loop that ends outside a stop (output that is not frames, a closed output)
// kills the child and leaves the plugin "crashed", so no call waits for an
// answer that cannot come.
//
// Safe from any thread. mu_ is held only for short reads and writes of
// fields, never while spawning, calling, waiting, logging to the protocol log
// or publishing. Lock order: the manager's locks before mu_; the protocol log
// and the client lock are leaves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/gateway/loop/tool.h"
#include "server/plugin/config_schema.h"
#include "server/plugin/manifest.h"
#include "server/plugin/protocol.h"
#include "server/plugin/protocol_log.h"
#include "server/skills/scanner.h"

namespace ostrel::plugin {

inline constexpr Sentinel kErrInvalidState{"plugin: invalid state for operation"};

// The states of a plugin.
inline constexpr std::string_view kStateDiscovered = "discovered";
inline constexpr std::string_view kStateApproved = "approved";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateCrashed = "crashed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateShuttingDown = "shutting_down";
inline constexpr std::string_view kStateStopped = "stopped";

// The settings of one start.
struct ProcessConfig {
  std::chrono::nanoseconds initialize_timeout{0};  // 0: 10 s
  std::chrono::nanoseconds shutdown_timeout{0};    // 0: 5 s
  std::chrono::nanoseconds tool_timeout{0};        // 0: 60 s
  // The longest one frame to the plugin may take to write; a plugin that
  // takes none in that time has stopped reading and is ended as crashed.
  std::chrono::nanoseconds write_timeout{0};       // 0: 10 s
  int64_t max_message_bytes = 0;                   // 0: 16 MiB
  // The resolved variables the manifest declares, added to the scrubbed
  // environment every plugin gets.
  std::map<std::string, std::string> env;
  std::string work_dir;  // empty: the plugin directory
  ConfigValues config;   // secret values in clear text
  // Where a Python plugin's compiled modules are kept (see
  // PluginEnvironment); empty: none are read or written.
  std::string bytecode_dir;

  ProcessConfig WithDefaults() const;
};

// The status record of one plugin. JSON keys: "name", "version",
// "description" and "author" (left out when empty), "state", "approved",
// "has_config", "configured", "restarts", "started_at" (RFC 3339, left out
// when never started), "tool_count", "skill_count", "code_hash" (left out
// when empty).
struct PluginInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string state;
  bool approved = false;
  bool has_config = false;
  bool configured = false;
  int restarts = 0;
  std::optional<std::chrono::system_clock::time_point> started_at;
  int tool_count = 0;
  int skill_count = 0;
  // The CodeHash of the plugin's files as they are now: what an approval
  // given for this record is bound to.
  std::string code_hash;

  nlohmann::ordered_json ToJson() const;
};

class Process {
 public:
  // State "discovered", not approved. `bus` may be null (then no progress
  // event is published) and must outlive the process.
  Process(Manifest manifest, events::Bus* bus, const log::Logger& logger);
  ~Process();  // kills a running child and joins its threads
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Spawns the child and runs the handshake. `call` bounds only the
  // handshake wait (with the initialize timeout); `lifetime` bounds the
  // child, which is killed with SIGKILL when it ends. Allowed from
  // "approved", "crashed" and "stopped", else kErrInvalidState ("plugin:
  // invalid state for operation: cannot start plugin in state <s>").
  // A spawn failure leaves the plugin "failed" and returns the platform's
  // error; a failed handshake ("initialize call: ...", "parsing initialize
  // response: ...") stops the child and leaves it "crashed". A Stop while
  // the start is under way ends the child: "plugin stopped during start",
  // and the plugin stays "stopped".
  [[nodiscard]] Status Start(const Context& call, const Context& lifetime, ProcessConfig config);
  // Sends "shutdown", waits up to the shutdown timeout (or the end of
  // `ctx`) for the exit, then kills the child. Always succeeds; "stopped"
  // and "failed" plugins are left alone.
  Status Stop(const Context& ctx);
  // Calls `tool` (without the plugin prefix) with the tool timeout. Errors:
  // "plugin \"p\" not ready (state: s)", "tool execution timed out: <tool>",
  // "tool execution failed: <text>" for an "isError" result, otherwise
  // "plugin tool call \"<tool>\": <cause>".
  [[nodiscard]] Result<std::string> Execute(const Context& ctx, const std::string& tool,
                                            const nlohmann::json& arguments);
  // Sends "config/changed" with {"config": values} to a ready plugin;
  // kErrInvalidState in any other state.
  [[nodiscard]] Status NotifyConfigChanged(const ConfigValues& values);

  std::string GetState() const;
  // "crashed", and no Start is under way: a crash seen while a start runs
  // is that start's to answer (it fails, or it has begun a new child), not
  // one for a restart.
  bool AwaitsRestart() const;
  PluginInfo Info() const;
  std::vector<gateway::loop::ToolDef> Tools() const;
  std::vector<skills::SkillDef> SkillDefs() const;
  const std::string& Name() const { return manifest_.name; }
  const Manifest& GetManifest() const { return manifest_; }
  bool IsApproved() const;
  // Always sets the flag. true moves "discovered" and "stopped" to
  // "approved"; false moves "approved", "stopped" and "crashed" to
  // "discovered". Other states stay.
  void SetApproved(bool approved);
  bool SupportsConfigReload() const;
  // Time since the last spawn; 0 when never started.
  std::chrono::nanoseconds Uptime() const;
  int IncrementRestarts();
  void ResetRestarts();
  // The error of the last crash or failure, if any.
  std::optional<Error> ExitError() const;
  std::optional<std::chrono::system_clock::time_point> LastCrash() const;
  // "failed" for good, with an error log record "plugin failed".
  void TransitionToFailed(const Error& err);
  // "crashed", with the error and the crash time; no log record.
  void TransitionToCrashed(const Error& err);

  // Runs `hook` in Start once the handshake has ended, before the start
  // concludes; for tests of what happens in that window.
  void AfterHandshakeForTest(std::function<void()> hook);

  std::vector<ProtocolMessage> ProtocolMessages(int64_t since) const { return proto_log_.MessagesSince(since); }
  int64_t ProtocolNextSeq() const { return proto_log_.NextSeq(); }

 private:
  struct Run;
  [[nodiscard]] Status Handshake(const Context& call, Run& run, const ProcessConfig& config);
  void Reap(Run* run);
  void OnReadLoopEnd(Run* run);
  void HandleNotification(const std::string& method, const std::string& params);
  std::shared_ptr<Run> CurrentRun() const;

  const Manifest manifest_;
  events::Bus* const bus_;
  const log::Logger log_;
  ProtocolLog proto_log_;

  mutable std::mutex mu_;
  ProcessConfig config_;                       // guarded by mu_
  std::string state_{kStateDiscovered};       // guarded by mu_
  bool approved_ = false;                      // guarded by mu_
  bool supports_config_reload_ = false;        // guarded by mu_
  std::vector<gateway::loop::ToolDef> tools_;  // guarded by mu_
  std::vector<skills::SkillDef> skills_;       // guarded by mu_
  int restarts_ = 0;                           // guarded by mu_
  std::optional<std::chrono::system_clock::time_point> last_crash_;  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> started_at_;  // guarded by mu_
  std::optional<std::chrono::system_clock::time_point> started_wall_;  // guarded by mu_
  std::optional<Error> exit_err_;              // guarded by mu_
  std::shared_ptr<Run> run_;                   // guarded by mu_; the current child
  int starts_under_way_ = 0;                   // guarded by mu_; Start calls not yet returned
  std::function<void()> after_handshake_hook_;  // guarded by mu_
};

// The skills of a plugin after its handshake: the ".skills" folder of its
// directory, or, when that holds none, the inline skills of the answer.
// Named "<plugin>/<skill>", source "plugin". Only for manifests with
// "skills" set; otherwise none.
std::vector<skills::SkillDef> PluginSkillDefs(const Manifest& manifest,
                                              const std::vector<InlineSkill>& inline_skills,
                                              const log::Logger& log);

}  // namespace ostrel::plugin
