/*
 * Runs plugins as supervised processes and lets one start only while its code matches the hash
 * recorded at approval. Start and Rescan turn discovered manifests into entries in plugins_;
 * Execute, eager plugins and the crash recovery loop all go through StartPlugin, which repeats the
 * stop, retirement and hash checks before launching. mu_ guards the plugin map and the approved
 * hashes, run_mu_ the stop flag and recovery thread, scan_mu_ keeps scans apart, and slow work on
 * processes is mostly done outside these locks on shared entries. Config is saved with its secrets
 * encrypted and reaches a plugin at start or through a delayed notification. Stop is final: later
 * starts are refused, and the background threads are joined.
 */
#include "server/plugin/manager.h"

#include <utility>

#include "lib/runtime/gotext.h"
#include "server/plugin/protocol.h"

namespace ostrel::plugin {
namespace {

using Json = nlohmann::json;

// Keeps the sentinel inside the error, so callers can still test for it with Is while the text
// gains the detail, in the form "sentinel text: detail".
Error Tagged(const Sentinel& s, const std::string& detail) {
  return Error::FromSentinel(s, std::string(s.text()) + ": " + detail);
}

Error NotFound(const std::string& name) { return Tagged(kErrPluginNotFound, Quote(name)); }

Error NoSchema(const std::string& name) {
  return Tagged(kErrConfigNotFound, "plugin " + Quote(name) + " has no config schema");
}

// The part of "plugin/tool" after the first "/", or the whole name.
std::string ShortName(const std::string& tool) {
  const size_t slash = tool.find('/');
  // Only the first slash splits, so "calc/add/fast" becomes "add/fast" and "add" stays "add".
  return slash == std::string::npos ? tool : tool.substr(slash + 1);
}

// An undeclared key counts as not secret. SetConfig therefore lets it through its mask check, and
// OnlyDeclared drops it afterwards.
bool IsSecret(const ConfigSchema& schema, const std::string& key) {
  for (const PropertyDef& p : schema.properties) {
    if (p.key == key) return p.type == "secret";
  }
  return false;
}

bool Declared(const ConfigSchema& schema, const std::string& key) {
  for (const PropertyDef& p : schema.properties) {
    if (p.key == key) return true;
  }
  return false;
}

// Drops undeclared keys silently instead of reporting them. SetConfig applies it to the merged
// values, so keys left in the store by an older schema also disappear at the next save.
ConfigValues OnlyDeclared(const ConfigSchema& schema, const ConfigValues& values) {
  ConfigValues out;
  for (const auto& [k, v] : values) {
    if (Declared(schema, k)) out[k] = v;
  }
  return out;
}

}  // namespace

// The ordered JSON type keeps the fields in the order they are assigned here.
nlohmann::ordered_json ToolInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["plugin"] = plugin;
  j["name"] = name;
  j["description"] = description;
  j["risk_level"] = risk_level;
  j["enabled"] = enabled;
  return j;
}

// A null store is replaced by an in-memory one that the manager owns, so approvals or config are
// then lost with it. A store passed in is only borrowed and must outlive the manager. The own_
// members have to be declared before the references bound to them, because members are initialized
// in declaration order. The bus and the encryptor may be null.
Manager::Manager(ManagerConfig config, ApprovalStore* approvals, ConfigStore* configs, events::Bus* bus,
                 const config::Encryptor* encryptor, log::Logger logger)
    : config_(std::move(config)),
      own_approvals_(approvals == nullptr ? std::make_unique<MemApprovalStore>() : nullptr),
      own_configs_(configs == nullptr ? std::make_unique<MemConfigStore>() : nullptr),
      approvals_(approvals == nullptr ? *own_approvals_ : *approvals),
      configs_(configs == nullptr ? *own_configs_ : *configs),
      bus_(bus),
      encryptor_(encryptor),
      log_(logger.Component("plugin-manager")) {
  recovery_.max_attempts = config_.max_restart_attempts;
  recovery_.backoff_base = config_.restart_backoff_base;
  recovery_.stable_after = config_.stable_after;
  recovery_.random = config_.random;
  // Derived from the background context and not from a caller's, so that children and background
  // tasks outlast the request that caused them. Stop ends it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  lifetime_ = std::move(ctx);
  end_lifetime_ = std::move(cancel);
}

// The recovery loop and the spawned tasks capture this, so they must be joined before the members
// go away. After an explicit Stop this call returns at once.
Manager::~Manager() { (void)Stop(Context::Background()); }

