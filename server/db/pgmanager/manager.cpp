/*
 * Runs a PostgreSQL server through its command-line programs and keeps it alive. Init prepares the
 * data directory and loads or creates the saved state; Start picks a port, writes the
 * configuration, starts the server, waits until it answers, sets up the database and then starts a
 * monitor that restarts the server after a crash. mu_ is held through a whole start or stop, so
 * these do not overlap; values_mu_ guards short reads and changes of the configuration and
 * password. Stop ends the monitor before the server, and Shutdown also records a clean end in the
 * state.
 */
#include "server/db/pgmanager/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/hex.h"
#include "lib/runtime/text.h"
#include "lib/runtime/unique_fd.h"
#include "lib/afs/atomic_file.h"
#include "server/db/pool.h"
#include "server/db/pgmanager/fsutil.h"
#include "server/db/pgmanager/procfs.h"

namespace ostrel::db::pgmanager {
namespace {

// Stands in when the caller passes no emitter, so the manager can report events without testing
// for null.
class NoopEmitter final : public EventEmitter {
 public:
  void PGPortChanged(int, int, int, std::string_view) override {}
  void PGReady(int, std::string_view, std::string_view, int) override {}
  void PGRecovery(std::string_view, std::string_view) override {}
  void PGStartFailed(std::string_view, std::string_view) override {}
  void PGStarting(int, std::string_view) override {}
  void PGStopped() override {}
};

// An SQL identifier in double quotes, inner double quotes doubled.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// An SQL string literal: single quotes doubled; a value with backslashes is
// written as an escape string (E'...') with them doubled, so it reads back
// unchanged whatever standard_conforming_strings says.
std::string QuoteLiteral(std::string_view value) {
  std::string body;
  bool backslash = false;
  for (char c : value) {
    if (c == '\'') {
      body += "''";
    } else if (c == '\\') {
      body += "\\\\";
      backslash = true;
    } else {
      body += c;
    }
  }
  return (backslash ? "E'" : "'") + body + "'";
}

// 32 bytes from the kernel's random source as 64 lower-case hex digits.
Result<std::string> GenerateSecurePassword() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what it has until the buffer is full.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  return HexLower(bytes);
}

// A pool of one connection, enough for a few statements during start-up.
Result<std::unique_ptr<db::Pool>> OpenOne(const Context& ctx, const std::string& conninfo,
                                          const log::Logger& logger) {
  return db::NewPool(ctx, conninfo,
                     {[](db::PoolConfig& c) {
                       c.min_conns = 0;
                       c.max_conns = 1;
                     }},
                     logger);
}

// Runs `body` on a connection of `pool`; a thrown database error becomes the
// returned error.
template <typename F>
ostrel::Status OnConnection(const Context& ctx, db::Pool& pool, F&& body) {
  // The lease is taken outside the try block because the handler still needs it to translate the
  // exception. It ends with this function, so callers close the pool after the connection has been
  // given back.
  Result<db::Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  try {
    return body(lease->get());
  } catch (const std::exception& e) {
    return Fail(lease->ToError(e));
  }
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The pieces are views into `text`, which must outlive them. A newline at the end yields an empty
// last piece: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLast(const std::vector<std::string_view>& pieces, size_t n) {
  // The comparison keeps the unsigned subtraction from wrapping when fewer than n pieces exist: 3
  // pieces with n = 5 start at 0, with n = 2 at index 1.
  size_t from = pieces.size() > n ? pieces.size() - n : 0;
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += '\n';
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace

std::unique_ptr<EventEmitter> NewNoopEmitter() { return std::make_unique<NoopEmitter>(); }

// The first four fields and last_clean_shutdown are written whatever their value; the others are
// left out while empty, or while zero for the pid, so a reader has to treat them as optional.
nlohmann::ordered_json PGManagerStatus::ToJSON() const {
  nlohmann::ordered_json j;
  j["running"] = running;
  j["port"] = port;
  j["socket_dir"] = socket_dir;
  j["data_dir"] = data_dir;
  if (!version.empty()) j["version"] = version;
  if (pid != 0) j["pid"] = pid;
  if (!last_started_at.empty()) j["last_started_at"] = last_started_at;
  j["last_clean_shutdown"] = last_clean_shutdown;
  if (!error.empty()) j["error"] = error;
  return j;
}

nlohmann::ordered_json RecoveryResult::ToJSON() const {
  nlohmann::ordered_json j;
  j["action"] = action;
  j["success"] = success;
  j["message"] = message;
  return j;
}

PostgresManager::PostgresManager(PGConfig cfg, log::Logger logger, std::unique_ptr<EventEmitter> events,
                                 Options options, std::unique_ptr<CommandRunner> runner)
    : options_(std::move(options)),
      log_(logger.Component("pgmanager")),
      events_(events ? std::move(events) : NewNoopEmitter()),
      runner_(runner ? std::move(runner)
                     : std::make_unique<ExecRunner>(std::vector<std::string>{"LC_ALL=C"})),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      life_ctx_(Context::Background()),
      cfg_(std::move(cfg)) {
  // life_ctx_ is the parent of the monitor's context and is handed to the background tasks, so
  // they outlast the call to Start that spawned them and end with the manager.
  auto [life, end] = WithCancel(Context::Background());
  life_ctx_ = life;
  end_life_ = std::move(end);
}

PostgresManager::~PostgresManager() {
  // The monitor's context derives from life_ctx_; ending it ends every task
  // and kills the programs they run.
  if (end_life_) end_life_();
  {
    // The lock must be gone again before the Join below: a monitor about to restart the server may
    // be waiting for mu_, and joining it with mu_ held would never return.
    std::lock_guard lock(mu_);
    if (health_cancel_) health_cancel_();
  }
  tasks_.Join();
}

std::unique_ptr<PostgresManager> New(PGConfig cfg, log::Logger logger,
                                     std::unique_ptr<EventEmitter> events, Options options) {
  return std::make_unique<PostgresManager>(std::move(cfg), std::move(logger), std::move(events),
                                           std::move(options));
}

PGState::Time PostgresManager::Now() const { return clock_.Now(); }

// Returns a copy, so a caller can run slow programs with it while holding no lock. It needs
// values_mu_ alone and therefore does not wait for a start in progress under mu_. The methods that
// run under mu_ read cfg_ directly and take values_mu_ when they change it.
PGConfig PostgresManager::Config() const {
  std::lock_guard lock(values_mu_);
  return cfg_;
}

std::string PostgresManager::StateDir() const { return Config().BaseDir(); }

std::string PostgresManager::TCPPassword() const {
  std::lock_guard lock(values_mu_);
  return tcp_password_;
}

void PostgresManager::SetPort(int port) {
  std::lock_guard lock(values_mu_);
  cfg_.port = port;
}

// The host is the socket directory: libpq takes a host that begins with a slash for one and uses
// the port to form the socket file's name. The password stays empty because pg_hba.conf trusts
// local socket connections.
ConnectParams PostgresManager::BuildConnectParams() const {
  PGConfig cfg = Config();
  return ConnectParams{cfg.socket_dir, cfg.port, cfg.database, cfg.user, "", "disable"};
}

std::string PostgresManager::ConnectionStringKV() const {
  PGConfig cfg = Config();
  return "host=" + cfg.socket_dir + " port=" + std::to_string(cfg.port) + " dbname=" + cfg.database +
         " user=" + cfg.user + " sslmode=disable";
}

// Names the database "postgres", which initdb creates, so it can be used before the application's
// own database exists.
std::string PostgresManager::BootstrapConnectionStringKV() const {
  PGConfig cfg = Config();
  return "host=" + cfg.socket_dir + " port=" + std::to_string(cfg.port) + " dbname=postgres" +
         " user=" + cfg.user + " sslmode=disable";
}

// StartLocked copies the hook at each successful start, the monitor's automatic restart included.
// A hook set while the server is already running therefore waits for the next start.
void PostgresManager::SetOnReady(std::function<void()> on_ready) {
  std::lock_guard lock(on_ready_mu_);
  on_ready_ = std::move(on_ready);
}

// ---------------------------------------------------------------------------
// The programs.

CommandResult PostgresManager::Exec(const Context& ctx, std::chrono::nanoseconds limit,
                                    const PGConfig& cfg, std::string_view program,
                                    const std::vector<std::string>& args) {
  // The program ends at the limit or when the caller's context ends, whichever comes first.
  auto [run_ctx, cancel] = WithTimeout(ctx, limit);
  return runner_->Run(run_ctx, cfg.CompatBinPath(program), args);
}

// dynamic_library_path is passed here because initdb itself loads extension modules, long before
// the first postgresql.conf of this manager is written. initdb refuses a directory that is not
// empty, which is why InitLocked clears a half-made one first.
ostrel::Status PostgresManager::RunInitDB(const Context& ctx, const PGConfig& cfg) {
  CommandResult r = Exec(ctx, options_.timeouts.initdb, cfg, "initdb",
                         {"-D", cfg.data_dir, "-U", cfg.user, "--auth-local=trust",
                          "--auth-host=scram-sha-256", "--encoding=UTF8", "--locale-provider=builtin",
                          "--locale=C", "--builtin-locale=C.UTF-8", "--data-checksums", "-c",
                          "dynamic_library_path=" + cfg.LibDir()});
  if (!r.status) return Fail(CommandError("initdb", r.status.error(), r.output));
  return OkStatus();
}

// With -w pg_ctl returns once the server is up or 30 seconds have passed; the server itself goes
// on after pg_ctl has exited. Its output goes to startup.log, where errors from before the logging
// collector runs can be found.
ostrel::Status PostgresManager::RunStart(const Context& ctx, const PGConfig& cfg) {
  CommandResult r = Exec(ctx, options_.timeouts.start, cfg, "pg_ctl",
                         {"start", "-D", cfg.data_dir, "-w", "-t", "30", "-o",
                          "-c unix_socket_directories='" + cfg.socket_dir + "'", "-l",
                          cfg.log_dir + "/startup.log"});
  if (!r.status) return Fail(CommandError("pg_ctl start", r.status.error(), r.output));
  return OkStatus();
}

namespace {

// Whether pg_ctl stop left no server running: it stopped one, or there was
// none. pg_ctl says the latter in several ways: "no server running", no pid
// file ("Is server running?"), or a pid file whose process is gone ("No such
// process").
bool StoppedOrDown(const CommandResult& r) {
  if (r.status) return true;
  for (std::string_view down : {"not running", "no server running", "Is server running?", "No such process"}) {
    if (r.output.find(down) != std::string::npos) return true;
  }
  return false;
}

// The postmaster the data directory's pid file names, held by a pidfd so that
// its end can be awaited although it is no child of this process (pg_ctl
// started it); none when the file names no running PostgreSQL.
UniqueFd HoldPostmaster(const std::string& data_dir) {
  // No pause between reads: a server being stopped is not writing the file.
  Result<int> pid = ReadPostmasterPID(data_dir, std::chrono::nanoseconds(0));
  // A single-user server writes its pid as a negative number, and 0 or 1 cannot be a postmaster,
  // so such values count as none.
  if (!pid || *pid <= 1) return UniqueFd();
  // The descriptor stays bound to this one process, so a later reuse of the pid cannot be mistaken
  // for it.
  UniqueFd held(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  // Held, then named: the name read is that of the process held.
  if (!held || AsciiLower(procfs::ProcessName(*pid).value_or("")).find("postgres") == std::string::npos) {
    return UniqueFd();
  }
  return held;
}

// Whether the held process has ended within `limit` (at once for none).
bool EndsWithin(const UniqueFd& process, std::chrono::nanoseconds limit) {
  if (!process) return true;
  // A fixed deadline lets a wait broken off by a signal resume with the time that is left instead
  // of the full limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A pidfd becomes readable when its process ends.
    pollfd fd{process.get(), POLLIN, 0};
    // The clamp matters because poll takes a negative timeout as waiting without end. Once the
    // deadline has passed, 0 makes it one last look.
    const int r = ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Tries a fast stop, then an immediate one, and returns success also when no server was running,
// so stopping twice does no harm.
ostrel::Status PostgresManager::RunStop(const Context& ctx, const PGConfig& cfg) {
  // Taken before pg_ctl runs, since the pid file that names the postmaster disappears as the
  // server goes down.
  const UniqueFd postmaster = HoldPostmaster(cfg.data_dir);
  CommandResult fast = Exec(ctx, options_.timeouts.stop, cfg, "pg_ctl",
                            {"stop", "-D", cfg.data_dir, "-m", "fast", "-w", "-t", "15"});
  if (StoppedOrDown(fast)) return OkStatus();
  // A fast stop that did not end in time keeps going in the server, but
  // nobody would be left to wait for it: an immediate stop ends it now,
  // without the shutdown checkpoint (the next start replays the log).
  log_.Warn("PostgreSQL did not stop in time; stopping it immediately",
            {{"error", CommandError("pg_ctl stop", fast.status.error(), fast.output)}});
  CommandResult immediate = Exec(ctx, options_.timeouts.stop, cfg, "pg_ctl",
                                 {"stop", "-D", cfg.data_dir, "-m", "immediate", "-w", "-t", "15"});
  if (!StoppedOrDown(immediate)) return Fail(CommandError("pg_ctl stop", immediate.status.error(), immediate.output));
  // StoppedOrDown also accepts a missing pid file, which does not prove that the process has
  // ended. Waiting on the held postmaster settles it, so a later start does not meet the old
  // server.
  if (!EndsWithin(postmaster, options_.timeouts.stop_exit)) {
    return Fail(CommandError("pg_ctl stop", Error("the postmaster is still running"), immediate.output));
  }
  return OkStatus();
}

// True when pg_isready exits with 0, that is, when the server accepts connections. False also
// covers a server that is still starting up or rejects connections, so it does not mean the
// process is gone; MonitorLoop looks at the pid before it calls that a crash.
bool PostgresManager::RunPGIsReady(const Context& ctx, const PGConfig& cfg) {
  CommandResult r = Exec(ctx, options_.timeouts.isready, cfg, "pg_isready",
                         {"-h", cfg.socket_dir, "-p", std::to_string(cfg.port), "-t", "2"});
  return r.status.has_value();
}

// pg_controldata reads the control file straight from the data directory, so this works with the
// server down.
Result<std::map<std::string, std::string>> PostgresManager::RunPGControlData(const Context& ctx,
                                                                           const PGConfig& cfg) {
  CommandResult r = Exec(ctx, options_.timeouts.controldata, cfg, "pg_controldata", {"-D", cfg.data_dir});
  if (!r.status) return Fail(CommandError("pg_controldata", r.status.error(), r.output));
  return ParseControlData(r.output);
}

// The custom format is an archive for pg_restore, not a script for psql. The connection goes
// through the socket and so needs no password.
ostrel::Status PostgresManager::RunPGDump(const Context& ctx, const PGConfig& cfg, const std::string& path) {
  CommandResult r = Exec(ctx, options_.timeouts.dump, cfg, "pg_dump",
                         {"-h", cfg.socket_dir, "-p", std::to_string(cfg.port), "-U", cfg.user, "-d",
                          cfg.database, "--format=custom", "--file=" + path});
  if (!r.status) return Fail(CommandError("pg_dump", r.status.error(), r.output));
  return OkStatus();
}

// The server must be down. With -f the log is reset even after an unclean shutdown, so
// transactions committed shortly before it can be lost and the data may be inconsistent; it is a
// last resort.
ostrel::Status PostgresManager::RunPGResetWAL(const Context& ctx, const PGConfig& cfg) {
  CommandResult r = Exec(ctx, options_.timeouts.resetwal, cfg, "pg_resetwal", {"-f", "-D", cfg.data_dir});
  if (!r.status) return Fail(CommandError("pg_resetwal", r.status.error(), r.output));
  return OkStatus();
}

Result<PGVersion> PostgresManager::DetectVersion(const Context& ctx, const PGConfig& cfg) {
  CommandResult r = Exec(ctx, options_.timeouts.version, cfg, "pg_ctl", {"--version"});
  if (!r.status) return Fail(Wrap(r.status.error(), "pg_ctl --version failed"));
  return ParseVersion(r.output);
}

// ---------------------------------------------------------------------------
// Life cycle.

ostrel::Status PostgresManager::Init(const Context& ctx) {
  std::lock_guard lock(mu_);
  ostrel::Status st = InitLocked(ctx);
  // Recorded under the same hold of mu_ as the work, so Status cannot show this outcome next to
  // the state of another call.
  RecordOutcomeLocked(st);
  return st;
}

// A success clears the error of an earlier failure, so Status reports the result of the latest
// Init or Start. The caller holds mu_.
void PostgresManager::RecordOutcomeLocked(const ostrel::Status& st) {
  if (st) {
    last_error_.clear();
  } else {
    last_error_ = st.error().message();
  }
}

// Called with mu_ held, from Init or from a Start that finds the cluster not yet prepared. It ends
// in one of three ways: an existing cluster is adopted, an unfinished one is emptied and made
// again, or a new one is made.
ostrel::Status PostgresManager::InitLocked(const Context& ctx) {
  // The version names the compat tree, so it is read from the home's own
  // programs first (a compat tree left by another version is not trusted).
  if (ostrel::Status st = cfg_.ValidateBinaries(); !st) {
    return Fail(Wrap(st.error(), "binary validation failed"));
  }
  PGConfig home_only = cfg_;
  // With major 0 there is no matching compat directory, so CompatBinPath falls back to the program
  // in the home.
  home_only.pg_major = 0;
  Result<PGVersion> version = DetectVersion(ctx, home_only);
  if (!version) return Fail(Wrap(version.error(), "detect PG version"));
  log_.Info("PostgreSQL version detected", {{"version", version->text}, {"version_num", version->num}});
  {
    std::lock_guard values(values_mu_);
    cfg_.pg_major = version->major;
  }
  if (ostrel::Status st = cfg_.EnsureCompatDir(); !st) return Fail(Wrap(st.error(), "create compat dir"));

  // An initdb that was killed (power lost during the first launch, its time
  // limit on a slow disk) leaves a data directory no start can use and no
  // data anyone could lose: it is made again.
  const std::string pending = InitPendingPath();
  struct stat st {};
  // Looked at before PG_VERSION, because initdb writes that file early: a killed initdb would
  // otherwise pass for a finished cluster.
  const bool half_made = ::stat(pending.c_str(), &st) == 0;
  if (half_made) {
    log_.Warn("A first initialisation of the data directory did not finish; making it again",
              {{"data_dir", cfg_.data_dir}});
    if (ostrel::Status cleared = EmptyDirectory(cfg_.data_dir); !cleared) {
      return Fail(Wrap(cleared.error(), "clear unfinished data directory"));
    }
  } else if (::stat((cfg_.data_dir + "/PG_VERSION").c_str(), &st) == 0) {
    log_.Info("Data directory exists, skipping initdb", {{"data_dir", cfg_.data_dir}});
    // Set before the state file is handled: the cluster itself is there even if loading or saving
    // the state fails, so the next Start does not prepare it again.
    initialized_ = true;
    return LoadOrCreateState(*version);
  }

  for (const std::string& dir : {cfg_.data_dir, cfg_.backup_dir, cfg_.log_dir}) {
    if (ostrel::Status m = MkdirAll(dir, 0700); !m) return Fail(Wrap(m.error(), "create directory " + dir));
  }
  // MkdirAll leaves the mode of an existing directory alone, and PostgreSQL refuses to start on a
  // data directory that is open to others.
  if (::chmod(cfg_.data_dir.c_str(), 0700) != 0) {
    return Fail(Wrap(OsError("chmod", cfg_.data_dir, errno), "chmod data directory"));
  }
  // The mark stays until initdb has finished: whatever ends this process
  // before that, the next Init knows the directory for a half-made one.
  if (ostrel::Status marked = afs::WriteFileAtomic(pending, "", 0600); !marked) {
    return Fail(Wrap(marked.error(), "mark initialisation"));
  }
  log_.Info("Running initdb", {{"data_dir", cfg_.data_dir}});
  // A failure returns with the mark still in place, so the next Init or Start empties the
  // directory and runs initdb afresh.
  if (ostrel::Status st_init = RunInitDB(ctx, cfg_); !st_init) return st_init;
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(OsError("unlink", pending, errno), "clear initialisation mark"));
  }

  Result<std::string> password = GenerateSecurePassword();
  {
    std::lock_guard values(values_mu_);
    // An empty password stands for none: EnsureDatabaseAndExtensions then leaves the role's
    // password alone, and connections through the socket work as before.
    tcp_password_ = password ? *password : "";
  }
  if (!password) {
    log_.Warn("Failed to generate TCP password; TCP fallback will not be available",
              {{"error", password.error()}});
  }

  PGState fresh;
  fresh.mode = std::string(kModeManaged);
  fresh.version = version->text;
  fresh.pg_version_num = version->num;
  fresh.port = cfg_.port;
  fresh.socket_dir = cfg_.socket_dir;
  fresh.data_dir = cfg_.data_dir;
  fresh.initialized_at = Now();
  // No server has run on the new cluster yet, so nothing can have ended badly. LoadOrCreateState
  // writes false instead, as it knows nothing of an existing cluster's past.
  fresh.last_clean_shutdown = true;
  fresh.has_data_checksums = true;
  state_ = fresh;
  initialized_ = true;
  if (ostrel::Status save = SaveState(cfg_.BaseDir(), *state_); !save) {
    return Fail(Wrap(save.error(), "save initial state"));
  }
  return OkStatus();
}

std::string PostgresManager::InitPendingPath() const { return cfg_.BaseDir() + "/" + std::string(kInitPendingFile); }

// An unreadable state file is no reason to fail: like a missing one, it is replaced by a fresh
// state built from the configuration and the detected version. A readable one is kept, and its
// port and, in one case, its socket directory override the configuration.
ostrel::Status PostgresManager::LoadOrCreateState(const PGVersion& version) {
  Result<std::optional<PGState>> loaded = LoadState(cfg_.BaseDir());
  if (!loaded) {
    log_.Warn("Failed to load pg_state.json, creating new", {{"error", loaded.error()}});
  } else if (loaded->has_value()) {
    state_ = std::move(**loaded);
    // The next start tries the port of the last one first.
    if (state_->port > 0) SetPort(state_->port);
    // An installation made when the socket directory was the shared fixed
    // one keeps it, so what was set up around it still reaches the instance;
    // every other installation uses its user's own directory.
    if (state_->socket_dir == kLegacySocketDir) {
      std::lock_guard values(values_mu_);
      if (cfg_.socket_dir != kLegacySocketDir) {
        log_.Info("Keeping the socket directory this installation was made with",
                  {{"socket_dir", state_->socket_dir}});
        cfg_.socket_dir = std::string(kLegacySocketDir);
      }
    }
    return OkStatus();
  }
  PGState fresh;
  fresh.mode = std::string(kModeManaged);
  fresh.version = version.text;
  fresh.pg_version_num = version.num;
  fresh.port = cfg_.port;
  fresh.socket_dir = cfg_.socket_dir;
  fresh.data_dir = cfg_.data_dir;
  fresh.last_clean_shutdown = false;
  fresh.has_data_checksums = true;
  state_ = fresh;
  return SaveState(cfg_.BaseDir(), *state_);
}

ostrel::Status PostgresManager::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // running_ is the manager's own record, and the server is not asked here. A repeated Start thus
  // returns at once, even if the server has just died and the monitor has yet to notice.
  if (running_) return OkStatus();
  // A cluster whose preparation failed (initdb refused, the programs
  // missing) is prepared again first, so a start after the cause was fixed
  // needs no new server process.
  ostrel::Status st = initialized_ ? OkStatus() : InitLocked(ctx);
  if (st) st = StartLocked(ctx);
  RecordOutcomeLocked(st);
  return st;
}

// Called with mu_ held, by Start and by the monitor after a crash. The order matters: the port
// must be settled before the configuration files are written, since they contain it, and running_
// is set after the database is set up, so a failure on the way leaves it false and starts no
// monitor.
ostrel::Status PostgresManager::StartLocked(const Context& ctx) {
  if (ostrel::Status st = EnsureSocketDir(cfg_.socket_dir); !st) {
    return Fail(Wrap(st.error(), "socket directory"));
  }
  // The server's socket is <dir>/.s.PGSQL.<port>, and the whole path has to fit: 89 bytes of
  // directory and 14 for a four-digit port make 103, the longest accepted.
  if (ostrel::Status st = ValidateSocketPathLength(cfg_.socket_dir, cfg_.port); !st) return st;
  // Comes before the port search, because a server left over from an earlier attempt would still
  // hold the port and push this start to another one. A failure is just logged, and the start is
  // tried all the same.
  if (ostrel::Status st = CleanStalePID(ctx); !st) {
    log_.Warn("Stale PID cleanup failed", {{"error", st.error()}});
  }

  Result<int> port = FindAvailablePort(cfg_.port, options_.port_range_end);
  if (!port) return Fail(Wrap(port.error(), "find available port"));
  if (*port != cfg_.port) {
    // Kept because SetPort overwrites cfg_.port, while the event and the log name both ports.
    const int old_port = cfg_.port;
    PortHolder holder = IdentifyPortHolder(old_port);
    log_.Warn("Default port occupied, using alternative",
              {{"old_port", old_port}, {"new_port", *port}, {"conflicting_pid", holder.pid},
               {"conflicting_name", holder.name}});
    SetPort(*port);
    Emit([&] { events_->PGPortChanged(old_port, *port, holder.pid, holder.name); });
    // Reaches the state file with the SaveState after a successful start.
    if (state_) state_->port_change_acknowledged = false;
  }

  // Both files are written anew at each start, so edits made by hand do not last. The memory size
  // sets effective_cache_size: 4 GiB gives 1024MB, 16 GiB is held to 2048MB.
  if (ostrel::Status st = cfg_.WritePostgresqlConf(GetSystemRAM()); !st) {
    return Fail(Wrap(st.error(), "write postgresql.conf"));
  }
  if (ostrel::Status st = cfg_.WritePGHBAConf(); !st) return Fail(Wrap(st.error(), "write pg_hba.conf"));

  Emit([&] { events_->PGStarting(cfg_.port, cfg_.socket_dir); });
  log_.Info("Starting PostgreSQL", {{"port", cfg_.port}, {"socket_dir", cfg_.socket_dir}});

  if (ostrel::Status st = RunStart(ctx, cfg_); !st) {
    std::string message = st.error().message();
    // pg_ctl itself says little about why a server did not come up, so a diagnosis, where there is
    // one, follows its message after a blank line. The original error stays attached as the cause.
    if (std::string diag = DiagnoseStartFailure(ctx); !diag.empty()) message += "\n\n" + diag;
    Emit([&] { events_->PGStartFailed(kCodeStartFailed, message); });
    return Fail(Error::WithCause(message, st.error()));
  }
  // pg_ctl has waited already; this asks again through the very socket directory and port that
  // clients will use.
  if (ostrel::Status st = WaitReady(ctx, cfg_, options_.ready_timeout); !st) {
    Emit([&] { events_->PGStartFailed(kCodeReadyTimeout, st.error().message()); });
    return st;  // the server pg_ctl started keeps running; the next Start stops it first
  }
  if (ostrel::Status st = EnsureDatabaseAndExtensions(ctx); !st) {
    Emit([&] { events_->PGStartFailed(kCodeDBSetupFailed, st.error().message()); });
    return st;
  }

  Result<int> pid = ReadPostmasterPID(cfg_.data_dir, options_.pid_read_pause);
  // An unreadable pid file does not undo a start that has otherwise succeeded; the pid is then
  // reported as 0.
  const int postmaster = pid ? *pid : 0;
  const std::string version = state_ ? state_->version : "";

  running_ = true;
  own_postmaster_ = postmaster;
  // Lets a later Shutdown do its work again after an earlier one.
  shut_down_ = false;
  std::function<void()> on_ready;
  {
    std::lock_guard hook(on_ready_mu_);
    on_ready = on_ready_;
  }
  StartHealthMonitor();

  Emit([&] { events_->PGReady(cfg_.port, cfg_.socket_dir, version, postmaster); });
  log_.Info("PostgreSQL is ready", {{"port", cfg_.port}, {"pid", postmaster}});

  if (state_) {
    state_->port = cfg_.port;
    state_->socket_dir = cfg_.socket_dir;
    state_->last_started_at = Now();
    // Stays false on disk while the server runs, so a crash or power loss is seen as such at the
    // next launch. Shutdown sets it to true; a plain Stop leaves it false.
    state_->last_clean_shutdown = false;
    if (ostrel::Status st = SaveState(cfg_.BaseDir(), *state_); !st) {
      log_.Warn("Failed to update state after start", {{"error", st.error()}});
    }
  }

  // These tasks get life_ctx_ rather than `ctx`, which may end as soon as the caller has its
  // answer.
  tasks_.Spawn([this] { CleanOldBackups(life_ctx_); });
  if (on_ready) {
    // The hook runs in a task of its own because mu_ is still held here: a hook that calls Status
    // or Stop waits briefly for the lock instead of blocking itself. Guard turns an exception into
    // an error that is logged.
    tasks_.Spawn([this, on_ready = std::move(on_ready)] {
      if (ostrel::Status st = Guard(on_ready, "OnReady panic"); !st) {
        log_.Error("OnReady hook failed", {{"error", st.error()}});
      }
    });
  }
  return OkStatus();
}

// Runs at each start, so its steps can be repeated. The password and the database are handled
// through "postgres", as the application's database may not exist yet; extensions belong to one
// database, so they need a connection of their own to the new one.
ostrel::Status PostgresManager::EnsureDatabaseAndExtensions(const Context& ctx) {
  const std::string bootstrap = BootstrapConnectionStringKV();
  const std::string password = TCPPassword();

  if (!password.empty()) {
    Result<std::unique_ptr<db::Pool>> pool = OpenOne(ctx, bootstrap, log_);
    if (!pool) return Fail(Wrap(pool.error(), "connect for TCP password setup"));
    ostrel::Status st = OnConnection(ctx, **pool, [&](pqxx::connection& conn) -> ostrel::Status {
      // The verifier is computed here; the clear password never reaches SQL.
      std::string verifier = conn.encrypt_password(cfg_.user, password, "scram-sha-256");
      pqxx::nontransaction tx(conn);
      // ALTER ROLE takes no bind parameters, so the name and the verifier are quoted into the
      // text.
      tx.exec("ALTER ROLE " + QuoteIdent(cfg_.user) + " PASSWORD " + QuoteLiteral(verifier));
      return OkStatus();
    });
    (*pool)->Close();
    if (!st) return Fail(Wrap(st.error(), "set TCP password on role " + cfg_.user));
    log_.Info("TCP fallback password set on role", {{"user", cfg_.user}});
  }

  {
    Result<std::unique_ptr<db::Pool>> pool = OpenOne(ctx, bootstrap, log_);
    if (!pool) return Fail(Wrap(pool.error(), "connect to postgres database"));
    bool exists = false;
    ostrel::Status st = OnConnection(ctx, **pool, [&](pqxx::connection& conn) -> ostrel::Status {
      pqxx::nontransaction tx(conn);
      exists = !tx.exec("SELECT 1 FROM pg_database WHERE datname = $1", pqxx::params{cfg_.database}).empty();
      return OkStatus();
    });
    if (!st) {
      (*pool)->Close();
      return Fail(Wrap(st.error(), "check database existence"));
    }
    if (!exists) {
      st = OnConnection(ctx, **pool, [&](pqxx::connection& conn) -> ostrel::Status {
        // CREATE DATABASE is refused inside a transaction block, so the statement has to run
        // without one.
        pqxx::nontransaction tx(conn);
        tx.exec("CREATE DATABASE " + QuoteIdent(cfg_.database));
        return OkStatus();
      });
      (*pool)->Close();
      if (!st) return Fail(Wrap(st.error(), "create database " + cfg_.database));
      log_.Info("Created application database", {{"database", cfg_.database}});
    } else {
      (*pool)->Close();
    }
  }

  {
    Result<std::unique_ptr<db::Pool>> pool = OpenOne(ctx, ConnectionStringKV(), log_);
    if (!pool) return Fail(Wrap(pool.error(), "connect to " + cfg_.database));
    for (std::string_view ext : {"uuid-ossp", "vector"}) {
      ostrel::Status st = OnConnection(ctx, **pool, [&](pqxx::connection& conn) -> ostrel::Status {
        pqxx::nontransaction tx(conn);
        // The quotes are needed for the hyphen in uuid-ossp.
        tx.exec("CREATE EXTENSION IF NOT EXISTS \"" + std::string(ext) + "\"");
        return OkStatus();
      });
      if (!st) {
        (*pool)->Close();
        return Fail(Wrap(st.error(), "create extension " + std::string(ext)));
      }
    }
    (*pool)->Close();
  }
  log_.Info("Database and extensions ready");
  return OkStatus();
}

// Called with mu_ held, which guards health_cancel_. The previous monitor is cancelled first, so
// at most one stays active. When the monitor itself restarts the server, the context cancelled
// here is its own.
void PostgresManager::StartHealthMonitor() {
  if (health_cancel_) health_cancel_();
  auto [ctx, cancel] = WithCancel(life_ctx_);
  health_cancel_ = std::move(cancel);
  tasks_.Spawn([this, ctx = ctx] { MonitorLoop(ctx); });
}

void PostgresManager::MonitorLoop(const Context& ctx) {
  std::chrono::nanoseconds interval = options_.health_interval;
  int healthy = 0;
  // The wait comes first, since the server has just been found ready, and it returns true as soon
  // as the context ends, which leaves the loop without delay.
  while (!ctx.WaitFor(interval)) {
    const PGConfig cfg = Config();
    if (RunPGIsReady(ctx, cfg)) {
      ++healthy;
      if (healthy >= options_.health_checks_before_backoff && interval < options_.health_max_interval) {
        // The count is not reset, so once the threshold is reached each healthy check doubles the
        // pause up to the maximum: from 10 s with a maximum of 60 s it goes 20, 40, 60.
        interval = std::min(interval * 2, options_.health_max_interval);
      }
      continue;
    }
    // One failed check brings back the short interval, and the count of healthy checks starts
    // over.
    interval = options_.health_interval;
    healthy = 0;
    log_.Warn("PostgreSQL health check failed");
    Result<int> pid = ReadPostmasterPID(cfg.data_dir, options_.pid_read_pause);
    // An unreadable pid file counts as a crash too, because a running postmaster keeps one in its
    // data directory.
    const bool crashed = !pid || *pid <= 0 || !procfs::ProcessAlive(*pid);
    if (!crashed) continue;  // up but not answering: only logged
    if (ctx.Done()) return;  // stopped meanwhile
    log_.Error("PostgreSQL process appears to have crashed");
    ostrel::Status restarted = OkStatus();
    {
      // The check and the restart under one hold of the lock: a Stop or
      // Shutdown either came first (and ended this monitor's context) or
      // waits for the restart and stops the new server again, so no server
      // is started behind their back.
      std::lock_guard lock(mu_);
      if (ctx.Done()) return;
      running_ = false;
      own_postmaster_ = 0;
      Emit([&] { events_->PGRecovery(kActionAutoRestart, "Attempting automatic restart after crash"); });
      // A context of its own: the start replaces this monitor, which ends
      // the monitor's context.
      restarted = StartLocked(life_ctx_);
    }
    if (!restarted) {
      Emit([&] { events_->PGStartFailed(kCodeCrashRestartFailed, restarted.error().message()); });
      log_.Error("Automatic restart failed", {{"error", restarted.error()}});
    }
    // This loop ends either way. After a successful restart the monitor spawned by StartLocked
    // takes over; after a failed one no further attempt is made until somebody calls Start.
    return;
  }
}

ostrel::Status PostgresManager::WaitReady(const Context& ctx, const PGConfig& cfg,
                                          std::chrono::nanoseconds timeout) {
  // Probes follow a fixed rhythm whose first beat is one poll interval from now. A timeout shorter
  // than that interval therefore fails without a probe.
  const SteadyTime deadline = detail::DeadlineAfter(timeout);
  const auto poll = std::chrono::duration_cast<SteadyTime::duration>(options_.ready_poll_interval);
  SteadyTime next_probe = detail::DeadlineAfter(options_.ready_poll_interval);
  for (;;) {
    const SteadyTime wake = std::min(next_probe, deadline);
    if (ctx.WaitUntil(wake)) return Fail(ctx.Err().value_or(Error(kErrCanceled)));
    // The wait may have ended at the deadline instead, in which case no probe is due.
    if (wake == next_probe) {
      if (RunPGIsReady(ctx, cfg)) return OkStatus();
      // Counted from the planned time, not from the end of the probe, so a slow pg_isready does
      // not stretch the rhythm.
      next_probe += poll;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (ctx.Done()) return Fail(ctx.Err().value_or(Error(kErrCanceled)));
      return Fail("PostgreSQL did not become ready within " + FormatDuration(timeout));
    }
  }
}

ostrel::Status PostgresManager::WaitForReady(const Context& ctx, std::chrono::nanoseconds timeout) {
  return WaitReady(ctx, Config(), timeout);
}

ostrel::Status PostgresManager::Stop(const Context& ctx) {
  std::lock_guard lock(mu_);
  // The monitor has to go before the server does, or it would take the stop for a crash. One
  // already waiting for mu_ finds its context ended once it gets the lock, and returns.
  if (health_cancel_) {
    health_cancel_();
    health_cancel_ = CancelFunc();
  }
  // Runs even when running_ is false, so a server left by a failed start is stopped as well.
  if (ostrel::Status st = RunStop(ctx, cfg_); !st) return st;
  running_ = false;
  own_postmaster_ = 0;
  Emit([&] { events_->PGStopped(); });
  log_.Info("PostgreSQL stopped");
  return OkStatus();
}

ostrel::Status PostgresManager::Restart(const Context& ctx) {
  // Stop has to succeed first, because it clears running_, and Start would otherwise return at
  // once. Both take mu_ themselves, so another call may run between them.
  if (ostrel::Status st = Stop(ctx); !st) return Fail(Wrap(st.error(), "stop during restart"));
  return Start(ctx);
}

ostrel::Status PostgresManager::Shutdown(const Context& ctx) {
  // A second caller waits here until the first has finished and then finds shut_down_ set. The
  // order is shutdown_mu_ before mu_, which Stop takes itself, so Shutdown must not be called with
  // mu_ held.
  std::lock_guard serial(shutdown_mu_);
  if (shut_down_) return OkStatus();
  if (ostrel::Status st = Stop(ctx); !st) return st;
  {
    std::lock_guard lock(mu_);
    if (state_) {
      state_->last_clean_shutdown = true;
      if (ostrel::Status st = SaveState(cfg_.BaseDir(), *state_); !st) {
        log_.Warn("Failed to save clean shutdown state", {{"error", st.error()}});
      }
    }
    // Under mu_, so a Start that succeeds from now on clears it again.
    shut_down_ = true;
  }
  return OkStatus();
}

// Waits for mu_, so during a start or stop the answer comes when that has ended. The running flag
// is the recorded one, while the pid is read afresh from the data directory and stays 0 if that
// fails.
PGManagerStatus PostgresManager::Status() {
  std::lock_guard lock(mu_);
  PGManagerStatus s;
  s.running = running_;
  s.error = last_error_;
  s.port = cfg_.port;
  s.socket_dir = cfg_.socket_dir;
  s.data_dir = cfg_.data_dir;
  if (state_) {
    s.version = state_->version;
    s.last_clean_shutdown = state_->last_clean_shutdown;
    if (state_->last_started_at) s.last_started_at = FormatRFC3339(*state_->last_started_at);
  }
  if (running_) {
    Result<int> pid = ReadPostmasterPID(cfg_.data_dir, options_.pid_read_pause);
    if (pid) s.pid = *pid;
  }
  return s;
}

bool PostgresManager::IsRunning(const Context& ctx) {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = running_;
  }
  // The probe runs after mu_ is released, so a slow pg_isready holds up no start or stop, and it
  // is skipped when the manager knows of no running server.
  return running && RunPGIsReady(ctx, Config());
}

ostrel::Status PostgresManager::Export(const Context& ctx, const std::string& path) {
  // The check gives a clear error for the common case; a server that stops after it makes pg_dump
  // fail with its own message.
  if (!IsRunning(ctx)) return Fail(kErrNotRunning);
  return RunPGDump(ctx, Config(), path);
}

// Returns the last n pieces of the newest log file, or an empty text when there is none. It reads
// from the end of the file and guesses 200 bytes a line, so long lines can make the result shorter
// than n.
Result<std::string> PostgresManager::Logs(const Context& /*ctx*/, int n) {
  const std::string dir = Config().data_dir + "/pg_log";
  Result<std::vector<std::string>> names = ReadDirNames(dir);
  if (!names) return Fail(Wrap(names.error(), "read log directory"));
  std::string newest;
  struct timespec newest_mtime {};
  for (const std::string& name : *names) {
    if (!EndsWith(name, ".log") && !EndsWith(name, ".csv")) continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    // A file removed by log rotation since the listing is passed over, not reported as an error.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const timespec m = st.st_mtim;
    // The time must be strictly later, so of two files with the same time the first by name is
    // kept.
    if (newest.empty() || m.tv_sec > newest_mtime.tv_sec ||
        (m.tv_sec == newest_mtime.tv_sec && m.tv_nsec > newest_mtime.tv_nsec)) {
      newest = path;
      newest_mtime = m;
    }
  }
  if (newest.empty()) return std::string();

  struct stat st {};
  if (::stat(newest.c_str(), &st) != 0) return Fail(Wrap(OsError("stat", newest, errno), "stat log file"));
  int fd = ::open(newest.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrap(OsError("open", newest, errno), "open log file"));
  if (n < 1) n = 200;
  // With n = 50 the last 10,000 bytes are read; n below 1 becomes 200 lines and 40,000 bytes. A
  // file no larger than that is read whole.
  const int64_t budget = static_cast<int64_t>(n) * 200;
  std::string text;
  bool inside = false;
  if (budget < st.st_size) {
    inside = true;
    if (::lseek(fd, -budget, SEEK_END) < 0) {
      Error err = OsError("seek", newest, errno);
      ::close(fd);
      return Fail(Wrap(err, "seek log file"));
    }
    text.resize(static_cast<size_t>(budget));
    ssize_t got = ::read(fd, text.data(), text.size());
    if (got < 0) {
      Error err = OsError("read", newest, errno);
      ::close(fd);
      return Fail(Wrap(err, "read log tail"));
    }
    text.resize(static_cast<size_t>(got));
    ::close(fd);
  } else {
    ::close(fd);
    Result<std::string> all = ReadFileWhole(newest);
    if (!all) return Fail(Wrap(all.error(), "read log file"));
    text = std::move(*all);
  }
  std::vector<std::string_view> pieces = SplitLines(text);
  // The window most likely begins in the middle of a line, so its first piece is dropped. A single
  // piece is kept, since a line longer than the window would otherwise leave nothing to show.
  if (inside && pieces.size() > 1) pieces.erase(pieces.begin());  // a partial line
  return JoinLast(pieces, static_cast<size_t>(n));
}

}  // namespace ostrel::db::pgmanager
