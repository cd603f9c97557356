// Load driver of the JSON-RPC endpoint and the live event streams:
//
//   server.info   requests per second and latency percentiles over many
//                 keep-alive connections;
//   chat.send     the same through the whole acceptance path (session key,
//                 lane queue, session index, "message.received"), with a
//                 runner that does nothing;
//   fan-out       events per second delivered to 100 subscribers of
//                 GET /api/events, published in bursts that every subscriber
//                 must have received before the next (so nothing is dropped).
//
// By default it serves the endpoint and the streams in-process on
// 127.0.0.1 (the library as the server mounts it). With --server it starts
// the given ostrel-server binary as a child process (static mode, its
// database from the OSTREL_IO_DB_* variables of this environment, a home of
// its own, a generated token, no LLM key so runs end at once) and drives
// that; with --url it drives a server that is already running (--token: its
// bearer token). Against a real server the fan-out uses chat.send as the
// publisher and counts "message.received" frames. Run by hand, from a
// release build:
//
//   build/release/bench/rpc/rpc_load --connections=64 --requests=50000 --subscribers=100
//   bench/rpc/against-server      # the server as a child, on a throwaway database

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The rpc headers first: they include the session list before the gateway's
// session package, whose namespace would otherwise capture its names.
#include "server/rpc/handler.h"
#include "server/rpc/http.h"
#include "server/rpc/ui/stream.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/runstore/runstore.h"
#include "server/gateway/session/session.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Flags {
  int connections = 64;
  int requests = 20000;  // per method, over all connections
  int subscribers = 100;
  int events = 20000;     // published for the fan-out
  int burst = 100;        // events per burst
  int main_slots = 4;     // the lane queue's main-lane slots (the server's value)
  std::string url;        // empty: in-process
  std::string token;
  std::string server;     // a server binary to start as a child
};

bool Flag(std::string_view arg, std::string_view name, std::string& out) {
  std::string prefix = "--" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return false;
  out = std::string(arg.substr(prefix.size()));
  return true;
}

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string v;
    if (Flag(a, "connections", v)) f.connections = std::stoi(v);
    else if (Flag(a, "requests", v)) f.requests = std::stoi(v);
    else if (Flag(a, "subscribers", v)) f.subscribers = std::stoi(v);
    else if (Flag(a, "events", v)) f.events = std::stoi(v);
    else if (Flag(a, "burst", v)) f.burst = std::stoi(v);
    else if (Flag(a, "main-slots", v)) f.main_slots = std::stoi(v);
    else if (Flag(a, "url", v)) f.url = v;
    else if (Flag(a, "token", v)) f.token = v;
    else if (Flag(a, "server", v)) f.server = v;
    else {
      std::fprintf(stderr, "rpc_load: unknown flag %s\n", argv[i]);
      std::exit(2);
    }
  }
  return f;
}

