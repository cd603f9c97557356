// Load driver of one chat turn through the coding agent: the time from
// chat.send (the ingest method as the API calls it) to "run.completed" on the
// bus, with a loopback fake model that answers at once, so what is measured
// is the server's own overhead: acceptance, the lane queue, the run hooks,
// the runner's start-up (session load, registry, prompt), the loop, the
// judged tools, the event relay and the session save in PostgreSQL.
//
// Two scenarios, each at concurrency 1 and 4 (separate conversations, as the
// main lane runs up to 4 at once):
//   plain   the model answers with text;
//   write   the model calls write once, then answers.
//
// It wires the server in-process on a fresh database of the test cluster
// named by OSTREL_TEST_PG_* (testing/pg_test_cluster start DIR; source
// DIR/env) and prints p50, p99 and the mean per scenario. Run by hand:
//
//   build/release/bench/coder_turn/coder_turn_load --turns=200

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/log.h"
#include "server/app/wiring.h"
#include "server/config/encryptor.h"
#include "server/config/manager.h"
#include "server/config/pg_manager.h"
#include "server/db/pool.h"
#include "server/db/prepare.h"
#include "server/events/bus.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/pg.h"
#include "testing/temp_dir.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::FakeOpenAI;

struct Flags {
  int turns = 100;  // per scenario and concurrency
};

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind("--turns=", 0) == 0) f.turns = std::max(1, std::atoi(argv[i] + 8));
  }
  return f;
}

// Waits for each run's "run.completed" or "run.failed" on the bus.
class Completions {
 public:
  explicit Completions(events::Bus& bus)
      : sub_(bus.Subscribe({events::kRunCompleted, events::kRunFailed})) {
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Result<events::Event> e = sub_->Receive(ctx_);
        if (!e) return;
        std::lock_guard lock{mu_};
        done_[e->run_id] = e->type == events::kRunCompleted;
        cv_.notify_all();
      }
    });
  }
  ~Completions() {
    cancel_();
    reader_.request_stop();
  }
  // True when the run completed; false when it failed or took over a minute.
  bool Wait(const std::string& run_id) {
    std::unique_lock lock{mu_};
    cv_.wait_for(lock, 60s, [&] { return done_.contains(run_id); });
    const auto it = done_.find(run_id);
    return it != done_.end() && it->second;
  }

 private:
  std::pair<Context, CancelFunc> ctx_pair_ = WithCancel(Context::Background());
  Context ctx_ = ctx_pair_.first;
  CancelFunc cancel_ = std::move(ctx_pair_.second);
  std::optional<events::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> done_;  // guarded by mu_
  std::jthread reader_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

int Main(int argc, char** argv) {
  const Flags flags = ParseFlags(argc, argv);
  log::SetMinLevel(log::Level::kError);
  Result<testing::PgCluster> cluster = testing::TestClusterFromEnv();
  if (!cluster) {
    std::fprintf(stderr, "coder_turn_load: %s (start testing/pg_test_cluster and source its env)\n",
                 cluster.error().message().c_str());
    return 2;
  }
  Result<std::unique_ptr<testing::PgDatabase>> database =
      testing::PgDatabase::Create(*cluster, {.name_hint = "coder_turn_bench"});
  if (!database) {
    std::fprintf(stderr, "coder_turn_load: %s\n", database.error().message().c_str());
    return 2;
  }
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  const Context ctx = Context::Background();
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(ctx, (*database)->AdminParams().ConnInfo());
  if (!pool || !db::PrepareDatabase(ctx, **pool).status) {
    std::fprintf(stderr, "coder_turn_load: database not ready\n");
    return 2;
  }

  // A model that answers at once: a write call for prompts that ask for one.
  FakeOpenAI model(FakeOpenAI::Options{.api_key = "sk-bench"});
  if (!model.Start()) return 2;
  model.SetResponder([](const testing::RecordedRequest& request) {
    const nlohmann::json body = request.Json();
    const nlohmann::json& last = body["messages"].back();
    const bool wants_write = last.value("role", "") == "user" &&
                             last.dump().find("please write") != std::string::npos;
    if (wants_write) {
      return FakeOpenAI::Calls({{.id = "call_0", .name = "write", .arguments = R"({"path":"out.txt","content":"x"})"}});
    }
    return FakeOpenAI::Text("ok");
  });

  config::PgManagerOptions options;
  const std::map<std::string, std::string> env{
      {"OPENAI_API_KEY", "sk-bench"}, {"OPENAI_BASE_URL", model.base_url()}, {"OPENAI_MODEL", "gpt-bench"}};
  options.manager.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::unique_ptr<config::Manager> config = config::NewManager(**pool, nullptr, log::Default(), options);
  if (!config->Load(ctx)) return 2;
  events::Bus bus;
  // The service hub's wiring, quiet as it is.
  Result<std::shared_ptr<app::Services>> services = app::Wire(app::WiringInputs{.pool = **pool,
                                                                                .config = *config,
                                                                                .bus = bus,
                                                                                .logger = log::Default(),
                                                                                .notes = log::Discard(),
                                                                                .plugin_skills = true,
                                                                                .reconcile_slack_on_config = true,
                                                                                .llm_and_persona_methods = true});
  if (!services) {
    std::fprintf(stderr, "coder_turn_load: %s\n", services.error().message().c_str());
    return 2;
  }
  Completions completions(bus);

  struct Scenario {
    const char* name;
    const char* body;
  };
  const Scenario scenarios[] = {{"plain", "say ok"}, {"write", "please write out.txt"}};
  std::printf("%-8s %11s %8s %10s %10s %10s %8s\n", "scenario", "concurrency", "turns", "p50_ms", "p99_ms",
              "mean_ms", "failed");
  int session = 0;
  for (const Scenario& sc : scenarios) {
    for (int concurrency : {1, 4}) {
      std::mutex mu;
      std::vector<double> latencies;
      int failed = 0;
      std::vector<std::thread> workers;
      for (int w = 0; w < concurrency; ++w) {
        const std::string key = "agent:default:web:bench-" + std::to_string(session++);
        workers.emplace_back([&, key] {
          for (int i = 0; i < flags.turns / concurrency; ++i) {
            const nlohmann::json params{{"body", sc.body}, {"session_key", key}};
            const auto start = Clock::now();
            rpc::Reply reply = (*services)->methods->ingest->Call(ctx, "chat.send", params.dump());
            bool ok = reply.ok();
            if (ok) ok = completions.Wait((*reply.result)["runId"].get<std::string>());
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            std::lock_guard lock{mu};
            if (ok) {
              latencies.push_back(ms);
            } else {
              ++failed;
            }
          }
        });
      }
      for (std::thread& t : workers) t.join();
      double sum = 0;
      for (double l : latencies) sum += l;
      std::printf("%-8s %11d %8zu %10.2f %10.2f %10.2f %8d\n", sc.name, concurrency, latencies.size(),
                  Percentile(latencies, 0.50), Percentile(latencies, 0.99),
                  latencies.empty() ? 0.0 : sum / static_cast<double>(latencies.size()), failed);
    }
  }
  (*services)->CloseLaneQueue();
  (*services)->CloseStores();
  services->reset();
  config->Close();
  (*pool)->Close();
  return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Main(argc, argv); }
