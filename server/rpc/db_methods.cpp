/*
 * Answers the RPC methods that test, open and close the database connection, run the local
 * PostgreSQL instance, and wipe the schema after a confirmation code. Connection changes go
 * through the shared life cycle object; the local handler also drives the instance, and
 * disconnects the server before it stops, restarts or reinitializes it. A reset takes two calls:
 * the first leaves a pending code under a mutex, the second uses it up, disconnects and then wipes
 * over a connection of its own. Operations that fail mostly answer with a normal reply holding an
 * error text, while bad requests become RPC errors.
 */
#include "server/rpc/db_methods.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "lib/afs/policy.h"
#include "lib/runtime/gotext.h"
#include "server/db/config.h"
#include "server/db/errors.h"
#include "server/db/pool.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

// The methods' {"ok": ...} answers.
ordered_json OkAnswer() {
  ordered_json j = ordered_json::object();
  j["ok"] = true;
  return j;
}
// For an operation that was tried and failed. Callers wrap it in Reply::Success, so the client
// gets a result with "ok" false and not an RPC error.
ordered_json FailAnswer(std::string error) {
  ordered_json j = ordered_json::object();
  j["ok"] = false;
  j["error"] = std::move(error);
  return j;
}

// Decodes ConnectParams; kCodeInvalidParams on any failure.
Reply DecodeConnectParams(std::string_view params, DBConnectParams& out) {
  Result<Params> p = Params::Decode(params);
  if (!p || !p->GetAll(Field("host", out.host), Field("port", out.port), Field("database", out.database),
                       Field("user", out.user), Field("password", out.password),
                       Field("sslmode", out.sslmode))) {
    return InvalidParams();
  }
  // Runs after every field is decoded, so `out` is already filled when this refuses; callers must
  // look at the reply before they use it.
  if (Status valid = ValidateConnectParams(out); !valid) {
    return Reply::Failure(kCodeInvalidParams, valid.error().message());
  }
  // The null result is never sent. It only tells the caller that nothing was wrong.
  return Reply::Success(nullptr);
}

}  // namespace

// The values are matched by position to host, port, database, user, password and sslmode, so a new
// field in DBConnectParams must not shift them. The local instance is reached without a password
// and without TLS.
DBConnectParams PgManagerAdapter::ConnectParams() {
  db::pgmanager::ConnectParams p = pg_.BuildConnectParams();
  return DBConnectParams{p.host, p.port, p.database, p.user, "", "disable"};
}

// Replaces the public schema by an empty one. It opens its own connection because the server's has
// been closed by the time the reset gets here, and the defaults for port and sslmode are filled in
// again, since `params` holds them as given.
ostrel::Status PgSchemaWiper::Wipe(const Context& ctx, const DBConnectParams& params) {
  db::DBConfig config;
  config.host = params.host;
  config.port = params.port == 0 ? 5432 : static_cast<int>(params.port);
  config.database = params.database;
  config.user = params.user;
  config.password = params.password;
  config.ssl_mode = params.sslmode.empty() ? "disable" : params.sslmode;
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(
      ctx, config.ConnectionString(), {[](db::PoolConfig& c) {
        // One connection is enough for a single transaction.
        c.min_conns = 1;
        c.max_conns = 1;
      }});
  if (!pool) return Fail(Wrap(pool.error(), "reconnect"));
  Result<db::Lease> lease = (*pool)->Acquire(ctx);
  if (!lease) {
    (*pool)->Close();
    return Fail(Wrap(lease.error(), "reconnect"));
  }
  ostrel::Status result = OkStatus();
  // Names the statement about to run, so the error text says where it failed. Set it before each
  // new call.
  const char* step = "begin transaction";
  try {
    // PostgreSQL can roll back schema changes, so drop, create and grant take effect together at
    // the commit. When one throws, the transaction's destructor undoes the rest and the old schema
    // stays.
    pqxx::work tx(lease->get());
    step = "drop schema";
    tx.exec("DROP SCHEMA public CASCADE");
    step = "create schema";
    tx.exec("CREATE SCHEMA public");
    step = "grant schema";
    // A role name cannot be passed as a query parameter here, so it is quoted as an identifier;
    // names with spaces or capitals work as well.
    tx.exec("GRANT ALL ON SCHEMA public TO " + lease->get().quote_name(params.user));
    step = "commit";
    tx.commit();
  } catch (const std::exception& e) {
    result = Fail(Wrap(lease->ToError(e), step));
  }
  // The transaction ended with the try block, so the connection is free to go back before the pool
  // is closed.
  lease->Release();
  (*pool)->Close();
  return result;
}