// Returns shared ownership, so the entry stays usable after the lock is released even if a rescan
// erases it from the map meanwhile. Null means no such plugin.
std::shared_ptr<Manager::Entry> Manager::Find(const std::string& name) const {
  std::shared_lock lock{mu_};
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

void Manager::Publish(const Context& ctx, events::Event event) const {
  if (bus_ != nullptr) bus_->Publish(ctx, std::move(event));
}

void Manager::Spawn(std::function<void()> fn) {
  // Joins tasks that have already finished, so the list does not grow with each restart or config
  // change. It has to come before the lock below, since JoinTasks takes the same mutex.
  JoinTasks(/*all=*/false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock{tasks_mu_};
  tasks_.push_back(Task{std::thread([fn = std::move(fn), finished] {
                          fn();
                          // Set as the last step, so a task found finished can be joined with
                          // hardly any wait.
                          finished->store(true);
                        }),
                        finished});
}

// Moves the chosen threads out under the lock and joins them after releasing it, so a slow task
// does not block a Spawn on another thread. With all set it also waits for tasks still sleeping,
// which is why Stop ends the lifetime first.
void Manager::JoinTasks(bool all) {
  std::vector<Task> done;
  {
    std::lock_guard lock{tasks_mu_};
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || it->finished->load()) {
        done.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Task& t : done) t.thread.join();
}

// A failed discovery returns before the recovery loop exists, while a single invalid manifest is
// only skipped. Call it once: assigning over a std::thread that is still joinable terminates the
// program.
Status Manager::Start(const Context& ctx) {
  auto found = Discover(config_.paths);
  if (!found) return Fail(Wrap(found.error(), "plugin discovery"));
  log_.Info("plugin discovery complete", {{"discovered", found->size()}});
  {
    std::lock_guard scan{scan_mu_};
    for (Manifest& m : *found) {
      if (auto valid = m.Validate(config_.allowed_interpreters); !valid) {
        log_.With({"plugin", m.name}).Warn("skipping invalid plugin", {{"error", valid.error()}});
        // Remembers the directory together with the manifest text, so Rescan stays quiet about
        // this manifest until one of them changes.
        reported_invalid_.insert(m.dir + '\n' + m.text);
        continue;
      }
      AddPlugin(ctx, std::move(m));
    }
  }
  // The check and the thread's assignment share one lock with Stop. Either Stop has already set
  // the flag and no loop starts, or the loop is in place before Stop can set it and is joined
  // there.
  std::lock_guard lock{run_mu_};
  if (stopped_) return OkStatus();  // Stop came first: no loop to leave behind
  // The wait comes before the check, so the first look for crashes happens one recovery_interval
  // after the start.
  recovery_loop_ = std::thread([this] {
    while (!lifetime_.WaitFor(config_.recovery_interval)) CheckCrashed();
  });
  return OkStatus();
}

// Registers the plugin before looking at its approval, so an unapproved one can still be listed
// and approved later. Each early return after the insertion leaves it registered but not allowed
// to start.
void Manager::AddPlugin(const Context& ctx, Manifest m) {
  const std::string name = m.name;
  const log::Logger plog = log_.With({"plugin", name});
  auto entry = std::make_shared<Entry>();
  entry->process = std::make_unique<Process>(m, bus_, log_);
  {
    std::unique_lock lock{mu_};
    // The first manifest with a given name wins; a later one is dropped without touching the
    // existing entry.
    if (!plugins_.emplace(name, entry).second) return;
  }
  auto approval = approvals_.GetApproval(ctx, name);
  // A missing approval is the normal case for a new plugin. Any other store error is logged as a
  // failure, but has the same result: the plugin stays unapproved.
  if (!approval && !Is(approval.error(), kErrApprovalNotFound)) {
    plog.Warn("failed to check approval, treating as unapproved", {{"error", approval.error()}});
    return;
  }
  if (!approval || !approval->approved) {
    plog.Info("plugin discovered but not approved");
    return;
  }
  // An approval covers the code it was given for: a plugin edited since
  // waits for a new one.
  auto hash = hashes_.Get(m);
  // An approval stored without a hash does not count, and neither does code that cannot be hashed.
  // Both need a new approval.
  if (!hash || approval->code_hash.empty() || *hash != approval->code_hash) {
    plog.Warn("plugin changed since approval");
    return;
  }
  {
    // The hash goes in before the approved flag. A tool call that saw the flag first would reach
    // StartPlugin with an empty hash, which would take the approval away again.
    std::unique_lock lock{mu_};
    entry->approved_hash = *hash;
  }
  entry->process->SetApproved(true);
  plog.Info("plugin approved");
  if (m.eager) {
    // Uses the manager's lifetime so the caller's context cannot cut the handshake short. A
    // failure is only logged; the plugin stays approved, and a later tool call can try again.
    if (auto st = StartPlugin(lifetime_, *entry); !st) {
      plog.Error("failed to start eager plugin", {{"error", st.error()}});
    }
  }
}

// Compares the directories with the map and touches only the differences, so an unchanged plugin
// keeps its running process. With b and c registered, and a plus an edited b on disk, b and c are
// retired and then a and the new b are added. After Stop it does nothing and reports success.
Status Manager::Rescan(const Context& ctx) {
  {
    std::lock_guard lock{run_mu_};
    if (stopped_) return OkStatus();
  }
  // Taken before discovery, so two rescans cannot apply their listings in the wrong order.
  std::lock_guard scan{scan_mu_};
  auto found = Discover(config_.paths);
  if (!found) return Fail(Wrap(found.error(), "plugin discovery"));
  std::map<std::string, Manifest> now;
  for (Manifest& m : *found) {
    if (auto valid = m.Validate(config_.allowed_interpreters); !valid) {
      if (reported_invalid_.insert(m.dir + '\n' + m.text).second) {
        log_.With({"plugin", m.name}).Warn("skipping invalid plugin", {{"error", valid.error()}});
      }
      continue;
    }
    std::string name = m.name;
    // Of two manifests with one name the first is kept, the same choice AddPlugin makes.
    now.emplace(std::move(name), std::move(m));
  }
  // The same directory with the same manifest is the same plugin; its code
  // may have changed, which its approval's hash answers at the next start.
  auto same = [](const Manifest& a, const Manifest& b) { return a.dir == b.dir && a.text == b.text; };
  std::vector<std::shared_ptr<Entry>> gone;
  std::vector<Manifest> added;
  std::set<std::string> changed;
  {
    // Only the decisions are made under this lock. Retiring and adding take it exclusively and may
    // wait for processes, so they follow once it is released.
    std::shared_lock lock{mu_};
    for (const auto& [name, e] : plugins_) {
      auto it = now.find(name);
      if (it == now.end() || !same(e->process->GetManifest(), it->second)) gone.push_back(e);
    }
    for (auto& [name, m] : now) {
      auto it = plugins_.find(name);
      if (it != plugins_.end() && same(it->second->process->GetManifest(), m)) continue;
      if (it != plugins_.end()) changed.insert(name);
      added.push_back(std::move(m));
    }
  }
  // Old entries must go before new ones arrive: AddPlugin ignores a name still in the map, so a
  // changed manifest would otherwise be lost.
  for (const std::shared_ptr<Entry>& e : gone) RetirePlugin(ctx, e);
  for (Manifest& m : added) {
    log_.Info(changed.contains(m.name) ? "plugin manifest changed" : "plugin found by a rescan", {{"plugin", m.name}});
    AddPlugin(ctx, std::move(m));
  }
  return OkStatus();
}

void Manager::RetirePlugin(const Context& ctx, const std::shared_ptr<Entry>& entry) {
  // Retired first: a restart or a tool call racing with this finds it so,
  // or started before and is stopped below.
  entry->retired.store(true);
  Process& p = *entry->process;
  const std::string state = p.GetState();
  // In the remaining states, such as discovered, stopped or failed, no stop is requested and no
  // event is published; the entry is simply removed.
  if (state == kStateReady || state == kStateStarting || state == kStateCrashed || state == kStateShuttingDown) {
    (void)p.Stop(ctx);
    Publish(ctx, events::Event{.type = events::kPluginStopped, .payload = events::PluginStoppedPayload{.name = p.Name()}});
  }
  {
    std::unique_lock lock{mu_};
    auto it = plugins_.find(p.Name());
    // Erases only this very entry, not another one registered under the same name.
    if (it != plugins_.end() && it->second == entry) plugins_.erase(it);
  }
  log_.Info("plugin dropped by a rescan", {{"plugin", p.Name()}});
}

// Keeps going when a plugin fails to stop and returns the first error at the end. A repeated call
// returns success at once, without waiting for a stop still under way.
Status Manager::Stop(const Context& ctx) {
  {
    std::lock_guard lock{run_mu_};
    if (stopped_) return OkStatus();
    // Set before any process is stopped, because StartPlugin reads it: from here on a tool call or
    // pending restart that gets to that check is turned away.
    stopped_ = true;
  }
  {
    std::lock_guard lock{debounce_mu_};
    debounce_gen_.clear();  // pending notifications find nothing to send
  }
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::shared_lock lock{mu_};
    for (const auto& [name, e] : plugins_) all.push_back(e);
  }
  // Gracefully first, so that every plugin gets its "shutdown"; then the
  // lifetime ends, which ends the recovery loop and pending restarts.
  Status first = OkStatus();
  for (const std::shared_ptr<Entry>& e : all) {
    Process* p = e->process.get();
    if (auto st = p->Stop(ctx); !st && first) first = st;
    Publish(ctx, events::Event{.type = events::kPluginStopped,
                               .payload = events::PluginStoppedPayload{.name = p->Name()}});
  }
  end_lifetime_();
  std::thread loop;
  {
    // Moved out under the lock and joined without it, since a restart still in progress needs
    // run_mu_ in StartPlugin. If Start never launched the loop, the thread is empty and not
    // joinable.
    std::lock_guard lock{run_mu_};
    loop = std::move(recovery_loop_);
  }
  // The loop is joined before the tasks because it can spawn restarts; once it is gone, it can add
  // none behind JoinTasks.
  if (loop.joinable()) loop.join();
  JoinTasks(/*all=*/true);
  return first;
}

// The single way to launch a process, shared by eager starts, tool calls and crash recovery. The
// checks are repeated here because the caller's own may be outdated, above all after a restart
// delay.
Status Manager::StartPlugin(const Context& ctx, Entry& entry) {
  Process& p = *entry.process;
  const Manifest& m = p.GetManifest();
  {
    std::lock_guard lock{run_mu_};
    // Stop sets the flag well before it ends the lifetime, so the context may have no error yet;
    // the canceled error fills in.
    if (stopped_) return Fail(lifetime_.Err().value_or(Error(kErrCanceled)));
  }
  if (entry.retired.load()) return Fail(NotFound(m.name));
  std::string approved_hash;
  {
    std::shared_lock lock{mu_};
    approved_hash = entry.approved_hash;
  }
  auto hash = hashes_.Get(m);
  // A hash that cannot be computed is treated like a changed one. Clearing the flag also matters
  // for ApprovePlugin, which refuses a plugin that still counts as approved. The stored approval
  // is left alone, but its old hash does not match the changed code at the next load either.
  if (!hash || approved_hash.empty() || *hash != approved_hash) {
    p.SetApproved(false);
    {
      std::unique_lock lock{mu_};
      entry.approved_hash.clear();
    }
    log_.Warn("plugin changed since approval", {{"plugin", m.name}});
    return Fail(Tagged(kErrPluginNotApproved, Quote(m.name)));
  }
  if (auto st = RemoveCompiledModules(m, config_.bytecode_dir); !st) return st;
  auto env = m.ResolveEnv(config_.refused_env);
  if (!env) return Fail(Wrap(env.error(), "resolving env for " + m.name));
  ConfigValues values;
  if (m.config) {
    auto stored = configs_.GetConfig(ctx, m.name);
    if (!stored && !Is(stored.error(), kErrConfigNotFound)) {
      return Fail(Wrap(stored.error(), "loading config for " + m.name));
    }
    // Kept apart from the merged values so that the first required check sees what was really
    // saved, without the defaults filled in below.
    const ConfigValues stored_values = stored ? *stored : ConfigValues{};
    values = stored_values;
    for (const PropertyDef& prop : m.config->properties) {
      // A default fills only a key that is absent. A key saved as null or as an empty string is
      // present and stays so, and a default of null counts as none.
      if (!values.contains(prop.key) && prop.default_value && !prop.default_value->is_null()) {
        values[prop.key] = *prop.default_value;
      }
    }
    if (auto st = CheckConfigRequired(*m.config, stored_values); !st) {
      return Fail(Tagged(kErrConfigRequired,
                         "plugin " + Quote(m.name) + " has required config fields without values"));
    }
    // Decryption comes first, so whatever still carries the encrypted prefix could not be opened
    // and is removed. Without an encryptor, for example, a saved token stays sealed, is erased
    // here and, if required, makes the check below fail instead of reaching the child as
    // ciphertext.
    values = SealedSecretsRemoved(m.config, DecryptSecrets(m.config, std::move(values)));
    // A required secret that cannot be opened is as good as none.
    if (auto st = CheckConfigRequired(*m.config, values); !st) {
      return Fail(Tagged(kErrConfigRequired,
                         "plugin " + Quote(m.name) + " has required config fields without values"));
    }
  }
  ProcessConfig pc{.initialize_timeout = config_.initialize_timeout,
                   .shutdown_timeout = config_.shutdown_timeout,
                   .tool_timeout = config_.tool_timeout,
                   .max_message_bytes = config_.max_message_bytes,
                   .env = *env,
                   .work_dir = "",
                   .config = std::move(values),
                   .bytecode_dir = config_.bytecode_dir};
  // The call's context bounds the handshake; the child lives as long as the
  // manager, however short the request that started it.
  if (auto st = p.Start(ctx, lifetime_, std::move(pc)); !st) {
    Publish(ctx, events::Event{.type = events::kPluginCrashed,
                               .payload = events::PluginCrashedPayload{
                                   .name = m.name, .error = st.error().message(), .restarts = p.Info().restarts}});
    return st;
  }
  Publish(ctx, events::Event{.type = events::kPluginStarted,
                             .payload = events::PluginStartedPayload{.name = m.name, .version = m.version}});
  return OkStatus();
}

// Collects candidates under the lock, then counts and schedules without it. With
// max_restart_attempts at 3, crashes 1 to 3 each schedule a restart with its own backoff, and the
// fourth gives n = 4, which marks the plugin as failed.
void Manager::CheckCrashed() {
  std::vector<std::shared_ptr<Entry>> crashed;
  {
    std::shared_lock lock{mu_};
    for (const auto& [name, e] : plugins_) {
      // A restart already scheduled, or a start still under way, answers
      // this crash; counting it again would spend attempts on one failure.
      if (!e->restart_pending.load() && e->process->AwaitsRestart()) crashed.push_back(e);
    }
  }
  for (const std::shared_ptr<Entry>& e : crashed) {
    Process& p = *e->process;
    // StartPlugin would refuse it anyway, so no attempt is counted.
    if (!p.IsApproved()) continue;
    const log::Logger plog = log_.With({"plugin", p.Name()});
    // Must come before the increment: a plugin that ran long enough to be stable starts again at
    // attempt 1 instead of adding to old crashes.
    if (recovery_.IsStable(p.Uptime())) p.ResetRestarts();
    const int n = p.IncrementRestarts();
    if (n > config_.max_restart_attempts) {
      // EnsureStarted rejects the failed state, so a tool call does not bring the plugin back
      // either.
      p.TransitionToFailed(Error("exceeded maximum restart attempts (" + std::to_string(n) + ")"));
      plog.Error("plugin exceeded max restarts, marked as failed", {{"restarts", n}});
      Publish(lifetime_, events::Event{.type = events::kPluginFailed,
                                       .payload = events::PluginFailedPayload{
                                           .name = p.Name(), .error = "exceeded maximum restart attempts"}});
      continue;
    }
    const std::chrono::nanoseconds delay = recovery_.Backoff(n);
    plog.Info("scheduling plugin restart", {{"attempt", n}, {"delay", FormatDuration(delay)}});
    // Set before the task exists. Set afterwards, a quick task could clear it first and leave it
    // true for good, and CheckCrashed would then skip this plugin.
    e->restart_pending.store(true);
    // The delay is waited out in a separate task, so one plugin's backoff does not hold up the
    // checks on the others. The shared entry keeps the process alive even if a rescan drops it
    // during the wait.
    Spawn([this, e, delay, plog] {
      // Only a plugin still crashed: one stopped in the meantime stays
      // stopped, and one a tool call started again is running or starting.
      if (!lifetime_.WaitFor(delay) && e->process->AwaitsRestart()) {
        if (auto st = StartPlugin(lifetime_, *e); !st) plog.Error("restart failed", {{"error", st.error()}});
      }
      // Cleared whether or not the restart worked, so the next check can pick the plugin up again
      // if it still awaits one.
      e->restart_pending.store(false);
    });
  }
}

// Ready returns at once and failed is refused. Other states, starting included, are handed to
// StartPlugin, which leaves a start already under way for Process::Start to deal with.
Status Manager::EnsureStarted(const Context& ctx, const std::string& name) {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  if (!e->process->IsApproved()) return Fail(Tagged(kErrPluginNotApproved, Quote(name)));
  const std::string state = e->process->GetState();
  if (state == kStateReady) return OkStatus();
  if (state == kStateFailed) {
    return Fail(Tagged(kErrPluginPermanentlyFailed, Quote(name) + " has permanently failed"));
  }
  return StartPlugin(ctx, *e);
}

// Starts the plugin on first use, so an approved plugin that is not eager needs no separate start
// call. The prefix is removed before the call: "calc/add" reaches the process as "add".
Result<std::string> Manager::Execute(const Context& ctx, const std::string& plugin, const std::string& tool,
                                     const Json& args) {
  std::shared_ptr<Entry> e = Find(plugin);
  if (e == nullptr) return Fail(NotFound(plugin));
  if (!e->process->IsApproved()) return Fail(Tagged(kErrPluginNotApproved, Quote(plugin)));
  if (e->process->GetState() != kStateReady) {
    if (auto st = EnsureStarted(ctx, plugin); !st) return Fail(st.error());
  }
  return e->process->Execute(ctx, ShortName(tool), args);
}

// For "calc/add" the result is "calc" if that plugin is known and approved. A name without a
// slash, an unknown plugin and an unapproved one all give the empty string.
std::string Manager::PluginForTool(const std::string& tool) const {
  const size_t slash = tool.find('/');
  if (slash == std::string::npos) return "";
  const std::string name = tool.substr(0, slash);
  std::shared_ptr<Entry> e = Find(name);
  return e != nullptr && e->process->IsApproved() ? name : "";
}

// Ties the approval to the code as it is now. An eager plugin is started right away, but a failure
// there is only logged, because the approval itself has already been saved.
Status Manager::ApprovePlugin(const Context& ctx, const std::string& name, const std::string& approved_by,
                              const std::string& notes, const std::string& shown_hash) {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  Process& p = *e->process;
  if (p.IsApproved()) return Fail(Tagged(kErrPluginAlreadyApproved, Quote(name)));
  auto hash = hashes_.Get(p.GetManifest());
  if (!hash) return Fail(hash.error());  // names the plugin and what could not be hashed
  // shown_hash is the hash of the code the approver looked at, so an edit made between looking and
  // approving is rejected. An empty one skips this comparison.
  if (!shown_hash.empty() && shown_hash != *hash) {
    log_.Warn("plugin changed since it was shown", {{"plugin", name}});
    return Fail(Tagged(kErrPluginChanged, Quote(name)));
  }
  // Saved before anything changes in memory: if the store fails, the plugin stays unapproved.
  if (auto st = approvals_.Approve(ctx, name, approved_by, notes, *hash); !st) {
    return Fail(Wrap(st.error(), "persisting approval for " + Quote(name)));
  }
  {
    std::unique_lock lock{mu_};
    e->approved_hash = *hash;
  }
  p.SetApproved(true);
  log_.Info("plugin approved", {{"plugin", name}, {"approved_by", approved_by}});
  Publish(ctx, events::Event{.type = events::kPluginApproved,
                             .payload = events::PluginApprovedPayload{.name = name, .approved_by = approved_by}});
  if (p.GetManifest().eager) {
    if (auto st = StartPlugin(ctx, *e); !st) {
      log_.Error("failed to start eager plugin after approval", {{"plugin", name}, {"error", st.error()}});
    }
  }
  return OkStatus();
}

// The store comes first, so a failed write leaves the plugin running and approved. After that
// nothing holds the revocation back; an error while stopping is only logged.
Status Manager::RevokePlugin(const Context& ctx, const std::string& name) {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  Process& p = *e->process;
  if (auto st = approvals_.Revoke(ctx, name); !st) {
    return Fail(Wrap(st.error(), "persisting revocation for " + Quote(name)));
  }
  const std::string state = p.GetState();
  // A crashed plugin is not stopped here. Once the hash below is cleared, a restart still pending
  // for it fails the hash check in StartPlugin.
  if (state == kStateReady || state == kStateStarting) {
    if (auto st = p.Stop(ctx); !st) {
      log_.Warn("error stopping plugin during revocation", {{"plugin", name}, {"error", st.error()}});
    }
  }
  p.SetApproved(false);
  {
    std::unique_lock lock{mu_};
    e->approved_hash.clear();
  }
  log_.Info("plugin approval revoked", {{"plugin", name}});
  Publish(ctx, events::Event{.type = events::kPluginRevoked, .payload = events::PluginRevokedPayload{.name = name}});
  return OkStatus();
}

// Stops the process but keeps its approval, so the next tool call starts it again. In states with
// nothing to stop it succeeds without publishing an event. Stopping a crashed plugin also keeps
// its pending restart from running.
Status Manager::StopPlugin(const Context& ctx, const std::string& name) {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  Process& p = *e->process;
  const std::string state = p.GetState();
  if (state == kStateStopped || state == kStateDiscovered || state == kStateApproved || state == kStateFailed) {
    return OkStatus();
  }
  if (state != kStateReady && state != kStateStarting && state != kStateCrashed && state != kStateShuttingDown) {
    return Fail(Tagged(kErrInvalidState, "cannot stop plugin in state " + state));
  }
  if (auto st = p.Stop(ctx); !st) return Fail(Wrap(st.error(), "stopping plugin " + Quote(name)));
  log_.Info("plugin stopped", {{"plugin", name}});
  Publish(ctx, events::Event{.type = events::kPluginStopped, .payload = events::PluginStoppedPayload{.name = name}});
  return OkStatus();
}

// The hash added here comes from the same source as the one ApprovePlugin compares, so it can be
// handed back as shown_hash. If the hash or the stored config cannot be read, the related fields
// keep what Info gave them and no error is returned.
PluginInfo Manager::Augment(const Process& process) const {
  PluginInfo info = process.Info();
  if (auto hash = hashes_.Get(process.GetManifest())) info.code_hash = std::move(*hash);
  const auto& schema = process.GetManifest().config;
  if (!schema) return info;
  info.has_config = true;
  auto stored = configs_.GetConfig(Context::Background(), process.Name());
  if (!stored && !Is(stored.error(), kErrConfigNotFound)) return info;
  // Looks at the values as saved, without opening secrets. A sealed secret counts as present here,
  // even though StartPlugin refuses one that is required and cannot be decrypted.
  info.configured = CheckConfigRequired(*schema, stored ? *stored : ConfigValues{}).has_value();
  return info;
}

Result<PluginInfo> Manager::PluginStatus(const std::string& name) const {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  return Augment(*e->process);
}

std::vector<PluginInfo> Manager::ListPlugins() const {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::shared_lock lock{mu_};
    for (const auto& [name, e] : plugins_) all.push_back(e);
  }
  // Outside the lock: the hashes read the plugins' files.
  std::vector<PluginInfo> out;
  for (const std::shared_ptr<Entry>& e : all) out.push_back(Augment(*e->process));
  return out;
}

