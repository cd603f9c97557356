// Runs the built ostrel-server as real child processes against the test
// cluster: the static start-up with its event lines and fatal codes, the
// HTTP front as a client sees it, the instance lock between two servers, the
// stop lines on signals, restart after a kill, the environment files and the
// logging set-up as a user would see them.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/pg.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kTimeout = 60s;
constexpr const char* kServerPath = OSTREL_SERVER_PATH;

// One server child with its standard output and standard error on pipes.
class ServerProcess {
 public:
  // Starts the server in `cwd` with `env` as its whole environment, plus the
  // sanitizer settings of this process.
  static std::unique_ptr<ServerProcess> Start(const std::map<std::string, std::string>& env,
                                              const fs::path& cwd) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name); v != nullptr && !env.contains(name)) {
        entries.push_back(std::string(name) + "=" + v);
      }
    }
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = kServerPath;
    char* argv[] = {path.data(), nullptr};
    const std::string dir = cwd.string();

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // No terminal on standard input: the server must never prompt.
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
      ::close(out[0]);
      ::close(err[0]);
      return nullptr;
    }
    return std::unique_ptr<ServerProcess>(new ServerProcess(pid, out[0], err[0]));
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads until a complete standard-error line satisfies `match`.
  [[nodiscard]] ::testing::AssertionResult WaitForErrLine(
      const std::function<bool(const std::string&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      for (; scanned_ < err_lines_.size(); ++scanned_) {
        if (match(err_lines_[scanned_])) {
          ++scanned_;
          return ::testing::AssertionSuccess();
        }
      }
      if (!ReadSome(deadline)) {
        return ::testing::AssertionFailure() << "no such line on standard error; got:\n" << ErrText()
                                             << "\nstandard output:\n" << out_text_;
      }
    }
  }

  // Waits for the event line of `type` (and `phase`, for status lines).
  [[nodiscard]] ::testing::AssertionResult WaitForEvent(const std::string& type,
                                                        const std::string& phase = "") {
    return WaitForErrLine([&](const std::string& line) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      return j.is_object() && j.value("type", "") == type && (phase.empty() || j.value("phase", "") == phase);
    });
  }

  // Reads until standard output holds `text`.
  [[nodiscard]] ::testing::AssertionResult WaitForOut(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (out_text_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) {
        return ::testing::AssertionFailure() << "standard output never held " << text << "; got:\n"
                                             << out_text_;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Reads both pipes to their end, then reaps the child. The exit status, or
  // 128 + the signal that killed it; -1 when it did not end in time.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (out_ >= 0 || err_ >= 0) {
      if (!ReadSome(deadline)) break;
    }
    if (out_ >= 0 || err_ >= 0) {
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return (out_ >= 0 || err_ >= 0) ? -1 : *exit_status_;
  }

  const std::vector<std::string>& err_lines() const { return err_lines_; }
  const std::string& out_text() const { return out_text_; }

  // The standard-error lines that are JSON objects.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> events;
    for (const std::string& line : err_lines_) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) events.push_back(std::move(j));
    }
    return events;
  }

  std::string ErrText() const {
    std::string text;
    for (const std::string& l : err_lines_) text += l + "\n";
    return text + err_partial_;
  }

 private:
  ServerProcess(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}

  // Waits for data on either pipe and reads it; false at the deadline or
  // when both pipes have ended.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0 && err_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    char buf[8192];
    if (fds[0].revents != 0) {
      ssize_t r = ::read(out_, buf, sizeof buf);
      if (r > 0) {
        out_text_.append(buf, static_cast<size_t>(r));
      } else {
        ::close(out_);
        out_ = -1;
      }
    }
    if (fds[1].revents != 0) {
      ssize_t r = ::read(err_, buf, sizeof buf);
      if (r > 0) {
        err_partial_.append(buf, static_cast<size_t>(r));
        for (size_t nl; (nl = err_partial_.find('\n')) != std::string::npos;) {
          err_lines_.push_back(err_partial_.substr(0, nl));
          err_partial_.erase(0, nl + 1);
        }
      } else {
        if (!err_partial_.empty()) err_lines_.push_back(std::move(err_partial_));
        err_partial_.clear();
        ::close(err_);
        err_ = -1;
      }
    }
    return true;
  }

  const pid_t pid_;
  int out_;
  int err_;
  std::optional<int> exit_status_;
  std::string out_text_;
  std::vector<std::string> err_lines_;
  std::string err_partial_;
  size_t scanned_ = 0;  // err_lines_ already offered to a matcher
};

