// Runs the built ostrel-server in dynamic mode as a real child process: the
// start without a database, db.set against the test cluster, a chat round
// trip through a loopback OpenAI-compatible provider configured over the
// API, the instance lock, the stop lines, and the managed PostgreSQL path
// (its own instance started, connected to automatically and stopped on
// every way out of the server).
//
// PostgreSQL refuses to run as root: when this test runs as root, the
// servers that start a managed instance run as an unprivileged user
// (OSTREL_TEST_PG_RUN_AS, else the owner of an existing shared socket
// directory /tmp/io.ostrel.pg, else `postgres`) through setpriv, in a directory that
// user owns.

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/front/http_probe_test.h"
#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif
#ifndef OSTREL_SOURCE_DIR
#error "OSTREL_SOURCE_DIR must name the repository root"
#endif

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kTimeout = 90s;
constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
// The socket directory that installations made before the per-user one
// share; the user who owns it on this machine is the one to run as.
constexpr const char* kLegacySocketDir = "/tmp/io.ostrel.pg";

using ostrel::testing::EventKinds;
using ostrel::testing::FreePort;
using ostrel::testing::ProcessAlive;
using ostrel::testing::ServerProcess;

// A JSON-RPC client of the server under test.
class Api : public ostrel::testing::RpcClient {
 public:
  explicit Api(int port) : RpcClient(port, kToken) {}
};

class DynamicServerTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return ostrel::testing::DynamicServerEnv(dir_.path(), port_, kToken);
  }
  std::unique_ptr<ServerProcess> Start(const std::map<std::string, std::string>& env,
                                       const std::vector<std::string>& prefix = {}) {
    auto p = ServerProcess::Start(
        {.program = OSTREL_SERVER_PATH, .env = env, .cwd = dir_.path(), .prefix = prefix, .timeout = kTimeout});
    EXPECT_NE(p, nullptr) << "could not start " << OSTREL_SERVER_PATH;
    return p;
  }
  bool PidFileExists() const { return fs::exists(dir_.Path("home/run/server.pid")); }

  ostrel::testing::TempDir dir_;
  const int port_ = FreePort();
};