// Whatever is not db.test, db.set or db.status falls through to the disconnect at the end, so a
// new method needs its own branch above that point.
Reply DBHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "db.test" || method == "db.set") {
    DBConnectParams p;
    if (Reply bad = DecodeConnectParams(params, p); !bad.ok()) return bad;
    if (method == "db.test") return Reply::Success(ToJson(life_.Test(ctx, p)));
    return Reply::Success(ToJson(life_.Set(ctx, p)));
  }
  if (method == "db.status") return Reply::Success(ToJson(life_.Status()));
  ordered_json j = ordered_json::object();
  if (ostrel::Status st = life_.Unset(ctx); !st) {
    // Refused: the state stays what it was, and the answer says so.
    j["state"] = life_.Status().state;
    j["error"] = st.error().message();
    return Reply::Success(std::move(j));
  }
  j["state"] = kDBDisconnected;
  return Reply::Success(std::move(j));
}

// Connects the server to the local instance and reports whether it ended up there, even if another
// caller made the connection.
ordered_json DBLocalHandler::Connect(const Context& ctx) {
  const DBConnectParams params = pg_.ConnectParams();
  DBSetResult set = life_.Set(ctx, params);
  if (set.state == kDBReady) return OkAnswer();
  // The instance's own ready hook connects after every start as well, and
  // the life cycle refuses the second connect while the first runs or once
  // it is done: the answer is the outcome of whichever connect ran.
  DBStatus status = life_.Status();
  const auto deadline = std::chrono::steady_clock::now() + kConnectWaitLimit;
  // Polls every 20 ms and ends when the state leaves "connecting", the request is cancelled or the
  // limit is reached. The steady clock keeps the limit right when the system time is changed.
  while (status.state == kDBConnecting && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = life_.Status();
  }
  // Being ready is not enough: the server may be connected to some other database, and that must
  // not count as success for this instance.
  if (status.state == kDBReady && status.host == params.host && status.port == params.port &&
      status.database == params.database) {
    return OkAnswer();
  }
  // The running connect's own error says more than the refusal of the second one. After a timeout
  // the state is still "connecting", so the answer falls back to what Set returned.
  if (status.state == kDBError && !status.error.empty()) return FailAnswer(status.error);
  return FailAnswer(set.error);
}

