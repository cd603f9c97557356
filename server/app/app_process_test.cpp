// Runs the built ostrel-server as real child processes: the instance lock
// between two servers, the stop lines on signals, restart after a kill, the
// environment files and the logging set-up as a user would see them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <nlohmann/json.hpp>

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

class ServerProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"OSTREL_IO_HOME", dir_.Path("home").string()},
            {"OSTREL_IO_SIDECAR_EVENTS", "1"},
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

TEST_F(ServerProcessTest, SecondServerOnTheSameHomeIsRefused) {
  auto first = Start(Env());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitForEvent("status", "lock_acquired"));
  ASSERT_EQ(PidFile(), std::to_string(first->pid()) + "\n");

  auto second = Start(Env());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(), 1);
  std::vector<nlohmann::json> events = second->Events();
  ASSERT_EQ(events.size(), 3u) << second->ErrText();
  EXPECT_EQ(events[0]["type"], "status");
  EXPECT_EQ(events[0]["phase"], "env_loaded");
  EXPECT_EQ(events[1]["type"], "version");
  const nlohmann::json& fatal = events[2];
  EXPECT_EQ(fatal["type"], "fatal");
  EXPECT_EQ(fatal["code"], "INSTANCE_ALREADY_RUNNING");
  EXPECT_EQ(fatal["error"], "Another Ostrel I/O server is already running for this user.");
  EXPECT_EQ(fatal["@message"], fatal["error"]);
  EXPECT_EQ(fatal["exit_code"], 1);
  EXPECT_EQ(second->err_lines().size(), 3u) << "only event lines on standard error";

  // The first server is untouched and still stops in order.
  EXPECT_EQ(PidFile(), std::to_string(first->pid()) + "\n");
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_FALSE(PidFileExists());
  EXPECT_TRUE(fs::exists(dir_.Path("home/run/server.lock")));
}

TEST_F(ServerProcessTest, EventLinesInStartAndStopOrder) {
  auto server = Start(Env());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForEvent("status", "lock_acquired"));
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->ErrText();

  std::vector<nlohmann::json> events = server->Events();
  ASSERT_EQ(events.size(), 5u) << server->ErrText();
  EXPECT_EQ(events[0]["@message"], "Environment loaded");
  EXPECT_EQ(events[1]["type"], "version");
  EXPECT_EQ(events[1]["protocol"], 1);
  EXPECT_EQ(events[1]["server_version"], "dev");
  EXPECT_EQ(events[1]["db_mode"], "");
  EXPECT_EQ(events[1]["@message"], "ostrel-server vdev ( mode)");
  EXPECT_EQ(events[2]["phase"], "lock_acquired");
  EXPECT_EQ(events[2]["@message"], "Instance lock acquired");
  EXPECT_EQ(events[3]["type"], "stopping");
  EXPECT_EQ(events[3]["reason"], "terminated");
  EXPECT_EQ(events[3]["@message"], "Shutting down: terminated");
  EXPECT_EQ(events[4]["type"], "stopped");
  EXPECT_EQ(events[4]["exit_code"], 0);
  EXPECT_EQ(events[4]["@message"], "Server exited");
  for (const std::string& line : server->err_lines()) {
    // Keys in byte order: the common ones lead, "type" closes this kind.
    EXPECT_TRUE(line.starts_with(R"({"@message":)")) << line;
    EXPECT_THAT(line, HasSubstr(R"(,"@timestamp":")"));
  }
  EXPECT_FALSE(PidFileExists());
}

TEST_F(ServerProcessTest, InterruptStopsWithItsReason) {
  auto server = Start(Env());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForEvent("status", "lock_acquired"));
  server->Signal(SIGINT);
  ASSERT_EQ(server->Wait(), 0);
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["reason"], "interrupt");
  EXPECT_EQ(events.back()["type"], "stopped");
  EXPECT_FALSE(PidFileExists());
}

