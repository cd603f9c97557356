// Runs the built ostrel-server as real child processes against the test
// cluster: the static start-up with its event lines and fatal codes, the
// HTTP front as a client sees it, the instance lock between two servers, the
// stop lines on signals, restart after a kill, the environment files and the
// logging set-up as a user would see them.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kServerPath = OSTREL_SERVER_PATH;
// 32 random-looking bytes, as the desktop application passes them.
constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";

using ostrel::testing::FreePort;
using ostrel::testing::HeldPort;
using ostrel::testing::ServerProcess;
using ostrel::testing::EventKinds;

// The version the server must report: the project's, and "+g" with the
// git revision of the sources as they are now, when they are a checkout.
std::string ExpectedVersion() {
  std::string version = OSTREL_EXPECTED_VERSION;
  const std::string command = std::string("git -C '") + OSTREL_SOURCE_DIR + "' rev-parse --short=12 HEAD 2>/dev/null";
  std::string revision;
  if (FILE* git = ::popen(command.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, git) != nullptr) revision += buf;
    if (::pclose(git) != 0) revision.clear();
  }
  while (!revision.empty() && (revision.back() == '\n' || revision.back() == '\r')) revision.pop_back();
  if (!revision.empty()) version += "+g" + revision;
  return version;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  // The environment of a start that fails before it needs a database.
  std::map<std::string, std::string> Env() const {
    return {{"OSTREL_IO_HOME", dir_.Path("home").string()},
            {"OSTREL_IO_SIDECAR_EVENTS", "1"},
            {"OSTREL_IO_AUTH_TOKEN", kToken},
            {"PGPASSFILE", dir_.Path("no-pgpass").string()},
            {"HOME", dir_.path().string()}};
  }
  std::unique_ptr<ServerProcess> Start(const std::map<std::string, std::string>& env) {
    auto p = ServerProcess::Start({.program = kServerPath, .env = env, .cwd = dir_.path(), .timeout = 60s});
    EXPECT_NE(p, nullptr) << "could not start " << kServerPath;
    return p;
  }
  std::string PidFile() const { return dir_.ReadFile("home/run/server.pid"); }
  bool PidFileExists() const { return fs::exists(dir_.Path("home/run/server.pid")); }

  ostrel::testing::TempDir dir_;
};

TEST_F(ServerProcessTest, MissingDatabaseConfigurationIsFatal) {
  auto server = Start(Env());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  std::vector<nlohmann::json> events = server->Events();
  EXPECT_THAT(EventKinds(events), ::testing::ElementsAre("status:env_loaded", "version", "fatal"));
  const nlohmann::json& fatal = events.back();
  EXPECT_EQ(fatal["code"], "DB_CONFIG_MISSING");
  EXPECT_EQ(fatal["exit_code"], 1);
  EXPECT_EQ(fatal["@message"], fatal["error"]);
  EXPECT_THAT(fatal["error"].get<std::string>(), HasSubstr("OSTREL_IO_DB_HOST"));
  EXPECT_FALSE(PidFileExists());
}

TEST_F(ServerProcessTest, EnvironmentCheckFailureIsFatal) {
  auto env = Env();
  env["OSTREL_IO_AUTH_TOKEN"] = "short";
  env["OSTREL_IO_PORT"] = "70000";
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["code"], "DB_CONFIG_MISSING");
  EXPECT_EQ(events.back()["error"], "configuration validation failed:\n"
                                    "  - OSTREL_IO_AUTH_TOKEN: must be at least 32 characters, got 5\n"
                                    "  - OSTREL_IO_PORT: must be between 1-65535, got 70000");
  EXPECT_THAT(server->out_text(), HasSubstr("invalid configuration"));
}

TEST_F(ServerProcessTest, NoEventLinesUnlessSwitchedOnExactly) {
  for (const char* value : {"true", "01", "1 ", ""}) {
    SCOPED_TRACE(std::string("OSTREL_IO_SIDECAR_EVENTS=") + value);
    auto env = Env();
    env["OSTREL_IO_SIDECAR_EVENTS"] = value;
    auto server = Start(env);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Wait(), 1);
    EXPECT_EQ(server->ErrText(), "");
    EXPECT_THAT(server->out_text(), HasSubstr("Starting Ostrel I/O server"));
  }
}

TEST_F(ServerProcessTest, EnvFilesOfTheWorkingDirectoryApply) {
  dir_.WriteFile(".env", "OSTREL_IO_DB_MODE=static\n");
  dir_.WriteFile(".env.local", "OSTREL_IO_DB_MODE='Static'\n");
  auto server = Start(Env());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1]["db_mode"], "Static");
  // The version is the build's, not a placeholder, with the revision of
  // the sources it was built from (not of an older configure).
  EXPECT_EQ(events[1]["server_version"], ExpectedVersion());
  EXPECT_THAT(std::string(OSTREL_EXPECTED_VERSION), ::testing::StartsWith("0."));
  EXPECT_EQ(events[1]["@message"], "ostrel-server v" + ExpectedVersion() + " (Static mode)");
}

TEST_F(ServerProcessTest, EnvFileCannotSwitchEventLinesOn) {
  // Event lines are the launcher's choice: a file in the working directory
  // does not turn them on.
  dir_.WriteFile(".env", "export OSTREL_IO_SIDECAR_EVENTS=1\n");
  auto env = Env();
  env.erase("OSTREL_IO_SIDECAR_EVENTS");
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_TRUE(server->Events().empty());
  EXPECT_THAT(server->out_text(), HasSubstr("Starting Ostrel I/O server"));
}

TEST_F(ServerProcessTest, UnreadableEnvFileWarnsAndStartGoesOn) {
  fs::create_directory(dir_.Path("envdir"));
  auto env = Env();
  env["OSTREL_IO_ENV_FILE"] = dir_.Path("envdir").string();
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  ASSERT_FALSE(server->err_lines().empty());
  EXPECT_EQ(server->err_lines()[0],
            "ostrel-server: warning: loading env file: read " + dir_.Path("envdir").string() +
                ": is a directory");
  EXPECT_EQ(server->Events().at(0)["phase"], "env_loaded");
}

