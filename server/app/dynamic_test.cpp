// Dynamic mode in process: the front before any database, the services of a
// set installed after db.set and removed on every way a database goes away
// (lost connection, db.unset, shutdown), against the test cluster. The hub is
// a small fake whose sets serve one method family, so that a test sees which
// set answers.

#include "server/app/dynamic.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/app/version.h"
#include "server/rpc/family.h"
#include "server/rpc/wire.h"
#include "testing/eventually.h"
#include "testing/pg.h"
#include "testing/tcp_proxy.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 20s;
constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";

// The event lines an Emitter writes, read from a pipe on a thread of their own.
class EventLines {
 public:
  EventLines() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    emitter_ = std::make_unique<shared::sidecar::Emitter>(write_fd_, true);
    reader_ = std::thread([this] { Read(); });
  }
  ~EventLines() {
    ::close(write_fd_);
    reader_.join();
    ::close(read_fd_);
  }

  shared::sidecar::Emitter& emitter() { return *emitter_; }

  // Waits until `n` lines of `type` have been written.
  [[nodiscard]] ::testing::AssertionResult WaitFor(const std::string& type, size_t n = 1) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kWait, [&] { return CountLocked(type) >= n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "fewer than " << n << " \"" << type << "\" lines; got " << DumpLocked();
  }
  size_t Count(const std::string& type) {
    std::lock_guard lock(mu_);
    return CountLocked(type);
  }
  // The last line of `type`; null when none.
  json Last(const std::string& type) {
    std::lock_guard lock(mu_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->value("type", "") == type) return *it;
    }
    return nullptr;
  }

 private:
  void Read() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return;
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        json line = json::parse(partial.substr(0, nl), nullptr, false);
        partial.erase(0, nl + 1);
        {
          std::lock_guard lock(mu_);
          lines_.push_back(std::move(line));
        }
        cv_.notify_all();
      }
    }
  }
  size_t CountLocked(const std::string& type) const {
    size_t n = 0;
    for (const json& l : lines_) n += l.is_object() && l.value("type", "") == type;
    return n;
  }
  std::string DumpLocked() const {
    std::string out;
    for (const json& l : lines_) out += "\n" + l.dump();
    return out;
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<shared::sidecar::Emitter> emitter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;  // guarded by mu_
  std::thread reader_;
};

// The family a fake set serves: every memory.* method answers which boot
// made the set.
class BootFamily final : public rpc::MethodFamily {
 public:
  explicit BootFamily(int boot) : boot_(boot) {}
  rpc::Reply Call(const Context&, std::string_view, std::string_view) override {
    return rpc::Reply::Success(nlohmann::ordered_json{{"boot", boot_}});
  }

 private:
  const int boot_;
};

class FakeSet final : public FrontServiceSet {
 public:
  explicit FakeSet(int boot) : boot_(boot) {}
  nlohmann::ordered_json ConfigHealth() const override { return nullptr; }
  rpc::ServiceGroup RPCHandler() const override {
    rpc::ServiceGroup g;
    g.memory = std::make_shared<BootFamily>(boot_);
    return g;
  }

 private:
  const int boot_;
};

// Counts boots and teardowns; with Hold(), Boot waits until Release().
class FakeHub final : public dblife::ServiceHub {
 public:
  Result<std::shared_ptr<dblife::ServiceSet>> Boot(const Context&, std::shared_ptr<db::Pool>) override {
    std::unique_lock lock(mu_);
    const int boot = ++boots_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    return std::make_shared<FakeSet>(boot);
  }
  Status Teardown(const Context&, dblife::ServiceSet&) override {
    std::unique_lock lock(mu_);
    ++teardowns_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !teardown_held_; });
    return OkStatus();
  }

  // Teardowns wait until ReleaseTeardowns.
  void HoldTeardowns() {
    std::lock_guard lock(mu_);
    teardown_held_ = true;
  }
  void ReleaseTeardowns() {
    {
      std::lock_guard lock(mu_);
      teardown_held_ = false;
    }
    cv_.notify_all();
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool WaitForBoots(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return boots_ >= n; });
  }
  [[nodiscard]] bool WaitForTeardowns(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return teardowns_ >= n; });
  }
  int boots() {
    std::lock_guard lock(mu_);
    return boots_;
  }
  int teardowns() {
    std::lock_guard lock(mu_);
    return teardowns_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool teardown_held_ = false;
  int boots_ = 0;
  int teardowns_ = 0;
};

