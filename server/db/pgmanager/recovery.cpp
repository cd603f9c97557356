// Recovery of the managed instance: stale lock files, start-failure
// diagnostics, Repair, ResetWAL, Reinitialize and the pruning of old data
// directories. None of these take the manager's lock themselves; the Start,
// Stop and Init they call do.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "server/db/pgmanager/fsutil.h"
#include "server/db/pgmanager/manager.h"
#include "server/db/pgmanager/procfs.h"

namespace ostrel::db::pgmanager {
namespace {

constexpr size_t kDiagnosticLogLines = 20;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "20260314-093015" in local time.
std::string Stamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

struct BackupEntry {
  std::string path;
  std::chrono::system_clock::time_point mtime;
  uint64_t size = 0;
};

}  // namespace

bool PostgresManager::DetectStalePID(const Context& ctx) {
  const PGConfig cfg = Config();
  if (!Exists(cfg.data_dir + "/postmaster.pid")) return false;
  Result<int> pid = ReadPostmasterPID(cfg.data_dir, options_.pid_read_pause);
  if (!pid || !procfs::ProcessAlive(*pid)) return true;
  std::optional<std::string> name = procfs::ProcessName(*pid);
  if (!name) return false;  // it ended meanwhile or cannot be named
  if (AsciiLower(*name).find("postgres") == std::string::npos) return true;  // the id was reused
  // The server this manager runs is live, not left over.
  if (const int own = own_postmaster_.load(); own != 0 && own == *pid) return false;
  // A server of an earlier run still holds the data directory.
  log_.Warn("Found running postgres from previous session — stopping it", {{"pid", *pid}});
  if (ostrel::Status st = RunStop(ctx, cfg); !st) {
    log_.Warn("Failed to stop orphaned postgres, will try to clean PID", {{"error", st.error()}});
    return true;
  }
  return false;
}

ostrel::Status PostgresManager::CleanStalePID(const Context& ctx) {
  const PGConfig cfg = Config();
  if (DetectStalePID(ctx)) {
    const std::string path = cfg.data_dir + "/postmaster.pid";
    if (::unlink(path.c_str()) != 0) {
      if (errno != ENOENT) return Fail(Wrap(OsError("remove", path, errno), "remove stale postmaster.pid"));
    } else {
      log_.Info("Removed stale postmaster.pid from previous crash");
    }
  }
  RemoveStaleSocketLock(cfg);
  return OkStatus();
}

// PostgreSQL refuses to start while the socket's lock file names a process
// that signal 0 still reaches, which a crashed postmaster nobody has reaped
// (a zombie) does. A lock whose process is gone is removed here.
void PostgresManager::RemoveStaleSocketLock(const PGConfig& cfg) {
  const std::string lock = cfg.SocketPath() + ".lock";
  Result<std::string> content = ReadFileWhole(lock);
  if (!content) return;
  std::string_view text = *content;
  std::string_view first = text.substr(0, text.find('\n'));
  int pid = 0;
  for (char c : first) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c < '0' || c > '9') return;  // not a lock file of PostgreSQL's shape: left alone
    pid = pid * 10 + (c - '0');
    if (pid > 1 << 24) return;
  }
  if (pid <= 0 || procfs::ProcessAlive(pid)) return;
  if (::unlink(lock.c_str()) == 0) {
    log_.Info("Removed stale socket lock file", {{"path", lock}, {"pid", pid}});
  }
}