TEST_F(ServerProcessTest, LockFailureOtherThanRunningIsFatal) {
  dir_.WriteFile("home", "not a directory");
  auto env = Env();
  env["OSTREL_IO_DB_HOST"] = "127.0.0.1";  // never reached
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_EQ(events.size(), 3u) << server->ErrText();
  EXPECT_EQ(events[2]["type"], "fatal");
  EXPECT_EQ(events[2]["code"], "LOCK_ACQUIRE_FAILED");
  EXPECT_EQ(events[2]["error"], "create runtime dir: mkdir " + dir_.Path("home").string() + ": not a directory");
  EXPECT_EQ(events[2]["exit_code"], 1);
  EXPECT_THAT(server->out_text(), HasSubstr("Failed to acquire single-instance lock"));
}

TEST_F(ServerProcessTest, ProductionRefusesWeakDatabaseSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    std::string code, error;
  };
  const Case cases[] = {
      {"no SSL mode means disable", {}, "DB_SSL_REQUIRED",
       "sslmode=disable is not allowed in production; use 'require' or 'verify-full'"},
      {"no password anywhere", {{"OSTREL_IO_DB_SSLMODE", "prefer"}}, "DB_CONFIG_MISSING",
       "Database password is required in production. Set OSTREL_IO_DB_PASSWORD or use pgpass."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env();
    env["OSTREL_IO_ENV"] = "Production";
    env["OSTREL_IO_DB_HOST"] = "127.0.0.1";
    for (const auto& [k, v] : c.changes) env[k] = v;
    auto server = Start(env);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Wait(), 1);
    std::vector<nlohmann::json> events = server->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["code"], c.code);
    EXPECT_EQ(events.back()["error"], c.error);
    EXPECT_FALSE(PidFileExists()) << "refused before the lock";
  }
}

TEST_F(ServerProcessTest, ConsoleLoggingInDevelopment) {
  auto server = Start(Env());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  std::istringstream lines(server->out_text());
  std::string first;
  ASSERT_TRUE(std::getline(lines, first));
  EXPECT_THAT(first, ::testing::MatchesRegex(
                         "[0-9]{2}:[0-9]{2}:[0-9]{2} INF Logging initialized level=info environment=development"));
  EXPECT_THAT(server->out_text(), HasSubstr("INF Starting Ostrel I/O server"));
}

TEST_F(ServerProcessTest, ProductionWritesJsonAndRaisesDebugToInfo) {
  auto env = Env();
  env["K_SERVICE"] = "assistant";
  env["K_REVISION"] = "assistant-00042";
  env["LOG_LEVEL"] = "debug";
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);

  std::istringstream lines(server->out_text());
  std::string warning;
  ASSERT_TRUE(std::getline(lines, warning));
  // Written before the JSON output is installed.
  EXPECT_THAT(warning, HasSubstr("DEBUG level disabled in production for performance"));
  EXPECT_THAT(warning, HasSubstr("requested_level=debug"));
  EXPECT_THAT(warning, HasSubstr("enforced_level=info"));

  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_NE(j["level"], "debug");
    EXPECT_NE(j["level"], "trace");
    records.push_back(std::move(j));
  }
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0]["message"], "Logging initialized");
  EXPECT_EQ(records[0]["environment"], "production");
  EXPECT_EQ(records[1]["message"], "Starting Ostrel I/O server");
  for (const nlohmann::json& r : records) {
    EXPECT_EQ(r["service"], "ostrel-server");
    EXPECT_EQ(r["version"], ExpectedVersion());
    EXPECT_EQ(r["k8s_service"], "assistant");
    EXPECT_EQ(r["k8s_revision"], "assistant-00042");
  }
}

// Starts against a fresh database of the test cluster.
class StaticServerTest : public ostrel::testing::PgTest {
 protected:
  std::map<std::string, std::string> Env() {
    port_ = FreePort();
    return ostrel::testing::StaticServerEnv(params(), dir_.path(), port_, kToken);
  }
  std::unique_ptr<ServerProcess> Start(const std::map<std::string, std::string>& env) {
    auto p = ServerProcess::Start({.program = kServerPath, .env = env, .cwd = dir_.path(), .timeout = 60s});
    EXPECT_NE(p, nullptr) << "could not start " << kServerPath;
    return p;
  }
  // Starts and waits for "ready".
  std::unique_ptr<ServerProcess> StartReady(const std::map<std::string, std::string>& env) {
    auto p = Start(env);
    if (p) {
      ::testing::AssertionResult ready = p->WaitForEvent("ready");
      EXPECT_TRUE(ready) << "standard output:\n" << p->out_text();
    }
    return p;
  }
  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(10);
    return client.Get(path, headers);
  }
  std::string PidFile() const { return dir_.ReadFile("home/run/server.pid"); }
  bool PidFileExists() const { return fs::exists(dir_.Path("home/run/server.pid")); }

  ostrel::testing::TempDir dir_;
  int port_ = 0;
};

// The front's answers that do not depend on the start mode, on the running
// server: a wrong method on /rpc and the streams, and request bodies beyond
// what each route takes, refused before they are read.
TEST_F(StaticServerTest, WrongMethodsAndOversizedBodies) {
  auto server = StartReady(Env());
  ASSERT_TRUE(server);
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + kToken}};

  auto get_rpc = Get("/rpc", bearer);
  ASSERT_TRUE(get_rpc);
  EXPECT_EQ(get_rpc->status, 400);
  EXPECT_EQ(get_rpc->body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"method must be POST"}})"
                           "\n");
  httplib::Client client("127.0.0.1", port_);
  auto post_events = client.Post("/api/events", bearer);
  ASSERT_TRUE(post_events);
  EXPECT_EQ(post_events->status, 405);
  EXPECT_EQ(post_events->body, "");

  const int64_t before = front::probe::ResidentKiB(server->pid());
  struct Case {
    std::string path;
    bool with_token;
    std::string status_line;
  };
  const Case cases[] = {
      {"/rpc", true, "HTTP/1.1 200"},          {"/health", false, "HTTP/1.1 413"},
      {"/ready", false, "HTTP/1.1 413"},       {"/api/events", true, "HTTP/1.1 413"},
      {"/webhook/telegram/acc", false, "HTTP/1.1 413"}, {"/webhook/slack/acc", false, "HTTP/1.1 413"},
      {"/nowhere", true, "HTTP/1.1 413"},      {"/rpc", false, "HTTP/1.1 401"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const std::string got = front::probe::RawExchange(
          port_,
          "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (c.with_token ? auth + "\r\n" : "") +
              "Content-Length: " + std::to_string(100 << 20),
          /*sent=*/8 << 20);
      EXPECT_THAT(got, ::testing::StartsWith(c.status_line));
      // The rest of the body is never read: the connection closes.
      EXPECT_THAT(got, HasSubstr("Connection: close"));
      if (c.path == "/rpc" && c.with_token) {
        EXPECT_THAT(got, HasSubstr(R"("message":"request body too large")"));
      }
    }
  }
  // Nothing of the bodies was kept (each would have been megabytes).
  const int64_t after = front::probe::ResidentKiB(server->pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 16 << 10) << "KiB before " << before << ", after " << after;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