// The same answers as in static mode for a wrong method and for bodies
// beyond a route's limit.
TEST_F(DynamicServerTest, WrongMethodsAndOversizedBodies) {
  auto server = Start(Env());
  ASSERT_TRUE(server);
  ASSERT_FALSE(server->NextEvent("waiting_for_db").is_null()) << server->out_text();
  const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + kToken}};
  httplib::Client client("127.0.0.1", port_);
  auto get_rpc = client.Get("/rpc", bearer);
  ASSERT_TRUE(get_rpc);
  EXPECT_EQ(get_rpc->status, 400);
  EXPECT_EQ(get_rpc->body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"method must be POST"}})"
                           "\n");
  auto post_events = client.Post("/api/events", bearer);
  ASSERT_TRUE(post_events);
  EXPECT_EQ(post_events->status, 405);
  auto post_stream = client.Post("/api/stream?session=s", bearer);
  ASSERT_TRUE(post_stream);
  EXPECT_EQ(post_stream->status, 405);

  for (const std::string path : {"/rpc", "/health", "/webhook/telegram/acc", "/webhook/slack/acc"}) {
    SCOPED_TRACE(path);
    const std::string got = front::probe::RawExchange(
        port_,
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
            "\r\nContent-Length: " + std::to_string(50 << 20),
        /*sent=*/1 << 20);
    EXPECT_THAT(got, ::testing::StartsWith(path == "/rpc" ? "HTTP/1.1 200" : "HTTP/1.1 413"));
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

TEST_F(DynamicServerTest, WaitsForADatabaseWithTheReducedMethodSet) {
  auto server = Start(Env());
  ASSERT_TRUE(server);
  const json waiting = server->NextEvent("waiting_for_db");
  ASSERT_FALSE(waiting.is_null()) << server->ErrText() << server->out_text();
  EXPECT_EQ(waiting["address"], "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(waiting["pid"], server->pid());
  EXPECT_EQ(waiting["@message"], "Server listening on 127.0.0.1:" + std::to_string(port_) + ", awaiting database");

  Api api(port_);
  const auto [status, health] = api.Probe("/health");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(health["status"], "waiting_for_db");
  EXPECT_EQ(health["db"]["state"], "disconnected");
  EXPECT_EQ(api.Probe("/ready").first, 503);
  EXPECT_EQ(api.Call("session.list")["error"]["code"], -32001);
  EXPECT_EQ(api.Call("db.status")["result"]["state"], "disconnected");
  EXPECT_TRUE(api.Call("server.info").contains("result"));
  // No managed instance: its methods are not there.
  EXPECT_EQ(api.Call("db.local.status")["error"]["code"], -32603);

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  EXPECT_THAT(EventKinds(server->Events()),
              ElementsAre("status:env_loaded", "version", "status:lock_acquired", "status:http_binding",
                          "waiting_for_db", "stopping", "stopped"));
  const std::vector<json> events = server->Events();
  EXPECT_EQ(events[1]["db_mode"], "dynamic");
  EXPECT_EQ(events[5]["reason"], "terminated");
  EXPECT_EQ(events[6]["exit_code"], 0);
  EXPECT_FALSE(PidFileExists());
  EXPECT_THAT(server->out_text(), ::testing::Not(HasSubstr(kToken)));
}

TEST_F(DynamicServerTest, OnlyTheExactWordTrueSelectsManagedMode) {
  for (const char* value : {"TRUE", "1"}) {
    SCOPED_TRACE(value);
    auto env = Env();
    env["OSTREL_IO_PG_MANAGED"] = value;
    env["OSTREL_IO_PG_HOME"] = "/nonexistent";  // would be fatal in managed mode
    auto server = Start(env);
    ASSERT_TRUE(server);
    ASSERT_FALSE(server->NextEvent("waiting_for_db").is_null()) << server->ErrText();
    server->Signal(SIGINT);
    ASSERT_EQ(server->Wait(), 0);
    for (const std::string& kind : EventKinds(server->Events())) EXPECT_FALSE(kind.starts_with("pg_")) << kind;
    EXPECT_EQ(server->Events()[server->Events().size() - 2]["reason"], "interrupt");
  }
}

// A launcher that names itself and ends before the server got far (a
// desktop killed right after the spawn): the server does not run on
// without it.
TEST_F(DynamicServerTest, AServerWhoseLauncherEndedAtOnceDoesNotRunOn) {
  // The shell names itself, starts the server in the background and ends.
  auto server = Start(Env(), {"/bin/sh", "-c", "OSTREL_IO_PARENT_PID=$$ \"$@\" & exit 0", "sh"});
  ASSERT_TRUE(server);
  // The server holds the pipes: they end when it does.
  const int status = server->Wait();
  EXPECT_EQ(status, 0) << server->ErrText();
  std::ifstream pid_file(dir_.Path("home/run/server.pid"));
  if (int pid = 0; pid_file >> pid && ProcessAlive(pid)) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "the server runs on without its launcher";
  }
}

TEST_F(DynamicServerTest, SecondServerOnTheSameHomeIsRefused) {
  auto first = Start(Env());
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->NextEvent("waiting_for_db").is_null());
  auto env = Env();
  env["OSTREL_IO_PORT"] = std::to_string(FreePort());
  auto second = Start(env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_THAT(EventKinds(second->Events()), ElementsAre("status:env_loaded", "version", "fatal"));
  EXPECT_EQ(second->Events().back()["code"], "INSTANCE_ALREADY_RUNNING");

  EXPECT_EQ(Api(port_).Call("db.status")["result"]["state"], "disconnected");
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(DynamicServerTest, InvalidManagedConfigurationIsFatal) {
  auto env = Env();
  env["OSTREL_IO_PG_MANAGED"] = "true";
  env["OSTREL_IO_PG_HOME"] = dir_.Path("missing-pg-home").string();
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  const std::vector<json> events = server->Events();
  EXPECT_THAT(EventKinds(events), ElementsAre("status:env_loaded", "version", "status:lock_acquired", "fatal"));
  EXPECT_EQ(events.back()["code"], "PG_CONFIG_INVALID");
  EXPECT_THAT(events.back()["error"].get<std::string>(), HasSubstr("OSTREL_IO_PG_HOME"));
}

// A managed instance that could not be prepared: /health, db.status and the
// local-database methods all name `cause`, and a start tries again.
void ExpectTheManagedFailureEverywhere(Api& api, const std::string& cause) {
  const auto [code, health] = api.Probe("/health");
  EXPECT_EQ(code, 503);
  EXPECT_EQ(health["status"], "db_error") << health.dump();
  EXPECT_THAT(health["db"].value("error", ""), HasSubstr(cause)) << health.dump();
  const json status = api.Call("db.status");
  EXPECT_EQ(status["result"]["state"], "error") << status.dump();
  EXPECT_THAT(status["result"].value("error", ""), HasSubstr(cause)) << status.dump();
  const json local = api.Call("db.local.status");
  ASSERT_TRUE(local.contains("result")) << local.dump();
  EXPECT_EQ(local["result"]["running"], false);
  EXPECT_THAT(local["result"].value("error", ""), HasSubstr(cause)) << local.dump();
  const json start = api.Call("db.local.start");
  EXPECT_EQ(start["result"]["ok"], false) << start.dump();
  EXPECT_THAT(start["result"].value("error", ""), HasSubstr(cause)) << start.dump();
}

TEST_F(DynamicServerTest, FailedManagedInitIsReportedAndTheServerWaitsForADatabase) {
  // A PostgreSQL home without programs.
  fs::create_directories(dir_.Path("empty-pg-home/bin"));
  auto env = Env();
  env["OSTREL_IO_PG_MANAGED"] = "true";
  env["OSTREL_IO_PG_HOME"] = dir_.Path("empty-pg-home").string();
  auto server = Start(env);
  ASSERT_TRUE(server);
  const json failed = server->NextEvent("pg_start_failed");
  ASSERT_FALSE(failed.is_null()) << server->ErrText();
  EXPECT_EQ(failed["code"], "PG_INIT_FAILED");
  ASSERT_FALSE(server->NextEvent("waiting_for_db").is_null());
  Api api(port_);
  ExpectTheManagedFailureEverywhere(api, "missing required binaries");
  EXPECT_EQ(api.Call("session.list")["error"]["code"], -32001);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

class DynamicServerPgTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = ostrel::testing::DynamicServerEnv(dir_.path(), port_, kToken);
  }
  json SetParams() const {
    const auto p = params();
    return {{"host", p.host}, {"port", p.port}, {"database", p.dbname}, {"user", p.user}, {"password", p.password}};
  }

  ostrel::testing::TempDir dir_;
  const int port_ = FreePort();
  std::map<std::string, std::string> env_;
};

TEST_F(DynamicServerPgTest, ConnectsThroughTheApiAndServesChat) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.Enqueue(FakeOpenAI::Text("Hello from the model"));

  auto server = ServerProcess::Start({.program = OSTREL_SERVER_PATH, .env = env_, .cwd = dir_.path(), .timeout = kTimeout});
  ASSERT_TRUE(server);
  ASSERT_FALSE(server->NextEvent("waiting_for_db").is_null()) << server->ErrText();
  Api api(port_);
  EXPECT_EQ(api.Call("chat.send", {{"body", "hi"}})["error"]["code"], -32001);

  const json set = api.Call("db.set", SetParams());
  ASSERT_EQ(set["result"]["state"], "ready") << set.dump();
  const json connected = server->NextEvent("db_connected");
  ASSERT_FALSE(connected.is_null());
  EXPECT_EQ(connected["database"], params().dbname);
  EXPECT_EQ(connected["host"], params().host);
  EXPECT_GT(connected["migrations_run"].get<int>(), 0);
  EXPECT_EQ(api.Probe("/health").second["status"], "ok");
  EXPECT_EQ(api.Probe("/ready").first, 200);

  // The provider is configured through the API; the next boot, after a
  // reconnect, builds its services from the stored configuration.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"llm.provider", "openai"},
           {"llm.openai.api_key", "sk-test"},
           {"llm.openai.base_url", openai.base_url()},
           {"llm.openai.model", "gpt-test"}}) {
    const json r = api.Call("config.set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(r.contains("result")) << key << ": " << r.dump();
  }
  EXPECT_TRUE(api.Call("db.unset").contains("result"));
  ASSERT_FALSE(server->NextEvent("db_disconnected").is_null());
  EXPECT_EQ(api.Call("session.list")["error"]["code"], -32001);
  EXPECT_TRUE(api.Call("server.info").contains("result"));
  ASSERT_EQ(api.Call("db.set", SetParams())["result"]["state"], "ready");
  ASSERT_FALSE(server->NextEvent("db_connected").is_null());

  const json sent = api.Call("chat.send", {{"body", "Say hello"}});
  const std::string run_id = sent["result"].value("runId", "");
  ASSERT_FALSE(run_id.empty()) << sent.dump();
  const json waited = api.Call("run.wait", {{"runId", run_id}, {"timeoutMs", 30000}});
  EXPECT_EQ(waited["result"]["status"], "completed") << waited.dump();
  ASSERT_EQ(openai.requests().size(), 1u);
  EXPECT_EQ(openai.requests()[0].Json()["model"], "gpt-test");
  const json sessions = api.Call("session.list");
  ASSERT_TRUE(sessions.contains("result")) << sessions.dump();
  EXPECT_EQ(sessions["result"]["total"], 1);

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  std::vector<std::string> kinds = EventKinds(server->Events());
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(kinds.end() - 3, kinds.end()),
              ElementsAre("stopping", "db_disconnected", "stopped"));
  EXPECT_THAT(server->out_text(), ::testing::Not(HasSubstr("sk-test")));
}

