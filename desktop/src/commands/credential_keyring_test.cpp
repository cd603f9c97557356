// The credential commands through the dispatcher against a real
// gnome-keyring in a private D-Bus session (keyring_session.h): what the UI
// stores, reads and deletes is what the keyring holds, a read that fails
// answers null with a warning, and no secret reaches a log record.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/commands/dispatch_test.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/server_commands.h"
#include "desktop/src/host/fake_host.h"
#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/state/db_credentials.h"
#include "desktop/src/state/encryption_key.h"
#include "desktop/src/state/keyring_session.h"
#include "desktop/src/state/secret_store.h"
#include "lib/runtime/log.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAccess = "acc-7Hq2-SECRET";
constexpr const char* kRefresh = "ref-9Zx4-SECRET";
// The quotes in the password make its JSON form differ from its raw form, so a record that logs
// the serialized credentials can be told apart and searched for as well.
constexpr const char* kPassword = "pw-\"quoted\"-SECRET";

// The answer of one invocation: resolved or rejected, with its JSON.
// Every log record as one line: its message, then its fields' values.
class RecordingSink final : public log::Sink {
 public:
  // The lock covers the whole record, so records written at the same time by different threads
  // cannot mix within a line. A message "m" with one field k of value 3 becomes "m k=3".
  void Write(log::Level, std::string_view message, const log::Fields& fields) override {
    std::lock_guard lock(mu_);
    text_ += message;
    for (const log::Field& f : fields) {
      text_ += " " + f.key + "=";
      std::visit([this](const auto& v) {
        // String values go in unchanged, so a secret passed as a field is found by the same search
        // as one in a message. The other alternatives must be types std::to_string accepts, or
        // this does not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          text_ += v;
        } else {
          text_ += std::to_string(v);
        }
      }, f.value);
    }
    text_ += "\n";
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// Holds all six fields that the argument reader requires, with a port that fits 16 bits, so a test
// can spoil one field and know which one caused the refusal.
json creds(const std::string& password) {
  return {{"host", "db.local"}, {"port", 5433},         {"database", "ostrel"},
          {"user", "me"},       {"password", password}, {"sslmode", "require"}};
}

// Runs the commands against one real store and also reads that store directly, so a command's
// answer can be compared with what was really kept. The dispatcher is built from the host and the
// runtime, so both must stay declared before it.
class CredentialKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every record of any level, whatever its target.
    log::SetMinLevel(log::Level::kTrace);
    // The sink is shared by the whole suite and its text is never cleared, so a search for secrets
    // also covers what earlier tests in this process logged.
    log::SetSink(records_);
  }
  void SetUp() override {
    host_.set_app_data_dir(dir_.Path("data"));
    install_server_commands(dispatcher_, store_);
  }

  // When no answer comes in time, the second value is a plain string. Reading its "type" then
  // throws, so a timeout cannot pass for the expected rejection where a test checks the type.
  std::pair<bool, json> call(const std::string& name, const json& args = json::object()) {
    return dispatch_and_wait(dispatcher_, name, args, std::chrono::seconds(60));
  }
  // Bypasses the dispatcher. A missing item gives nullopt quietly, while a failed read gives
  // nullopt and also fails the test, so the two are not confused.
  std::optional<std::string> item(std::string_view account) {
    auto got = store_.get(state::kKeyringService, account);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // Everything the desktop logged so far in this process.
  static std::string logs() { return records_->text(); }
  static void expect_no_secret_logged() {
    const std::string all = logs();
    // The password is searched for twice: as it is, and as a JSON string with its quotes escaped,
    // since the raw text would not match inside serialized credentials.
    for (const std::string& secret : {std::string(kAccess), std::string(kRefresh), std::string(kPassword),
                                      json(kPassword).dump()}) {
      EXPECT_THAT(all, Not(HasSubstr(secret)));
    }
  }

  static inline std::shared_ptr<RecordingSink> records_ = std::make_shared<RecordingSink>();
  testing::TempDir dir_;
  host::FakeHost host_;
  utils::Runtime runtime_;
  state::LibsecretStore store_{state::LibsecretStoreOptions{std::chrono::seconds(20)}};
  // The state getter answers null, so the commands tested here have to work without an AppState.
  Dispatcher dispatcher_{CommandContext{host_, runtime_, [] { return std::shared_ptr<AppState>(); }}};
};

// One sequence in which each step starts from what the last one left. The first check needs a
// keyring without tokens, and the final delete leaves it that way.
TEST_F(CredentialKeyringTest, TokensAreStoredReadAndDeletedInTheKeyring) {
  EXPECT_EQ(call("load_auth_tokens"), std::pair(true, json(nullptr))) << "an empty keyring";
  EXPECT_EQ(call("store_auth_tokens", {{"accessToken", kAccess}, {"refreshToken", kRefresh}}),
            std::pair(true, json(nullptr)));
  EXPECT_EQ(item(state::kAccessTokenAccount), kAccess);
  EXPECT_EQ(item(state::kRefreshTokenAccount), kRefresh);
  const auto loaded = call("load_auth_tokens");
  EXPECT_EQ(loaded, std::pair(true, json{{"access_token", kAccess}, {"refresh_token", kRefresh}}));
  // Comparing JSON objects ignores the order of their keys, so the text is compared too.
  EXPECT_EQ(loaded.second.dump(), R"({"access_token":")" + std::string(kAccess) + R"(","refresh_token":")" +
                                      std::string(kRefresh) + R"("})")
      << "in that order";

  // An empty refresh token is refused and the stored pair stays.
  const auto refused = call("store_auth_tokens", {{"accessToken", "other"}, {"refreshToken", ""}});
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second["type"], "AuthTokenStoreFailed");
  // The access token in the refused call was "other". Finding the old value shows that the call
  // did not write the valid half before refusing the empty one.
  EXPECT_EQ(item(state::kAccessTokenAccount), kAccess);

  // One item of the pair alone reads as none, and is removed.
  ASSERT_TRUE(store_.remove(state::kKeyringService, state::kRefreshTokenAccount));
  EXPECT_EQ(call("load_auth_tokens"), std::pair(true, json(nullptr)));
  EXPECT_EQ(item(state::kAccessTokenAccount), std::nullopt);

  // The pair has to be stored again because the step before removed it. Without this the delete
  // below would pass on an empty keyring.
  ASSERT_TRUE(call("store_auth_tokens", {{"accessToken", kAccess}, {"refreshToken", kRefresh}}).first);
  EXPECT_EQ(call("delete_auth_tokens"), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("delete_auth_tokens"), std::pair(true, json(nullptr))) << "nothing to delete is no error";
  EXPECT_EQ(item(state::kAccessTokenAccount), std::nullopt);
  EXPECT_EQ(item(state::kRefreshTokenAccount), std::nullopt);
  EXPECT_EQ(call("load_auth_tokens"), std::pair(true, json(nullptr)));
  expect_no_secret_logged();
}