// Methods are tried in turn and the last part, the log query, takes everything that did not match.
// Start, restart and reset end in Connect, so their answer covers the connection as well as the
// instance.
Reply DBLocalHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "db.local.status") return Reply::Success(pg_.Status().ToJSON());
  if (method == "db.local.start") {
    if (ostrel::Status st = pg_.Start(ctx); !st) return Reply::Success(FailAnswer(st.error().message()));
    return Reply::Success(Connect(ctx));
  }
  if (method == "db.local.stop") {
    // The server lets go of the instance first; a refused disconnect stops
    // here, so no instance is stopped or replaced under a connected server.
    if (ostrel::Status st = life_.Unset(ctx); !st) return Reply::Success(FailAnswer(st.error().message()));
    if (ostrel::Status st = pg_.Stop(ctx); !st) return Reply::Success(FailAnswer(st.error().message()));
    return Reply::Success(OkAnswer());
  }
  if (method == "db.local.restart") {
    if (ostrel::Status st = life_.Unset(ctx); !st) return Reply::Success(FailAnswer(st.error().message()));
    if (ostrel::Status st = pg_.Restart(ctx); !st) return Reply::Success(FailAnswer(st.error().message()));
    return Reply::Success(Connect(ctx));
  }
  if (method == "db.local.repair") {
    // The outcome's message and action are passed on whether or not the repair succeeded.
    db::pgmanager::RecoveryOutcome outcome = pg_.Repair(ctx);
    ordered_json j = ordered_json::object();
    j["ok"] = outcome.result.success;
    j["message"] = outcome.result.message;
    j["action"] = outcome.result.action;
    return Reply::Success(std::move(j));
  }
  if (method == "db.local.reset") {
    Result<Params> p = Params::Decode(params);
    // Starts as false, so only an explicit true goes on. The check comes before the disconnect,
    // and a refused request changes nothing.
    bool confirm = false;
    if (!p || !p->Get("confirm", confirm)) return InvalidParams();
    if (!confirm) return Reply::Failure(kCodeInvalidParams, "confirm must be true to reset the database");
    if (ostrel::Status st = life_.Unset(ctx); !st) return Reply::Success(FailAnswer(st.error().message()));
    if (ostrel::Status st = pg_.Reinitialize(ctx); !st) {
      return Reply::Success(FailAnswer(st.error().message()));
    }
    // The instance has already been reinitialized here, so the message tells the user that only
    // the start is left to do.
    if (ostrel::Status st = pg_.Start(ctx); !st) {
      return Reply::Success(FailAnswer("Reset succeeded but start failed: " + st.error().message()));
    }
    return Reply::Success(Connect(ctx));
  }
  if (method == "db.local.export") {
    Result<Params> p = Params::Decode(params);
    std::string path;
    if (!p || !p->Get("path", path)) return InvalidParams();
    // The cleaned form is what gets checked, exported to and reported back, so the three cannot
    // differ.
    Result<std::string> cleaned = CheckExportPath(path);
    if (!cleaned) return Reply::Failure(kCodeInvalidParams, cleaned.error().message());
    if (ostrel::Status st = pg_.Export(ctx, *cleaned); !st) {
      return Reply::Success(FailAnswer(st.error().message()));
    }
    ordered_json j = OkAnswer();
    j["path"] = *cleaned;
    return Reply::Success(std::move(j));
  }
  // db.local.logs: params that do not decode count as none.
  int64_t lines = 0;
  if (Result<Params> p = Params::Decode(params); p) {
    // A value of the wrong type counts as no value and gets the default below, so a log request is
    // never refused for its parameters.
    if (!p->Get("lines", lines)) lines = 0;
  }
  if (lines <= 0) lines = kDefaultLogLines;
  // Limits the count before it is narrowed to int.
  if (lines > kMaxLogLines) lines = kMaxLogLines;
  Result<std::string> logs = pg_.Logs(ctx, static_cast<int>(lines));
  ordered_json j = ordered_json::object();
  if (logs) {
    j["logs"] = *logs;
  } else {
    // "logs" is present even on failure, so a client can show it without a check; "error" tells an
    // empty log from a failed read.
    j["logs"] = "";
    j["error"] = logs.error().message();
  }
  return Reply::Success(std::move(j));
}

Result<std::string> CheckExportPath(std::string_view path) {
  if (path.empty()) return Fail("path is required");
  std::string cleaned = afs::CleanPath(path);
  if (cleaned.front() != '/') return Fail("export path must be absolute");
  for (std::string_view dir : {"/etc", "/usr", "/bin", "/sbin", "/var", "/System", "/Library", "/private"}) {
    // Compares whole path components: "/usr" and "/usr/x" are refused, while "/usrdata" passes
    // because the character after the prefix is "d" and not a slash.
    if (cleaned == dir || (cleaned.size() > dir.size() && cleaned.starts_with(dir) && cleaned[dir.size()] == '/')) {
      return Fail("export path must not be in system directories");
    }
  }
  return cleaned;
}

// Fills the whole span or fails. An empty span succeeds without a system call.
RandomSource SystemRandom() {
  return [](std::span<uint8_t> out) -> ostrel::Status {
    size_t done = 0;
    while (done < out.size()) {
      // May return fewer bytes than asked for, so the loop goes on from where the last call
      // stopped.
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        // A signal arrived before any byte was read; the same request is made again.
        if (errno == EINTR) continue;
        return Fail(OsError("getrandom", "", errno));
      }
      done += static_cast<size_t>(n);
    }
    return OkStatus();
  };
}

// Draws one byte per try and keeps those that map evenly to the alphabet: byte 40 picks index 40 %
// 31 = 9, byte 250 is thrown away. Without that, the first 8 symbols would each have 9 of the 256
// byte values and the others 8. A fixed source in a test must yield values below 248, or the loop
// does not end.
Result<std::string> NewResetCode(const RandomSource& random) {
  std::string code;
  while (code.size() < kResetCodeLength) {
    uint8_t b = 0;
    if (ostrel::Status st = random(std::span<uint8_t>(&b, 1)); !st) return Fail(st.error());
    if (b >= 248) continue;  // 248 = 8 * 31: drawing again keeps every symbol equally likely
    code += kResetCodeAlphabet[b % kResetCodeAlphabet.size()];
  }
  return code;
}