// ---------------------------------------------------------------------------
// The managed PostgreSQL.

// Who runs a server that starts PostgreSQL: nobody else when the test is not
// root; otherwise an unprivileged user.
std::optional<passwd> ManagedUser() {
  if (::geteuid() != 0) return std::nullopt;
  std::string name = "postgres";
  if (const char* v = std::getenv("OSTREL_TEST_PG_RUN_AS"); v != nullptr && *v != '\0') {
    name = v;
  } else if (struct stat st{}; ::stat(kLegacySocketDir, &st) == 0 && st.st_uid != 0) {
    // Reuse its owner, so that this machine's runs keep one user.
    if (const passwd* owner = ::getpwuid(st.st_uid)) name = owner->pw_name;
  }
  const passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return std::nullopt;
  return *pw;
}

class ManagedServerTest : public DynamicServerTest {
 protected:
  void SetUp() override {
    user_ = ManagedUser();
    if (::geteuid() == 0) {
      ASSERT_TRUE(user_) << "no unprivileged user to run PostgreSQL as (run scripts/setup)";
      prefix_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->pw_uid),
                 "--regid=" + std::to_string(user_->pw_gid), "--init-groups", "--"};
    }
    // The PostgreSQL home, as scripts/pg-home arranges it.
    const std::string home = dir_.Path("pg-home").string();
    const std::string cmd =
        "bash " + std::string(OSTREL_SOURCE_DIR) + "/scripts/pg-home " + home + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no PostgreSQL programs (scripts/pg-home failed)";
    pg_home_ = home;
    if (user_) ASSERT_EQ(::chown(dir_.path().c_str(), user_->pw_uid, user_->pw_gid), 0);
  }
  void TearDown() override {
    // A server killed by the test leaves its instance running: stop it.
    std::ifstream pid_file(dir_.Path("home/postgres/data/postmaster.pid"));
    int pid = 0;
    if (pid_file >> pid && ProcessAlive(pid)) {
      ::kill(pid, SIGQUIT);
      for (int i = 0; i < 100 && ProcessAlive(pid); ++i) std::this_thread::sleep_for(100ms);
    }
  }

  std::map<std::string, std::string> ManagedEnv() const {
    auto env = Env();
    env["OSTREL_IO_PG_MANAGED"] = "true";
    env["OSTREL_IO_PG_HOME"] = pg_home_;
    return env;
  }

  // Starts a server on its managed instance and waits until the services it
  // boots after the connection answer; `ready` is the instance's pg_ready.
  void StartServing(std::unique_ptr<ServerProcess>& server, json& ready) {
    server = Start(ManagedEnv(), prefix_);
    ASSERT_TRUE(server);
    ready = server->NextEvent("pg_ready");
    ASSERT_FALSE(ready.is_null()) << server->ErrText() << server->out_text();
    ASSERT_FALSE(server->NextEvent("db_connected").is_null()) << server->ErrText();
    Api api(port_);
    ASSERT_TRUE(ostrel::testing::Eventually([&] { return api.Call("session.list").contains("result"); }, 60s))
        << api.Call("session.list").dump();
  }

  std::optional<passwd> user_;
  std::vector<std::string> prefix_;
  std::string pg_home_;
};