TEST_F(StaticServerTest, StartsServesAndStopsInOrder) {
  auto server = StartReady(Env());
  ASSERT_TRUE(server);
  EXPECT_EQ(PidFile(), std::to_string(server->pid()) + "\n");

  auto health = Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  nlohmann::json body = nlohmann::json::parse(health->body);
  EXPECT_EQ(body["service"], "ostrel-server");
  EXPECT_EQ(body["mode"], "static");
  EXPECT_EQ(body["status"], body["config"]["status"]);
  EXPECT_GT(body["config"]["total_keys"].get<int>(), 0);
  EXPECT_TRUE(health->body.starts_with(R"({"config":{"status":)")) << health->body;

  auto ready = Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"ready":true})");

  struct Case {
    std::string name, path;
    httplib::Headers headers;
    int want;
  };
  const Case cases[] = {
      {"no token", "/rpc", {}, 401},
      {"wrong token", "/rpc", {{"Authorization", "Bearer not-the-token"}}, 401},
      {"foreign host", "/health", {{"Host", "evil.example"}}, 403},
      {"foreign host with the token", "/rpc", {{"Host", "evil.example"}, {"Authorization", std::string("Bearer ") + kToken}}, 403},
      {"unknown path with the token", "/nothing-here", {{"Authorization", std::string("Bearer ") + kToken}}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get(c.path, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
  }

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  std::vector<nlohmann::json> events = server->Events();
  EXPECT_THAT(EventKinds(events),
              ::testing::ElementsAre("status:env_loaded", "version", "status:lock_acquired",
                                     "status:db_connecting", "status:db_ready", "status:db_migrating",
                                     "status:services_booting", "status:http_binding", "ready", "stopping",
                                     "stopped"));
  const nlohmann::json& ready_event = events[8];
  EXPECT_EQ(ready_event["address"], "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(ready_event["pid"], server->pid());
  EXPECT_EQ(ready_event["@message"], "Server ready on 127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(events[9]["reason"], "terminated");
  EXPECT_EQ(events[10]["exit_code"], 0);
  EXPECT_EQ(events[1]["@message"], "ostrel-server v" + ExpectedVersion() + " ( mode)");
  for (const std::string& line : server->err_lines()) {
    // Keys in byte order: the common ones lead.
    EXPECT_TRUE(line.starts_with(R"({"@message":)")) << line;
  }
  EXPECT_FALSE(PidFileExists());
  EXPECT_TRUE(fs::exists(dir_.Path("home/run/server.lock")));
  // The token never reaches the log in the clear.
  EXPECT_THAT(server->out_text(), ::testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(server->out_text(), HasSubstr("Bearer token authentication enabled"));
}

TEST_F(StaticServerTest, ChatThroughTheAPIAndTheStreamTokenStaysOutOfTheLog) {
  auto env = Env();
  env["LOG_LEVEL"] = "debug";  // request lines are logged at debug
  auto server = StartReady(env);
  ASSERT_TRUE(server);
  const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + kToken}};
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30);

  auto sent = client.Post("/rpc", bearer,
                          R"({"jsonrpc":"2.0","id":1,"method":"chat.send","params":{"body":"hello"}})",
                          "application/json");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  const nlohmann::json accepted = nlohmann::json::parse(sent->body);
  const std::string run_id = accepted["result"].value("runId", "");
  ASSERT_FALSE(run_id.empty()) << sent->body;

  // Without an LLM the no-model runner answers.
  auto waited = client.Post("/rpc", bearer,
                            R"({"jsonrpc":"2.0","id":2,"method":"run.wait","params":{"runId":")" + run_id +
                                R"(","timeoutMs":20000}})",
                            "application/json");
  ASSERT_TRUE(waited);
  ostrel::testing::RecordTrace("API answers", sent->body + "\n" + waited->body);
  const nlohmann::json outcome = nlohmann::json::parse(waited->body);
  EXPECT_EQ(outcome["result"]["status"], "completed") << waited->body;
  // The answer names what this system has for setting a provider up.
  EXPECT_THAT(waited->body, HasSubstr("Settings page, or with config.set"));
  EXPECT_THAT(waited->body, ::testing::Not(HasSubstr("ostrel config set")));

  // The session stream takes its token from the query; the client leaves
  // after the first bytes.
  httplib::Client streamer("127.0.0.1", port_);
  streamer.set_read_timeout(10);
  bool got_bytes = false;
  auto streamed = streamer.Get("/api/stream?session=agent:default:web:default&token=" + std::string(kToken),
                               [&](const char*, size_t) {
                                 got_bytes = true;
                                 return false;
                               });
  EXPECT_TRUE(got_bytes);

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0);
  EXPECT_THAT(server->out_text(), ::testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(server->out_text(), HasSubstr("token=[REDACTED]"));
}

