// Load driver of the whole server: ostrel-server as a child process (static
// mode) on a fresh database of the test cluster named by OSTREL_TEST_PG_*
// (testing/pg_test_cluster start DIR; source DIR/env), with a loopback
// OpenAI API that answers at once and a loopback Bot API. Scenarios, each
// printing its throughput and latency percentiles:
//
//   sessions  --sessions clients (100), each its own conversation, chat
//             --turns times through the coding agent: chat.send, then
//             run.wait. A send the main lane refuses ("queue overloaded") is
//             sent again after --backoff-ms, as a web client would; the
//             refusals are counted. Latency: first send to the run's end.
//   fanout    --subscribers SSE clients (100) of GET /api/events while
//             --events messages are sent by 4 clients one after another: the
//             message.received frames every subscriber got, the ones it
//             missed (dropped) and the time from send to frame.
//   webhook   --updates Telegram updates (distinct ids, --chats chats) posted
//             by wrk over --connections connections; then every update
//             answered 200 is followed to its end: an answer from the model,
//             the request to send it again, or nothing (lost).
//   rpc       wrk POSTing JSON-RPC server.info and chat.send for --seconds.
//   floor     server.info against the floor of this HTTP stack: a minimal
//             cpp-httplib server in this process that answers every POST
//             /rpc with the bytes the server answered server.info with.
//             wrk (--floor-connections, 32) drives the two in turn,
//             --floor-rounds times --seconds each, so that a machine growing
//             busier weighs on both alike; prints each round and the
//             server's requests per second as a share of the floor's.
//
// wrk is /usr/bin/wrk unless --wrk names another; its Lua scripts are beside
// this file (--scripts overrides). Run by hand; see bench/README.md.
//
//   build/dev/bench/load/server_load --server=build/dev/server/ostrel-server

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/common/measure.h"
#include "lib/runtime/log.h"
#include "server/channel/pg_account_store.h"
#include "server/config/encryptor.h"
#include "server/db/pool.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

#ifndef OSTREL_LOAD_SCRIPTS
#define OSTREL_LOAD_SCRIPTS "bench/load"
#endif

namespace ostrel {
namespace {

using bench::Percentile;
using bench::Ms;
using bench::Flag;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "load-Tk9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
constexpr const char* kBotToken = "5550001:load-bot-token";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kAccount = "telegram:load";
constexpr std::string_view kBusyPrefix = "I'm busy with other messages";

struct Flags {
  std::string server;
  std::string wrk = "/usr/bin/wrk";
  std::string scripts = OSTREL_LOAD_SCRIPTS;
  std::set<std::string> scenarios = {"sessions", "fanout", "webhook", "rpc", "floor"};
  int sessions = 100;
  int turns = 5;
  int backoff_ms = 200;
  int subscribers = 100;
  int events = 400;
  int updates = 2000;
  int chats = 400;
  int connections = 50;
  int seconds = 5;
  int floor_connections = 32;
  int floor_rounds = 3;
};

constexpr const char* kUsage =
    "usage: server_load --server=<ostrel-server> [--scenarios=sessions,fanout,webhook,rpc,floor]\n"
    "  [--sessions=100] [--turns=5] [--backoff-ms=200]     sessions\n"
    "  [--subscribers=100] [--events=400]                  fanout\n"
    "  [--updates=2000] [--chats=400] [--connections=50]   webhook (wrk)\n"
    "  [--seconds=5]                                       rpc, floor (wrk)\n"
    "  [--floor-connections=32] [--floor-rounds=3]         floor (wrk)\n"
    "  [--wrk=/usr/bin/wrk] [--scripts=<dir of the .lua scripts>]\n"
    "Needs the test cluster's environment (testing/pg_test_cluster start DIR; source DIR/env).\n";

// The server child and what it needs, up for the whole run.
class Harness {
 public:
  bool Start(const Flags& flags) {
    log::SetMinLevel(log::Level::kError);
    Result<testing::PgCluster> cluster = testing::TestClusterFromEnv();
    if (!cluster) return Complain("test cluster: " + cluster.error().message());
    cluster_.emplace(std::move(*cluster));
    Result<std::unique_ptr<testing::PgDatabase>> db =
        testing::PgDatabase::Create(*cluster_, {.name_hint = "server_load"});
    if (!db) return Complain("database: " + db.error().message());
    db_ = std::move(*db);
    if (!telegram_.Start() || !openai_.Start()) return Complain("cannot start the loopback APIs");
    openai_.SetResponder([](const testing::RecordedRequest&) { return testing::FakeOpenAI::Text("ok"); });

    std::filesystem::create_directories(dir_.path() / ".ostrel/workspace");
    port_ = testing::FreePort();
    const std::map<std::string, std::string> extra = {{"OSTREL_IO_CONFIG_ENCRYPTION_KEY", kKey},
                                                      {"OSTREL_IO_TELEGRAM_API_URL", telegram_.base_url()},
                                                      {"OPENAI_API_KEY", "sk-load"},
                                                      {"OPENAI_BASE_URL", openai_.base_url()},
                                                      {"OPENAI_MODEL", "gpt-load"},
                                                      {"LOG_LEVEL", "error"},
                                                      {"PATH", "/usr/bin:/bin"}};
    server_ = testing::ServerProcess::Start(
        {.program = std::filesystem::absolute(flags.server).string(),
         .env = testing::StaticServerEnv(db_->AdminParams(), dir_.path(), port_, kToken, extra),
         .cwd = dir_.path(),
         .timeout = 120s});
    if (server_ == nullptr || !server_->WaitForEvent("ready")) {
      return Complain("the server did not come up\n" + (server_ ? server_->out_text() + server_->ErrText() : ""));
    }
    return true;
  }