// A JSON-RPC client of the front.
class RpcClient {
 public:
  explicit RpcClient(int port) : client_("127.0.0.1", port) {
    client_.set_bearer_token_auth(kToken);
    client_.set_read_timeout(30, 0);
  }
  // The whole response object of one call.
  json Call(const std::string& method, json params = nullptr) {
    json req = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
    if (!params.is_null()) req["params"] = std::move(params);
    httplib::Result res = client_.Post("/rpc", req.dump(), "application/json");
    if (!res) return {{"transport_error", httplib::to_string(res.error())}};
    return json::parse(res->body, nullptr, false);
  }
  httplib::Client& http() { return client_; }

 private:
  httplib::Client client_;
  int id_ = 0;
};

json ErrorCode(const json& response) { return response.contains("error") ? response["error"]["code"] : json(); }

// The mode's hub is a fake the harness keeps, to look at it.
class ForwardingHub final : public dblife::ServiceHub {
 public:
  explicit ForwardingHub(FakeHub& hub) : hub_(hub) {}
  Result<std::shared_ptr<dblife::ServiceSet>> Boot(const Context& ctx, std::shared_ptr<db::Pool> pool) override {
    return hub_.Boot(ctx, std::move(pool));
  }
  Status Teardown(const Context& ctx, dblife::ServiceSet& set) override { return hub_.Teardown(ctx, set); }

 private:
  FakeHub& hub_;
};

// A running DynamicMode on a loopback port with its event lines, its fake
// hub and a client.
class Harness {
 public:
  ~Harness() {
    if (mode_) mode_->Shutdown();
  }

  // Starts the mode with fast health checks: a ping every 30 ms, lost after
  // three failures, reconnects after 30, 60, 120, 120... ms. A disconnect
  // waits at most `transition_wait` for a teardown in progress.
  void Start(std::chrono::nanoseconds transition_wait = 10s) {
    DynamicMode::Options options;
    options.make_hub = [this](const HubInputs&) { return std::make_unique<ForwardingHub>(hub_); };
    options.health = dblife::HealthConfig{.ping_interval = 30ms, .failure_threshold = 3};
    options.life = dblife::Manager::Options{
        .ping_timeout = 2s, .reconnect_initial_delay = 30ms, .reconnect_max_delay = 120ms,
        .transition_wait = transition_wait};
    options.drain = 2s;
    mode_ = std::make_unique<DynamicMode>(std::move(options), lines_.emitter(), log::ForComponent("test"), nullptr,
                                          std::nullopt);
    mode_->StartManagedConnect();
    mode_->Mount({"127.0.0.1", "localhost"}, kToken);
    Result<std::string> addr = mode_->front().Bind("127.0.0.1", 0);
    ASSERT_TRUE(addr) << addr.error().message();
    mode_->front().Serve(nullptr);
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
    rpc_ = std::make_unique<RpcClient>(port_);
  }

  // GET /health: the body, and the status in `status`.
  json Health(int* status) {
    httplib::Result res = rpc_->http().Get("/health");
    if (!res) return nullptr;
    *status = res->status;
    return json::parse(res->body, nullptr, false);
  }

  EventLines& lines() { return lines_; }
  FakeHub& hub() { return hub_; }
  DynamicMode& mode() { return *mode_; }
  RpcClient& rpc() { return *rpc_; }
  int port() const { return port_; }

 private:
  EventLines lines_;
  FakeHub hub_;
  std::unique_ptr<DynamicMode> mode_;
  std::unique_ptr<RpcClient> rpc_;
  int port_ = 0;
};

class DynamicModeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(h_.Start()); }
  Harness h_;
};