// The smallest pool still serves queries: the listeners the server holds
// for its whole life have connections of their own.
TEST_F(StaticServerTest, SmallestPoolServesQueries) {
  auto env = Env();
  env["OSTREL_IO_DB_MAX_CONNS"] = "1";
  auto server = StartReady(env);
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(5);
  const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + kToken}};
  for (const char* method : {"session.list", "config.list", "session.list"}) {
    SCOPED_TRACE(method);
    auto res = client.Post("/rpc", bearer,
                           std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":{}})",
                           "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ostrel::testing::RecordTrace("API answers", res->body);  // searched for secrets with the server's output
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(nlohmann::json::parse(res->body).contains("result")) << res->body;
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

TEST_F(StaticServerTest, InterruptStopsWithItsReason) {
  auto server = StartReady(Env());
  ASSERT_TRUE(server);
  server->Signal(SIGINT);
  ASSERT_EQ(server->Wait(), 0);
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["reason"], "interrupt");
  EXPECT_EQ(events.back()["type"], "stopped");
  EXPECT_FALSE(PidFileExists());
}

TEST_F(StaticServerTest, SecondServerOnTheSameHomeIsRefused) {
  auto first = StartReady(Env());
  ASSERT_TRUE(first);
  auto second = Start(Env());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(), 1);
  std::vector<nlohmann::json> events = second->Events();
  EXPECT_THAT(EventKinds(events), ::testing::ElementsAre("status:env_loaded", "version", "fatal"));
  EXPECT_EQ(events.back()["code"], "INSTANCE_ALREADY_RUNNING");
  EXPECT_EQ(events.back()["error"], "Another Ostrel I/O server is already running for this user.");
  EXPECT_THAT(second->out_text(),
              HasSubstr("Another Ostrel I/O server is already running for this user. Only one instance is allowed."));

  // The first server is untouched and still stops in order.
  EXPECT_EQ(PidFile(), std::to_string(first->pid()) + "\n");
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_FALSE(PidFileExists());
}

TEST_F(StaticServerTest, KilledServerLeavesPidFileAndNextStartTakesOver) {
  auto killed = StartReady(Env());
  ASSERT_TRUE(killed);
  const pid_t killed_pid = killed->pid();
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait(), 128 + SIGKILL);
  EXPECT_EQ(PidFile(), std::to_string(killed_pid) + "\n");

  auto next = StartReady(Env());
  ASSERT_TRUE(next);
  EXPECT_EQ(PidFile(), std::to_string(next->pid()) + "\n");
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(StaticServerTest, FatalStartsNameTheirCode) {
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  const int closed_port = FreePort();
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    std::string code;
    std::string last_phase;  // the phase reported before the fatal line
    std::string error_part;
  };
  const Case cases[] = {
      {"database down", {{"OSTREL_IO_DB_PORT", std::to_string(closed_port)}, {"OSTREL_IO_DB_HOST", "127.0.0.1"}},
       "DB_CONNECT_FAILED", "db_connecting", "ping postgres"},
      {"token with a trailing blank", {{"OSTREL_IO_AUTH_TOKEN", std::string(kToken) + " "}},
       "AUTH_TOKEN_INVALID", "services_booting", "must not have leading or trailing whitespace"},
      {"token with few distinct characters", {{"OSTREL_IO_AUTH_TOKEN", std::string(40, 'x') + "abc"}},
       "AUTH_TOKEN_INVALID", "services_booting", "too few unique characters: got 4, minimum 8"},
      {"port taken", {{"OSTREL_IO_PORT", std::to_string(held.port())}}, "PORT_BIND_FAILED", "http_binding",
       "address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env();
    for (const auto& [k, v] : c.changes) env[k] = v;
    auto server = Start(env);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Wait(), 1) << server->out_text();
    std::vector<nlohmann::json> events = server->Events();
    ASSERT_GE(events.size(), 2u) << server->ErrText();
    const nlohmann::json& fatal = events.back();
    EXPECT_EQ(fatal["type"], "fatal");
    EXPECT_EQ(fatal["code"], c.code);
    EXPECT_EQ(fatal["exit_code"], 1);
    EXPECT_THAT(fatal["error"].get<std::string>(), HasSubstr(c.error_part));
    EXPECT_EQ(events[events.size() - 2]["phase"], c.last_phase);
    for (const nlohmann::json& e : events) EXPECT_NE(e["type"], "ready");
    // A fatal start skips the shutdown: the pid file stays for the next start.
    EXPECT_TRUE(PidFileExists());
  }
}

TEST_F(StaticServerTest, SchemaPreparationFailureIsFatal) {
  // A database the password role may only connect to: it cannot install the
  // extensions or create the tables.
  Result<std::unique_ptr<ostrel::testing::PgDatabase>> locked = ostrel::testing::PgDatabase::Create(
      cluster(), {.name_hint = "locked", .owned_by_password_role = false});
  ASSERT_TRUE(locked) << locked.error().message();
  const ostrel::testing::PgParams p = (*locked)->PasswordParams();
  auto env = Env();
  env["OSTREL_IO_DB_NAME"] = p.dbname;
  env["OSTREL_IO_DB_USER"] = p.user;
  env["OSTREL_IO_DB_PASSWORD"] = p.password;
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1) << server->out_text();
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["code"], "DB_MIGRATION_FAILED");
  EXPECT_EQ(events[events.size() - 2]["phase"], "db_migrating");
  EXPECT_THAT(server->out_text(), HasSubstr("Database preparation failed"));
}


