// The cost of a conversation through the whole server: ostrel-server as a
// child process (static mode) on a fresh database of the test cluster named
// by OSTREL_TEST_PG_* (testing/pg_test_cluster start DIR; source DIR/env),
// with a loopback OpenAI API that answers at once. One client, one turn at a
// time (chat.send, then run.wait); it prints:
//
//   plain   a server without a model provider: --plain turns, each in a new
//           conversation, p50 and p99.
//   coder   a server whose default runner is the coding agent: --fresh turns,
//           each in a new conversation, p50 and p99, and the ratio of the
//           two p50s. Both servers run side by side; --block=N has them
//           answer in alternate blocks of N turns instead of one run each
//           (see Fresh).
//   long    one conversation of --long turns: p50 of its first 50 turns
//           against its last 50, and whether every turn was answered. After
//           its first 50 turns the database is analyzed, as autovacuum
//           would have done by then in a database in use (see Long).
//
// With the plain, coder and long figures goes the server's processor time
// a turn (user and system, from /proc): on a busy machine the turns' times
// swing from run to run, what the server does for a turn much less.
//   delta   --deltas turns with a subscriber of /api/stream?session=<key>:
//           chat.send to the first text.delta frame, and the first frame
//           after the model's own answer began (the loopback API got the
//           request), p50 and p99.
//   config  --config-sets config.set calls that each rebuild the runners
//           (compaction.keep_turns, 3 and 4 in turn): the server's resident
//           memory before, after a tenth of them and after all, and a turn
//           afterwards.
//
// Run by hand; see bench/README.md.
//
//   build/bench/bench/conversation/conversation_load --server=build/bench/server/ostrel-server

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/common/measure.h"
#include "lib/runtime/log.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace ostrel {
namespace {

using bench::Percentile;
using bench::Ms;
using bench::Flag;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "conv-Tk9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct Flags {
  std::string server;
  int plain = 200;
  int fresh = 200;
  int long_turns = 1000;
  int deltas = 200;
  int config_sets = 0;
  int block = 0;
};

constexpr const char* kUsage =
    "usage: conversation_load --server=<ostrel-server> [--plain=200] [--fresh=200] [--long=1000] [--deltas=200]\n"
    "                         [--config-sets=0] [--block=0]\n"
    "Needs the test cluster's environment (testing/pg_test_cluster start DIR; source DIR/env).\n";