TEST_F(DynamicModeTest, ServesTheReducedMethodSetWithoutDatabase) {
  int status = 0;
  const json health = h_.Health(&status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(health["status"], "waiting_for_db");
  EXPECT_EQ(health["mode"], "dynamic");
  EXPECT_EQ(health["service"], "ostrel-server");
  EXPECT_EQ(health["db"]["state"], "disconnected");
  EXPECT_NE(health["db"]["since"], "");
  for (const char* key : {"host", "database", "error", "error_category", "error_action"}) {
    EXPECT_EQ(health["db"][key], "") << key;
  }

  httplib::Result ready = h_.rpc().http().Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, R"({"db_state":"disconnected","ready":false})");

  const json gated = h_.rpc().Call("memory.list");
  EXPECT_EQ(ErrorCode(gated), -32001);
  EXPECT_EQ(gated["error"]["message"], rpc::kDatabaseNotConnected);
  EXPECT_EQ(h_.rpc().Call("db.status")["result"]["state"], "disconnected");
  EXPECT_EQ(h_.rpc().Call("server.info")["result"], json({{"workspace_dir", ""}, {"version", std::string(ServerVersion())}}));
  // Answered by the front's tester (the provider is unknown), not refused.
  const json llm = h_.rpc().Call("llm.test", {{"provider", "nope"}, {"model", "m"}});
  EXPECT_TRUE(llm.contains("result")) << llm.dump();

  // Browsers on local origins may call it, whatever their scheme.
  httplib::Headers local{{"Origin", "ostrel-ui://localhost"}};
  httplib::Result preflight = h_.rpc().http().Options("/rpc", local);
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "ostrel-ui://localhost");
  httplib::Result foreign = h_.rpc().http().Options("/rpc", {{"Origin", "http://example.com"}});
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  // Only the probes go without the token.
  httplib::Client bare("127.0.0.1", h_.port());
  httplib::Result refused = bare.Post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"db.status"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(h_.hub().boots(), 0);
}

class DynamicModePgTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    h_ = std::make_unique<Harness>();
    ASSERT_NO_FATAL_FAILURE(h_->Start());
  }
  void TearDown() override {
    h_.reset();
    PgTest::TearDown();
  }

  // db.set's params for this test's database (as the superuser, who may
  // create the extensions), on `port`.
  json SetParams(int port) const {
    const auto p = params();
    return {{"host", p.host}, {"port", port}, {"database", p.dbname}, {"user", p.user}, {"password", p.password}};
  }
  json SetParams() const { return SetParams(params().port); }

  RpcClient& rpc() { return h_->rpc(); }
  EventLines& lines() { return h_->lines(); }
  FakeHub& hub() { return h_->hub(); }
  DynamicMode& mode() { return h_->mode(); }
  json Health(int* status) { return h_->Health(status); }

  std::unique_ptr<Harness> h_;
};

TEST_F(DynamicModePgTest, DbSetInstallsTheBootedSet) {
  const json set = rpc().Call("db.set", SetParams());
  ASSERT_EQ(set["result"]["state"], "ready") << set.dump();
  ASSERT_TRUE(lines().WaitFor("db_connected"));
  const json connected = lines().Last("db_connected");
  EXPECT_EQ(connected["host"], params().host);
  EXPECT_EQ(connected["database"], params().dbname);
  EXPECT_NE(connected["version"], "");
  EXPECT_EQ(connected["migrations_run"], set["result"]["migrations_run"]);

  EXPECT_EQ(rpc().Call("memory.list")["result"], json({{"boot", 1}}));
  int status = 0;
  EXPECT_EQ(Health(&status)["status"], "ok");
  EXPECT_EQ(status, 200);
  httplib::Result ready = rpc().http().Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"ready":true})");
  // A second connect is refused while one is in place.
  EXPECT_EQ(rpc().Call("db.set", SetParams())["result"]["error"], dblife::kMsgAlreadyConnected);
}