std::string PostgresManager::DiagnoseStartFailure(const Context& ctx) {
  const PGConfig cfg = Config();
  std::string text;
  Result<std::map<std::string, std::string>> control = RunPGControlData(ctx, cfg);
  if (!control) {
    text += "pg_controldata failed: " + control.error().message() + "\n";
  } else {
    if (auto it = control->find("Database cluster state"); it != control->end()) {
      text += "Cluster state: " + it->second + "\n";
    }
    if (auto it = control->find("Latest checkpoint's REDO WAL file"); it != control->end()) {
      text += "Latest WAL file: " + it->second + "\n";
    }
  }
  if (Result<std::string> log = ReadFileWhole(cfg.log_dir + "/startup.log"); log) {
    std::vector<std::string_view> pieces;
    std::string_view rest = *log;
    for (;;) {
      size_t nl = rest.find('\n');
      pieces.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    text += "\n--- Last log lines ---\n";
    size_t from = pieces.size() > kDiagnosticLogLines ? pieces.size() - kDiagnosticLogLines : 0;
    for (size_t i = from; i < pieces.size(); ++i) {
      if (i > from) text += '\n';
      text.append(pieces[i]);
    }
  }
  return text;
}

RecoveryOutcome PostgresManager::Repair(const Context& ctx) {
  if (IsRunning(ctx)) {
    return {{std::string(kActionNone), true, "PostgreSQL is running and accepting connections; nothing to repair"},
            OkStatus()};
  }
  if (DetectStalePID(ctx)) {
    if (ostrel::Status st = CleanStalePID(ctx); !st) {
      return {{std::string(kActionStalePIDCleanup), false, "Failed to clean stale PID: " + st.error().message()},
              st};
    }
    Emit([&] { events_->PGRecovery(kActionStalePIDCleanup, "Cleaned stale PID file"); });
    // A failed start has sent its own PGStartFailed; the diagnostics follow.
    if (Start(ctx)) {
      return {{std::string(kActionStalePIDCleanup), true, "Recovered by cleaning stale PID file and WAL replay"},
              OkStatus()};
    }
  }
  const std::string diagnostics = DiagnoseStartFailure(ctx);
  return {{std::string(kActionNone), false,
           "Automatic recovery failed. Manual intervention required.\n\nDiagnostics:\n" + diagnostics},
          Fail(kErrRecoveryFailed)};
}

RecoveryOutcome PostgresManager::ResetWAL(const Context& ctx) {
  (void)Stop(ctx);  // a server that cannot be stopped fails pg_resetwal below
  Emit([&] { events_->PGRecovery(kActionPGResetWAL, "Running pg_resetwal (user-initiated)"); });
  const PGConfig cfg = Config();
  const std::string action(kActionPGResetWAL);
  if (ostrel::Status st = RunPGResetWAL(ctx, cfg); !st) {
    return {{action, false, "pg_resetwal failed: " + st.error().message()}, st};
  }
  if (ostrel::Status st = RunStart(ctx, cfg); !st) {
    return {{action, false, "pg_resetwal succeeded but PG failed to start: " + st.error().message()}, st};
  }
  if (ostrel::Status st = WaitReady(ctx, cfg, options_.ready_timeout); !st) {
    return {{action, false, "pg_resetwal succeeded, PG started, but not accepting connections"}, st};
  }
  return {{action, true, "Database recovered via pg_resetwal. Some recent data may have been lost."},
          OkStatus()};
}

ostrel::Status PostgresManager::Reinitialize(const Context& ctx) {
  (void)Stop(ctx);  // as in ResetWAL: what cannot be stopped shows up below
  const PGConfig cfg = Config();
  if (Exists(cfg.data_dir)) {
    const std::string backup = cfg.BaseDir() + "/data.old." + Stamp(Now());
    // rename(2) would replace an empty directory of that name; an existing
    // backup is never replaced.
    if (Exists(backup)) return Fail(Wrap(OsError("rename", cfg.data_dir + " " + backup, EEXIST), "backup data directory"));
    if (::rename(cfg.data_dir.c_str(), backup.c_str()) != 0) {
      return Fail(Wrap(OsError("rename", cfg.data_dir + " " + backup, errno), "backup data directory"));
    }
    log_.Info("Backed up existing data directory", {{"backup", backup}});
  }
  if (ostrel::Status st = Init(ctx); !st) return Fail(Wrap(st.error(), "reinitialize"));
  return OkStatus();
}

void PostgresManager::CleanOldBackups(const Context& ctx) {
  const std::string base = StateDir();
  Result<std::vector<std::string>> names = ReadDirNames(base);
  if (!names) return;
  std::vector<BackupEntry> entries;
  for (const std::string& name : *names) {
    if (!name.starts_with("data.old.") && !name.starts_with("data.backup.")) continue;
    const std::string path = base + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    entries.push_back(BackupEntry{path, mtime, DirSize(path)});
  }
  if (entries.empty()) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.mtime < b.mtime; });
  uint64_t total = 0;
  for (const BackupEntry& e : entries) total += e.size;
  const auto now = Now();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (ctx.Done()) return;
    const BackupEntry& e = entries[i];
    const bool too_old = now - e.mtime > options_.old_data_max_age;
    // The newest copy of a young former cluster may be the user's only copy
    // of the previous database: size never removes it, only age does.
    const bool protected_newest = i + 1 == entries.size() && !too_old;
    if (!too_old && (total <= options_.old_data_max_bytes || protected_newest)) continue;
    log_.Info("Cleaning up old data directory",
              {{"path", e.path}, {"size_mb", static_cast<int64_t>(e.size / (1u << 20))}});
    std::error_code ec;
    std::filesystem::remove_all(e.path, ec);
    if (ec) {
      log_.Warn("Failed to remove old backup", {{"error", ec.message()}, {"path", e.path}});
      continue;
    }
    total -= e.size;
  }
}

}  // namespace ostrel::db::pgmanager