namespace {
// Sets enabled to false for each tool, since the manager keeps no tool preferences itself;
// SetToolEnabled writes them to a store it is handed.
std::vector<ToolInfo> InfosOf(const Process& p) {
  std::vector<ToolInfo> out;
  for (const auto& t : p.Tools()) {
    out.push_back(ToolInfo{.plugin = p.Name(), .name = t.name, .description = t.description,
                           .risk_level = t.risk_level, .enabled = false});
  }
  return out;
}
}  // namespace

// Answers for unapproved plugins too, unlike AllPluginToolInfos, which leaves them out.
Result<std::vector<ToolInfo>> Manager::PluginToolInfos(const std::string& name) const {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  return InfosOf(*e->process);
}

std::vector<ToolInfo> Manager::AllPluginToolInfos() const {
  std::shared_lock lock{mu_};
  std::vector<ToolInfo> out;
  for (const auto& [name, e] : plugins_) {
    if (!e->process->IsApproved()) continue;
    auto infos = InfosOf(*e->process);
    out.insert(out.end(), infos.begin(), infos.end());
  }
  return out;
}

std::vector<std::string> Manager::PluginToolNames(const std::string& name) const {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return {};
  std::vector<std::string> names;
  for (const auto& t : e->process->Tools()) names.push_back(ShortName(t.name));
  // A process that reports no tools, for instance because it has not run yet, is answered for by
  // the tools its manifest declares. An unknown plugin gives an empty list, not an error.
  if (names.empty()) {
    for (const ToolSpec& t : e->process->GetManifest().capabilities.tools) names.push_back(t.name);
  }
  return names;
}