TEST_F(DynamicModePgTest, LostDatabaseTearsDownAndReconnects) {
  ostrel::testing::TcpProxy proxy(params().host, params().port);
  std::optional<events::Subscription> errors = mode().bus().Subscribe({events::kDbError});
  ASSERT_TRUE(errors);
  ASSERT_EQ(rpc().Call("db.set", SetParams(proxy.port()))["result"]["state"], "ready");
  ASSERT_TRUE(lines().WaitFor("db_connected"));

  proxy.Cut();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  Result<events::Event> lost = errors->Receive(ctx);
  cancel();
  ASSERT_TRUE(lost) << lost.error().message();
  ASSERT_TRUE(lines().WaitFor("db_disconnected"));
  // The teardown handler runs first, then the hub's Teardown.
  EXPECT_TRUE(hub().WaitForTeardowns(1));

  // Back to the reduced set; the two methods promised in every state still
  // answer from the front's own handlers.
  EXPECT_EQ(ErrorCode(rpc().Call("memory.list")), -32001);
  EXPECT_EQ(rpc().Call("server.info")["result"], json({{"workspace_dir", ""}, {"version", std::string(ServerVersion())}}));
  EXPECT_TRUE(rpc().Call("llm.test", {{"provider", "nope"}, {"model", "m"}}).contains("result"));
  EXPECT_TRUE(rpc().Call("db.status").contains("result"));

  proxy.Restore();
  ASSERT_TRUE(lines().WaitFor("db_connected", 2));
  EXPECT_EQ(rpc().Call("memory.list")["result"], json({{"boot", 2}}));
  EXPECT_EQ(lines().Count("db_disconnected"), 1u);
}

TEST_F(DynamicModePgTest, AnUnsetRefusedDuringALossTeardownSaysSo) {
  h_.reset();
  h_ = std::make_unique<Harness>();
  ASSERT_NO_FATAL_FAILURE(h_->Start(/*transition_wait=*/300ms));
  ostrel::testing::TcpProxy proxy(params().host, params().port);
  ASSERT_EQ(rpc().Call("db.set", SetParams(proxy.port()))["result"]["state"], "ready");
  hub().HoldTeardowns();
  proxy.Cut();
  ASSERT_TRUE(hub().WaitForTeardowns(1));  // the loss's teardown, held

  const json unset = rpc().Call("db.unset");
  EXPECT_EQ(unset["result"]["error"], dblife::kMsgTeardownInProgress) << unset.dump();
  EXPECT_NE(unset["result"]["state"], "disconnected") << unset.dump();

  // Once the teardown ends, a disconnect goes through.
  hub().ReleaseTeardowns();
  proxy.Restore();
  EXPECT_TRUE(ostrel::testing::Eventually(
      [&] { return rpc().Call("db.unset")["result"] == json({{"state", "disconnected"}}); }, kWait));
}

TEST_F(DynamicModePgTest, UnsetDuringSlowConnectWins) {
  hub().Hold();
  std::optional<json> set_answer;
  std::thread connect([&] {
    RpcClient client(h_->port());
    set_answer = client.Call("db.set", SetParams());
  });
  ASSERT_TRUE(hub().WaitForBoots(1));
  EXPECT_EQ(rpc().Call("db.status")["result"]["state"], "connecting");

  EXPECT_TRUE(rpc().Call("db.unset").contains("result"));
  EXPECT_EQ(rpc().Call("db.status")["result"]["state"], "disconnected");
  hub().Release();
  connect.join();

  ASSERT_TRUE(set_answer);
  EXPECT_EQ((*set_answer)["result"]["state"], "error");
  EXPECT_EQ((*set_answer)["result"]["error"], dblife::kMsgInterrupted);
  // The set booted too late was torn down, never installed.
  EXPECT_EQ(hub().teardowns(), 1);
  EXPECT_EQ(lines().Count("db_connected"), 0u);
  EXPECT_EQ(ErrorCode(rpc().Call("memory.list")), -32001);
  int status = 0;
  EXPECT_EQ(Health(&status)["status"], "waiting_for_db");
}

TEST_F(DynamicModePgTest, ShutdownTearsTheSetDown) {
  ASSERT_EQ(rpc().Call("db.set", SetParams())["result"]["state"], "ready");
  ASSERT_TRUE(lines().WaitFor("db_connected"));
  mode().Shutdown();
  EXPECT_EQ(hub().teardowns(), 1);
  EXPECT_TRUE(lines().WaitFor("db_disconnected"));
  EXPECT_EQ(mode().life().Status().state, dblife::kStateDisconnected);
}

}  // namespace
}  // namespace ostrel::app