  // The Telegram account and its webhook, once.
  bool StartTelegram() {
    if (!webhook_path_.empty()) return true;
    Result<config::Encryptor> enc = config::Encryptor::FromKey(kKey);
    Result<std::unique_ptr<db::Pool>> pool = db::NewPool(Context::Background(), db_->AdminParams().ConnInfo());
    if (!enc || !pool) return Complain("cannot reach the database");
    auto store = channel::NewPostgresAccountStore(**pool, &*enc, log::Default());
    if (Status s = store->Create(Context::Background(), channel::Account{.id = kAccount,
                                                                         .channel_type = "telegram",
                                                                         .bot_token = kBotToken,
                                                                         .settings = R"({"dm_policy":"open"})"});
        !s) {
      return Complain("account: " + s.error().message());
    }
    store.reset();
    (*pool)->Close();
    testing::RpcClient api(port_, kToken);
    api.Call("config.set", {{"key", "channel.telegram.webhook_base_url"}, {"value", Url() + "/"}});
    // The fake records the call before it takes the address in.
    const Clock::time_point until = Clock::now() + 60s;
    while (telegram_.webhook_url().empty() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    const std::string url = telegram_.webhook_url();
    if (url.empty()) return Complain("no webhook registered");
    webhook_path_ = url.substr(url.find('/', url.find("//") + 2));
    return true;
  }

  void Stop() {
    if (server_ == nullptr) return;
    server_->Signal(SIGTERM);
    if (int code = server_->Wait(); code != 0) std::fprintf(stderr, "server_load: the server exited %d\n", code);
    server_.reset();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  pid_t server_pid() const { return server_ != nullptr ? server_->pid() : -1; }
  const std::string& webhook_path() const { return webhook_path_; }
  testing::FakeTelegram& telegram() { return telegram_; }
  testing::FakeOpenAI& openai() { return openai_; }

 private:
  static bool Complain(const std::string& why) {
    std::fprintf(stderr, "server_load: %s\n", why.c_str());
    return false;
  }

  testing::TempDir dir_;
  std::optional<testing::PgCluster> cluster_;
  std::unique_ptr<testing::PgDatabase> db_;
  testing::FakeTelegram telegram_{{.token = kBotToken}};
  testing::FakeOpenAI openai_{{.api_key = "sk-load"}};
  int port_ = 0;
  std::unique_ptr<testing::ServerProcess> server_;
  std::string webhook_path_;
};

// One chat turn: chat.send until the lane takes it, then run.wait. False when
// the send failed otherwise or the run did not complete.
struct Turn {
  bool ok = false;
  int refusals = 0;
  Clock::duration took{};
};
Turn ChatTurn(testing::RpcClient& api, const std::string& session, const std::string& body, int backoff_ms) {
  Turn t;
  const Clock::time_point start = Clock::now();
  json sent;
  for (;;) {
    sent = api.Call("chat.send", {{"body", body}, {"session_key", session}});
    if (!sent.contains("error") || sent["error"].value("message", "") != "queue overloaded") break;
    ++t.refusals;
    std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
  }
  if (!sent.contains("result")) return t;
  const json waited = api.Call("run.wait", {{"runId", sent["result"]["runId"]}, {"timeoutMs", 120000}});
  t.ok = waited.contains("result") && waited["result"].value("status", "") == "completed";
  t.took = Clock::now() - start;
  return t;
}

void Sessions(Harness& h, const Flags& flags) {
  const size_t model_calls_before = h.openai().requests().size();
  std::mutex mu;
  std::vector<double> latencies;
  int refusals = 0, failed = 0;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < flags.sessions; ++c) {
    clients.emplace_back([&, c] {
      testing::RpcClient api(h.port(), kToken);
      for (int i = 0; i < flags.turns; ++i) {
        const Turn t = ChatTurn(api, "load-session-" + std::to_string(c), "say ok", flags.backoff_ms);
        std::lock_guard lock{mu};
        refusals += t.refusals;
        if (t.ok) {
          latencies.push_back(Ms(t.took));
        } else {
          ++failed;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sessions: %d sessions x %d turns through the coding agent in %.2f s: %.1f turns/s; "
              "turn p50 %.1f ms, p99 %.1f ms; %d completed, %d failed; %d sends refused \"queue overloaded\" "
              "and sent again; %.1f model calls per turn\n",
              flags.sessions, flags.turns, s, static_cast<double>(latencies.size()) / s,
              Percentile(latencies, 0.50), Percentile(latencies, 0.99), static_cast<int>(latencies.size()), failed,
              refusals,
              static_cast<double>(h.openai().requests().size() - model_calls_before) /
                  std::max<double>(1, static_cast<double>(latencies.size())));
}

// One SSE client of /api/events: the arrival time of every message.received
// frame, by session key.
class Subscriber {
 public:
  Subscriber(int port, std::atomic<bool>& stop) : client_("127.0.0.1", port), stop_(stop) {
    client_.set_bearer_token_auth(kToken);
    client_.set_read_timeout(30, 0);
    thread_ = std::thread([this] {
      client_.Get("/api/events", [this](const char* data, size_t n) {
        OnData(std::string_view(data, n));
        return !stop_.load();
      });
    });
  }
  ~Subscriber() {
    if (thread_.joinable()) thread_.join();
  }
  bool open() const { return open_.load(); }
  std::map<std::string, Clock::time_point> received() {
    std::lock_guard lock{mu_};
    return received_;
  }

 private:
  void OnData(std::string_view data) {
    open_ = true;
    const Clock::time_point now = Clock::now();
    buffer_.append(data);
    for (size_t end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      const std::string frame = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (!frame.starts_with("event: message.received\n")) continue;
      const size_t data_at = frame.find("data: ");
      if (data_at == std::string::npos) continue;
      const json e = json::parse(frame.substr(data_at + 6), nullptr, false);
      if (!e.is_object()) continue;
      std::lock_guard lock{mu_};
      received_.emplace(e.value("session_id", ""), now);
    }
  }

  httplib::Client client_;
  std::atomic<bool>& stop_;
  std::atomic<bool> open_{false};
  std::string buffer_;  // the reader thread's only
  std::mutex mu_;
  std::map<std::string, Clock::time_point> received_;  // guarded by mu_
  std::thread thread_;
};

void Fanout(Harness& h, const Flags& flags) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < flags.subscribers; ++i) subs.push_back(std::make_unique<Subscriber>(h.port(), stop));
  // Every stream has written its first keep-alive: all are subscribed.
  const Clock::time_point opened_by = Clock::now() + 30s;
  while (Clock::now() < opened_by &&
         !std::all_of(subs.begin(), subs.end(), [](const auto& s) { return s->open(); })) {
    std::this_thread::sleep_for(10ms);
  }

  std::mutex mu;
  std::map<std::string, Clock::time_point> sent_at;  // of the accepted messages
  std::atomic<int> next{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> publishers;
  for (int p = 0; p < 4; ++p) {
    publishers.emplace_back([&] {
      testing::RpcClient api(h.port(), kToken);
      for (int i = next++; i < flags.events; i = next++) {
        const std::string session = "fanout-" + std::to_string(i);
        const Clock::time_point t0 = Clock::now();
        if (ChatTurn(api, session, "say ok", flags.backoff_ms).ok) {
          std::lock_guard lock{mu};
          sent_at[session] = t0;
        }
      }
    });
  }
  for (std::thread& t : publishers) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  // Frames still on their way: one keep-alive period is more than enough.
  std::this_thread::sleep_for(3s);
  stop = true;

  std::vector<double> latencies;
  int64_t delivered = 0, dropped = 0;
  for (const auto& sub : subs) {
    const std::map<std::string, Clock::time_point> got = sub->received();
    for (const auto& [session, t0] : sent_at) {
      auto it = got.find(session);
      if (it == got.end()) {
        ++dropped;
        continue;
      }
      ++delivered;
      latencies.push_back(Ms(it->second - t0));
    }
  }
  subs.clear();  // each ends at its next keep-alive
  std::printf("fanout: %zu messages to %d subscribers in %.2f s: %.0f frames/s delivered; send to frame p50 %.1f ms, "
              "p99 %.1f ms; %lld delivered, %lld dropped\n",
              sent_at.size(), flags.subscribers, s, static_cast<double>(delivered) / s, Percentile(latencies, 0.50),
              Percentile(latencies, 0.99), static_cast<long long>(delivered), static_cast<long long>(dropped));
}

// Runs wrk with `args`, echoing its report; the report's text.
std::string RunWrk(const Flags& flags, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  std::string cmd;
  for (const auto& [k, v] : env) cmd += k + "='" + v + "' ";
  cmd += flags.wrk;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::fputs(out.c_str(), stdout);
  return out;
}

void Webhook(Harness& h, const Flags& flags) {
  if (!h.StartTelegram()) return;
  const int threads = std::max(1, std::min(4, flags.connections));
  const std::string report = RunWrk(
      flags,
      {"-t" + std::to_string(threads), "-c" + std::to_string(flags.connections), "-d300s", "--timeout", "60s", "--latency", "-s",
       flags.scripts + "/webhook.lua", h.Url() + h.webhook_path()},
      {{"WEBHOOK_SECRET", h.telegram().webhook_secret()},
       {"WEBHOOK_UPDATES", std::to_string(flags.updates)},
       {"WEBHOOK_CHATS", std::to_string(flags.chats)},
       {"WEBHOOK_THREADS", std::to_string(threads)}});
  // The script's own count: wrk's total holds its filler posts too.
  long long accepted = 0, refused = 0;
  if (const size_t at = report.find("webhook updates: accepted "); at != std::string::npos) {
    std::sscanf(report.c_str() + at, "webhook updates: accepted %lld, refused %lld", &accepted, &refused);
  }
  const long long posted = accepted + refused;

  // Follow every accepted update to its answer: wait while answers come.
  const Clock::time_point start = Clock::now();
  size_t answers = 0;
  for (Clock::time_point last_change = Clock::now(); Clock::now() - last_change < 10s;) {
    std::this_thread::sleep_for(500ms);
    const size_t now = h.telegram().calls("sendMessage").size();
    if (now != answers) last_change = Clock::now();
    answers = now;
    if (static_cast<long long>(answers) >= accepted) break;
  }
  long long answered = 0, busy = 0;
  for (const testing::FakeTelegram::Call& c : h.telegram().calls("sendMessage")) {
    const std::string text = c.Json().value("text", "");
    (text.starts_with(kBusyPrefix) ? busy : answered)++;
  }
  std::printf("webhook: %lld updates posted, %lld answered 200, %lld refused for the platform to send again; "
              "of those answered 200: %lld answered by the model, %lld asked to be sent again, %lld lost "
              "(drained in %.1f s)\n",
              posted, accepted, refused, answered, busy, std::max(0LL, accepted - answered - busy),
              std::chrono::duration<double>(Clock::now() - start).count());
}

void Rpc(Harness& h, const Flags& flags) {
  for (const char* method : {"server.info", "chat.send"}) {
    std::printf("rpc: %s\n", method);
    std::fflush(stdout);
    RunWrk(flags,
           {"-t4", "-c" + std::to_string(flags.connections), "-d" + std::to_string(flags.seconds) + "s", "--latency",
            "-s", flags.scripts + "/rpc.lua", h.Url() + "/rpc"},
           {{"RPC_TOKEN", kToken}, {"RPC_METHOD", method}});
  }
}

// wrk's "Requests/sec:" figure in `report`, 0 when there is none.
double RequestsPerSecond(const std::string& report) {
  const size_t at = report.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::strtod(report.c_str() + at + 13, nullptr);
}

// wrk's count of requests in `report`, 0 when there is none.
double Requests(const std::string& report) {
  const size_t at = report.find(" requests in ");
  if (at == std::string::npos) return 0;
  const size_t start = report.rfind('\n', at);
  return std::strtod(report.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
}

// The processor time (user and system) process `pid` has used, in seconds.
double ProcessorSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the name in parentheses, which may itself hold ")":
  // utime and stime are the 12th and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void Floor(Harness& h, const Flags& flags) {
  httplib::Client client("127.0.0.1", h.port());
  client.set_bearer_token_auth(kToken);
  const auto info = client.Post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"server.info"})", "application/json");
  if (!info || info->status != 200) {
    std::fprintf(stderr, "server_load: server.info failed\n");
    return;
  }
  const std::string body = info->body;
  const std::string type = info->get_header_value("Content-Type");
  // Set up as the front sets up the library: no delayed small writes, no
  // bound on a connection's requests, and a thread for every connection
  // (the front's workers grow to that many).
  httplib::Server floor;
  floor.set_tcp_nodelay(true);
  floor.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  const size_t threads = static_cast<size_t>(std::max(8, flags.floor_connections));
  floor.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  floor.Post("/rpc", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); });
  const int port = floor.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "server_load: the floor cannot listen\n");
    return;
  }
  std::thread serving([&] { floor.listen_after_bind(); });
  floor.wait_until_ready();

