/*
 * Starts a server program as a child process, collects what it writes, searches that for leaked
 * secrets, and supplies the ports, environments and RPC client that tests drive it with. Bytes
 * travel in two stages: ReadPipes, on the reader thread, moves them from the pipes into inflow_
 * under its mutex, and ReadSome, on the test's thread, moves them on into out_text_ and
 * err_lines_, which need no lock. The accessors therefore show what a waiting call has already
 * taken in. Wait drains both pipes before it reaps, and the destructor relies on it, stops the
 * reader and searches last.
 */
#include "testing/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace ostrel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool IsEvent(const std::string& line, const std::string& type, const std::string& phase) {
  // Parsing with exceptions off turns a plain log line into a discarded value, which is no object
  // and so matches nothing. An empty `phase` accepts whatever phase the event has.
  json j = json::parse(line, nullptr, false);
  return j.is_object() && j.value("type", "") == type && (phase.empty() || j.value("phase", "") == phase);
}

// The server children alive now, whose rows the end of the test database
// takes first.
std::mutex live_mu;
// Callers hold live_mu. The set is allocated once and not freed, so it stays usable while other
// static objects are destroyed.
std::set<ServerProcess*>& Live() {
  static auto* const live = new std::set<ServerProcess*>();
  return *live;
}

// A loopback socket bound to a port of the kernel's choosing; -1 on failure.
int BindLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Zero initialisation leaves sin_port at 0, which asks bind for a free port; getsockname then
  // reads back the one chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::Start(Options options) {
  // Everything that allocates is built before the fork. In a child forked from a threaded process
  // another thread may have held the allocator's lock, so the child must not allocate.
  std::vector<std::string> entries;
  for (const auto& [k, v] : options.env) entries.push_back(k + "=" + v);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A setting in options.env wins over the one inherited from this process.
    if (const char* v = std::getenv(name); v != nullptr && !options.env.contains(name)) {
      entries.push_back(std::string(name) + "=" + v);
    }
  }
  std::vector<char*> envp;
  // These pointers refer into the strings of `entries`, so the vector must not change between here
  // and execve. The same holds for `args` and `argv` below.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.prefix;
  // With prefix {"/usr/bin/env"}, program "/srv/x" and args {"-v"}, argv is "/usr/bin/env",
  // "/srv/x", "-v". execve runs argv[0] without searching PATH, so the first element has to be a
  // path.
  args.push_back(options.program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = options.cwd.string();

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile; a stray copy of
  // a write end would keep the pipe from ending. The dup2 copies made below lack the flag and so
  // survive execve.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    // The signal mask is inherited across fork and execve, so a signal blocked in the calling
    // thread would stay blocked in the server.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Wait reports 126 for a working directory that could not be entered and 127 for a program
    // that could not be executed. _exit skips the exit handlers and stream buffers copied from the
    // parent.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // This process has now dropped its write ends, without which the reader would not see the end of
  // either pipe. After a failed fork the read ends remain to be closed.
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  return std::unique_ptr<ServerProcess>(new ServerProcess(pid, out[0], err[0], options));
}

ServerProcess::ServerProcess(pid_t pid, int out, int err, const Options& options)
    : pid_(pid),
      out_(out),
      err_(err),
      timeout_(options.timeout),
      check_secrets_(options.check_secrets),
      home_(options.env.contains("OSTREL_IO_HOME") ? options.env.at("OSTREL_IO_HOME") : ""),
      secrets_(SecretsInEnv(options.env)),
      trace_mark_(TraceMark()) {
  // Started in the body, after the members that ReadPipes uses have been initialised.
  reader_ = std::jthread([this](std::stop_token stop) { ReadPipes(stop); });
  std::lock_guard lock(live_mu);
  Live().insert(this);
}

// The order matters: Wait needs the reader still running to drain the pipes, the reader must be
// joined before its descriptors close and their numbers can be reused, and the search comes last
// so that it covers the final output.
ServerProcess::~ServerProcess() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    (void)Wait();  // the status of a killed child tells nothing
  }
  reader_.request_stop();
  reader_.join();
  ::close(out_);
  ::close(err_);
  {
    // Waits for a CaptureRowsOfLiveServers in progress, which may be using this object.
    std::lock_guard lock(live_mu);
    Live().erase(this);
  }
  if (check_secrets_ && !searched_) EXPECT_TRUE(NoSecretLeaked()) << "the server child leaked a secret";
}

