#pragma once

// The database methods of dynamic mode: "db.test", "db.set", "db.status" and
// "db.unset" over the life cycle; the "db.local.*" methods over the managed
// PostgreSQL instance (started, stopped, repaired, re-created, dumped, its
// log read) with the server connected to it again after a start; and
// "system.reset.initiate" / "system.reset.confirm", which wipe the connected
// database in two steps guarded by a one-time code.
//
// Failures of the database operations are results ("ok" false, or "state"
// "error", with "error" texts); JSON-RPC errors are for bad params and the
// reset flow. Handlers borrow their collaborators, which must outlive them.
// Safe from any thread; the reset handler's mutex guards its pending code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/db/pgmanager/manager.h"
#include "server/rpc/db_life.h"
#include "server/rpc/family.h"

namespace ostrel::rpc {

// What the db.local methods need of the managed PostgreSQL instance.
class ManagedPostgres {
 public:
  virtual ~ManagedPostgres() = default;
  [[nodiscard]] virtual ostrel::Status Start(const Context& ctx) = 0;
  [[nodiscard]] virtual ostrel::Status Stop(const Context& ctx) = 0;
  // Stop, then Start; "stop during restart: <cause>" when the stop fails.
  [[nodiscard]] virtual ostrel::Status Restart(const Context& ctx) = 0;
  virtual db::pgmanager::RecoveryOutcome Repair(const Context& ctx) = 0;
  // Stops, moves the data directory aside and initialises a new one.
  [[nodiscard]] virtual ostrel::Status Reinitialize(const Context& ctx) = 0;
  // A custom-format dump of the database into `path`.
  [[nodiscard]] virtual ostrel::Status Export(const Context& ctx, const std::string& path) = 0;
  // The last `n` lines of the newest log file ("" without one).
  [[nodiscard]] virtual Result<std::string> Logs(const Context& ctx, int n) = 0;
  // How the server connects to the instance: its socket directory as host,
  // its port, database and user, no password, sslmode "disable".
  virtual DBConnectParams ConnectParams() = 0;
  virtual db::pgmanager::PGManagerStatus Status() = 0;
};

// ManagedPostgres over the server's PostgresManager, which must outlive it.
class PgManagerAdapter final : public ManagedPostgres {
 public:
  explicit PgManagerAdapter(db::pgmanager::PostgresManager& pg) : pg_(pg) {}
  ostrel::Status Start(const Context& ctx) override { return pg_.Start(ctx); }
  ostrel::Status Stop(const Context& ctx) override { return pg_.Stop(ctx); }
  ostrel::Status Restart(const Context& ctx) override { return pg_.Restart(ctx); }
  db::pgmanager::RecoveryOutcome Repair(const Context& ctx) override { return pg_.Repair(ctx); }
  ostrel::Status Reinitialize(const Context& ctx) override { return pg_.Reinitialize(ctx); }
  ostrel::Status Export(const Context& ctx, const std::string& path) override { return pg_.Export(ctx, path); }
  Result<std::string> Logs(const Context& ctx, int n) override { return pg_.Logs(ctx, n); }
  DBConnectParams ConnectParams() override;
  db::pgmanager::PGManagerStatus Status() override { return pg_.Status(); }

 private:
  db::pgmanager::PostgresManager& pg_;
};

// Empties a database: drops and re-creates its public schema.
class SchemaWiper {
 public:
  virtual ~SchemaWiper() = default;
  // Errors read "reconnect: ", "begin transaction: ", "drop schema: ",
  // "create schema: ", "grant schema: " or "commit: " and the cause; a
  // failure leaves the schema as it was.
  [[nodiscard]] virtual ostrel::Status Wipe(const Context& ctx, const DBConnectParams& params) = 0;
};

// SchemaWiper over a new pool to the server `params` name: in one
// transaction DROP SCHEMA public CASCADE, CREATE SCHEMA public and a grant
// of all privileges on it to the connecting user; the pool is closed after.
class PgSchemaWiper final : public SchemaWiper {
 public:
  ostrel::Status Wipe(const Context& ctx, const DBConnectParams& params) override;
};

class DBHandler final : public MethodFamily {
 public:
  // `life` must outlive the handler.
  explicit DBHandler(DBLifecycle& life) : life_(life) {}
  // MethodFamily: "db.test", "db.set" {ConnectParams}; "db.status",
  // "db.unset" (params ignored).
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  DBLifecycle& life_;
};

// db.local.logs' line count when none (or zero or less) is given, and its cap.
inline constexpr int kDefaultLogLines = 200;
inline constexpr int kMaxLogLines = 10000;

// How long a local start waits for a connect to the instance that another
// caller (the instance's ready hook) has begun.
inline constexpr std::chrono::minutes kConnectWaitLimit{5};

class DBLocalHandler final : public MethodFamily {
 public:
  // `pg` and `life` must outlive the handler.
  DBLocalHandler(ManagedPostgres& pg, DBLifecycle& life) : pg_(pg), life_(life) {}
  // MethodFamily: the eight "db.local." methods.
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  // Connects the server to the instance: {"ok": true}, or {"ok": false,
  // "error": the connect's error}. A connect refused because another one to
  // the instance runs or has succeeded answers that one's outcome.
  nlohmann::ordered_json Connect(const Context& ctx);

  ManagedPostgres& pg_;
  DBLifecycle& life_;
};

// The export destination: "path is required", "export path must be
// absolute", or "export path must not be in system directories" (/etc,
// /usr, /bin, /sbin, /var, /System, /Library, /private and below); else the
// cleaned path.
[[nodiscard]] Result<std::string> CheckExportPath(std::string_view path);

// The symbols of a reset confirmation code: capital letters without I, L
// and O, and the digits 2 to 9.
inline constexpr std::string_view kResetCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr size_t kResetCodeLength = 6;
inline constexpr std::chrono::minutes kResetCodeLifetime{5};
// The longest the teardown and wipe of a confirmed reset may take.
inline constexpr std::chrono::minutes kResetWorkTimeout{2};

// Fills `out` with cryptographically random bytes.
using RandomSource = std::function<ostrel::Status(std::span<uint8_t> out)>;
// The system's random source.
RandomSource SystemRandom();

// A confirmation code: per symbol one random byte, bytes 248 to 255 drawn
// again, the byte modulo 31 picking the symbol.
[[nodiscard]] Result<std::string> NewResetCode(const RandomSource& random);

class ResetHandler final : public MethodFamily {
 public:
  struct Deps {
    DBLifecycle& life;
    SchemaWiper& wiper;
    log::Logger log = log::ForComponent("rpc");
    const Clock* clock = &RealClock();
    RandomSource random = SystemRandom();
  };
  explicit ResetHandler(Deps deps);
  ResetHandler(const ResetHandler&) = delete;
  ResetHandler& operator=(const ResetHandler&) = delete;

  // MethodFamily: "system.reset.initiate" (a new code, replacing any
  // pending one) and "system.reset.confirm" {code} (uses the pending code
  // up, right or wrong; with the right one disconnects and wipes).
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  struct Pending {
    std::string code;
    std::chrono::system_clock::time_point expires_at;
  };
  Reply Initiate();
  Reply Confirm(const Context& ctx, std::string_view params);

  const Deps deps_;
  std::mutex mu_;
  std::optional<Pending> pending_;  // guarded by mu_
};

}  // namespace ostrel::rpc