// 32 random-looking bytes, as the desktop application passes them.
constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";

// A port nobody listens on right now, found by binding port 0 and closing.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket listening on a loopback port, as another program holding it.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> Kinds(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> kinds;
  for (const nlohmann::json& e : events) {
    std::string k = e.value("type", "");
    if (k == "status") k += ":" + e.value("phase", "");
    kinds.push_back(std::move(k));
  }
  return kinds;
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
    auto p = ServerProcess::Start(env, dir_.path());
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
  EXPECT_THAT(Kinds(events), ::testing::ElementsAre("status:env_loaded", "version", "fatal"));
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
  // The event switch itself comes from a file: it is read after loading.
  dir_.WriteFile(".env", "OSTREL_IO_DB_MODE=static\nexport OSTREL_IO_SIDECAR_EVENTS=1\n");
  dir_.WriteFile(".env.local", "OSTREL_IO_DB_MODE='Static'\n");
  auto env = Env();
  env.erase("OSTREL_IO_SIDECAR_EVENTS");
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1]["db_mode"], "Static");
  EXPECT_EQ(events[1]["@message"], "ostrel-server vdev (Static mode)");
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

TEST_F(ServerProcessTest, ProductionRefusesUnencryptedDatabaseConnections) {
  auto env = Env();
  env["OSTREL_IO_ENV"] = "Production";
  env["OSTREL_IO_DB_HOST"] = "127.0.0.1";
  auto server = Start(env);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(), 1);
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["code"], "DB_SSL_REQUIRED");
  EXPECT_EQ(events.back()["error"], "sslmode=disable is not allowed in production; use 'require' or 'verify-full'");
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
    EXPECT_EQ(r["version"], "dev");
    EXPECT_EQ(r["k8s_service"], "assistant");
    EXPECT_EQ(r["k8s_revision"], "assistant-00042");
  }
}

// Starts against a fresh database of the test cluster.
class StaticServerTest : public ostrel::testing::PgTest {
 protected:
  std::map<std::string, std::string> Env() {
    const ostrel::testing::PgParams p = params();
    port_ = FreePort();
    return {{"OSTREL_IO_HOME", dir_.Path("home").string()},
            {"OSTREL_IO_SIDECAR_EVENTS", "1"},
            {"OSTREL_IO_AUTH_TOKEN", kToken},
            {"OSTREL_IO_DB_HOST", p.host},
            {"OSTREL_IO_DB_PORT", std::to_string(p.port)},
            {"OSTREL_IO_DB_NAME", p.dbname},
            {"OSTREL_IO_DB_USER", p.user},
            {"OSTREL_IO_DB_PASSWORD", p.password},
            {"OSTREL_IO_PORT", std::to_string(port_)},
            {"PGPASSFILE", dir_.Path("no-pgpass").string()},
            {"HOME", dir_.path().string()}};
  }
  std::unique_ptr<ServerProcess> Start(const std::map<std::string, std::string>& env) {
    auto p = ServerProcess::Start(env, dir_.path());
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
  EXPECT_THAT(Kinds(events),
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
  EXPECT_EQ(events[1]["@message"], "ostrel-server vdev ( mode)");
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
  const nlohmann::json outcome = nlohmann::json::parse(waited->body);
  EXPECT_EQ(outcome["result"]["status"], "completed") << waited->body;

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
  EXPECT_THAT(Kinds(events), ::testing::ElementsAre("status:env_loaded", "version", "fatal"));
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

}  // namespace
}  // namespace ostrel::app