::testing::AssertionResult ServerProcess::NoSecretLeaked(const std::vector<SecretSource>& extra) {
  // Set before the search, so the destructor does not repeat it whatever the result.
  searched_ = true;
  std::vector<std::string> secrets = secrets_;
  for (std::string& s : SecretsSince(trace_mark_)) {
    if (std::find(secrets.begin(), secrets.end(), s) == secrets.end()) secrets.push_back(std::move(s));
  }
  std::vector<SecretSource> sources = Traces();
  for (SecretSource& t : TracesSince(trace_mark_)) sources.push_back(std::move(t));
  // Rows captured earlier are kept rather than read again, since the database they came from may
  // be gone by now.
  if (!rows_ && TestDatabase() != nullptr) CaptureRows();
  if (rows_) sources.insert(sources.end(), rows_->begin(), rows_->end());
  sources.insert(sources.end(), extra.begin(), extra.end());
  return NoSecretIn(secrets, sources);
}

// Replaces an earlier capture; without a test database rows_ stays as it was.
void ServerProcess::CaptureRows() {
  if (const PgDatabase* db = TestDatabase(); db != nullptr) rows_ = TableRows(*db);
}

void CaptureRowsOfLiveServers() {
  // Held for the whole loop, so a server being destroyed on another thread cannot leave the set
  // and vanish during its capture.
  std::lock_guard lock(live_mu);
  for (ServerProcess* p : Live()) p->CaptureRows();
}

void ServerProcess::AddSecret(std::string secret) {
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.push_back(std::move(secret));
}

std::vector<SecretSource> ServerProcess::Traces() const {
  // Covers what ReadSome has taken in; bytes still in inflow_ or in the pipes are missing. Call
  // Wait first to get the complete output.
  std::vector<SecretSource> traces = {{"standard output", out_text_}, {"standard error", ErrText()}};
  if (!home_.empty()) {
    for (SecretSource& file : FilesUnder(home_)) traces.push_back(std::move(file));
  }
  return traces;
}

// Must come before Wait: once the child is reaped its pid may belong to another process.
void ServerProcess::Signal(int sig) { ::kill(pid_, sig); }

// scanned_ is one cursor shared with WaitForErrLine, and lines passed over are not offered again.
// With the events A, B, C, asking for B and then for A finds B but not A.
nlohmann::json ServerProcess::NextEvent(const std::string& type, const std::string& phase) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    for (; scanned_ < err_lines_.size(); ++scanned_) {
      if (IsEvent(err_lines_[scanned_], type, phase)) return json::parse(err_lines_[scanned_++]);
    }
    // The deadline was fixed at entry, so it bounds the whole call however many reads it takes.
    if (!ReadSome(deadline)) return nullptr;
  }
}

::testing::AssertionResult ServerProcess::WaitForEvent(const std::string& type, const std::string& phase) {
  return WaitForErrLine([&](const std::string& line) { return IsEvent(line, type, phase); });
}

::testing::AssertionResult ServerProcess::WaitForErrLine(const std::function<bool(const std::string&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    for (; scanned_ < err_lines_.size(); ++scanned_) {
      if (match(err_lines_[scanned_])) {
        ++scanned_;
        return ::testing::AssertionSuccess();
      }
    }
    if (!ReadSome(deadline)) {
      return ::testing::AssertionFailure() << "no such line on standard error; got:\n"
                                           << ErrText() << "\nstandard output:\n"
                                           << out_text_;
    }
  }
}

::testing::AssertionResult ServerProcess::WaitForOut(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // No cursor here: the whole text is searched in each round, so text that came earlier matches at
  // once and text split across two reads is still found.
  while (out_text_.find(text) == std::string::npos) {
    if (!ReadSome(deadline)) {
      return ::testing::AssertionFailure() << "standard output never held " << text << "; got:\n" << out_text_;
    }
  }
  return ::testing::AssertionSuccess();
}

int ServerProcess::Wait() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // The end of both pipes is taken as the sign that the child is finishing, because waitpid itself
  // has no time limit.
  while (out_open_ || err_open_) {
    if (!ReadSome(deadline)) break;
  }
  const bool ended = !out_open_ && !err_open_;
  if (!ended) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137. The status is stored
  // even when -1 is returned, which tells the destructor that the child is already reaped.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended ? *exit_status_ : -1;
}

std::vector<nlohmann::json> ServerProcess::Events() const {
  std::vector<json> events;
  // Goes through all lines taken in, regardless of scanned_, and does not move it.
  for (const std::string& line : err_lines_) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) events.push_back(std::move(j));
  }
  return events;
}