ResetHandler::ResetHandler(Deps deps) : deps_(std::move(deps)) {}

// Everything other than the initiate method is taken as a confirmation.
Reply ResetHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "system.reset.initiate") return Initiate();
  return Confirm(ctx, params);
}

// Hands out a new code and changes nothing in the database. It asks for a ready connection first,
// so no code is issued when there is nothing to wipe.
Reply ResetHandler::Initiate() {
  DBStatus status = deps_.life.Status();
  if (status.state != kDBReady) {
    return Reply::Failure(kCodeApplication, "database is not connected; nothing to reset");
  }
  Result<std::string> code = NewResetCode(deps_.random);
  if (!code) {
    return Reply::Failure(kCodeInternal, "failed to generate confirmation code: " + code.error().message());
  }
  const auto expires_at = deps_.clock->Now() + kResetCodeLifetime;
  {
    std::lock_guard lock{mu_};
    // Replaces an earlier pending code, so only the latest one can be confirmed.
    pending_ = Pending{*code, expires_at};
  }
  // The log names the database but not the code.
  deps_.log.Warn("System reset initiated — confirmation code generated", {{"database", status.database}});
  ordered_json j = ordered_json::object();
  j["code"] = *code;
  j["expires_at"] = FormatRFC3339(expires_at);
  j["database"] = status.database;
  return Reply::Success(std::move(j));
}

// Checks the code, disconnects the server, then wipes the schema. The order is fixed: the
// parameters are read while still connected, and the wipe starts only after the disconnect
// succeeded.
Reply ResetHandler::Confirm(const Context& ctx, std::string_view params) {
  Result<Params> p = Params::Decode(params);
  std::string code;
  if (!p || !p->Get("code", code)) return InvalidParams();
  if (code.empty()) return Reply::Failure(kCodeInvalidParams, "code is required");
  std::optional<Pending> pending;
  {
    std::lock_guard lock{mu_};
    // Takes the code out in one step under the lock, so two confirmations at once cannot both get
    // it. It is gone even if it turns out expired or wrong, and the user must initiate again; a
    // malformed or empty request returned earlier and leaves it pending.
    pending = std::exchange(pending_, std::nullopt);
  }
  if (!pending) return Reply::Failure(kCodeApplication, "no pending reset; call system.reset.initiate first");
  // A confirmation at exactly expires_at is still accepted.
  if (deps_.clock->Now() > pending->expires_at) {
    return Reply::Failure(kCodeApplication, "confirmation code has expired; call system.reset.initiate again");
  }
  if (code != pending->code) return Reply::Failure(kCodeApplication, "incorrect confirmation code");

  // Must come before Unset, because the life cycle gives these parameters only while it is ready,
  // and the wipe needs them to connect again.
  std::optional<DBConnectParams> params_now = deps_.life.LastConnectParams();
  if (!params_now) return Reply::Failure(kCodeApplication, "database is not connected; nothing to reset");
  deps_.log.Warn("System reset confirmed — tearing down services", {{"database", params_now->database}});
  // Past this point the reset runs to its end even when the client goes away:
  // a teardown without the wipe would leave the user guessing.
  auto [work_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kResetWorkTimeout);
  if (ostrel::Status st = deps_.life.Unset(work_ctx); !st) {
    // The services still run on the schema: wiping it now would pull it
    // from under them.
    cancel();
    deps_.log.Warn("System reset refused — the server could not disconnect", {{"error", st.error()}});
    return Reply::Failure(kCodeApplication, st.error().message());
  }
  ostrel::Status wiped = deps_.wiper.Wipe(work_ctx, *params_now);
  // Called on both ways out of the wipe, before its result is looked at.
  cancel();
  if (ostrel::Status st = wiped; !st) {
    deps_.log.Error("Schema wipe failed after teardown", {{"error", st.error()}});
    // The server is already disconnected and nothing here connects it again, so after this error
    // the user has to reconnect by hand.
    return Reply::Failure(kCodeInternal, "schema wipe failed: " + st.error().message());
  }
  deps_.log.Warn("System reset complete — database wiped, server disconnected",
                 {{"database", params_now->database}});
  ordered_json j = ordered_json::object();
  // A value of this answer only, not one of the life cycle's states, which is "disconnected" after
  // a successful Unset.
  j["state"] = "reset_complete";
  j["database"] = params_now->database;
  return Reply::Success(std::move(j));
}

}  // namespace ostrel::rpc