TEST_F(ManagedServerTest, StartsConnectsAndStopsItsOwnInstance) {
  // The socket lies in the user's own runtime directory, which nobody else
  // can take first.
  const fs::path runtime = dir_.Path("runtime");
  fs::create_directories(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  if (user_) ASSERT_EQ(::chown(runtime.c_str(), user_->pw_uid, user_->pw_gid), 0);
  const std::string socket_dir = (runtime / "io.ostrel.pg").string();
  auto env = ManagedEnv();
  env["XDG_RUNTIME_DIR"] = runtime.string();
  auto server = Start(env, prefix_);
  ASSERT_TRUE(server);
  const json starting = server->NextEvent("pg_starting");
  ASSERT_FALSE(starting.is_null()) << server->ErrText() << server->out_text();
  EXPECT_EQ(starting["socket_dir"], socket_dir);
  struct stat st {};
  ASSERT_EQ(::stat(socket_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const json ready = server->NextEvent("pg_ready");
  ASSERT_FALSE(ready.is_null()) << server->ErrText() << server->out_text();
  const int postmaster = ready["pid"].get<int>();
  EXPECT_TRUE(ProcessAlive(postmaster));
  const json connected = server->NextEvent("db_connected");
  ASSERT_FALSE(connected.is_null()) << server->ErrText();
  EXPECT_EQ(connected["host"], socket_dir);
  EXPECT_EQ(connected["database"], "ostrel_io");

  Api api(port_);
  EXPECT_EQ(api.Probe("/health").second["status"], "ok");
  EXPECT_TRUE(api.Call("session.list").contains("result"));
  const json local = api.Call("db.local.status");
  EXPECT_EQ(local["result"]["running"], true) << local.dump();

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  std::vector<std::string> kinds = EventKinds(server->Events());
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(kinds.end() - 4, kinds.end()),
              ElementsAre("stopping", "db_disconnected", "pg_stopped", "stopped"));
  EXPECT_FALSE(ProcessAlive(postmaster));
}

// initdb refuses to run as root: a server started directly by root gets no
// database, and every surface says why.
TEST_F(ManagedServerTest, AServerRunAsRootSaysWhyItHasNoDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root is refused by initdb";
  auto server = Start(ManagedEnv());  // no prefix: the server runs as root
  ASSERT_TRUE(server);
  const json failed = server->NextEvent("pg_start_failed");
  ASSERT_FALSE(failed.is_null()) << server->ErrText() << server->out_text();
  EXPECT_EQ(failed["code"], "PG_INIT_FAILED");
  ASSERT_FALSE(server->NextEvent("waiting_for_db").is_null()) << server->out_text();
  Api api(port_);
  ExpectTheManagedFailureEverywhere(api, "cannot be run as root");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
}

TEST_F(ManagedServerTest, KilledInstanceIsRestartedAndServingGoesOn) {
  std::unique_ptr<ServerProcess> server;
  json ready;
  ASSERT_NO_FATAL_FAILURE(StartServing(server, ready));
  Api api(port_);

  const int killed = ready["pid"].get<int>();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  const json recovery = server->NextEvent("pg_recovery");
  ASSERT_FALSE(recovery.is_null()) << server->ErrText();
  EXPECT_EQ(recovery["action"], "auto_restart");
  const json again = server->NextEvent("pg_ready");
  ASSERT_FALSE(again.is_null()) << server->ErrText() << server->out_text();
  const int restarted = again["pid"].get<int>();
  EXPECT_NE(restarted, killed);
  EXPECT_TRUE(ProcessAlive(restarted));

  // The pool replaces the connections the crash cut: requests are served
  // again without any call to db.set.
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return api.Call("session.list").contains("result"); }, 60s))
      << server->ErrText();
  EXPECT_EQ(api.Probe("/health").second["status"], "ok");

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  EXPECT_FALSE(ProcessAlive(restarted));
}