TEST_F(ServerProcessTest, KilledServerLeavesPidFileAndNextStartTakesOver) {
  auto killed = Start(Env());
  ASSERT_TRUE(killed);
  ASSERT_TRUE(killed->WaitForEvent("status", "lock_acquired"));
  const pid_t killed_pid = killed->pid();
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait(), 128 + SIGKILL);
  EXPECT_EQ(PidFile(), std::to_string(killed_pid) + "\n");

  auto next = Start(Env());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->WaitForEvent("status", "lock_acquired"));
  EXPECT_EQ(PidFile(), std::to_string(next->pid()) + "\n");
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(ServerProcessTest, NoEventLinesUnlessSwitchedOnExactly) {
  for (const char* value : {"true", "01", "1 ", ""}) {
    SCOPED_TRACE(std::string("OSTREL_IO_SIDECAR_EVENTS=") + value);
    auto env = Env();
    env["OSTREL_IO_SIDECAR_EVENTS"] = value;
    auto server = Start(env);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitForOut("Instance lock acquired"));
    server->Signal(SIGTERM);
    ASSERT_EQ(server->Wait(), 0);
    EXPECT_EQ(server->ErrText(), "");
  }
}

TEST_F(ServerProcessTest, EnvFilesOfTheWorkingDirectoryApply) {
  // The event switch itself comes from the file: it is read after loading.
  dir_.WriteFile(".env", "OSTREL_IO_DB_MODE=static\nexport OSTREL_IO_SIDECAR_EVENTS=1\n");
  dir_.WriteFile(".env.local", "OSTREL_IO_DB_MODE='dynamic'\n");
  auto env = Env();
  env.erase("OSTREL_IO_SIDECAR_EVENTS");
  auto server = Start(env);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForEvent("status", "lock_acquired"));
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0);
  std::vector<nlohmann::json> events = server->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1]["db_mode"], "dynamic");
  EXPECT_EQ(events[1]["@message"], "ostrel-server vdev (dynamic mode)");
}

TEST_F(ServerProcessTest, UnreadableEnvFileWarnsAndStartGoesOn) {
  fs::create_directory(dir_.Path("envdir"));
  auto env = Env();
  env["OSTREL_IO_ENV_FILE"] = dir_.Path("envdir").string();
  auto server = Start(env);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForEvent("status", "lock_acquired"));
  ASSERT_FALSE(server->err_lines().empty());
  EXPECT_EQ(server->err_lines()[0],
            "ostrel-server: warning: loading env file: read " + dir_.Path("envdir").string() +
                ": is a directory");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

TEST_F(ServerProcessTest, LockFailureOtherThanRunningIsFatal) {
  dir_.WriteFile("home", "not a directory");
  auto server = Start(Env());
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

TEST_F(ServerProcessTest, ConsoleLoggingInDevelopment) {
  auto server = Start(Env());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForOut("Instance lock acquired"));
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0);
  std::istringstream lines(server->out_text());
  std::string first;
  ASSERT_TRUE(std::getline(lines, first));
  EXPECT_THAT(first, ::testing::MatchesRegex(
                         "[0-9]{2}:[0-9]{2}:[0-9]{2} INF Logging initialized level=info environment=development"));
  EXPECT_THAT(server->out_text(), HasSubstr("INF Instance lock acquired pid=" + std::to_string(server->pid())));
}

TEST_F(ServerProcessTest, ProductionWritesJsonAndRaisesDebugToInfo) {
  auto env = Env();
  env["K_SERVICE"] = "assistant";
  env["K_REVISION"] = "assistant-00042";
  env["LOG_LEVEL"] = "debug";
  auto server = Start(env);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForOut("Instance lock acquired"));
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0);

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
  ASSERT_FALSE(records.empty());
  const nlohmann::json& init = records[0];
  EXPECT_EQ(init["message"], "Logging initialized");
  EXPECT_EQ(init["level"], "info");
  EXPECT_EQ(init["environment"], "production");
  for (const nlohmann::json& r : records) {
    EXPECT_EQ(r["service"], "ostrel-server");
    EXPECT_EQ(r["version"], "dev");
    EXPECT_EQ(r["k8s_service"], "assistant");
    EXPECT_EQ(r["k8s_revision"], "assistant-00042");
    EXPECT_TRUE(r.contains("time"));
  }
}

}  // namespace
}  // namespace ostrel::app