// Reads a session's live event stream on its own thread and keeps the
// events (the "data" of each frame).
class SessionStream {
 public:
  SessionStream(int port, const std::string& session) : client_("127.0.0.1", port) {
    client_.set_read_timeout(120);
    thread_ = std::thread([this, session] {
      client_.Get("/api/stream?session=" + session + "&token=" + kToken, [this](const char* data, size_t n) {
        std::lock_guard lock{mu_};
        connected_ = true;
        buffer_.append(data, n);
        for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
          std::istringstream frame(buffer_.substr(0, end));
          buffer_.erase(0, end + 2);
          for (std::string line; std::getline(frame, line);) {
            if (line.rfind("data: ", 0) == 0) events_.push_back(nlohmann::json::parse(line.substr(6)));
          }
        }
        changed_.notify_all();
        return !stop_;
      });
      std::lock_guard lock{mu_};
      connected_ = true;  // also when the stream could not be had: waits end
      changed_.notify_all();
    });
  }
  ~SessionStream() {
    {
      std::lock_guard lock{mu_};
      stop_ = true;
    }
    client_.stop();
    thread_.join();
  }
  [[nodiscard]] ::testing::AssertionResult WaitConnected() {
    std::unique_lock lock{mu_};
    if (changed_.wait_for(lock, 30s, [&] { return connected_; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the stream sent nothing";
  }
  // Waits for an event of `type`; returns the events so far.
  std::vector<nlohmann::json> WaitFor(const std::string& type) {
    std::unique_lock lock{mu_};
    changed_.wait_for(lock, 90s, [&] {
      for (const auto& e : events_) {
        if (e.value("type", "") == type) return true;
      }
      return false;
    });
    return events_;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool connected_ = false;            // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
  std::string buffer_;                // guarded by mu_
  std::vector<nlohmann::json> events_;  // guarded by mu_
  std::thread thread_;                // last: joined before the rest goes
};

// The coding agent answers chats once the provider is configured through
// the API, without a restart.
class CoderServerTest : public StaticServerTest {
 protected:
  static constexpr const char* kSession = "agent:default:web:default";

  void SetUp() override {
    StaticServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(openai_.Start(), ostrel::testing::IsOk());
    auto env = Env();
    env["OSTREL_IO_CONFIG_ENCRYPTION_KEY"] = std::string(32, 'k');
    AddEnv(env);
    server_ = StartReady(env);
    ASSERT_TRUE(server_);
    rpc_.emplace(port_, kToken);
    for (const auto& [key, value] : std::map<std::string, std::string>{{"llm.openai.model", "gpt-test"},
                                                                       {"llm.openai.base_url", openai_.base_url()},
                                                                       {"llm.openai.api_key", "sk-test"}}) {
      const nlohmann::json set = rpc_->Call("config.set", {{"key", key}, {"value", value}});
      ASSERT_FALSE(set.contains("error")) << set.dump();
    }
    // The change is applied on the thread that publishes it; the log says
    // when the coding agent (or the base runner) took over.
    ASSERT_TRUE(server_->WaitForOut(coder_ ? "Coder agent rebuilt after config change"
                                           : "Base runner rebuilt after config change"));
  }
  // What a fixture adds to the server's environment; the fake runs by then.
  virtual void AddEnv(std::map<std::string, std::string>& env) { (void)env; }
  // The tool loop instead of the coding agent.
  void UseLoopRunner(std::map<std::string, std::string>& env) {
    env["OSTREL_IO_RUNNER"] = "loop";
    env["OSTREL_IO_CODER"] = "false";
    coder_ = false;
  }
  // Sends `body` and waits for its run; the run's outcome.
  nlohmann::json Turn(const std::string& body, int timeout_ms = 60000) {
    const nlohmann::json sent = rpc_->Call("chat.send", {{"body", body}});
    EXPECT_FALSE(sent.contains("error")) << sent.dump();
    return rpc_->Call("run.wait", {{"runId", sent["result"]["runId"]}, {"timeoutMs", timeout_ms}})["result"];
  }
  // The tool results the model was sent, by call id.
  std::map<std::string, std::string> ToolResults() {
    std::map<std::string, std::string> results;
    for (const ostrel::testing::RecordedRequest& r : openai_.requests()) {
      for (const nlohmann::json& m : r.Json().value("messages", nlohmann::json::array())) {
        if (m.value("role", "") == "tool") results[m.value("tool_call_id", "")] = m["content"].dump();
      }
    }
    return results;
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0);
    }
    StaticServerTest::TearDown();
  }
  std::vector<nlohmann::json> Chat(const std::string& body, const std::string& until) {
    SessionStream stream(port_, kSession);
    EXPECT_TRUE(stream.WaitConnected());
    const nlohmann::json sent = rpc_->Call("chat.send", {{"body", body}});
    EXPECT_FALSE(sent.contains("error")) << sent.dump();
    return stream.WaitFor(until);
  }
  static std::vector<std::string> Types(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> types;
    for (const auto& e : events) {
      if (e["type"] != "text.delta" || types.empty() || types.back() != "text.delta") types.push_back(e["type"]);
    }
    return types;
  }
  static nlohmann::json First(const std::vector<nlohmann::json>& events, const std::string& type) {
    for (const auto& e : events) {
      if (e["type"] == type) return e;
    }
    return nullptr;
  }
  static ostrel::testing::FakeOpenAI::Reply WriteHello() {
    return ostrel::testing::FakeOpenAI::Calls(
        {{.id = "call_0", .name = "write", .arguments = R"({"path":"hello.txt","content":"Hello!"})"}});
  }

  ostrel::testing::FakeOpenAI openai_{ostrel::testing::FakeOpenAI::Options{.api_key = "sk-test"}};
  std::unique_ptr<ServerProcess> server_;
  std::optional<ostrel::testing::RpcClient> rpc_;
  bool coder_ = true;  // the coding agent answers; false: the tool loop
};

TEST_F(CoderServerTest, WriteCallAndAnswerStreamAndStay) {
  ostrel::testing::FakeOpenAI::Reply call = WriteHello();
  call.transport.end_delay = std::chrono::milliseconds(2);  // the body ends a moment after [DONE]
  openai_.Enqueue(call);
  openai_.Enqueue(ostrel::testing::FakeOpenAI::Text(
      "Done.", ostrel::testing::FakeOpenAI::Usage{.prompt_tokens = 50, .completion_tokens = 3}));
  const std::vector<nlohmann::json> events = Chat("Write hello.txt", "run.completed");

  EXPECT_EQ(dir_.ReadFile(".ostrel/workspace/hello.txt"), "Hello!");
  EXPECT_THAT(Types(events), ::testing::ElementsAre("run.started", "agent.turn.start", "tool.start", "tool.end",
                                                    "text.delta", "agent.turn.end", "run.completed"));
  const nlohmann::json end = First(events, "tool.end");
  EXPECT_EQ(end["payload"]["tool_name"], "write");
  EXPECT_EQ(end["payload"]["call_id"], "call_0");
  EXPECT_EQ(end["payload"]["success"], true);
  const nlohmann::json done = First(events, "run.completed");
  EXPECT_TRUE(done["payload"]["duration_ms"].is_number());
  EXPECT_EQ(done["payload"]["input_tokens"], 50);  // the answer's turn
  EXPECT_EQ(done["payload"]["output_tokens"], 3);
  // The answer came over the connection the tool call's stream left.
  const std::vector<ostrel::testing::RecordedRequest> asked = openai_.requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0].remote_port, asked[1].remote_port);

  const nlohmann::json session = rpc_->Call("session.get", {{"session_key", kSession}});
  const std::string text = session.dump();
  EXPECT_THAT(text, HasSubstr("Write hello.txt"));
  EXPECT_THAT(text, HasSubstr("tool_use"));
  EXPECT_THAT(text, HasSubstr("tool_result"));
  EXPECT_THAT(text, HasSubstr("Done."));
}