// One server child on its own database, with or without the model provider.
class Server {
 public:
  bool Start(const Flags& flags, testing::PgCluster& cluster, bool with_model) {
    Result<std::unique_ptr<testing::PgDatabase>> db =
        testing::PgDatabase::Create(cluster, {.name_hint = "conversation_load"});
    if (!db) return Complain("database: " + db.error().message());
    db_ = std::move(*db);
    std::map<std::string, std::string> extra = {{"OSTREL_IO_CONFIG_ENCRYPTION_KEY", kKey},
                                                {"LOG_LEVEL", "error"},
                                                {"PATH", "/usr/bin:/bin"}};
    if (with_model) {
      if (!openai_.Start()) return Complain("cannot start the loopback API");
      openai_.SetResponder([this](const testing::RecordedRequest&) {
        {
          std::lock_guard lock{mu_};
          asked_.push_back(Clock::now());
        }
        // A model that answers at once: the whole stream in one write, as
        // its events would reach a client when they were all ready at once.
        testing::FakeOpenAI::Reply reply = testing::FakeOpenAI::Text("ok");
        reply.transport.write_bytes = 1 << 20;
        return reply;
      });
      extra.insert({{"OPENAI_API_KEY", "sk-conv"}, {"OPENAI_BASE_URL", openai_.base_url()}, {"OPENAI_MODEL", "gpt-conv"}});
    }
    std::filesystem::create_directories(dir_.path() / ".ostrel/workspace");
    port_ = testing::FreePort();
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

  void Stop() {
    if (server_ == nullptr) return;
    server_->Signal(SIGTERM);
    if (int code = server_->Wait(); code != 0) std::fprintf(stderr, "conversation_load: the server exited %d\n", code);
    server_.reset();
  }

  int port() const { return port_; }
  pid_t pid() const { return server_ ? server_->pid() : 0; }
  // What autovacuum does to a database in use: statistics of its tables.
  void Analyze() const {
    if (Status done = db_->Exec("ANALYZE"); !done) Complain("analyze: " + done.error().message());
  }
  // When the loopback API got its requests, in order.
  std::vector<Clock::time_point> asked() {
    std::lock_guard lock{mu_};
    return asked_;
  }

  static bool Complain(const std::string& why) {
    std::fprintf(stderr, "conversation_load: %s\n", why.c_str());
    return false;
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::PgDatabase> db_;
  testing::FakeOpenAI openai_{{.api_key = "sk-conv"}};
  int port_ = 0;
  std::unique_ptr<testing::ServerProcess> server_;
  std::mutex mu_;
  std::vector<Clock::time_point> asked_;  // guarded by mu_
};

// One turn: chat.send, then run.wait; its time, or nullopt when it failed.
std::optional<double> Turn(testing::RpcClient& api, const std::string& session, std::string* error = nullptr) {
  const Clock::time_point start = Clock::now();
  const json sent = api.Call("chat.send", {{"body", "say ok"}, {"session_key", session}});
  if (!sent.contains("result")) {
    if (error != nullptr) *error = sent.dump();
    return std::nullopt;
  }
  const json waited = api.Call("run.wait", {{"runId", sent["result"]["runId"]}, {"timeoutMs", 120000}});
  if (!waited.contains("result") || waited["result"].value("status", "") != "completed") {
    if (error != nullptr) *error = waited.dump();
    return std::nullopt;
  }
  return Ms(Clock::now() - start);
}

// The processor time `pid` has used, user and system, in milliseconds
// (/proc/<pid>/stat, in clock ticks); -1 when it cannot be read. Less
// disturbed by a busy machine than the turns' own times, it shows what a
// change to the server's work saves.
double CpuMs(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* rest = std::strrchr(buf, ')');  // the command name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Turns each in a new conversation, on one server.
struct FreshTurns {
  explicit FreshTurns(Server& server, const char* label) : s(server), name(label), api(server.port(), kToken) {}

  void Start() { cpu_before = CpuMs(s.pid()); }
  void Turn() {
    std::optional<double> t =
        ::ostrel::Turn(api, std::string("agent:default:web:") + name + "-" + std::to_string(took.size() + failed));
    if (t) {
      took.push_back(*t);
    } else {
      ++failed;
    }
  }
  double P50() const { return Percentile(took, 0.5); }
  void Print() const {
    const int turns = static_cast<int>(took.size()) + failed;
    const double cpu = (CpuMs(s.pid()) - cpu_before) / std::max(1, turns);
    std::printf("%s: %d turns, each in a new conversation: p50 %.2f ms, p99 %.2f ms; %d failed; server CPU %.2f ms a "
                "turn\n",
                name, turns, P50(), Percentile(took, 0.99), failed, cpu);
  }

  Server& s;
  const char* name;
  testing::RpcClient api;
  std::vector<double> took;
  int failed = 0;
  double cpu_before = 0;
};

// The plain and the coder turns, each server's in one run of turns after
// the other's (block_turns 0), or in blocks of block_turns, a block of each
// in turn. Both servers run throughout. Alternate blocks cancel a machine
// that grows busier or quieter meanwhile, but each block's first turns find
// the server's caches cold, which costs the short plain turn more than the
// coder turn: the smaller the blocks, the lower the ratio reads.
void Fresh(Server& plain_server, int plain_turns, Server& coder_server, int coder_turns, int block_turns) {
  FreshTurns plain(plain_server, "plain"), coder(coder_server, "coder");
  plain.Start();
  coder.Start();
  const int n = block_turns > 0 ? block_turns : std::max(plain_turns, coder_turns);
  for (int block = 0; block < std::max(plain_turns, coder_turns); block += n) {
    for (int i = block; i < std::min(block + n, plain_turns); ++i) plain.Turn();
    for (int i = block; i < std::min(block + n, coder_turns); ++i) coder.Turn();
  }
  if (plain_turns > 0) plain.Print();
  if (coder_turns > 0) coder.Print();
  if (plain_turns > 0 && coder_turns > 0 && plain.P50() > 0) {
    std::printf("coder against plain: %.2fx (p50%s)\n", coder.P50() / plain.P50(),
                block_turns > 0 ? (", in alternate blocks of " + std::to_string(block_turns) + " turns").c_str() : "");
  }
}

void Long(Server& s, int turns) {
  testing::RpcClient api(s.port(), kToken);
  std::vector<double> took;
  int failed = 0;
  std::string first_error;
  const int window = std::min(50, turns);
  double cpu_head = CpuMs(s.pid()), cpu_tail = 0;
  for (int i = 0; i < turns; ++i) {
    if (i == window) {
      cpu_head = CpuMs(s.pid()) - cpu_head;
      // The database is new, and these turns come faster than autovacuum
      // looks at it (once a minute): without statistics, the plans the
      // server's connections made for their first statements, on tables
      // then empty, would stay, and some of them read a whole session to
      // find one message. Autovacuum analyzes a table once 50 of its rows
      // have changed; so does this, after as many turns, as a database in
      // use would have it.
      s.Analyze();
    }
    if (i == turns - window) cpu_tail = CpuMs(s.pid());
    std::string error;
    std::optional<double> t = Turn(api, "agent:default:web:long", &error);
    took.push_back(t.value_or(-1));
    if (!t) {
      if (failed++ == 0) first_error = "turn " + std::to_string(i + 1) + ": " + error;
    }
  }
  if (window == turns) cpu_head = CpuMs(s.pid()) - cpu_head;
  cpu_tail = CpuMs(s.pid()) - cpu_tail;
  const size_t n = static_cast<size_t>(window);
  std::vector<double> head(took.begin(), took.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<double> tail(took.end() - static_cast<std::ptrdiff_t>(n), took.end());
  std::erase(head, -1);
  std::erase(tail, -1);
  const double p_head = Percentile(head, 0.5), p_tail = Percentile(tail, 0.5);
  std::printf("long: one conversation of %d turns: turns 1-%zu p50 %.2f ms, turns %zu-%d p50 %.2f ms (%.2fx); "
              "server CPU %.2f and %.2f ms a turn; %d failed%s%s\n",
              turns, n, p_head, took.size() - n + 1, turns, p_tail, p_head > 0 ? p_tail / p_head : 0.0,
              cpu_head / std::max(1, window), cpu_tail / std::max(1, window), failed, failed > 0 ? "; first: " : "",
              first_error.substr(0, 300).c_str());
}

// A subscriber of one session's stream: when its first text.delta came.
class StreamWatch {
 public:
  StreamWatch(int port, const std::string& session) : client_("127.0.0.1", port) {
    client_.set_bearer_token_auth(kToken);
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, session] {
      client_.Get("/api/stream?session=" + session, [this](const char* data, size_t n) {
        open_ = true;
        const Clock::time_point now = Clock::now();
        buffer_.append(data, n);
        if (!first_ && buffer_.find("text.delta") != std::string::npos) {
          std::lock_guard lock{mu_};
          first_ = now;
        }
        return !stop_.load() && !first_;
      });
    });
  }
  ~StreamWatch() {
    stop_ = true;
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool open() const { return open_.load(); }
  std::optional<Clock::time_point> first() {
    std::lock_guard lock{mu_};
    return first_;
  }

 private:
  httplib::Client client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::string buffer_;  // the reader thread's only
  std::mutex mu_;
  std::optional<Clock::time_point> first_;  // guarded by mu_
  std::thread thread_;
};

void Deltas(Server& s, int turns) {
  testing::RpcClient api(s.port(), kToken);
  std::vector<double> from_send, from_model;
  int missed = 0;
  for (int i = 0; i < turns; ++i) {
    const std::string session = "agent:default:web:delta-" + std::to_string(i);
    StreamWatch watch(s.port(), session);
    for (int w = 0; w < 500 && !watch.open(); ++w) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);  // the server's subscription is made after the response head
    const size_t asked_before = s.asked().size();
    const Clock::time_point sent = Clock::now();
    if (!Turn(api, session)) {
      ++missed;
      continue;
    }
    for (int w = 0; w < 1000 && !watch.first(); ++w) std::this_thread::sleep_for(1ms);
    const std::optional<Clock::time_point> first = watch.first();
    const std::vector<Clock::time_point> asked = s.asked();
    if (!first || asked.size() <= asked_before) {
      ++missed;
      continue;
    }
    from_send.push_back(Ms(*first - sent));
    from_model.push_back(Ms(*first - asked[asked_before]));
  }
  std::printf("delta: %d turns: chat.send to the first text.delta p50 %.2f ms, p99 %.2f ms; after the model's "
              "answer began p50 %.2f ms, p99 %.2f ms; %d without a delta\n",
              turns, Percentile(from_send, 0.5), Percentile(from_send, 0.99), Percentile(from_model, 0.5),
              Percentile(from_model, 0.99), missed);
}

// The resident set of `pid` in KiB (VmRSS), or -1.
long ResidentKiB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

void ConfigSets(Server& s, int sets) {
  testing::RpcClient api(s.port(), kToken);
  Turn(api, "agent:default:web:config-before");
  const long before = ResidentKiB(s.pid());
  long tenth = -1;
  int failed = 0;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < sets; ++i) {
    const json r = api.Call("config.set", {{"key", "compaction.keep_turns"}, {"value", i % 2 == 0 ? "3" : "4"}});
    if (!r.contains("result")) ++failed;
    if (i + 1 == sets / 10) tenth = ResidentKiB(s.pid());
  }
  const double took = Ms(Clock::now() - start);
  std::this_thread::sleep_for(2s);  // the last rebuilds finish on the change listener
  const bool answered = Turn(api, "agent:default:web:config-after").has_value();
  const long after = ResidentKiB(s.pid());
  std::printf("config: %d config.set calls in %.1f s (%d failed): RSS %ld KiB before, %ld KiB after %d, %ld KiB "
              "after all; a turn afterwards %s\n",
              sets, took / 1000, failed, before, tenth, sets / 10, after, answered ? "answered" : "failed");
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
    if (Flag(a, "server", f.server)) continue;
    if (Flag(a, "plain", v)) f.plain = std::stoi(v);
    else if (Flag(a, "fresh", v)) f.fresh = std::stoi(v);
    else if (Flag(a, "long", v)) f.long_turns = std::stoi(v);
    else if (Flag(a, "deltas", v)) f.deltas = std::stoi(v);
    else if (Flag(a, "config-sets", v)) f.config_sets = std::stoi(v);
    else if (Flag(a, "block", v)) f.block = std::stoi(v);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (f.server.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  log::SetMinLevel(log::Level::kError);
  Result<testing::PgCluster> cluster = testing::TestClusterFromEnv();
  if (!cluster) return Server::Complain("test cluster: " + cluster.error().message()) ? 0 : 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Server coder;
  if (!coder.Start(f, *cluster, /*with_model=*/true)) return 1;
  {
    Server plain;
    if (f.plain > 0 && !plain.Start(f, *cluster, /*with_model=*/false)) return 1;
    Fresh(plain, f.plain, coder, f.fresh, f.block);
    plain.Stop();
  }
  if (f.deltas > 0) Deltas(coder, f.deltas);
  if (f.long_turns > 0) Long(coder, f.long_turns);
  if (f.config_sets > 0) ConfigSets(coder, f.config_sets);
  coder.Stop();
  return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Main(argc, argv); }
