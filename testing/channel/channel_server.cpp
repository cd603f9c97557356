/*
 * Runs a server binary as a child process between loopback fakes and drives it over JSON-RPC,
 * plain HTTP and the test database. A start method picks port_, builds an environment around it
 * and passes that to Launch, which waits for a log event before it makes api_, so Call and its
 * wrappers need a started server. OpenStore is a second way in: it writes accounts straight to the
 * database with the server's key. Tokens and answers gathered on the way end up in secrets_ and
 * answers_, and TearDown searches for leaks once the process has exited.
 */
#include "testing/channel/channel_server.h"

#include <signal.h>

#include <filesystem>
#include <utility>

#include <gmock/gmock.h>
#include <httplib.h>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/secret_scan.h"

namespace ostrel::testing {

using nlohmann::json;

ChannelServerTest::ChannelServerTest(std::string program, FakeTelegram::Options telegram)
    : telegram_(telegram), program_(std::move(program)) {
  // An empty string occurs in every text, so it can't be searched for.
  if (!telegram.token.empty()) secrets_.push_back(telegram.token);
}

void ChannelServerTest::SetUp() {
  PgTest::SetUp();
  // A skip or a fatal failure in the base class only ends its own SetUp, so it has to be looked
  // for here before anything starts.
  if (IsSkipped() || HasFatalFailure()) return;
  // The fakes must be up before a server is, because their base URLs go into its environment.
  ASSERT_THAT(telegram_.Start(), IsOk());
  ASSERT_THAT(openai_.Start(), IsOk());
  std::filesystem::create_directories(dir_.Path(".ostrel/workspace"));
}

void ChannelServerTest::TearDown() {
  // Null when the test was skipped or failed before a launch; then there is nothing to stop or
  // search.
  if (server_) {
    server_->Signal(SIGTERM);
    // Output and rows are final only after the exit, so both checks come after Wait. EXPECT lets
    // them and the cleanup run even when the exit code is wrong.
    EXPECT_EQ(server_->Wait(), 0) << server_->out_text() << server_->ErrText();
    // The hook goes first, so a secret it adds is still part of the search.
    CheckStoppedServer();
    CheckNoSecretLeaked();
  }
  // The store works on the pool, so it is dropped before the pool closes, and both go before the
  // base class tears down.
  store_.reset();
  if (pool_) pool_->Close();
  PgTest::TearDown();
}

void ChannelServerTest::AddSecret(std::string secret) { secrets_.push_back(std::move(secret)); }

void ChannelServerTest::CheckNoSecretLeaked() {
  // Handed over only now: the constructor and AddSecret can collect secrets before server_ exists.
  for (const std::string& secret : secrets_) server_->AddSecret(secret);
  for (const FakeTelegram::Call& c : telegram_.calls("setWebhook")) {
    const json body = c.Json();
    // The checks run in this order because indexing a const json by a missing key is undefined and
    // converting a value that is no string throws.
    if (body.is_object() && body.contains("secret_token") && body["secret_token"].is_string()) {
      server_->AddSecret(body["secret_token"]);
    }
  }
  // The shared search (output, home, rows, answers through RpcClient, model
  // requests), with the answers the test read past RpcClient.
  EXPECT_TRUE(server_->NoSecretLeaked({{"API answers", answers_}})) << "the server leaked a secret";
}

void ChannelServerTest::Launch(const std::map<std::string, std::string>& env, const std::string& event,
                               std::chrono::milliseconds timeout) {
  // Assigned before the wait, so TearDown still stops a process that never logs the event.
  server_ = ServerProcess::Start({.program = program_, .env = env, .cwd = dir_.path(), .timeout = timeout});
  ASSERT_NE(server_, nullptr);
  ASSERT_TRUE(server_->WaitForEvent(event)) << server_->out_text();
  // Reached only after the event. A failed ASSERT above leaves just this function, so a test goes
  // on without a client unless it checks for fatal failures.
  api_ = std::make_unique<RpcClient>(port_, kToken);
}

void ChannelServerTest::StartStaticServer(const std::map<std::string, std::string>& extra,
                                          std::chrono::milliseconds timeout) {
  // Chosen first, since the port is part of the environment and Launch later points the client at
  // it.
  port_ = FreePort();
  std::map<std::string, std::string> vars = {{"OSTREL_IO_CONFIG_ENCRYPTION_KEY", kKey},
                                             {"OSTREL_IO_TELEGRAM_API_URL", telegram_.base_url()},
                                             {"OPENAI_API_KEY", "sk-test"},
                                             {"OPENAI_BASE_URL", openai_.base_url()},
                                             {"OPENAI_MODEL", "gpt-test"},
                                             {"OSTREL_IO_RUNNER", "loop"},
                                             {"OSTREL_IO_CODER", "false"},
                                             {"PATH", "/usr/bin:/bin"}};
  // Assigning lets `extra` win: with OPENAI_MODEL set to "m" the server gets "m", where a plain
  // insert would keep "gpt-test".
  for (const auto& [name, value] : extra) vars.insert_or_assign(name, value);
  Launch(StaticServerEnv(params(), dir_.path(), port_, kToken, vars), "ready", timeout);
}

void ChannelServerTest::StartDynamicServer(const std::map<std::string, std::string>& extra) {
  port_ = FreePort();
  std::map<std::string, std::string> env = DynamicServerEnv(dir_.path(), port_, kToken);
  env["OSTREL_IO_CONFIG_ENCRYPTION_KEY"] = kKey;
  for (const auto& [name, value] : extra) env.insert_or_assign(name, value);
  Launch(env, "waiting_for_db", std::chrono::seconds(90));
}

void ChannelServerTest::SetDatabase() {
  const PgParams p = params();
  // The password reaches a dynamic server through the call below and not through its environment,
  // so it is registered by hand. This needs a running server.
  server_->AddSecret(p.password);
  const json set = Call(
      "db.set", {{"host", p.host}, {"port", p.port}, {"database", p.dbname}, {"user", p.user}, {"password", p.password}});
  ASSERT_EQ(set["result"]["state"], "ready") << set.dump();
}

void ChannelServerTest::OpenPool() {
  // Later calls keep the first pool, which an open store may be using.
  if (pool_) return;
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(Context::Background(), params().ConnInfo());
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  pool_ = std::move(*pool);
}

void ChannelServerTest::OpenStore() {
  Result<config::Encryptor> enc = config::Encryptor::FromKey(kKey);
  ASSERT_TRUE(enc.has_value());
  // Kept in the fixture because the store is given a pointer to it.
  encryptor_.emplace(std::move(*enc));
  // A failed ASSERT in OpenPool returns only from there; without this wrapper the next line would
  // dereference a null pool_.
  ASSERT_NO_FATAL_FAILURE(OpenPool());
  store_ = channel::NewPostgresAccountStore(*pool_, &*encryptor_, log::Default());
}

void ChannelServerTest::CreateTelegramAccount(const std::string& id, const std::string& display_name,
                                              const std::string& token, const std::string& settings,
                                              const std::string& owner) {
  ASSERT_NE(store_, nullptr) << "OpenStore first";
  // Listed before the write, so the token is searched for even if Create fails.
  secrets_.push_back(token);  // searched for at the end like the server's own
  ASSERT_THAT(store_->Create(Context::Background(), channel::Account{.id = id,
                                                                     .channel_type = "telegram",
                                                                     .display_name = display_name,
                                                                     .bot_token = token,
                                                                     .settings = settings,
                                                                     .default_recipient = owner}),
              IsOk());
}

::testing::AssertionResult ChannelServerTest::WaitForAccountListeners(int listeners) {
  // Compared as text, because the query casts its count and Value returns strings.
  const std::string want = std::to_string(listeners);
  // The view covers the whole cluster, hence the datname filter, and shows a session's latest
  // statement, so an idle listener still appears as LISTEN. The pattern is anchored at the start,
  // which keeps this SELECT from counting itself.
  const std::string sql =
      "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
      "AND query ILIKE 'LISTEN%channel_account_changed%'";
  // The match is exact: with 2 wanted, 3 listeners fail just as 1 does.
  if (Eventually([&] { return Value(sql) == want; }, kWait)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Value(sql) << " sessions listen for account changes, want " << want << "\n"
                                       << (server_ ? server_->out_text() : std::string());
}

json ChannelServerTest::Call(const std::string& method, json params) {
  json r = api_->Call(method, std::move(params));
  // The newline keeps two answers from running together into a text that neither holds.
  answers_ += r.dump() + "\n";
  return r;
}

json ChannelServerTest::Ok(const std::string& method, json params) {
  // Dumped first, because `params` is moved into the call and the failure message still needs it.
  const std::string shown = params.dump();
  json r = Call(method, std::move(params));
  EXPECT_TRUE(r.contains("result")) << method << " " << shown << ": " << r.dump();
  // EXPECT doesn't stop the test, so an answer without a result comes back as a null value.
  return r.value("result", json());
}

void ChannelServerTest::ConfigSet(const std::string& key, const std::string& value) {
  const json r = Call("config.set", {{"key", key}, {"value", value}});
  ASSERT_TRUE(r.contains("result")) << key << ": " << r.dump();
}

std::string ChannelServerTest::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string ChannelServerTest::Value(const std::string& sql) {
  auto v = db().QueryValue(sql);
  // Either layer may be empty, the query's outcome or the value in it. Both become "<null>", so a
  // polling caller tries again instead of dereferencing nothing.
  return v && *v ? **v : std::string("<null>");
}

std::string ChannelServerTest::Column(const std::string& id, const std::string& column) {
  auto v = db().QueryValue("SELECT " + column + " FROM channel_accounts WHERE id = '" + id + "'");
  return v && *v ? **v : std::string();
}

::testing::AssertionResult ChannelServerTest::WaitForState(const std::string& id, const std::string& state) {
  // An account whose row doesn't exist yet reads as an empty state, so the wait may begin before
  // the row is written.
  if (Eventually([&] { return Column(id, "state") == state; }, kWait)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << id << " state " << Column(id, "state") << " (" << Column(id, "last_error")
                                       << "), want " << state << "\n"
                                       << (server_ ? server_->out_text() : std::string());
}

::testing::AssertionResult ChannelServerTest::WaitConnected(const std::string& id) {
  return WaitForState(id, "connected");
}

int ChannelServerTest::Post(const std::string& path, const std::string& body, const std::string& secret) {
  httplib::Client client("127.0.0.1", port_);
  httplib::Headers headers;
  // With an empty `secret` the header is left out altogether, not sent empty.
  if (!secret.empty()) headers.emplace("X-Telegram-Bot-Api-Secret-Token", secret);
  httplib::Result r = client.Post(path, headers, body, "application/json");
  return r ? r->status : 0;
}

std::vector<json> ChannelServerTest::Sent(const std::string& method,
                                          const std::function<bool(const FakeTelegram::Call&)>& match) {
  std::vector<json> out;
  for (const FakeTelegram::Call& c : telegram_.calls(method)) {
    // The filter sees the recorded call itself; only those it accepts are parsed into the result.
    if (match(c)) out.push_back(c.Json());
  }
  return out;
}

}  // namespace ostrel::testing