// The conversation a message goes to is the one its "sessionKey" names, the
// name chat.send answers it under, when the params have no "session_key":
// a client that copies the answer's member into its next call stays in
// that conversation, and the default one is left alone.
TEST_F(CoderServerTest, TheAnsweredSessionKeyNamesTheConversationOfTheNextMessage) {
  constexpr const char* kOwn = "agent:default:web:newcomer1";
  auto send = [&](const nlohmann::json& params) {
    const nlohmann::json sent = rpc_->Call("chat.send", params);
    EXPECT_FALSE(sent.contains("error")) << sent.dump();
    const nlohmann::json done =
        rpc_->Call("run.wait", {{"runId", sent["result"].value("runId", "")}, {"timeoutMs", 60000}})["result"];
    EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
    return sent["result"];
  };
  openai_.Enqueue(ostrel::testing::FakeOpenAI::Text("first answer"));
  const nlohmann::json first = send({{"body", "first turn"}, {"session_key", kOwn}});
  ASSERT_EQ(first.value("sessionKey", ""), kOwn);
  openai_.Enqueue(ostrel::testing::FakeOpenAI::Text("second answer"));
  EXPECT_EQ(send({{"body", "second turn with camelCase"}, {"sessionKey", first["sessionKey"]}}).value("sessionKey", ""),
            kOwn);

  const std::string own = rpc_->Call("session.get", {{"session_key", kOwn}})["result"].dump();
  EXPECT_THAT(own, HasSubstr("first turn"));
  EXPECT_THAT(own, HasSubstr("second turn with camelCase"));
  const nlohmann::json fallback = rpc_->Call("session.get", {{"session_key", kSession}})["result"];
  EXPECT_TRUE(fallback.value("is_new", false)) << fallback.dump();
  // The model was asked the second turn with the first one before it.
  bool asked = false;
  for (const ostrel::testing::RecordedRequest& r : openai_.requests()) {
    if (r.body.find("second turn with camelCase") == std::string::npos) continue;
    asked = true;
    EXPECT_THAT(r.body, HasSubstr("first answer"));
  }
  EXPECT_TRUE(asked);
}

TEST_F(CoderServerTest, RefusedSecondReplyFailsTheRunAndKeepsTheCall) {
  openai_.Enqueue(WriteHello());
  openai_.Enqueue(ostrel::testing::FakeOpenAI::Refusal(400, "bad request"));
  const std::vector<nlohmann::json> events = Chat("Write hello.txt", "run.failed");

  const nlohmann::json failed = First(events, "run.failed");
  ASSERT_FALSE(failed.is_null()) << nlohmann::json(events).dump();
  EXPECT_TRUE(failed["payload"]["duration_ms"].is_number());
  EXPECT_EQ(dir_.ReadFile(".ostrel/workspace/hello.txt"), "Hello!");
  const std::string text = rpc_->Call("session.get", {{"session_key", kSession}}).dump();
  EXPECT_THAT(text, HasSubstr("Write hello.txt"));
  EXPECT_THAT(text, HasSubstr("tool_use"));
  EXPECT_THAT(text, HasSubstr("tool_result"));
}

// The reply is stored with the run's completion, or neither is: a reply
// the database refuses fails the run, and run.wait says why.
TEST_F(CoderServerTest, AReplyTheSessionCannotStoreFailsTheRun) {
  ASSERT_THAT(db().Exec("CREATE FUNCTION refuse_reply() RETURNS trigger AS $$ BEGIN "
                        "IF NEW.content::text LIKE '%Unstorable%' THEN RAISE EXCEPTION 'no room for the reply'; END IF; "
                        "RETURN NEW; END $$ LANGUAGE plpgsql"),
              ostrel::testing::IsOk());
  ASSERT_THAT(db().Exec("CREATE TRIGGER refuse_reply BEFORE INSERT ON session_messages "
                        "FOR EACH ROW EXECUTE FUNCTION refuse_reply()"),
              ostrel::testing::IsOk());
  auto turn = [&](const std::string& body, const std::string& reply) {
    openai_.Enqueue(ostrel::testing::FakeOpenAI::Text(reply));
    const nlohmann::json sent = rpc_->Call("chat.send", {{"body", body}});
    EXPECT_FALSE(sent.contains("error")) << sent.dump();
    const nlohmann::json waited =
        rpc_->Call("run.wait", {{"runId", sent["result"]["runId"]}, {"timeoutMs", 60000}});
    EXPECT_FALSE(waited.contains("error")) << waited.dump();
    return waited["result"];
  };

  const nlohmann::json refused = turn("Say something", "Unstorable answer.");
  EXPECT_EQ(refused["status"], "failed") << refused.dump();
  EXPECT_THAT(refused["error"].dump(), HasSubstr("no room for the reply"));
  EXPECT_THAT(rpc_->Call("session.get", {{"session_key", kSession}}).dump(), ::testing::Not(HasSubstr("Unstorable")));

  // The next turn is stored and completes.
  const nlohmann::json stored = turn("Again", "Stored answer.");
  EXPECT_EQ(stored["status"], "completed") << stored.dump();
  EXPECT_THAT(rpc_->Call("session.get", {{"session_key", kSession}}).dump(), HasSubstr("Stored answer."));
}