// A listening socket on 127.0.0.1:`port`, as another program that took the
// port while the instance was down.
class PortTaker {
 public:
  explicit PortTaker(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  PortTaker(const PortTaker&) = delete;
  PortTaker& operator=(const PortTaker&) = delete;
  ~PortTaker() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Another program takes the port while the instance is down, so the restart
// moves to the next free one: the connection follows it, instead of the old
// port being tried again and again.
TEST_F(ManagedServerTest, AnInstanceRestartedOnAnotherPortIsConnectedToThere) {
  std::unique_ptr<ServerProcess> server;
  json ready;
  ASSERT_NO_FATAL_FAILURE(StartServing(server, ready));
  Api api(port_);

  const int old_port = ready["port"].get<int>();
  ASSERT_EQ(::kill(ready["pid"].get<int>(), SIGKILL), 0);
  // The postmaster's listening socket goes with it.
  std::unique_ptr<PortTaker> taker;
  ASSERT_TRUE(ostrel::testing::Eventually(
      [&] {
        taker = std::make_unique<PortTaker>(old_port);
        return taker->ok();
      },
      10s));
  const json moved = server->NextEvent("pg_port_changed");
  ASSERT_FALSE(moved.is_null()) << server->ErrText() << server->out_text();
  const json again = server->NextEvent("pg_ready");
  ASSERT_FALSE(again.is_null()) << server->ErrText() << server->out_text();
  EXPECT_NE(again["port"].get<int>(), old_port);

  EXPECT_TRUE(ostrel::testing::Eventually([&] { return api.Call("session.list").contains("result"); }, 60s))
      << server->out_text();
  EXPECT_EQ(api.Probe("/health").second["status"], "ok");

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
}

// The postmaster's child processes, found through /proc by their parent.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A shutdown checkpoint that does not end (a disk that does not answer, shown
// here by a checkpointer held with SIGSTOP) outlasts the fast stop: the
// server still ends its instance before it exits, with an immediate stop.
TEST_F(ManagedServerTest, AnInstanceThatOutlastsTheFastStopIsStillEndedBeforeTheServerExits) {
  auto server = Start(ManagedEnv(), prefix_);
  ASSERT_TRUE(server);
  const json ready = server->NextEvent("pg_ready");
  ASSERT_FALSE(ready.is_null()) << server->ErrText() << server->out_text();
  ASSERT_FALSE(server->NextEvent("db_connected").is_null()) << server->ErrText();
  const pid_t postmaster = ready["pid"].get<int>();
  pid_t checkpointer = 0;
  for (pid_t child : ChildrenOf(postmaster)) {
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find("checkpointer") != std::string::npos) checkpointer = child;
  }
  ASSERT_NE(checkpointer, 0) << "no checkpointer below the postmaster " << postmaster;
  ASSERT_EQ(::kill(checkpointer, SIGSTOP), 0);

  server->Signal(SIGTERM);
  const int status = server->Wait();
  const bool left = ProcessAlive(postmaster);
  (void)::kill(checkpointer, SIGCONT);  // for the clean-up, should the instance still run
  EXPECT_FALSE(left) << "the instance outlives its server\n" << server->out_text();
  EXPECT_EQ(status, 0) << server->out_text();
  std::vector<std::string> kinds = EventKinds(server->Events());
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(kinds.end() - 2, kinds.end()), ElementsAre("pg_stopped", "stopped"));
}