// The endpoint and streams in-process, with a lane queue over a runner
// that does nothing.
class InProcessServer {
 public:
  explicit InProcessServer(const Flags& flags)
      : queue_(gateway::queue::NewSequentialQueue(runner_, QueueConfig(flags))),
        handler_(rpc::FixedGroup{}, Services()),
        endpoint_(handler_, rpc::HttpEndpoint::Options{}),
        source_(bus_),
        all_(&source_, rpc::ui::StreamOptions{}),
        one_(&source_, rpc::ui::StreamOptions{}) {
    const int threads = flags.connections + flags.subscribers + 8;
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_payload_max_length(1 << 20);
    // Headers and body go out in separate writes: without TCP_NODELAY each
    // answer waits for the peer's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    // httplib ends a keep-alive connection after 5 requests by default; the
    // reconnects would measure the listen backlog, not the endpoint.
    server_.set_keep_alive_max_count(1'000'000);
    endpoint_.Register(server_);
    rpc::ui::Register(server_, all_, one_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~InProcessServer() {
    server_.stop();
    thread_.join();
    queue_->Close();
  }
  int port() const { return port_; }
  events::Bus& bus() { return bus_; }

 private:
  struct NoopRunner final : gateway::queue::TaskRunner {
    Status Run(const Context&, gateway::domain::Task&) override { return OkStatus(); }
  };
  gateway::queue::Config QueueConfig(const Flags& flags) {
    gateway::queue::Config c;
    c.max_concurrent_main = flags.main_slots;
    c.on_task_done = [this](const gateway::domain::Task& t, const std::optional<Error>&) {
      index_.Remove(t.run_id);
    };
    return c;
  }
  rpc::ServiceGroup Services() {
    rpc::IngestHandler::Deps deps;
    deps.accept.log = log::Default();
    deps.accept.resolve = &policy_;
    deps.accept.queue = queue_.get();
    deps.validate = gateway::ingestion::Config{};
    deps.accept.session_index = &index_;
    deps.accept.events = &bus_;
    rpc::ServiceGroup s;
    s.ingest = std::make_shared<rpc::IngestHandler>(deps);
    s.server_info = std::make_shared<rpc::ServerInfoHandler>("/home/bench/.ostrel/workspace");
    return s;
  }

  events::Bus bus_;
  gateway::session::Policy policy_;
  gateway::runstore::SessionIndex index_;
  NoopRunner runner_;
  std::unique_ptr<gateway::queue::SequentialQueue> queue_;
  rpc::Handler handler_;
  rpc::HttpEndpoint endpoint_;
  rpc::ui::BusEvents source_;
  rpc::ui::SSEHandler all_;
  rpc::ui::SessionSSEHandler one_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};


extern "C" char** environ;

// A loopback port nobody listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The server binary as a child process in static mode: this environment
// (which names the database) plus a port, a token, a home of its own and
// event lines on standard error, read until "ready". Its log goes to
// /dev/null; SIGTERM at the end.
class ChildServer {
 public:
  explicit ChildServer(const std::string& program) {
    home_ = std::filesystem::temp_directory_path() / ("rpc-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    port_ = FreePort();
    token_ = "rpc-load-" + std::to_string(::getpid()) + "-Qw8eRt5yUi3oPa7sDfGh2JkL9zXc";
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    env["OSTREL_IO_DB_MODE"] = "static";
    env["OSTREL_IO_HOME"] = (home_ / "home").string();
    env["OSTREL_IO_PORT"] = std::to_string(port_);
    env["OSTREL_IO_AUTH_TOKEN"] = token_;
    env["OSTREL_IO_SIDECAR_EVENTS"] = "1";
    env["LOG_LEVEL"] = "error";
    for (const char* key : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"}) env.erase(key);
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    err_ = err[0];
    if (rc != 0) pid_ = -1;
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (err_ >= 0) ::close(err_);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // Reads the event lines until "ready" (true) or a "fatal" line or the end
  // of the child (false, with the line or what was read in `why`).
  bool WaitReady(std::string& why) {
    if (pid_ <= 0) {
      why = "could not start the server";
      return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
      for (size_t nl; (nl = text.find('\n')) != std::string::npos;) {
        const std::string line = text.substr(0, nl);
        text.erase(0, nl + 1);
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        if (j.value("type", "") == "ready") return true;
        if (j.value("type", "") == "fatal") {
          why = line;
          return false;
        }
      }
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = "the server ended before it was ready: " + text;
        return false;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path home_;
  int port_ = 0;
  std::string token_;
  pid_t pid_ = -1;
  int err_ = -1;
};

struct Target {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string token;
};

Target ParseUrl(const std::string& url, const std::string& token) {
  Target t;
  std::string_view rest = url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  size_t colon = rest.rfind(':');
  t.host = std::string(rest.substr(0, colon));
  t.port = std::stoi(std::string(rest.substr(colon + 1)));
  t.token = token;
  return t;
}

std::unique_ptr<httplib::Client> NewClient(const Target& t) {
  auto c = std::make_unique<httplib::Client>(t.host, t.port);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_read_timeout(30s);
  if (!t.token.empty()) c->set_bearer_token_auth(t.token);
  return c;
}

struct RequestStats {
  std::vector<double> latencies_us;
  int ok = 0;
  int rpc_errors = 0;  // answered with a JSON-RPC error (chat.send: "queue overloaded")
  int failures = 0;    // no HTTP answer
  double seconds = 0;
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// `requests` POSTs of `body(n)` spread over `connections` connections.
RequestStats Drive(const Target& target, int connections, int requests,
                   const std::function<std::string(int)>& body) {
  std::vector<RequestStats> per(connections);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto client = NewClient(target);
      RequestStats& s = per[c];
      for (int n; (n = next.fetch_add(1)) < requests;) {
        const auto t0 = Clock::now();
        httplib::Result r = client->Post("/rpc", body(n), "application/json");
        const auto t1 = Clock::now();
        if (!r || r->status != 200) {
          ++s.failures;
          continue;
        }
        s.latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (r->body.find("\"error\":") != std::string::npos) {
          ++s.rpc_errors;
        } else {
          ++s.ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  RequestStats all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (RequestStats& s : per) {
    all.latencies_us.insert(all.latencies_us.end(), s.latencies_us.begin(), s.latencies_us.end());
    all.ok += s.ok;
    all.rpc_errors += s.rpc_errors;
    all.failures += s.failures;
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  return all;
}

void Report(const char* name, const RequestStats& s, int connections) {
  const double answered = static_cast<double>(s.latencies_us.size());
  std::printf("%-12s %6d conns  %9.0f req/s  p50 %7.0f us  p90 %7.0f us  p99 %7.0f us  p99.9 %7.0f us  "
              "max %7.0f us  ok %d  rpc-errors %d  failed %d\n",
              name, connections, answered / s.seconds, Percentile(s.latencies_us, 50),
              Percentile(s.latencies_us, 90), Percentile(s.latencies_us, 99), Percentile(s.latencies_us, 99.9),
              s.latencies_us.empty() ? 0 : s.latencies_us.back(), s.ok, s.rpc_errors, s.failures);
}

// One subscriber of a stream, counting the frames of one event type.
class Subscriber {
 public:
  Subscriber(const Target& target, std::string path, std::string event_type)
      : client_(NewClient(target)), marker_("event: " + event_type + "\n") {
    if (!target.token.empty()) path += (path.find('?') == std::string::npos ? "?token=" : "&token=") + target.token;
    thread_ = std::thread([this, path] {
      client_->set_read_timeout(300s);
      client_->Get(
          path,
          [this](const httplib::Response&) {
            connected_ = true;
            return true;
          },
          [this](const char* data, size_t n) {
            tail_.append(data, n);
            size_t pos = 0, end;
            while ((end = tail_.find("\n\n", pos)) != std::string::npos) {
              if (std::string_view(tail_).substr(pos, end - pos + 1).starts_with(marker_)) received_.fetch_add(1);
              pos = end + 2;
            }
            tail_.erase(0, pos);
            return !stop_.load();
          });
    });
  }
  ~Subscriber() {
    stop_ = true;
    client_->stop();
    thread_.join();
  }
  bool connected() const { return connected_; }
  int64_t received() const { return received_; }

 private:
  std::unique_ptr<httplib::Client> client_;
  const std::string marker_;
  std::string tail_;  // reader thread only
  std::atomic<bool> connected_{false}, stop_{false};
  std::atomic<int64_t> received_{0};
  std::thread thread_;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(200us);  // a load driver's own pacing, not a test
  }
  return true;
}

void FanOut(const Flags& flags, const Target& target, events::Bus* bus) {
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < flags.subscribers; ++i) {
    subs.push_back(std::make_unique<Subscriber>(target, "/api/events", "message.received"));
  }
  if (!WaitUntil([&] { return std::all_of(subs.begin(), subs.end(), [](auto& s) { return s->connected(); }); }, 30s)) {
    std::printf("fan-out: subscribers did not connect\n");
    return;
  }
  auto client = NewClient(target);
  auto slowest = [&] {
    int64_t m = INT64_MAX;
    for (auto& s : subs) m = std::min(m, s->received());
    return m;
  };
  // A first event, so every subscription is known to be in place.
  auto publish = [&](int n) {
    if (bus != nullptr) {
      events::Event e;
      e.type = events::kMessageReceived;
      e.session_id = "bench";
      e.payload = events::MessageReceivedPayload{.channel_name = "web", .sender_id = "", .body_preview = "x"};
      bus->Publish(Context::Background(), std::move(e));
    } else {
      client->Post("/rpc",
                   R"({"jsonrpc":"2.0","method":"chat.send","params":{"body":"x","session_key":"bench-)" +
                       std::to_string(n % 64) + R"("},"id":1})",
                   "application/json");
    }
  };
  publish(0);
  if (!WaitUntil([&] { return slowest() >= 1; }, 30s)) {
    std::printf("fan-out: first event never arrived\n");
    return;
  }
  int64_t published = 1;
  const auto start = Clock::now();
  while (published < flags.events + 1) {
    for (int i = 0; i < flags.burst && published < flags.events + 1; ++i) publish(static_cast<int>(published++));
    if (!WaitUntil([&] { return slowest() >= published; }, 60s)) {
      std::printf("fan-out: events lost (slowest subscriber at %lld of %lld)\n",
                  static_cast<long long>(slowest()), static_cast<long long>(published));
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double delivered = static_cast<double>(published - 1) * static_cast<double>(flags.subscribers);
  std::printf("fan-out      %6d subs   %9.0f events/s delivered (%9.0f published/s), %lld events each, bursts of %d\n",
              flags.subscribers, delivered / seconds, static_cast<double>(published - 1) / seconds,
              static_cast<long long>(published - 1), flags.burst);
}

int Main(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);
  log::SetMinLevel(log::Level::kError);  // the per-request records would dominate
  std::unique_ptr<InProcessServer> local;
  std::unique_ptr<ChildServer> child;
  Target target;
  if (!flags.server.empty()) {
    child = std::make_unique<ChildServer>(flags.server);
    if (std::string why; !child->WaitReady(why)) {
      std::fprintf(stderr, "rpc_load: %s\n", why.c_str());
      return 1;
    }
    target.port = child->port();
    target.token = child->token();
    std::printf("server %s as a child on 127.0.0.1:%d\n", flags.server.c_str(), target.port);
  } else if (flags.url.empty()) {
    local = std::make_unique<InProcessServer>(flags);
    target.port = local->port();
    std::printf("in-process endpoint on 127.0.0.1:%d (main-lane slots %d)\n", target.port, flags.main_slots);
  } else {
    target = ParseUrl(flags.url, flags.token);
    std::printf("server at %s\n", flags.url.c_str());
  }

  Report("server.info", Drive(target, flags.connections, flags.requests, [](int n) {
           return R"({"jsonrpc":"2.0","method":"server.info","id":)" + std::to_string(n) + "}";
         }), flags.connections);
  Report("chat.send", Drive(target, flags.connections, flags.requests, [](int n) {
           return R"({"jsonrpc":"2.0","method":"chat.send","params":{"body":"hello","session_key":"bench-)" +
                  std::to_string(n % 256) + R"("},"id":)" + std::to_string(n) + "}";
         }), flags.connections);
  FanOut(flags, target, local ? &local->bus() : nullptr);
  return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Main(argc, argv); }
