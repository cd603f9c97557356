// relay_load: drives tunnelled webhook requests through the loopback relay
// service and a running agent to a local HTTP server, and prints requests
// per second with p50/p99 latency (from the relay's REQUEST to its RESPONSE)
// at max_streams 8 and 64, then the time of a 7 MiB body round trip.
//
//   relay_load [requests-per-run]      (default 2000)
//
// Speed figures mean something only from an optimised build without the
// sanitizers (-DCMAKE_BUILD_TYPE=Release -DOSTREL_SANITIZE=OFF, tests on,
// since the relay service is test support).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/agent/tunnel/tunnel.h"
#include "testing/fakes/relay/fake_relay.h"
#include "testing/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using ostrel::testing::FakeRelay;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

Json Request(uint64_t id, const std::string& path) {
  return {{"type", "REQUEST"}, {"stream_id", id}, {"method", "POST"}, {"path", path},
          {"headers", {{"Content-Type", "application/json"}}}, {"body", "eyJ1cGRhdGVfaWQiOjF9"}};
}

// An agent connected to `relay`, for the life of the object.
class Agent {
 public:
  Agent(FakeRelay& relay, int local_port)
      : emitter_([](std::string_view) {}, false),
        agent_(relay.Url(), local_port, "1.0.0", emitter_, {}, ostrel::log::Default(), Options()) {
    auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context::Background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([this, c = ctx] { (void)agent_.Run(c); });
  }
  ~Agent() {
    cancel_();
    thread_.join();
  }

 private:
  static ostrel::relay::tunnel::Options Options() {
    ostrel::relay::tunnel::Options o;
    o.netmon.interval = std::chrono::hours(1);
    return o;
  }
  ostrel::relay::sidecar::Emitter emitter_;
  ostrel::relay::tunnel::Agent agent_;
  ostrel::CancelFunc cancel_;
  std::thread thread_;
};

bool RunLoad(ostrel::testing::HttpServer& local, int max_streams, int total) {
  FakeRelay relay;
  FakeRelay::Script s;
  s.welcome["max_streams"] = max_streams;
  relay.SetDefault(s);
  if (!relay.Start()) return false;
  Agent agent(relay, local.port());
  if (relay.NextFrame("HELLO").is_null() || !relay.WaitForConnections(1)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // WELCOME on its way

  std::map<uint64_t, Clock::time_point> sent;
  std::vector<double> latencies_ms;
  uint64_t next = 1;
  int busy = 0;
  const Clock::time_point start = Clock::now();
  auto send = [&] {
    sent[next] = Clock::now();
    relay.Send(Request(next, "/webhook/bench"));
    ++next;
  };
  for (int i = 0; i < std::min(max_streams, total); ++i) send();
  for (int done = 0; done < total; ++done) {
    Json r = relay.NextFrame("RESPONSE", std::chrono::seconds(30));
    if (r.is_null()) {
      std::fprintf(stderr, "no RESPONSE after %d\n", done);
      return false;
    }
    const uint64_t id = r["stream_id"].get<uint64_t>();
    if (r["status"] == 503) ++busy;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[id]).count());
    sent.erase(id);
    if (static_cast<int>(next) <= total) send();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("max_streams %3d: %6d requests in %.2fs: %8.0f req/s, p50 %.2f ms, p99 %.2f ms, 503s %d\n",
              max_streams, total, secs, total / secs, Percentile(latencies_ms, 0.50),
              Percentile(latencies_ms, 0.99), busy);
  return true;
}

bool RunBigBody(ostrel::testing::HttpServer& local) {
  FakeRelay relay;
  if (!relay.Start()) return false;
  Agent agent(relay, local.port());
  if (!relay.WaitForConnections(1)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> ms;
  for (uint64_t id = 1; id <= 5; ++id) {
    const Clock::time_point t = Clock::now();
    relay.Send(Request(id, "/webhook/big"));
    Json r = relay.NextFrame("RESPONSE", std::chrono::seconds(60));
    if (r.is_null() || r["status"] != 200) {
      std::fprintf(stderr, "7 MiB round trip failed\n");
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::printf("7 MiB body round trip: p50 %.1f ms, max %.1f ms (5 runs)\n", Percentile(ms, 0.5),
              *std::max_element(ms.begin(), ms.end()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  ostrel::log::SetMinLevel(ostrel::log::Level::kError);
  ostrel::testing::HttpServer local;
  // A worker per connection the agent may hold open, so no request waits
  // behind another connection's keep-alive.
  local.server().new_task_queue = [] { return new httplib::ThreadPool(160); };
  local.server().Post("/webhook/bench", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  const std::string big(7 * 1024 * 1024, 'b');
  local.server().Post("/webhook/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  if (!local.Start()) return 1;
  for (int streams : {8, 64}) {
    if (!RunLoad(local, streams, total)) return 1;
  }
  return RunBigBody(local) ? 0 : 1;
}
