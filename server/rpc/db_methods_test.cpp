/*
 * Tests the database RPC handlers without a server or a PostgreSQL instance. The handler tests
 * build a handler over FakeLife, FakePg or FakeWiper, send JSON text through the Call helper and
 * compare the JSON that comes back. The fakes keep lists of the operations that reached them, so a
 * test can also prove the order of steps, or that a refused request ran none. Their public fields
 * let the test choose results and failures. The reset tests add a fake clock, so that a code
 * expires without waiting.
 */
#include "server/rpc/db_methods.h"

#include <map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Stands in for the connection life cycle. Set does not touch status: a test that needs a
// connected server assigns status itself, and only Unset or the countdown in Status changes it
// from inside. Status and LastConnectParams leave no entry in calls, so the expected lists hold
// just test, set and unset.
class FakeLife final : public DBLifecycle {
 public:
  DBTestResult Test(const Context&, const DBConnectParams& p) override {
    calls.push_back("test " + p.host);
    return {.ok = true, .latency = "3ms"};
  }
  DBSetResult Set(const Context&, const DBConnectParams& p) override {
    calls.push_back("set " + p.host + ":" + std::to_string(p.port) + "/" + p.database + " " + p.user + " " +
                    p.sslmode);
    last_set = p;
    return set_result;
  }
  ostrel::Status Unset(const Context&) override {
    calls.push_back("unset");
    // The entry is already in calls at this point, so a refused disconnect still counts as an
    // attempt, while status stays as it was.
    if (refuse_unset) return Fail("the services of the previous connection are still stopping; try again");
    if (!keep_status_on_unset) status.state = "disconnected";
    return OkStatus();
  }
  std::optional<DBConnectParams> LastConnectParams() override {
    // Parameters exist only while the state is ready, so a caller that wants them for a wipe must
    // ask before it calls Unset.
    if (status.state != kDBReady) return std::nullopt;
    return DBConnectParams{.host = "h", .database = "app", .user = "u", .password = "p"};
  }
  DBStatus Status() override {
    // With 5 set, four looks return the old status and the fifth returns ready_status; the counter
    // then rests at 0. At 0 from the start the countdown is off.
    if (statuses_until_ready > 0 && --statuses_until_ready == 0) status = ready_status;
    return status;
  }

  std::vector<std::string> calls;
  DBConnectParams last_set;
  DBSetResult set_result{.state = "ready", .server_version = "17.2", .migrations_run = 3};
  DBStatus status{.state = "disconnected"};
  bool keep_status_on_unset = false;
  bool refuse_unset = false;  // Unset fails and changes nothing
  // Status turns into ready_status on the n-th look.
  int statuses_until_ready = 0;
  DBStatus ready_status;
};

// Stands in for the managed instance. Each operation that returns a bare status goes through Step,
// which records it and fails when the test put an error under its name; Repair always succeeds.
class FakePg final : public ManagedPostgres {
 public:
  ostrel::Status Start(const Context&) override { return Step("start"); }
  ostrel::Status Stop(const Context&) override { return Step("stop"); }
  ostrel::Status Restart(const Context&) override { return Step("restart"); }
  db::pgmanager::RecoveryOutcome Repair(const Context&) override {
    calls.push_back("repair");
    return {{.action = "stale_pid_cleanup", .success = true, .message = "Recovered"}, OkStatus()};
  }
  ostrel::Status Reinitialize(const Context&) override { return Step("reinitialize"); }
  ostrel::Status Export(const Context&, const std::string& path) override { return Step("export " + path); }
  Result<std::string> Logs(const Context&, int n) override {
    calls.push_back("logs " + std::to_string(n));
    if (fail.contains("logs")) return Fail("read log directory: gone");
    return std::string("a\nb");
  }
  DBConnectParams ConnectParams() override {
    return {.host = "/run/pg", .port = 5433, .database = "ostrel", .user = "ostrel", .sslmode = "disable"};
  }
  db::pgmanager::PGManagerStatus Status() override { return {.running = true, .port = 5433}; }

  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;  // step -> error text

 private:
  ostrel::Status Step(const std::string& step) {
    calls.push_back(step);
    // The error is looked up by the first word, so "export /tmp/x" finds the entry "export" while
    // calls keeps the path.
    std::string name = step.substr(0, step.find(' '));
    if (auto it = fail.find(name); it != fail.end()) return Fail(it->second);
    return OkStatus();
  }
};