Result<Manager::ProtocolLogPage> Manager::PluginProtocolLog(const std::string& name, int64_t since) const {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  return ProtocolLogPage{e->process->ProtocolMessages(since), e->process->ProtocolNextSeq()};
}

std::vector<skills::SkillDef> Manager::PluginSkills() {
  std::shared_lock lock{mu_};
  std::vector<skills::SkillDef> out;
  for (const auto& [name, e] : plugins_) {
    // An unapproved plugin contributes no skills, although it is in the map.
    if (!e->process->IsApproved()) continue;
    auto defs = e->process->SkillDefs();
    out.insert(out.end(), defs.begin(), defs.end());
  }
  return out;
}

// The callback runs with mu_ held, so it must not call manager methods that lock it, such as
// Find's callers or ApprovePlugin, or it may deadlock. The reference is only sure to be valid
// during the call.
void Manager::ForEachPlugin(const std::function<void(const Process&)>& fn) const {
  std::shared_lock lock{mu_};
  for (const auto& [name, e] : plugins_) fn(*e->process);
}

// Checks that the plugin exists but not the tool, so a preference can be saved before the plugin
// has reported its tools.
Status Manager::SetToolEnabled(const Context& ctx, PreferenceStore& prefs, const std::string& plugin,
                               const std::string& tool, bool enabled) {
  if (Find(plugin) == nullptr) return Fail(NotFound(plugin));
  return prefs.SetEnabled(ctx, plugin, tool, enabled);
}