// Compaction settings with which the coding agent would refuse every run are
// refused as they are set, through config.set and config.set_many alike,
// with the reason; the settings stay as they were and chats go on.
TEST_F(CoderServerTest, CompactionSettingsThatWouldBreakEveryRunAreRefusedWithTheReason) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"compaction.reserve_tokens", "2048"},
                                   {"compaction.context_window", "10000"}}) {
    const nlohmann::json set = rpc_->Call("config.set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(set.contains("result")) << set.dump();
  }
  struct Case {
    std::string name;
    std::string method;
    nlohmann::json params;
    std::string reason;
  };
  const std::string automatic =
      "compaction.reserve_tokens: 0 (automatic) reserves 16384 tokens, which is not less than "
      "compaction.context_window (10000)";
  const Case cases[] = {
      {"automatic reserve over the window", "config.set", {{"key", "compaction.reserve_tokens"}, {"value", "0"}},
       automatic},
      {"window not above the reserve", "config.set", {{"key", "compaction.context_window"}, {"value", "2000"}},
       "compaction.context_window: must be 0 (automatic) or more than the reserved 2048 tokens"},
      {"in a batch", "config.set_many",
       {{"items", nlohmann::json::array({{{"key", "compaction.reserve_tokens"}, {"value", "0"}}})}}, automatic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json refused = rpc_->Call(c.method, c.params);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"].value("code", 0), -32602) << refused.dump();
    EXPECT_THAT(refused["error"].value("message", ""), HasSubstr(c.reason));
  }
  const nlohmann::json got = rpc_->Call("config.get", {{"key", "compaction.reserve_tokens"}});
  EXPECT_EQ(got["result"]["item"]["effective_value"], "2048") << got.dump();

  openai_.Enqueue(ostrel::testing::FakeOpenAI::Text("Still answering."));
  const nlohmann::json sent = rpc_->Call("chat.send", {{"body", "Are you there?"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  const nlohmann::json waited = rpc_->Call("run.wait", {{"runId", sent["result"]["runId"]}, {"timeoutMs", 60000}});
  EXPECT_EQ(waited["result"]["status"], "completed") << waited.dump();
}

// With the window automatic, a reserve as large as the window the server
// uses for the model (an unknown one is taken to have 128,000 tokens) is
// refused with the reason, as it would leave no room for the conversation.
TEST_F(CoderServerTest, AReserveNotBelowTheModelsWindowIsRefused) {
  const nlohmann::json refused =
      rpc_->Call("config.set", {{"key", "compaction.reserve_tokens"}, {"value", "150001"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"].value("code", 0), -32602) << refused.dump();
  EXPECT_THAT(refused["error"].value("message", ""),
              HasSubstr("compaction.reserve_tokens: must be less than the context window of gpt-test (128000 tokens)"));
  const nlohmann::json below = rpc_->Call("config.set", {{"key", "compaction.reserve_tokens"}, {"value", "20000"}});
  EXPECT_TRUE(below.contains("result")) << below.dump();
}

// The command time limit of the coding agent is a setting of the running
// server, refused above its maximum.
TEST_F(CoderServerTest, CommandTimeLimitIsASettingWithAMaximum) {
  const nlohmann::json refused = rpc_->Call("config.set", {{"key", "coder.exec_timeout_max"}, {"value", "7200"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_THAT(refused["error"].dump(), HasSubstr("exceeds maximum 3600"));
  const nlohmann::json set = rpc_->Call("config.set", {{"key", "coder.exec_timeout_max"}, {"value", "30"}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  const nlohmann::json got = rpc_->Call("config.get", {{"key", "coder.exec_timeout_max"}});
  EXPECT_EQ(got["result"]["item"]["effective_value"], "30") << got.dump();
}

// The coding agent's workspace given with a tilde: the tools work in the
// home directory's folder, the one the prompt names.
class CoderWorkspaceServerTest : public CoderServerTest {
 protected:
  void AddEnv(std::map<std::string, std::string>& env) override {
    fs::create_directories(dir_.Path("proj"));  // HOME is the test's directory
    env["OSTREL_CODER_WORKSPACE"] = "~/proj";
  }
};

TEST_F(CoderWorkspaceServerTest, ATildeWorkspaceIsInTheHomeDirectory) {
  openai_.Enqueue(WriteHello());
  openai_.Enqueue(ostrel::testing::FakeOpenAI::Text("Done."));
  EXPECT_EQ(Turn("Write hello.txt")["status"], "completed");

  ASSERT_TRUE(fs::exists(dir_.Path("proj/hello.txt"))) << server_->out_text();
  EXPECT_EQ(dir_.ReadFile("proj/hello.txt"), "Hello!");
  EXPECT_FALSE(fs::exists(dir_.Path("~"))) << "nothing under the server's working directory";
  const std::vector<ostrel::testing::RecordedRequest> asked = openai_.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_THAT(asked[0].Json()["messages"][0]["content"].get<std::string>(),
              HasSubstr("- Workspace root: " + dir_.Path("proj").string() + "\n"));
}

// A tilde workspace set in the settings for a folder that does not exist yet
// is made in the home directory, where the tools work and which the prompt
// names; one that cannot be made is refused with the reason.
TEST_F(CoderServerTest, ASettingsWorkspaceNotYetMadeIsMadeInTheHomeDirectory) {
  dir_.WriteFile("afile", "x");
  const nlohmann::json refused = rpc_->Call("config.set", {{"key", "coder.workspace_dir"}, {"value", "~/afile/sub"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_THAT(refused["error"].value("message", ""), HasSubstr("not a directory: " + dir_.Path("afile").string()));

  const nlohmann::json set = rpc_->Call("config.set", {{"key", "coder.workspace_dir"}, {"value", "~/proj2"}});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  // The rebuilt coding agent makes it.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return fs::is_directory(dir_.Path("proj2")); }, 30s))
      << server_->out_text();
  openai_.Enqueue(WriteHello());
  openai_.Enqueue(ostrel::testing::FakeOpenAI::Text("Done."));
  EXPECT_EQ(Turn("Write hello.txt")["status"], "completed");

  EXPECT_EQ(dir_.ReadFile("proj2/hello.txt"), "Hello!") << server_->out_text();
  EXPECT_FALSE(fs::exists(dir_.Path("~"))) << "nothing under the server's working directory";
  const std::vector<ostrel::testing::RecordedRequest> asked = openai_.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_THAT(asked.back().Json()["messages"][0]["content"].get<std::string>(),
              HasSubstr("- Workspace root: " + dir_.Path("proj2").string() + "\n"));
}

// The tool loop's file tools on a FIFO: each call fails at once, the run
// answers, and the server stops as usual.
class LoopServerTest : public CoderServerTest {
 protected:
  void AddEnv(std::map<std::string, std::string>& env) override { UseLoopRunner(env); }
};

TEST_F(LoopServerTest, FileToolsOnAFifoFailAtOnce) {
  fs::create_directories(dir_.Path(".ostrel/workspace"));
  ASSERT_EQ(::mkfifo(dir_.Path(".ostrel/workspace/p").c_str(), 0600), 0);
  using ostrel::testing::FakeOpenAI;
  openai_.Enqueue(FakeOpenAI::Calls({{.id = "call_0", .name = "read_file", .arguments = R"({"path":"p"})"}}));
  openai_.Enqueue(
      FakeOpenAI::Calls({{.id = "call_1", .name = "write_file", .arguments = R"({"path":"p","content":"x"})"}}));
  openai_.Enqueue(FakeOpenAI::Text("Done."));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Turn("Read p, then write it", 30000)["status"], "completed") << server_->out_text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // The tool loop names the calls itself; the results in call order.
  std::vector<std::string> results;
  for (const auto& [id, text] : ToolResults()) results.push_back(text);
  EXPECT_THAT(results, ::testing::ElementsAre(HasSubstr("error: read: not a regular file"),
                                              HasSubstr("error: write: open")));
}

// "judge.risk_overrides" raise the risk of the runners' built-in tools: a
// read made critical is reviewed by the judge and waits for the owner
// instead of running, for the coding agent and the tool loop alike.
// The parameter names the runner, and "_settings" when the overrides are set
// as the Settings page sets them (a JSON map through config.set) instead of
// through the environment.
class RiskOverrideServerTest : public CoderServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void AddEnv(std::map<std::string, std::string>& env) override {
    if (GetParam().starts_with("loop")) UseLoopRunner(env);
    env["JUDGE_API_KEY"] = "sk-test";
    env["JUDGE_PROVIDER"] = "openai";
    env["JUDGE_BASE_URL"] = openai_.base_url();
    env["JUDGE_MODEL"] = "judge-test";
    if (!BySettings()) env["JUDGE_RISK_OVERRIDES"] = ReadTool() + ":critical";
    fs::create_directories(dir_.Path(".ostrel/workspace"));
    dir_.WriteFile(".ostrel/workspace/notes.txt", "NOTES-NOT-FOR-THE-MODEL");
  }
  bool BySettings() const { return GetParam().ends_with("_settings"); }
  std::string ReadTool() const { return GetParam().starts_with("loop") ? "read_file" : "read"; }
};

TEST_P(RiskOverrideServerTest, ABuiltInToolMadeCriticalIsReviewed) {
  using ostrel::testing::FakeOpenAI;
  std::atomic<int> reviews{0};
  openai_.SetResponder([&](const ostrel::testing::RecordedRequest& r) {
    const nlohmann::json j = r.Json();
    if (j.value("model", "") == "judge-test") {
      ++reviews;
      return FakeOpenAI::Text(R"({"decision":"approve","reason":"reading is fine","confidence":0.95})");
    }
    if (j["messages"].back().value("role", "") == "tool") return FakeOpenAI::Text("Done.");
    return FakeOpenAI::Calls({{.id = "call_1", .name = ReadTool(), .arguments = R"({"path":"notes.txt"})"}});
  });
  if (BySettings()) {
    // What the judge could not use is refused with its reason.
    const nlohmann::json refused =
        rpc_->Call("config.set", {{"key", "judge.risk_overrides"}, {"value", R"({")" + ReadTool() + R"(":"low"})"}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_THAT(refused["error"].value("message", ""), HasSubstr("invalid risk level \"low\"")) << refused.dump();
    const nlohmann::json set = rpc_->Call(
        "config.set", {{"key", "judge.risk_overrides"}, {"value", R"({")" + ReadTool() + R"(":"critical"})"}});
    ASSERT_FALSE(set.contains("error")) << set.dump();
    ASSERT_TRUE(server_->WaitForOut("Judge risk overrides loaded")) << server_->out_text();
  }
  const nlohmann::json sent = rpc_->Call("chat.send", {{"body", "Read notes.txt"}});
  ASSERT_FALSE(sent.contains("error")) << sent.dump();

  // Approved by the judge, the critical call still waits for the owner;
  // the owner refuses it.
  nlohmann::json pending;
  ASSERT_TRUE(ostrel::testing::Eventually(
      [&] {
        const nlohmann::json all = rpc_->Call("escalation.list", {{"status", "pending"}});
        const nlohmann::json list = all.value("result", nlohmann::json::object()).value("escalations", nlohmann::json::array());
        if (list.empty()) return false;
        pending = list[0];
        return true;
      },
      30s))
      << server_->out_text();
  EXPECT_EQ(reviews.load(), 1);
  EXPECT_EQ(pending.value("tool_name", ""), ReadTool()) << pending.dump();
  const nlohmann::json resolved =
      rpc_->Call("escalation.resolve", {{"id", pending.value("id", "")}, {"decision", "denied"}});
  EXPECT_FALSE(resolved.contains("error")) << resolved.dump();
  const nlohmann::json waited =
      rpc_->Call("run.wait", {{"runId", sent["result"]["runId"]}, {"timeoutMs", 60000}})["result"];
  EXPECT_EQ(waited["status"], "completed") << waited.dump();
  for (const auto& [id, text] : ToolResults()) EXPECT_THAT(text, ::testing::Not(HasSubstr("NOTES-NOT-FOR")));
}

INSTANTIATE_TEST_SUITE_P(Runners, RiskOverrideServerTest,
                         ::testing::Values("loop", "coder", "loop_settings", "coder_settings"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace ostrel::app