// Turns a reply into one JSON value: a failure becomes its code and message, a success is encoded
// to text and parsed again. The test thus sees what Encode writes, and member order does not
// matter because json compares objects by key.
json Call(MethodFamily& f, std::string_view method, const std::string& params) {
  Reply r = f.Call(Context::Background(), method, params);
  if (!r.ok()) return json{{"code", r.code}, {"message", r.message}};
  return json::parse(Encode(*r.result));
}
json Err(int code, std::string message) { return json{{"code", code}, {"message", std::move(message)}}; }

TEST(DBHandlerTest, ValidatesThenDelegates) {
  FakeLife life;
  DBHandler h(life);
  struct Case {
    std::string params;
    json want;
  };
  // Each row breaks one rule and leaves the rest valid, except the first, which has no params at
  // all. The port as a string is a type error and answers "invalid params"; 70000 has the right
  // type and gets a message about its range. A host of blanks counts as missing, and sslmode is
  // matched with its case.
  const Case cases[] = {
      {"", Err(kCodeInvalidParams, "invalid params")},
      {R"({"host":"h","database":"d","user":"u","port":"5432"})", Err(kCodeInvalidParams, "invalid params")},
      {R"({"host":"  ","database":"d","user":"u"})", Err(kCodeInvalidParams, "host is required")},
      {R"({"host":"h","user":"u"})", Err(kCodeInvalidParams, "database is required")},
      {R"({"host":"h","database":"d"})", Err(kCodeInvalidParams, "user is required")},
      {R"({"host":"h","database":"d","user":"u","port":70000})", Err(kCodeInvalidParams, "port must be 0-65535")},
      {R"({"host":"h","database":"d","user":"u","sslmode":"Require"})",
       Err(kCodeInvalidParams, R"(invalid sslmode "Require")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(Call(h, "db.test", c.params), c.want);
    EXPECT_EQ(Call(h, "db.set", c.params), c.want);
  }
  EXPECT_TRUE(life.calls.empty());

  EXPECT_EQ(Call(h, "db.test", R"({"host":"h","database":"d","user":"u"})"),
            json::parse(R"({"ok":true,"latency":"3ms"})"));
  EXPECT_EQ(Call(h, "db.set", R"({"host":"h","database":"d","user":"u","sslmode":"require"})"),
            json::parse(R"({"state":"ready","server_version":"17.2","migrations_run":3})"));
  EXPECT_EQ(Call(h, "db.status", "[1]"), json::parse(R"({"state":"disconnected"})"));
  EXPECT_EQ(Call(h, "db.unset", ""), json::parse(R"({"state":"disconnected"})"));
  EXPECT_EQ(Call(h, "db.unset", ""), json::parse(R"({"state":"disconnected"})"));
  EXPECT_THAT(life.calls, ElementsAre("test h", "set h:0/d u require", "unset", "unset"));

  // The values reach the life cycle as given, spaces at their ends included
  // (a role, a database or a password may have them).
  life.status.state = "disconnected";
  ASSERT_EQ(Call(h, "db.set", R"({"host":"h","database":" my db ","user":" me ","password":"  pass word "})"),
            json::parse(R"({"state":"ready","server_version":"17.2","migrations_run":3})"));
  EXPECT_EQ(life.last_set, (DBConnectParams{.host = "h", .database = " my db ", .user = " me ",
                                            .password = "  pass word "}));
}

TEST(DBLocalHandlerTest, StartStopAndReconnect) {
  FakeLife life;
  FakePg pg;
  DBLocalHandler h(pg, life);
  const json ok = json::parse(R"({"ok":true})");
  EXPECT_EQ(Call(h, "db.local.start", ""), ok);
  EXPECT_EQ(Call(h, "db.local.stop", ""), ok);
  EXPECT_EQ(Call(h, "db.local.restart", ""), ok);
  // A restart disconnects and connects again, while a start only connects. The two fakes keep
  // separate lists, so the order between a disconnect and the stop it precedes is left to
  // RefusedDisconnectTest.
  EXPECT_THAT(life.calls, ElementsAre("set /run/pg:5433/ostrel ostrel disable", "unset", "unset",
                                      "set /run/pg:5433/ostrel ostrel disable"));
  EXPECT_THAT(pg.calls, ElementsAre("start", "stop", "restart"));

  // FakeLife's status is still disconnected, so no other connect to the instance explains the
  // refusal and its own text is the answer.
  life.set_result = {.state = "error", .error = "database already connected; call db.unset first"};
  EXPECT_EQ(Call(h, "db.local.start", ""),
            json::parse(R"({"ok":false,"error":"database already connected; call db.unset first"})"));
  pg.fail["restart"] = "stop during restart: busy";
  EXPECT_EQ(Call(h, "db.local.restart", ""), json::parse(R"({"ok":false,"error":"stop during restart: busy"})"));
  EXPECT_EQ(Call(h, "db.local.status", ""), pg.Status().ToJSON());
  EXPECT_EQ(Call(h, "db.local.repair", ""),
            json::parse(R"({"ok":true,"message":"Recovered","action":"stale_pid_cleanup"})"));
}

// After a start the instance's ready hook connects too; the life cycle
// refuses whichever connect comes second. The answer is the real outcome.
TEST(DBLocalHandlerTest, ConnectRefusedForAnotherConnectAnswersItsOutcome) {
  const json ok = json::parse(R"({"ok":true})");
  const DBStatus managed_ready{.state = "ready", .host = "/run/pg", .port = 5433, .database = "ostrel"};
  struct Case {
    std::string name;
    std::string refusal;
    DBStatus status;
    json want;
  };
  // The refusal text alone does not decide. With the same "already connected" text the first row
  // is a success, since the ready connection has the host and port of FakePg::ConnectParams, and
  // the second a failure, since it goes elsewhere. In the third the other connect to the instance
  // has failed, and its error replaces the refusal.
  const Case cases[] = {
      {"hook already connected", "database already connected; call db.unset first", managed_ready, ok},
      {"another database connected", "database already connected; call db.unset first",
       DBStatus{.state = "ready", .host = "elsewhere", .port = 5432, .database = "app"},
       json::parse(R"({"ok":false,"error":"database already connected; call db.unset first"})")},
      {"hook's connect failed", "connection already in progress",
       DBStatus{.state = "error", .host = "/run/pg", .port = 5433, .error = "boot services: no"},
       json::parse(R"({"ok":false,"error":"boot services: no"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"db.local.start", "db.local.restart"}) {
      SCOPED_TRACE(method);
      FakeLife life;
      FakePg pg;
      DBLocalHandler h(pg, life);
      life.set_result = {.state = "error", .error = c.refusal};
      life.status = c.status;
      life.keep_status_on_unset = true;  // the hook connected after the unset
      EXPECT_EQ(Call(h, method, ""), c.want);
    }
  }
  // A connect still running is waited for.
  FakeLife life;
  FakePg pg;
  DBLocalHandler h(pg, life);
  life.set_result = {.state = "error", .error = "connection already in progress"};
  life.status = DBStatus{.state = "connecting", .host = "/run/pg", .port = 5433, .database = "ostrel"};
  // The first four looks still say "connecting", so a handler that looked only once or gave up
  // early could not answer ok.
  life.statuses_until_ready = 5;
  life.ready_status = managed_ready;
  EXPECT_EQ(Call(h, "db.local.start", ""), ok);
}

TEST(DBLocalHandlerTest, Reset) {
  FakeLife life;
  FakePg pg;
  DBLocalHandler h(pg, life);
  EXPECT_EQ(Call(h, "db.local.reset", ""), Err(kCodeInvalidParams, "invalid params"));
  EXPECT_EQ(Call(h, "db.local.reset", R"({"confirm":false})"),
            Err(kCodeInvalidParams, "confirm must be true to reset the database"));
  EXPECT_TRUE(pg.calls.empty());
  EXPECT_EQ(Call(h, "db.local.reset", R"({"confirm":true})"), json::parse(R"({"ok":true})"));
  EXPECT_THAT(pg.calls, ElementsAre("reinitialize", "start"));
  // Reinitialize still succeeds here, so the old data is already set aside; the prefix in the
  // error tells the caller that only the start failed.
  pg.fail["start"] = "pg_ctl failed";
  EXPECT_EQ(Call(h, "db.local.reset", R"({"confirm":true})"),
            json::parse(R"({"ok":false,"error":"Reset succeeded but start failed: pg_ctl failed"})"));
  // The start error set above is still in place; it does not show because a failed reinitialize
  // ends the reset before the start.
  pg.fail["reinitialize"] = "reinitialize: disk full";
  EXPECT_EQ(Call(h, "db.local.reset", R"({"confirm":true})"),
            json::parse(R"({"ok":false,"error":"reinitialize: disk full"})"));
}

TEST(DBLocalHandlerTest, ExportAndLogs) {
  FakeLife life;
  FakePg pg;
  DBLocalHandler h(pg, life);
  struct Case {
    std::string path;
    json want;
  };
  // The path is cleaned before it is checked: "/home/u/../../etc/x" becomes "/etc/x" and is
  // refused. Directories are matched by whole names, so "/var" itself is refused while
  // "/etcetera/x", which merely begins with the letters of "/etc", passes. The last row shows that
  // the cleaned form, without doubled slashes, "." or the final slash, is the path used and
  // returned.
  const Case cases[] = {
      {"", Err(kCodeInvalidParams, "path is required")},
      {"dump.pgc", Err(kCodeInvalidParams, "export path must be absolute")},
      {"/home/u/../../etc/x", Err(kCodeInvalidParams, "export path must not be in system directories")},
      {"/var", Err(kCodeInvalidParams, "export path must not be in system directories")},
      {"/private/tmp/x", Err(kCodeInvalidParams, "export path must not be in system directories")},
      {"/etcetera/x", json::parse(R"({"ok":true,"path":"/etcetera/x"})")},
      {"//home/u/./backups//db.pgc/", json::parse(R"({"ok":true,"path":"/home/u/backups/db.pgc"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Call(h, "db.local.export", json{{"path", c.path}}.dump()), c.want);
  }
  EXPECT_THAT(pg.calls, ElementsAre("export /etcetera/x", "export /home/u/backups/db.pgc"));
  pg.fail["export"] = "PostgreSQL is not running";
  EXPECT_EQ(Call(h, "db.local.export", R"({"path":"/tmp/x"})"),
            json::parse(R"({"ok":false,"error":"PostgreSQL is not running"})"));

  pg.calls.clear();
  // The log read has no error for bad params. Missing, mistyped, zero and negative counts give the
  // default of 200, 50 is used as it is, and 50000 is cut to 10000.
  for (std::string params : {"", R"({"lines":"x"})", R"({"lines":0})", R"({"lines":-1})", R"({"lines":50})",
                             R"({"lines":50000})"}) {
    EXPECT_EQ(Call(h, "db.local.logs", params), json::parse(R"({"logs":"a\nb"})"));
  }
  EXPECT_THAT(pg.calls, ElementsAre("logs 200", "logs 200", "logs 200", "logs 200", "logs 50", "logs 10000"));
  pg.fail["logs"] = "";
  EXPECT_EQ(Call(h, "db.local.logs", ""), json::parse(R"({"logs":"","error":"read log directory: gone"})"));
}

// Hostile params never reach the managed instance: reset and export refuse
// them before anything runs, and the log read stays within its bounds.
TEST(DBLocalHandlerTest, HostileParamsRunNothing) {
  FakeLife life;
  FakePg pg;
  DBLocalHandler h(pg, life);
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string invalid_utf8 = "{\"path\":\"/tmp/\xff\xfe\"}";
  const json invalid = Err(kCodeInvalidParams, "invalid params");
  const json refused_reset = Err(kCodeInvalidParams, "confirm must be true to reset the database");
  struct Case {
    std::string method, params;
    json want;
  };
  // Only the JSON value true confirms: the string, the numbers and the wrapped values are type
  // errors. A null counts as absent, so it gives the message for a missing confirmation or path. A
  // NUL in the path is refused; passed on as a C string, the path would end there and name another
  // file.
  const Case cases[] = {
      {"db.local.reset", R"({"confirm":"true"})", invalid},
      {"db.local.reset", R"({"confirm":1})", invalid},
      {"db.local.reset", R"({"confirm":1.5})", invalid},
      {"db.local.reset", R"({"confirm":[true]})", invalid},
      {"db.local.reset", R"({"confirm":{"confirm":true}})", invalid},
      {"db.local.reset", R"({"confirm":null})", refused_reset},
      {"db.local.reset", R"({"unknown":true})", refused_reset},
      {"db.local.reset", R"([true])", invalid},
      {"db.local.reset", deep, invalid},
      {"db.local.export", R"({"path":42})", invalid},
      {"db.local.export", R"({"path":["/tmp/x"]})", invalid},
      {"db.local.export", R"({"path":"/tmp/x\u0000.pgc"})", invalid},
      {"db.local.export", invalid_utf8, invalid},
      {"db.local.export", R"({"path":null})", Err(kCodeInvalidParams, "path is required")},
      {"db.local.export", deep, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.substr(0, 60));
    EXPECT_EQ(Call(h, c.method, c.params), c.want);
  }
  EXPECT_TRUE(pg.calls.empty());
  EXPECT_TRUE(life.calls.empty());

  // The large whole numbers lie one past the limits of a 32-bit int, int64_t and uint64_t, and one
  // below the smallest int64_t, so converting one without a range check could wrap or overflow.
  // None may be an error, and the log is read every time.
  for (const std::string& params : std::vector<std::string>{R"({"lines":1.5})", R"({"lines":2147483648})", R"({"lines":9223372036854775808})",
                             R"({"lines":18446744073709551616})", R"({"lines":-9223372036854775809})",
                             R"({"lines":1e300})", R"({"lines":"\u0000"})", deep}) {
    SCOPED_TRACE(params.substr(0, 60));
    EXPECT_EQ(Call(h, "db.local.logs", params), json::parse(R"({"logs":"a\nb"})"));
  }
  for (const std::string& call : pg.calls) {
    const int n = std::stoi(call.substr(5));
    EXPECT_TRUE(n >= 1 && n <= 10000) << call;
  }
}

TEST(ResetCodeTest, UniformOverTheAlphabet) {
  // Every byte value from 0 to 255 once: the eight above 247 are drawn
  // again, the rest give each symbol eight times.
  int next = 0;
  RandomSource sequence = [&](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = static_cast<uint8_t>(next++ % 256);
    return OkStatus();
  };
  // 42 codes take 252 symbols: bytes 0..247 give each symbol eight times,
  // 248..255 are skipped, and 256.. wraps to 0..3 (A, B, C, D once more).
  std::map<char, int> counts;
  for (int i = 0; i < 42; ++i) {
    Result<std::string> code = NewResetCode(sequence);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u);
    for (char c : *code) ++counts[c];
  }
  // 31 symbols times eight gives 248, the largest multiple of 31 that fits the 256 values of a
  // byte; stopping the draw there favours no symbol.
  ASSERT_EQ(counts.size(), 31u);
  for (char c : kResetCodeAlphabet) EXPECT_EQ(counts[c], std::string_view("ABCD").contains(c) ? 9 : 8) << c;

  // Bytes 248..255 never pick a symbol.
  int calls = 0;
  // The first call and every second one after it give 250, which is refused; the calls between
  // give 0, which is A. Six symbols therefore cost twelve calls.
  RandomSource high_then_zero = [&](std::span<uint8_t> out) {
    out[0] = calls++ % 2 == 0 ? 250 : 0;
    return OkStatus();
  };
  EXPECT_THAT(NewResetCode(high_then_zero), testing::IsOkAndHolds(std::string("AAAAAA")));
  EXPECT_EQ(calls, 12);
  EXPECT_THAT(NewResetCode(SystemRandom()), testing::IsOk());
}

// A disconnect the life cycle refuses is answered as a failure, and nothing
// that depends on it runs: no instance is stopped or re-created, no schema
// is wiped.
constexpr const char* kRefused = "the services of the previous connection are still stopping; try again";

TEST(RefusedDisconnectTest, StopsWhatDependsOnIt) {
  FakeLife life;
  life.refuse_unset = true;
  life.status = {.state = "error", .error = "connection lost"};
  FakePg pg;
  DBHandler db(life);
  DBLocalHandler local(pg, life);
  EXPECT_EQ(Call(db, "db.unset", ""), json({{"state", "error"}, {"error", kRefused}}));
  const json refused = {{"ok", false}, {"error", kRefused}};
  EXPECT_EQ(Call(local, "db.local.stop", ""), refused);
  EXPECT_EQ(Call(local, "db.local.restart", ""), refused);
  EXPECT_EQ(Call(local, "db.local.reset", R"({"confirm":true})"), refused);
  // Each local method tries the disconnect first and stops when it is refused, so four requests
  // leave four entries in life.calls and none here.
  EXPECT_TRUE(pg.calls.empty());
  EXPECT_THAT(life.calls, ElementsAre("unset", "unset", "unset", "unset"));
}

class FakeWiper final : public SchemaWiper {
 public:
  ostrel::Status Wipe(const Context&, const DBConnectParams& p) override {
    wiped.push_back(p);
    if (fail) return Fail("drop schema: permission denied");
    return OkStatus();
  }
  std::vector<DBConnectParams> wiped;
  bool fail = false;
};

class ResetHandlerTest : public ::testing::Test {
 protected:
  // The random source stays the system's, so codes differ between runs and a test must take them
  // from the reply. The fixture's members are borrowed by reference and outlive the handler made
  // in the test body.
  ResetHandler::Deps Deps() { return {.life = life_, .wiper = wiper_, .clock = &clock_}; }
  FakeLife life_;
  FakeWiper wiper_;
  testing::FakeClock clock_;
};

TEST_F(ResetHandlerTest, InitiateThenConfirm) {
  ResetHandler h(Deps());
  EXPECT_EQ(Call(h, "system.reset.initiate", ""),
            Err(kCodeApplication, "database is not connected; nothing to reset"));
  life_.status = {.state = "ready", .database = "app"};
  json started = Call(h, "system.reset.initiate", "");
  EXPECT_EQ(started["expires_at"], "2025-01-01T00:05:00Z");
  EXPECT_EQ(started["database"], "app");
  const std::string code = started["code"];
  ASSERT_EQ(code.size(), 6u);

  // Neither a malformed nor an empty request uses the code up: the next attempt is answered as
  // incorrect, which needs a code still pending.
  EXPECT_EQ(Call(h, "system.reset.confirm", ""), Err(kCodeInvalidParams, "invalid params"));
  EXPECT_EQ(Call(h, "system.reset.confirm", R"({"code":""})"), Err(kCodeInvalidParams, "code is required"));
  // The comparison minds case. A code made of digits only has no lower-case form that differs, so
  // "wrong!", also six characters long, takes its place.
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(Call(h, "system.reset.confirm", json{{"code", lower == code ? "wrong!" : lower}}.dump()),
            Err(kCodeApplication, "incorrect confirmation code"));
  // The wrong attempt used the code up, so even the right one now finds nothing pending; each
  // guess costs a new initiate.
  EXPECT_EQ(Call(h, "system.reset.confirm", json{{"code", code}}.dump()),
            Err(kCodeApplication, "no pending reset; call system.reset.initiate first"));
  EXPECT_TRUE(wiper_.wiped.empty());

  std::string second = Call(h, "system.reset.initiate", "")["code"];
  EXPECT_EQ(Call(h, "system.reset.confirm", json{{"code", second}}.dump()),
            json::parse(R"({"state":"reset_complete","database":"app"})"));
  EXPECT_THAT(life_.calls, ElementsAre("unset"));
  ASSERT_EQ(wiper_.wiped.size(), 1u);
  // These are the values LastConnectParams gave before the disconnect; afterwards FakeLife would
  // have returned none.
  EXPECT_EQ(wiper_.wiped[0], (DBConnectParams{.host = "h", .database = "app", .user = "u", .password = "p"}));
}

TEST_F(ResetHandlerTest, ARefusedDisconnectWipesNothing) {
  life_.status = {.state = "ready", .database = "app"};
  life_.refuse_unset = true;
  ResetHandler h(Deps());
  const std::string code = Call(h, "system.reset.initiate", "")["code"];
  EXPECT_EQ(Call(h, "system.reset.confirm", json{{"code", code}}.dump()), Err(kCodeApplication, kRefused));
  EXPECT_TRUE(wiper_.wiped.empty());
  EXPECT_EQ(life_.status.state, "ready");
}

TEST_F(ResetHandlerTest, ExpiryAndFailures) {
  life_.status = {.state = "ready", .database = "app"};
  ResetHandler h(Deps());
  std::string code = Call(h, "system.reset.initiate", "")["code"];
  clock_.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(Call(h, "system.reset.confirm", json{{"code", code}}.dump()),
            Err(kCodeApplication, "confirmation code has expired; call system.reset.initiate again"));

  code = Call(h, "system.reset.initiate", "")["code"];
  wiper_.fail = true;
  EXPECT_EQ(Call(h, "system.reset.confirm", json{{"code", code}}.dump()),
            Err(kCodeInternal, "schema wipe failed: drop schema: permission denied"));
  // The disconnect came before the failed wipe and is not undone, so the server stays
  // disconnected.
  EXPECT_EQ(life_.status.state, "disconnected");

  EXPECT_EQ(Call(h, "system.reset.initiate", ""),  // no longer ready
            Err(kCodeApplication, "database is not connected; nothing to reset"));

  ResetHandler::Deps deps = Deps();
  deps.random = [](std::span<uint8_t>) -> ostrel::Status { return Fail("no entropy"); };
  // The failed reset left the state disconnected, and initiate refuses any state but ready, so it
  // is set back to let the call reach the random source.
  life_.status.state = "ready";
  ResetHandler broken(deps);
  EXPECT_EQ(Call(broken, "system.reset.initiate", ""),
            Err(kCodeInternal, "failed to generate confirmation code: no entropy"));
}

}  // namespace
}  // namespace ostrel::rpc