TEST_F(CredentialKeyringTest, DatabaseCredentialsAreStoredReadAndDeletedInTheKeyring) {
  EXPECT_EQ(call("load_saved_db_credentials"), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("save_db_credentials_cmd", {{"creds", creds(kPassword)}}), std::pair(true, json(nullptr)));
  const std::optional<std::string> stored = item(state::kDbCredentialsAccount);
  ASSERT_TRUE(stored.has_value());
  // Compared as parsed JSON, so the order of fields and the spacing of the stored text are left
  // free.
  EXPECT_EQ(json::parse(*stored), creds(kPassword));
  EXPECT_EQ(call("load_saved_db_credentials"), std::pair(true, creds(kPassword))) << "the password included";

  // Credentials without a password never reach the keyring.
  json partial = creds("x");
  partial.erase("password");
  const auto refused = call("save_db_credentials_cmd", {{"creds", partial}});
  EXPECT_FALSE(refused.first);
  // The argument reader refuses this before the command's body runs, so the error is a plain
  // string and not an object with a "type".
  EXPECT_THAT(refused.second.get<std::string>(), StartsWith("invalid args `creds` for command `save_db_credentials_cmd`"));
  EXPECT_EQ(item(state::kDbCredentialsAccount), stored);

  // An item that no longer parses reads as none with a warning, and stays
  // until the UI saves or deletes.
  ASSERT_TRUE(store_.set(state::kKeyringService, state::kDbCredentialsAccount, R"({"host":"h"})"));
  EXPECT_EQ(call("load_saved_db_credentials"), std::pair(true, json(nullptr)));
  EXPECT_EQ(item(state::kDbCredentialsAccount), R"({"host":"h"})");
  EXPECT_THAT(logs(), HasSubstr("Failed to load DB credentials from the system keyring: System keyring error: "));

  EXPECT_EQ(call("delete_saved_db_credentials"), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("delete_saved_db_credentials"), std::pair(true, json(nullptr)));
  EXPECT_EQ(item(state::kDbCredentialsAccount), std::nullopt);
  EXPECT_EQ(call("load_saved_db_credentials"), std::pair(true, json(nullptr)));
  expect_no_secret_logged();
}

// Runs in two processes. The outer run starts this same test by name with the role "locked" and
// checks only that the child exits with 0; the child does the rest. The name is spelled out in a
// string, so it has to change whenever the test is renamed.
TEST_F(CredentialKeyringTest, LockedKeyringReadsAsNothingAndRefusesWrites) {
  if (!state::is_keyring_child("locked")) {
    // A session of its own: the collection cannot be unlocked again without
    // a prompt.
    EXPECT_EQ(state::run_keyring_child("CredentialKeyringTest.LockedKeyringReadsAsNothingAndRefusesWrites", "locked",
                                       {{state::kKeyringSessionMarker, std::nullopt}}),
              0);
    return;
  }
  // Both items must be stored before the lock. Otherwise the null answers below could come from an
  // empty keyring and would prove nothing about a locked one.
  ASSERT_TRUE(call("store_auth_tokens", {{"accessToken", kAccess}, {"refreshToken", kRefresh}}).first);
  ASSERT_TRUE(call("save_db_credentials_cmd", {{"creds", creds(kPassword)}}).first);
  ASSERT_TRUE(state::lock_login_keyring());

  EXPECT_EQ(call("load_auth_tokens"), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("load_saved_db_credentials"), std::pair(true, json(nullptr)));
  const std::string all = logs();
  EXPECT_THAT(all, HasSubstr("Failed to load auth tokens from the system keyring: Failed to restore auth session: "));
  EXPECT_THAT(all, HasSubstr("Failed to load DB credentials from the system keyring: System keyring error: "));

  const auto tokens = call("store_auth_tokens", {{"accessToken", "a2"}, {"refreshToken", "r2"}});
  EXPECT_FALSE(tokens.first);
  // Both tokens are non-empty strings, so the refusal comes from the locked keyring and not from
  // the check that rejects an empty token.
  EXPECT_EQ(tokens.second["type"], "AuthTokenStoreFailed");
  const auto saved = call("save_db_credentials_cmd", {{"creds", creds("p2")}});
  EXPECT_FALSE(saved.first);
  EXPECT_EQ(saved.second["type"], "KeychainError");
  expect_no_secret_logged();
}

}  // namespace
}  // namespace ostrel::desktop::commands