std::string ServerProcess::ErrText() const {
  std::string text;
  for (const std::string& l : err_lines_) text += l + "\n";
  // err_partial_ is the line still without its newline. Once the stream has ended such a line sits
  // in err_lines_ and is shown with a newline added.
  return text + err_partial_;
}

void ServerProcess::ReadPipes(std::stop_token stop) {
  // Local flags, because out_open_ and err_open_ belong to the test's thread, which clears them
  // later, when it takes in the end.
  bool out_open = true, err_open = true;
  char buf[8192];
  while ((out_open || err_open) && !stop.stop_requested()) {
    // poll ignores a negative descriptor and reports no events for it, so an ended pipe does not
    // wake the loop again and again.
    pollfd fds[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
    // A bounded wait: a grandchild of the server may hold the pipes open
    // after the server is gone, and then only the stop request ends this.
    const int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error bits count too: the read that follows returns the remaining bytes or
      // reports the end.
      if (fds[i].revents == 0) continue;
      const ssize_t r = ::read(i == 0 ? out_ : err_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // Locked after the read, so the test's thread is not held up by it. A read error is treated
      // below like the end of the pipe.
      std::lock_guard lock(inflow_.mu);
      if (r > 0) {
        (i == 0 ? inflow_.out : inflow_.err).append(buf, static_cast<size_t>(r));
      } else {
        (i == 0 ? out_open : err_open) = false;
        (i == 0 ? inflow_.out_ended : inflow_.err_ended) = true;
      }
      inflow_.arrived.notify_all();
    }
  }
}

bool ServerProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (!out_open_ && !err_open_) return false;
  std::string out, err;
  bool out_ended = false, err_ended = false;
  {
    std::unique_lock lock(inflow_.mu);
    // An end counts only until it has been taken in. If standard output has ended and out_open_ is
    // already false, this waits for standard error alone instead of returning at once in each
    // round.
    const bool arrived = inflow_.arrived.wait_until(lock, deadline, [&] {
      return !inflow_.out.empty() || !inflow_.err.empty() || (inflow_.out_ended && out_open_) ||
             (inflow_.err_ended && err_open_);
    });
    if (!arrived) return false;
    // Swapping empties inflow_ and keeps the lock short; the splitting into lines happens after it
    // is released.
    out.swap(inflow_.out);
    err.swap(inflow_.err);
    out_ended = inflow_.out_ended;
    err_ended = inflow_.err_ended;
  }
  out_text_ += out;
  err_partial_ += err;
  // "ab\ncd" yields the line "ab" and leaves "cd" in err_partial_, to be completed by a later
  // read.
  for (size_t nl; (nl = err_partial_.find('\n')) != std::string::npos;) {
    err_lines_.push_back(err_partial_.substr(0, nl));
    err_partial_.erase(0, nl + 1);
  }
  if (out_ended) out_open_ = false;
  if (err_ended && err_open_) {
    // A last line without a newline becomes a line of its own, so matchers see it too. The clear
    // that follows is needed because a moved-from string has unspecified content.
    if (!err_partial_.empty()) err_lines_.push_back(std::move(err_partial_));
    err_partial_.clear();
    err_open_ = false;
  }
  return true;
}