Result<std::optional<ConfigSchema>> Manager::GetConfigSchema(const std::string& name) const {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  return e->process->GetManifest().config;
}

// Returns the values as the store holds them: secrets encrypted by SetConfig come back encrypted,
// and a plugin with nothing saved yields the store's own error.
Result<ConfigValues> Manager::GetConfig(const Context& ctx, const std::string& name) {
  if (Find(name) == nullptr) return Fail(NotFound(name));
  return configs_.GetConfig(ctx, name);
}

// Merges the given values into the saved ones, so a key left out keeps its value: {a: 1, b: 2}
// updated with {b: 3} is checked and saved as {a: 1, b: 3}. Validation errors come back in a
// successful result with valid set to false, and nothing is saved.
Result<SetConfigResult> Manager::SetConfig(const Context& ctx, const std::string& name,
                                           const ConfigValues& values) {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  Process& p = *e->process;
  const auto& schema = p.GetManifest().config;
  if (!schema) return Fail(NoSchema(name));
  auto stored = configs_.GetConfig(ctx, name);
  if (!stored && !Is(stored.error(), kErrConfigNotFound)) return Fail(stored.error());
  // Secrets are opened before the merge so that validation sees their plain text. One that cannot
  // be opened stays sealed, and EncryptSecrets later passes it through without encrypting it
  // twice.
  ConfigValues working = DecryptSecrets(schema, stored ? *stored : ConfigValues{});
  std::vector<std::string> changed;
  for (const auto& [k, v] : values) {
    // The mask that config_get shows for a stored secret, sent back as it
    // was, means "unchanged": it must not replace the secret.
    if (IsSecret(*schema, k) && v.is_string() && v.get_ref<const std::string&>() == kMaskedSecret) continue;
    // Lists the keys that were submitted, even if the new value equals the old one.
    changed.push_back(k);
    working[k] = v;
  }
  ConfigValues result = OnlyDeclared(*schema, working);
  if (auto errors = ValidateConfigValues(*schema, result); !errors.empty()) {
    return SetConfigResult{.valid = false, .errors = std::move(errors), .reload_sent = false};
  }
  auto sealed = EncryptSecrets(*schema, result);
  if (!sealed) return Fail(sealed.error());
  if (auto st = configs_.SetConfig(ctx, name, *sealed); !st) return Fail(st.error());
  bool reload = false;
  // A plugin that is not ready or cannot reload gets no notice; it reads the new values from the
  // store at its next start.
  if (p.GetState() == kStateReady && p.SupportsConfigReload()) {
    ScheduleConfigNotify(name, SealedSecretsRemoved(schema, result));
    reload = true;
  }
  Publish(ctx, events::Event{.type = events::kPluginConfigChanged,
                             .payload = events::PluginConfigChangedPayload{
                                 .name = name, .changed_keys = changed, .reload_sent = reload}});
  return SetConfigResult{.valid = true, .errors = {}, .reload_sent = reload};
}