TEST_F(ManagedServerTest, FatalExitAfterTheStartStopsTheInstance) {
  struct Case {
    std::string name;
    std::string var, value;
    std::string code;
  };
  const Case cases[] = {
      {"token rejected", "OSTREL_IO_AUTH_TOKEN", "too-short", "AUTH_TOKEN_INVALID"},
      {"address not on this machine", "OSTREL_IO_BIND_ADDR", "192.0.2.1", "PORT_BIND_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = ManagedEnv();
    env[c.var] = c.value;
    auto server = Start(env, prefix_);
    ASSERT_TRUE(server);
    const json ready = server->NextEvent("pg_ready");
    ASSERT_FALSE(ready.is_null()) << server->ErrText() << server->out_text();
    EXPECT_EQ(server->Wait(), 1);
    // The instance is stopped before the fatal line, which ends the run.
    const std::vector<std::string> kinds = EventKinds(server->Events());
    const auto stopped = std::find(kinds.begin(), kinds.end(), "pg_stopped");
    EXPECT_NE(stopped, kinds.end()) << server->ErrText();
    EXPECT_EQ(std::find(stopped, kinds.end(), "fatal"), kinds.end() - 1) << server->ErrText();
    EXPECT_EQ(server->Events().back()["code"], c.code);
    EXPECT_FALSE(ProcessAlive(ready["pid"].get<int>()));
  }
}

// A model whose answers wait until the test opens the gate (or a minute
// has passed), so that a run is in flight for as long as the test needs.
class HeldModel {
 public:
  HeldModel() {
    openai_.SetResponder([this](const ostrel::testing::RecordedRequest&) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [&] { return open_; });
      return FakeOpenAI::Text("answered late");
    });
  }
  ~HeldModel() { Open(); }  // before the fake joins its handlers
  [[nodiscard]] Status Start() { return openai_.Start(); }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The server's variables that make this fake its model, with the tool loop.
  std::map<std::string, std::string> Env() const {
    return {{"OPENAI_API_KEY", "sk-test"},
            {"OPENAI_BASE_URL", openai_.base_url()},
            {"OPENAI_MODEL", "gpt-test"},
            {"OSTREL_IO_RUNNER", "loop"}};
  }
  FakeOpenAI& fake() { return openai_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
  FakeOpenAI openai_{FakeOpenAI::Options{.api_key = "sk-test"}};  // last: stopped before the gate goes
};