int FreePort() {
  // A port the kernel hands out itself lies in its range for outgoing
  // connections, where another test's client may take it between this check
  // and the bind of the server it is meant for. So the port is drawn below
  // that range, with room above it for a server that searches upwards.
  int ephemeral_low = 32768;
  // The first number in the file is the low end of the range; if the file cannot be opened, the
  // default above stands.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
  constexpr int kLow = 10000, kRoom = 64;
  // With a low end of 32768 the draw is from 10000 to 32768 - 64 = 32704, both included. If the
  // range starts too low to leave such a gap, the kernel chooses below.
  if (ephemeral_low - kRoom > kLow) {
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    // Guards the generator that all callers share.
    std::lock_guard lock{mu};
    std::uniform_int_distribution<int> pick(kLow, ephemeral_low - kRoom);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(rng);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      // A trial bind without SO_REUSEADDR fails while another socket holds the port. The port is
      // released again at once, so the result is not a reservation.
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      if (free) return port;
    }
  }
  // The fallback when no drawn port was free or no socket could be made; this port may lie in the
  // range for outgoing connections.
  int port = 0;
  const int fd = BindLoopback(&port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

HeldPort::HeldPort() {
  int port = 0;
  fd_ = BindLoopback(&port);
  // port_ stays 0 when bind or listen fails, which is how a caller can tell. The socket stays open
  // until destruction, so the port remains taken.
  if (fd_ >= 0 && ::listen(fd_, 1) == 0) port_ = port;
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> EventKinds(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> kinds;
  for (const json& e : events) {
    // Entries must be objects, as Events() returns them. {"type":"status","phase":"ready"} gives
    // "status:ready"; an object without a type gives "".
    std::string k = e.value("type", "");
    if (k == "status") k += ":" + e.value("phase", "");
    kinds.push_back(std::move(k));
  }
  return kinds;
}

bool ProcessAlive(pid_t pid) {
  // Signal 0 sends nothing and only checks the target. Zero and negative values are refused first
  // because kill would address process groups with them.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the name in parentheses, which may itself hold ")".
  const size_t end_of_name = line.rfind(')');
  // In "42 (a) b) Z 1" the last ")" ends the name and the state stands two characters on; Z marks
  // a zombie. A line too short to hold a state counts as alive.
  return end_of_name == std::string::npos || end_of_name + 2 >= line.size() || line[end_of_name + 2] != 'Z';
}

std::map<std::string, std::string> DynamicServerEnv(const std::filesystem::path& dir, int port,
                                                    const std::string& token) {
  // Start passes this map plus the sanitizer settings and nothing else, so PATH has to be named
  // here. Pointing PGPASSFILE into `dir` keeps libpq from the default password file.
  return {{"OSTREL_IO_DB_MODE", "dynamic"},
          {"OSTREL_IO_HOME", (dir / "home").string()},
          {"OSTREL_IO_SIDECAR_EVENTS", "1"},
          {"OSTREL_IO_AUTH_TOKEN", token},
          {"OSTREL_IO_PORT", std::to_string(port)},
          {"OSTREL_IO_CODER", "false"},
          {"PGPASSFILE", (dir / "no-pgpass").string()},
          {"HOME", dir.string()},
          {"PATH", "/usr/bin:/bin"}};
}

std::map<std::string, std::string> StaticServerEnv(const PgParams& db, const std::filesystem::path& dir, int port,
                                                   const std::string& token,
                                                   const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {{"OSTREL_IO_HOME", (dir / "home").string()},
                                            {"OSTREL_IO_SIDECAR_EVENTS", "1"},
                                            {"OSTREL_IO_AUTH_TOKEN", token},
                                            {"OSTREL_IO_DB_HOST", db.host},
                                            {"OSTREL_IO_DB_PORT", std::to_string(db.port)},
                                            {"OSTREL_IO_DB_NAME", db.dbname},
                                            {"OSTREL_IO_DB_USER", db.user},
                                            {"OSTREL_IO_DB_PASSWORD", db.password},
                                            {"OSTREL_IO_PORT", std::to_string(port)},
                                            {"PGPASSFILE", (dir / "no-pgpass").string()},
                                            {"HOME", dir.string()}};
  // Applied last, so an entry of `extra` replaces a default of the same name.
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

RpcClient::RpcClient(int port, std::string token) : client_("127.0.0.1", port) {
  client_.set_bearer_token_auth(token);
  client_.set_read_timeout(60, 0);
}

nlohmann::json RpcClient::Call(const std::string& method, nlohmann::json params) {
  json req = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
  if (!params.is_null()) req["params"] = std::move(params);
  if (req.contains("params")) {
    // Recorded before the request goes out, so the secret is searched for even when the call
    // fails.
    for (std::string& secret : SecretsInParams(method, req["params"])) RecordSecret(std::move(secret));
  }
  httplib::Result res = client_.Post("/rpc", req.dump(), "application/json");
  if (!res) return {{"transport_error", httplib::to_string(res.error())}};
  RecordTrace("API answers", res->body);
  // A body that is not JSON comes back as a discarded value instead of throwing.
  return json::parse(res->body, nullptr, false);
}

std::pair<int, nlohmann::json> RpcClient::Probe(const std::string& path) {
  // A fresh client, since client_ would send its bearer token along.
  httplib::Client bare(client_.host(), client_.port());
  bare.set_connection_timeout(10);
  httplib::Result res = bare.Get(path);
  if (!res) return {0, nullptr};
  return {res->status, json::parse(res->body, nullptr, false)};
}

}  // namespace ostrel::testing