  // One wrk run against `url` for `seconds`: its requests per second, and
  // the processor time `pid` spent on each request, in microseconds.
  struct Run {
    double per_second = 0, cpu_us = 0;
  };
  const auto run = [&](const std::string& url, pid_t pid, int seconds) {
    const double cpu_before = ProcessorSeconds(pid);
    const std::string report = RunWrk(flags,
                                      {"-t4", "-c" + std::to_string(flags.floor_connections),
                                       "-d" + std::to_string(seconds) + "s", "--latency", "-s",
                                       flags.scripts + "/rpc.lua", url + "/rpc"},
                                      {{"RPC_TOKEN", kToken}, {"RPC_METHOD", "server.info"}});
    const double requests = Requests(report);
    return Run{RequestsPerSecond(report), requests > 0 ? (ProcessorSeconds(pid) - cpu_before) * 1e6 / requests : 0};
  };
  const std::string floor_url = "http://127.0.0.1:" + std::to_string(port);
  // Warm both up first: the server's workers grow to the connections.
  std::printf("floor: warming up\n");
  (void)run(h.Url(), h.server_pid(), 2);
  (void)run(floor_url, ::getpid(), 2);
  Run server_total, floor_total;
  for (int round = 1; round <= flags.floor_rounds; ++round) {
    std::printf("floor: round %d, the server\n", round);
    const Run server = run(h.Url(), h.server_pid(), flags.seconds);
    std::printf("floor: round %d, the floor\n", round);
    // The floor's processor time is this whole process's: the driver's
    // other threads wait for wrk meanwhile.
    const Run bare = run(floor_url, ::getpid(), flags.seconds);
    std::printf("floor: round %d: server %.0f req/s (%.1f us processor time a request), floor %.0f req/s (%.1f us), "
                "%.3fx\n",
                round, server.per_second, server.cpu_us, bare.per_second, bare.cpu_us,
                bare.per_second > 0 ? server.per_second / bare.per_second : 0.0);
    server_total.per_second += server.per_second / flags.floor_rounds;
    server_total.cpu_us += server.cpu_us / flags.floor_rounds;
    floor_total.per_second += bare.per_second / flags.floor_rounds;
    floor_total.cpu_us += bare.cpu_us / flags.floor_rounds;
  }
  std::printf("floor: server.info over %d connections, %d rounds of %d s: server %.0f req/s, floor %.0f req/s, "
              "%.3fx of the floor; processor time a request: server %.1f us, floor %.1f us\n",
              flags.floor_connections, flags.floor_rounds, flags.seconds, server_total.per_second,
              floor_total.per_second,
              floor_total.per_second > 0 ? server_total.per_second / floor_total.per_second : 0.0,
              server_total.cpu_us, floor_total.cpu_us);
  floor.stop();
  serving.join();
}