// The postmaster the data directory's pid file names; 0 for none.
int PostmasterOf(const fs::path& data_dir) {
  std::ifstream pid_file(data_dir / "postmaster.pid");
  int pid = 0;
  return pid_file >> pid ? pid : 0;
}

class ManagedCrashTest : public ManagedServerTest {
 protected:
  void SetUp() override {
    ManagedServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(model_.Start(), IsOk());
    env_ = ManagedEnv();
    for (const auto& [k, v] : model_.Env()) env_[k] = v;
  }
  // Starts the server and waits until it is connected to its instance;
  // returns the postmaster's pid through `postmaster`.
  std::unique_ptr<ServerProcess> StartConnected(int& postmaster) {
    auto server = Start(env_, prefix_);
    if (!server) return nullptr;
    const json ready = server->NextEvent("pg_ready");
    EXPECT_FALSE(ready.is_null()) << server->ErrText() << server->out_text();
    EXPECT_FALSE(server->NextEvent("db_connected").is_null()) << server->ErrText();
    postmaster = ready.value("pid", 0);
    return server;
  }
  // Sends a message the held model keeps running. The services boot after
  // the connection: until they have, chat.send answers "ingest not
  // configured" and nothing is created, so the send is tried again.
  std::string SendHeld(Api& api) {
    json sent;
    EXPECT_TRUE(ostrel::testing::Eventually([&] {
      sent = api.Call("chat.send", {{"body", "hold"}});
      return sent.value(json::json_pointer("/error/message"), std::string()) != "ingest not configured";
    }, kTimeout)) << sent.dump();
    EXPECT_EQ(sent.value(json::json_pointer("/result/status"), json()), "accepted") << sent.dump();
    return sent.value(json::json_pointer("/result/runId"), std::string());
  }

