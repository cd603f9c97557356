#pragma once

// Support for tests and load drivers that run a built server program as a
// real child process: the child with its standard output and standard error
// read through pipes (event lines on standard error, the log on standard
// output) by a thread of its own, so that a chatty child never blocks on a
// full pipe while the test is busy elsewhere, free and held loopback ports, and a JSON-RPC client of the
// server's HTTP front. When a child goes away, the secrets it was given must
// not appear in what it wrote or left in its home (testing/secret_scan.h).
//
// A ServerProcess is used from one thread at a time; everything else here is
// safe from any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/pg.h"
#include "testing/secret_scan.h"

namespace ostrel::testing {

// One server child. Destroying it kills the child (SIGKILL) when it has not
// been waited for, then, unless NoSecretLeaked was asked already, fails the
// running test when a secret of the child (the secret-named variables of its
// environment, those added with AddSecret and those the test handed servers
// through RpcClient while it lived) occurs in its standard output, standard
// error, a file below its OSTREL_IO_HOME, the rows of the test database, the
// API's answers or the requests the loopback model services received while
// it lived (testing/secret_scan.h).
class ServerProcess {
 public:
  struct Options {
    std::string program;                      // the binary to run
    std::vector<std::string> args;            // its arguments
    std::map<std::string, std::string> env;   // its whole environment, plus this process's sanitizer settings
    std::filesystem::path cwd;                // its working directory
    std::vector<std::string> prefix;          // a program that runs the rest (as another user); may be empty
    std::chrono::milliseconds timeout = std::chrono::seconds(90);  // bound of every wait below
    bool check_secrets = true;  // false: no search at destruction (a load driver, not a test)
  };

  // Starts the child with standard input on /dev/null, so it can never
  // prompt. Null when the pipes or the fork fail; a program that cannot be
  // executed exits with status 127.
  static std::unique_ptr<ServerProcess> Start(Options options);

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  pid_t pid() const { return pid_; }
  void Signal(int sig);

  // One more secret the child holds (one it was handed through the API, a
  // channel token it stored), searched for at destruction.
  void AddSecret(std::string secret);
  const std::vector<std::string>& secrets() const { return secrets_; }
  // What the child wrote and left behind so far: standard output, standard
  // error and the files below its home.
  std::vector<SecretSource> Traces() const;
  // The search described above, now; `extra` adds sources of the test's own.
  // Destruction then searches no more.
  [[nodiscard]] ::testing::AssertionResult NoSecretLeaked(const std::vector<SecretSource>& extra = {});
  // Takes the rows of the test database for the search, before it goes.
  void CaptureRows();

  // The next event line (a standard-error line that is a JSON object) of
  // `type`, and of `phase` when one is given, after the lines already
  // matched; null when none came in time or the child ended.
  nlohmann::json NextEvent(const std::string& type, const std::string& phase = "");
  // NextEvent as an assertion whose failure shows what the child wrote.
  [[nodiscard]] ::testing::AssertionResult WaitForEvent(const std::string& type, const std::string& phase = "");
  // Reads until a complete standard-error line after the ones already
  // matched satisfies `match`.
  [[nodiscard]] ::testing::AssertionResult WaitForErrLine(const std::function<bool(const std::string&)>& match);
  // Reads until standard output holds `text`.
  [[nodiscard]] ::testing::AssertionResult WaitForOut(const std::string& text);

  // Reads both pipes to their end, then reaps the child: its exit status, or
  // 128 + the signal that killed it; -1 when it did not end in time (it is
  // then killed).
  int Wait();

  const std::vector<std::string>& err_lines() const { return err_lines_; }
  const std::string& out_text() const { return out_text_; }
  // The standard-error lines that are JSON objects.
  std::vector<nlohmann::json> Events() const;
  // Everything read from standard error so far.
  std::string ErrText() const;

 private:
  ServerProcess(pid_t pid, int out, int err, const Options& options);

  // What the reader thread took from the pipes and the test's thread has not
  // taken in yet.
  struct Inflow {
    std::mutex mu;
    std::condition_variable arrived;
    std::string out, err;                         // guarded by mu
    bool out_ended = false, err_ended = false;    // guarded by mu
  };

  // Reads both pipes until each ends or `stop` is requested.
  void ReadPipes(std::stop_token stop);
  // Waits for what the reader took from either pipe and takes it in; false at
  // the deadline or when both pipes have ended and all was taken in.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  const pid_t pid_;
  const int out_;
  const int err_;
  bool out_open_ = true;  // until the end of standard output is taken in
  bool err_open_ = true;  // until the end of standard error is taken in
  const std::chrono::milliseconds timeout_;
  const bool check_secrets_;
  const std::filesystem::path home_;  // the child's OSTREL_IO_HOME; empty for none
  std::vector<std::string> secrets_;
  const size_t trace_mark_;                   // what was recorded before the child started
  std::optional<std::vector<SecretSource>> rows_;  // the test database's, once captured
  bool searched_ = false;
  std::optional<int> exit_status_;
  std::string out_text_;
  std::vector<std::string> err_lines_;
  std::string err_partial_;
  size_t scanned_ = 0;  // err_lines_ already offered to a matcher
  Inflow inflow_;
  std::jthread reader_;  // last: reads into inflow_, stopped and joined before the pipes close
};

// A loopback port nobody uses right now (0 when none could be had), outside
// the range the kernel picks local ports of outgoing connections from, so
// that no client takes it before the server it is meant for binds it.
int FreePort();

// A socket listening on a loopback port, as another program holding it.
class HeldPort {
 public:
  HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The kinds of a run's event lines, "status" lines as "status:<phase>".
std::vector<std::string> EventKinds(const std::vector<nlohmann::json>& events);

// Whether `pid` runs. A process that has ended but was not reaped (its
// parent may be an init that never reaps) counts as ended.
bool ProcessAlive(pid_t pid);

// The whole environment of an ostrel-server in dynamic mode with event
// lines on: its home below `dir`, HOME `dir`, serving on 127.0.0.1:`port`
// with bearer token `token`, the coding agent off and no password file.
std::map<std::string, std::string> DynamicServerEnv(const std::filesystem::path& dir, int port,
                                                    const std::string& token);

// The environment of an ostrel-server started statically on the database
// `db`, with event lines on: its home below `dir`, HOME `dir`, serving on
// 127.0.0.1:`port` with bearer token `token` and no password file; `extra`
// adds or replaces variables.
std::map<std::string, std::string> StaticServerEnv(const PgParams& db, const std::filesystem::path& dir, int port,
                                                   const std::string& token,
                                                   const std::map<std::string, std::string>& extra = {});

// A JSON-RPC client of a server's front on 127.0.0.1:`port` that sends
// `token` as its bearer token.
class RpcClient {
 public:
  RpcClient(int port, std::string token);

  // The whole response object of one call; {"transport_error": ...} when
  // there was no HTTP answer.
  nlohmann::json Call(const std::string& method, nlohmann::json params = nullptr);
  // GET `path` without the token: the HTTP status (0 without an answer) and
  // the body as JSON.
  std::pair<int, nlohmann::json> Probe(const std::string& path);

 private:
  httplib::Client client_;
  int id_ = 0;
};

}  // namespace ostrel::testing

