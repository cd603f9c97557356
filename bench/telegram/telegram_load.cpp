// Load driver of the Telegram webhook, against ostrel-server as a child
// process (static mode, its database from the OSTREL_IO_DB_* variables of
// this environment, a home and workspace of its own):
//
//   accept   webhook updates per second: --updates distinct updates pushed
//            over --connections parallel connections, as the Bot API
//            delivers them, each answered 200;
//   answer   the time from one update to its answer's sendMessage at the
//            loopback Bot API (the model answers at once), for --answers
//            updates one after another: p50, p90, p99.
//
//   build/dev/bench/telegram/telegram_load --server=build/dev/server/ostrel-server
//       --updates=2000 --connections=40 --answers=200   (one command line)

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/measure.h"
#include "server/channel/pg_account_store.h"
#include "server/config/encryptor.h"
#include "server/db/pool.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/server_process.h"

namespace ostrel {
namespace {

using bench::Percentile;
using bench::Flag;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "bench-Tk9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
constexpr const char* kBotToken = "5550001:bench-bot-token";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct Flags {
  std::string server;
  int updates = 2000;
  int connections = 40;
  int answers = 200;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

int Run(const Flags& flags) {
  testing::FakeTelegram telegram({.token = kBotToken});
  testing::FakeOpenAI openai({.api_key = "sk-bench"});
  if (!telegram.Start() || !openai.Start()) {
    std::fprintf(stderr, "telegram_load: cannot start the loopback APIs\n");
    return 1;
  }
  openai.SetResponder([](const testing::RecordedRequest&) { return testing::FakeOpenAI::Text("ok"); });

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("telegram-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / ".ostrel/workspace");
  const int port = testing::FreePort();
  std::map<std::string, std::string> env = {
      {"OSTREL_IO_HOME", (dir / "home").string()},      {"OSTREL_IO_SIDECAR_EVENTS", "1"},
      {"OSTREL_IO_AUTH_TOKEN", kToken},                 {"OSTREL_IO_PORT", std::to_string(port)},
      {"OSTREL_IO_CONFIG_ENCRYPTION_KEY", kKey},        {"OSTREL_IO_TELEGRAM_API_URL", telegram.base_url()},
      {"OPENAI_API_KEY", "sk-bench"},                   {"OPENAI_BASE_URL", openai.base_url()},
      {"OPENAI_MODEL", "gpt-bench"},                    {"OSTREL_CODER", "false"},
      {"LOG_LEVEL", "warn"},                            {"HOME", dir.string()},
      {"PATH", "/usr/bin:/bin"}};
  for (const char* v : {"OSTREL_IO_DB_HOST", "OSTREL_IO_DB_PORT", "OSTREL_IO_DB_NAME", "OSTREL_IO_DB_USER",
                        "OSTREL_IO_DB_PASSWORD", "OSTREL_IO_DB_SSLMODE", "PGPASSFILE"}) {
    if (!Env(v).empty()) env[v] = Env(v);
  }
  auto server = testing::ServerProcess::Start({.program = std::filesystem::absolute(flags.server).string(),
                                              .env = env,
                                              .cwd = dir,
                                              .timeout = 120s,
                                              .check_secrets = false});
  if (server == nullptr || !server->WaitForEvent("ready")) {
    std::fprintf(stderr, "telegram_load: the server did not come up\n%s\n%s\n", server ? server->out_text().c_str() : "",
                 server ? server->ErrText().c_str() : "");
    return 1;
  }

  // The server's output is read all along: a child whose pipe fills up
  // blocks in its next log line, and the load with it.
  // Each read ends at the process's bound of a wait, or with the pipes.
  std::jthread drain([&server](std::stop_token stop) {
    while (!stop.stop_requested()) (void)server->WaitForErrLine([](const std::string&) { return false; });
  });

  // The account, written as the API would, and its webhook.
  Result<config::Encryptor> enc = config::Encryptor::FromKey(kKey);
  const std::string conn = "host='" + Env("OSTREL_IO_DB_HOST") + "' port='" + Env("OSTREL_IO_DB_PORT") +
                           "' dbname='" + Env("OSTREL_IO_DB_NAME") + "' user='" + Env("OSTREL_IO_DB_USER") +
                           "'" + (Env("OSTREL_IO_DB_PASSWORD").empty() ? "" : " password='" + Env("OSTREL_IO_DB_PASSWORD") + "'");
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(Context::Background(), conn);
  if (!enc || !pool) {
    std::fprintf(stderr, "telegram_load: cannot reach the database\n");
    return 1;
  }
  {
    auto store = channel::NewPostgresAccountStore(**pool, &*enc, log::Default());
    (void)store->Delete(Context::Background(), "telegram:bench");
    if (Status s = store->Create(Context::Background(), channel::Account{.id = "telegram:bench",
                                                                         .channel_type = "telegram",
                                                                         .bot_token = kBotToken,
                                                                         .settings = R"({"dm_policy":"open"})"});
        !s) {
      std::fprintf(stderr, "telegram_load: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  testing::RpcClient api(port, kToken);
  api.Call("config.set", {{"key", "channel.telegram.webhook_base_url"}, {"value", "http://127.0.0.1:" + std::to_string(port)}});
  if (!telegram.WaitForCalls("setWebhook", 1, 60s)) {
    std::fprintf(stderr, "telegram_load: no webhook registered\n");
    return 1;
  }

  // accept: many chats, so runs spread over the lanes.
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> pushers;
  for (int c = 0; c < flags.connections; ++c) {
    pushers.emplace_back([&] {
      for (int i = next++; i < flags.updates; i = next++) {
        if (telegram.PushUpdate(testing::FakeTelegram::TextUpdate(i + 1, 1000 + i % 400, "load")) != 200) ++refused;
      }
    });
  }
  for (std::thread& t : pushers) t.join();
  const double accept_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("accept: %d updates over %d connections in %.3f s: %.0f updates/s, %d refused\n", flags.updates,
              flags.connections, accept_s, flags.updates / accept_s, refused.load());

  // Let the load's answers drain before timing single answers.
  size_t answered = telegram.calls("sendMessage").size();
  for (size_t seen = answered;; seen = answered) {
    std::this_thread::sleep_for(1s);
    answered = telegram.calls("sendMessage").size();
    if (answered == seen) break;
  }

  std::vector<double> latencies;
  for (int i = 0; i < flags.answers; ++i) {
    const size_t before = telegram.calls("sendMessage").size();
    const Clock::time_point t0 = Clock::now();
    // A chat of its own each, so the per-chat send pacing does not count.
    telegram.PushUpdate(testing::FakeTelegram::TextUpdate(flags.updates + 1 + i, 5000 + i, "ping"));
    if (!telegram.WaitForCalls("sendMessage", before + 1, 30s)) break;
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("answer: %zu updates: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms\n", latencies.size(),
              Percentile(latencies, 0.50), Percentile(latencies, 0.90), Percentile(latencies, 0.99));

  server->Signal(SIGTERM);
  drain.request_stop();
  drain.join();  // the read under way ends with the server's pipes
  server->Wait();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  ostrel::Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const std::string_view arg = argv[i];
    if (ostrel::Flag(arg, "server", flags.server)) continue;
    if (ostrel::Flag(arg, "updates", v)) flags.updates = std::stoi(v);
    else if (ostrel::Flag(arg, "connections", v)) flags.connections = std::stoi(v);
    else if (ostrel::Flag(arg, "answers", v)) flags.answers = std::stoi(v);
    else {
      std::fprintf(stderr, "usage: telegram_load --server=<ostrel-server> [--updates=N] [--connections=N] [--answers=N]\n");
      return 2;
    }
  }
  if (flags.server.empty()) {
    std::fprintf(stderr, "telegram_load: --server is required\n");
    return 2;
  }
  return ostrel::Run(flags);
}