// Judges only the values given, without merging in the saved ones as SetConfig does, so a partial
// update can be judged differently here.
Result<ValidateConfigResult> Manager::ValidateConfig(const std::string& name, const ConfigValues& values) const {
  std::shared_ptr<Entry> e = Find(name);
  if (e == nullptr) return Fail(NotFound(name));
  const auto& schema = e->process->GetManifest().config;
  if (!schema) return Fail(NoSchema(name));
  auto errors = ValidateConfigValues(*schema, OnlyDeclared(*schema, values));
  const bool valid = errors.empty();
  return ValidateConfigResult{.valid = valid, .errors = std::move(errors)};
}

// A running plugin is not told. Its next start finds nothing saved and works from the schema's
// defaults.
Status Manager::DeleteConfig(const Context& ctx, const std::string& name) {
  if (Find(name) == nullptr) return Fail(NotFound(name));
  return configs_.DeleteConfig(ctx, name);
}

// Merges quick successive changes into one notification. If two saves get generations 5 and 6
// within config_debounce, task 5 wakes, finds 6 recorded and quits, and task 6 sends. Nothing is
// lost, because each call carries the whole config.
void Manager::ScheduleConfigNotify(const std::string& name, ConfigValues values) {
  uint64_t gen = 0;
  {
    std::lock_guard lock{debounce_mu_};
    // One counter serves all plugins and does not start over when an entry is erased, so an old
    // task cannot match a newer entry by chance.
    gen = ++next_gen_;
    debounce_gen_[name] = gen;  // an earlier pending notification is dropped
  }
  Spawn([this, name, gen, values = std::move(values)] {
    if (lifetime_.WaitFor(config_.config_debounce)) return;
    {
      std::lock_guard lock{debounce_mu_};
      auto it = debounce_gen_.find(name);
      if (it == debounce_gen_.end() || it->second != gen) return;
      // Erasing the entry claims the notification and leaves nothing behind for this plugin until
      // its next change.
      debounce_gen_.erase(it);
    }
    std::shared_ptr<Entry> e = Find(name);
    if (e == nullptr) return;
    if (auto st = e->process->NotifyConfigChanged(values); !st) {
      log_.Warn("failed to notify config change", {{"plugin", name}, {"error", st.error()}});
    }
  });
}