int Main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (Flag(a, "server", f.server) || Flag(a, "wrk", f.wrk) || Flag(a, "scripts", f.scripts)) continue;
    if (Flag(a, "scenarios", v)) {
      f.scenarios.clear();
      std::stringstream in(v);
      for (std::string s; std::getline(in, s, ',');) f.scenarios.insert(s);
    } else if (Flag(a, "sessions", v)) f.sessions = std::stoi(v);
    else if (Flag(a, "turns", v)) f.turns = std::stoi(v);
    else if (Flag(a, "backoff-ms", v)) f.backoff_ms = std::stoi(v);
    else if (Flag(a, "subscribers", v)) f.subscribers = std::stoi(v);
    else if (Flag(a, "events", v)) f.events = std::stoi(v);
    else if (Flag(a, "updates", v)) f.updates = std::stoi(v);
    else if (Flag(a, "chats", v)) f.chats = std::stoi(v);
    else if (Flag(a, "connections", v)) f.connections = std::stoi(v);
    else if (Flag(a, "seconds", v)) f.seconds = std::stoi(v);
    else if (Flag(a, "floor-connections", v)) f.floor_connections = std::stoi(v);
    else if (Flag(a, "floor-rounds", v)) f.floor_rounds = std::max(1, std::stoi(v));
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (f.server.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if ((f.scenarios.contains("webhook") || f.scenarios.contains("rpc") || f.scenarios.contains("floor")) &&
      ::access(f.wrk.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "server_load: no wrk at %s: the webhook, rpc and floor scenarios are skipped\n",
                 f.wrk.c_str());
    f.scenarios.erase("webhook");
    f.scenarios.erase("rpc");
    f.scenarios.erase("floor");
  }
  Harness h;
  if (!h.Start(f)) return 1;
  // Each scenario's line is out before the next one starts.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (f.scenarios.contains("sessions")) Sessions(h, f);
  if (f.scenarios.contains("fanout")) Fanout(h, f);
  if (f.scenarios.contains("webhook")) Webhook(h, f);
  if (f.scenarios.contains("rpc")) Rpc(h, f);
  if (f.scenarios.contains("floor")) Floor(h, f);
  h.Stop();
  return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Main(argc, argv); }