  HeldModel model_;
  std::map<std::string, std::string> env_;
};

// The server dies with its run in flight and its instance still running:
// the next start takes over the data directory, ends the run, and leaves no
// postmaster behind when it stops.
TEST_F(ManagedCrashTest, KilledServerRestartsOnItsInstanceAndEndsTheStrandedRun) {
  int first = 0;
  auto server = StartConnected(first);
  ASSERT_TRUE(server);
  ASSERT_GT(first, 0);
  Api api(port_);
  const std::string run_id = SendHeld(api);
  ASSERT_FALSE(run_id.empty());
  ASSERT_TRUE(model_.fake().WaitForRequests(1, kTimeout));

  server->Signal(SIGKILL);
  ASSERT_EQ(server->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(ProcessAlive(first)) << "the instance outlives the server that was killed";

  int second = 0;
  auto again = StartConnected(second);
  ASSERT_TRUE(again);
  ASSERT_GT(second, 0);
  // One postmaster serves the data directory: the one the new server reports.
  EXPECT_EQ(PostmasterOf(dir_.Path("home/postgres/data")), second);
  if (second != first) {
    EXPECT_FALSE(ProcessAlive(first)) << "the old instance was left running";
  }

  const json outcome = api.Call("run.wait", {{"runId", run_id}, {"timeoutMs", 30000}});
  EXPECT_EQ(outcome.value(json::json_pointer("/result/status"), json()), "failed") << outcome.dump();
  EXPECT_EQ(outcome.value(json::json_pointer("/result/error"), json()), "server stopped before the run finished");

  model_.Open();
  const json later = api.Call("chat.send", {{"body", "and now"}});
  const json done = api.Call("run.wait", {{"runId", later.value(json::json_pointer("/result/runId"), std::string())},
                                          {"timeoutMs", 30000}});
  EXPECT_EQ(done.value(json::json_pointer("/result/status"), json()), "completed") << done.dump();

  again->Signal(SIGTERM);
  ASSERT_EQ(again->Wait(), 0) << again->out_text();
  EXPECT_FALSE(ProcessAlive(second));
  EXPECT_FALSE(ProcessAlive(first));
}

// The postmaster dies under a run in flight, which then ends before the
// database is back: the server restarts the postmaster, serving goes on, and
// the run's outcome is stored.
TEST_F(ManagedCrashTest, KilledPostmasterUnderARunIsRestartedAndTheRunEnds) {
  int first = 0;
  auto server = StartConnected(first);
  ASSERT_TRUE(server);
  ASSERT_GT(first, 0);
  Api api(port_);
  const std::string run_id = SendHeld(api);
  ASSERT_FALSE(run_id.empty());
  ASSERT_TRUE(model_.fake().WaitForRequests(1, kTimeout));

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The run ends while its database is away: its outcome must still land.
  model_.Open();
  const json ready = server->NextEvent("pg_ready");
  ASSERT_FALSE(ready.is_null()) << server->ErrText() << server->out_text();
  const int second = ready.value("pid", 0);
  EXPECT_NE(second, first);
  // Requests reach the database again without any call to db.set.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return api.Call("session.list").contains("result"); }, 60s))
      << server->ErrText();

  const json outcome = api.Call("run.wait", {{"runId", run_id}, {"timeoutMs", 30000}});
  const std::string status = outcome.value(json::json_pointer("/result/status"), std::string());
  EXPECT_TRUE(status == "completed" || status == "failed") << outcome.dump() << server->out_text();
  EXPECT_EQ(api.Call("run.status", {{"runId", run_id}}).value(json::json_pointer("/result/status"), json()), status);

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  EXPECT_FALSE(ProcessAlive(second));
}

}  // namespace
}  // namespace ostrel::app