// Refuses to save a plain secret when there is no encryptor, and gives up on the first failure, so
// SetConfig writes nothing half encrypted. Empty strings and values already carrying the prefix
// are left as they are.
Result<ConfigValues> Manager::EncryptSecrets(const ConfigSchema& schema, ConfigValues values) const {
  for (const PropertyDef& prop : schema.properties) {
    if (prop.type != "secret") continue;
    auto it = values.find(prop.key);
    if (it == values.end() || !it->second.is_string()) continue;
    const std::string& text = it->second.get_ref<const std::string&>();
    if (text.empty() || text.starts_with(config::kEncryptedPrefix)) continue;
    if (encryptor_ == nullptr) {
      return Fail("plugin: secret field " + Quote(prop.key) + " cannot be stored without an encryptor");
    }
    auto sealed = encryptor_->Encrypt(text);
    if (!sealed) {
      log_.Warn("failed to encrypt config secret", {{"key", prop.key}, {"error", sealed.error()}});
      return Fail(sealed.error());
    }
    // text refers into this very value, so it must not be read after the assignment.
    it->second = *sealed;
  }
  return values;
}

// Recognizes an unopened secret by the prefix it still carries, so it belongs after
// DecryptSecrets; run before it, it would throw away the good ones too.
ConfigValues Manager::SealedSecretsRemoved(const std::optional<ConfigSchema>& schema, ConfigValues values) const {
  if (!schema) return values;
  for (const PropertyDef& prop : schema->properties) {
    if (prop.type != "secret") continue;
    auto it = values.find(prop.key);
    if (it == values.end() || !it->second.is_string()) continue;
    if (!it->second.get_ref<const std::string&>().starts_with(config::kEncryptedPrefix)) continue;
    log_.Warn("config secret cannot be decrypted, left out", {{"key", prop.key}});
    values.erase(it);
  }
  return values;
}

// Leaves a secret it cannot open as it is instead of failing, so SetConfig can still replace a
// broken one. Callers about to hand values to a plugin must follow up with SealedSecretsRemoved. A
// secret stored without the prefix is taken as plain text.
ConfigValues Manager::DecryptSecrets(const std::optional<ConfigSchema>& schema, ConfigValues values) const {
  if (encryptor_ == nullptr || !schema) return values;
  for (const PropertyDef& prop : schema->properties) {
    if (prop.type != "secret") continue;
    auto it = values.find(prop.key);
    if (it == values.end() || !it->second.is_string()) continue;
    const std::string& text = it->second.get_ref<const std::string&>();
    if (!text.starts_with(config::kEncryptedPrefix)) continue;
    auto plain = encryptor_->Decrypt(text);
    if (!plain) {
      log_.Warn("failed to decrypt config secret", {{"key", prop.key}, {"error", plain.error()}});
      continue;
    }
    it->second = *plain;
  }
  return values;
}

}  // namespace ostrel::plugin
