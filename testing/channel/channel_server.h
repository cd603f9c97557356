#pragma once

// A fixture for tests that run the built ostrel-server as a child process
// on the test cluster with its channels live: a loopback Bot API and a
// loopback OpenAI API started before each test, a workspace in the test's
// temp dir, the server started statically or in dynamic mode with both
// fakes' addresses, a JSON-RPC client of its API, and the channel account
// store opened with the server's key so the test can write accounts as the
// API would.
//
// At the end of each test the server gets SIGTERM and must exit 0; then
// CheckStoppedServer() runs, where a test checks what the server wrote, and
// none of the server's secrets (its environment's, the Bot API token, the
// tokens of the accounts written with CreateTelegramAccount, the webhook
// secret it registered, those a test adds with AddSecret) may occur
// in its output, its home, the rows of the test database, the API's answers
// or the requests its model received.
// The model's answers stay each test's own: a test sets openai_'s responder
// in its SetUp.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/channel/pg_account_store.h"
#include "server/config/encryptor.h"
#include "server/db/pool.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace ostrel::testing {

class ChannelServerTest : public PgTest {
 protected:
  // The server's bearer token.
  static constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
  // The server's configuration encryption key: 32 raw bytes.
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
  // The bound of every wait on the server.
  static constexpr std::chrono::seconds kWait{60};

  // `program` is the server binary; `telegram` configures the Bot API fake
  // (an empty token accepts every token).
  ChannelServerTest(std::string program, FakeTelegram::Options telegram);

  // Starts both fakes and makes the workspace. A test that extends it calls
  // it first and returns when it skipped or failed.
  void SetUp() override;
  // Stops the server, checks its exit and closes the store and the pool.
  void TearDown() override;
  // Called once the server has exited after SIGTERM.
  virtual void CheckStoppedServer() {}

  // Starts the server statically on the test database with the Bot API fake,
  // the OpenAI fake as its model ("gpt-test"), the tool loop as its runner,
  // the coding agent off and PATH /usr/bin:/bin; `extra` adds or replaces
  // variables. Waits for "ready".
  void StartStaticServer(const std::map<std::string, std::string>& extra = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Starts the server in dynamic mode (no database until "db.set") with the
  // test's key; `extra` adds or replaces variables. Waits for
  // "waiting_for_db".
  void StartDynamicServer(const std::map<std::string, std::string>& extra = {});
  // Connects the dynamic server to the test database through "db.set", which
  // must answer "ready".
  void SetDatabase();

  // The pool on the test database, once.
  void OpenPool();
  // The pool, and the account store with the server's key.
  void OpenStore();
  // Writes a Telegram account with the server's key, as the API would:
  // `settings` is its settings object, `owner` its default recipient.
  void CreateTelegramAccount(const std::string& id, const std::string& display_name, const std::string& token,
                             const std::string& settings, const std::string& owner);
  // Waits until `listeners` sessions of the database are in LISTEN for
  // account changes: the server hears them from then on.
  [[nodiscard]] ::testing::AssertionResult WaitForAccountListeners(int listeners);

  // Adds a secret the teardown searches for: one the test hands the server
  // (a Slack token, a signing secret).
  void AddSecret(std::string secret);

  // One call; every answer is kept in answers_, so that a test can check
  // that none carries a credential.
  nlohmann::json Call(const std::string& method, nlohmann::json params = nullptr);
  // The result of a call that must succeed.
  nlohmann::json Ok(const std::string& method, nlohmann::json params = nullptr);
  // Sets a configuration key; the call must succeed.
  void ConfigSet(const std::string& key, const std::string& value);
  // The server's own address, as a webhook base address.
  std::string BaseURL() const;

  // The first column of the first row of `sql`, "<null>" for none.
  std::string Value(const std::string& sql);
  // A column of the account `id`, empty for none.
  std::string Column(const std::string& id, const std::string& column);
  [[nodiscard]] ::testing::AssertionResult WaitForState(const std::string& id, const std::string& state);
  [[nodiscard]] ::testing::AssertionResult WaitConnected(const std::string& id);

  // POSTs `body` as JSON to the server's `path`, with `secret` as the Bot
  // API's secret-token header when not empty; the HTTP status, 0 without an
  // answer.
  int Post(const std::string& path, const std::string& body, const std::string& secret);
  // The bodies of the Bot API calls of `method` that `match`, in order.
  std::vector<nlohmann::json> Sent(const std::string& method,
                                   const std::function<bool(const FakeTelegram::Call&)>& match);

  TempDir dir_;
  FakeTelegram telegram_;
  FakeOpenAI openai_{{.api_key = "sk-test"}};
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<RpcClient> api_;
  std::optional<config::Encryptor> encryptor_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<channel::PostgresAccountStore> store_;
  std::string answers_;

 private:
  // Starts the server with `env` on port_ and waits for its `event`.
  void Launch(const std::map<std::string, std::string>& env, const std::string& event,
              std::chrono::milliseconds timeout);

  // Fails the test when a secret occurs in what the server wrote, stored,
  // answered or sent its model.
  void CheckNoSecretLeaked();

  const std::string program_;
  std::vector<std::string> secrets_;  // beyond those of the server's environment
};

}  // namespace ostrel::testing
