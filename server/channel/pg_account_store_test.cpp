/*
 * Runs the Postgres account store against a real test database and checks both what its methods
 * return and what lands in channel_accounts. The fixture opens one store with a fixed key; tests
 * that need another key or no encryptor open a second store on the same pool, so both see the same
 * rows. Writes go through the store and are then read back by raw SQL, which shows the stored
 * form, or the other way round. The last test also involves the listening thread: a write raises a
 * notification, the thread runs the callbacks, and the test polls until their effect shows.
 */
#include "server/channel/pg_account_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/config/encryptor.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::channel {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Repeats one letter to fill a 32-byte key, so two different letters give two different keys. That
// is how a test gets a store that cannot decrypt what the fixture's store wrote.
config::Encryptor KeyOf(char fill) {
  Result<config::Encryptor> e = config::Encryptor::FromKey(std::string(32, fill));
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

// Account ids seen by a change callback, in order.
class Seen {
 public:
  // Runs on the store's listening thread while the test thread polls Count, hence the mutex in
  // both.
  void Add(const std::string& id) {
    std::lock_guard lock{mu_};
    ids_.push_back(id);
  }
  int Count(const std::string& id) const {
    std::lock_guard lock{mu_};
    return static_cast<int>(std::count(ids_.begin(), ids_.end(), id));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

class AccountStoreTest : public db::PreparedPgTest {
 protected:
  void SetUp() override {
    PreparedPgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Open(&key_);
  }
  void TearDown() override {
    // The store goes first: its destructor waits for the listening thread, and the store must not
    // outlive the pool it uses.
    store_.reset();
    PreparedPgTest::TearDown();
  }

  // Short backoffs let a lost listening connection come back within a polling test, instead of
  // after the default of a second or more.
  std::unique_ptr<PostgresAccountStore> Open(const config::Encryptor* enc) {
    return NewPostgresAccountStore(
        *pool_, enc, log::Default(),
        AccountStoreOptions{.listen = {.initial_backoff = 20ms, .max_backoff = 100ms}});
  }
  // Reads through the fixture's own connection, not the store, so encrypted text shows as stored.
  // The column is pasted into the SQL and may be an expression such as settings::text. NULL comes
  // back as "<null>", which keeps it apart from an empty string.
  std::string Column(const std::string& column, const std::string& id = "telegram:main") {
    auto v = db().QueryValue("SELECT " + column + " FROM channel_accounts WHERE id = '" + id + "'");
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v && *v ? **v : "<null>";
  }
  static Account Main() {
    return Account{.id = "telegram:main", .channel_type = "telegram", .display_name = "Main", .bot_token = "123:abc"};
  }

  Context ctx_ = Context::Background();
  // Declared before store_, which keeps a pointer to it, so it is destroyed after the store.
  config::Encryptor key_ = KeyOf('k');
  std::unique_ptr<PostgresAccountStore> store_;
};

TEST_F(AccountStoreTest, CreateStoresCredentialsEncryptedAndDefaultsObjects) {
  ASSERT_THAT(store_->Create(ctx_, Main()), IsOk());
  EXPECT_THAT(Column("bot_token_enc"), StartsWith("enc:v1:"));
  EXPECT_EQ(Column("webhook_secret"), "") << "an empty credential is not encrypted";
  EXPECT_EQ(Column("settings::text"), "{}");
  EXPECT_EQ(Column("runtime_data::text"), "{}");

  Result<std::optional<Account>> got = store_->Get(ctx_, "telegram:main");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->bot_token, "123:abc");
  EXPECT_EQ((*got)->state, "disconnected");
  EXPECT_EQ((*got)->display_name, "Main");

  // An unknown id is a successful Get holding no account, not an error; Update and Delete of one
  // succeed too.
  Result<std::optional<Account>> missing = store_->Get(ctx_, "telegram:none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_THAT(store_->Update(ctx_, Account{.id = "telegram:none", .channel_type = "telegram"}), IsOk());
  EXPECT_THAT(store_->Delete(ctx_, "telegram:none"), IsOk());

  Status dup = store_->Create(ctx_, Main());
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().message(), StartsWith("account create \"telegram:main\": "));
}

TEST_F(AccountStoreTest, ChangedKeyFailsGetAndMarksListedAccount) {
  ASSERT_THAT(store_->Create(ctx_, Main()), IsOk());
  const config::Encryptor other = KeyOf('o');
  auto rotated = Open(&other);

  Result<std::optional<Account>> got = rotated->Get(ctx_, "telegram:main");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(),
              StartsWith("account get \"telegram:main\": account \"telegram:main\": decrypt token: "));

  // Unlike Get, List does not fail on a credential it cannot decrypt: the account stays in the
  // result with an empty token and the reason in credential_error, so one bad row does not hide
  // the others.
  Result<std::vector<Account>> listed = rotated->List(ctx_);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].bot_token, "");
  EXPECT_THAT((*listed)[0].credential_error, StartsWith("decrypt token: "));
  EXPECT_EQ(ToJson(ToInfo((*listed)[0]))["credential_error"], (*listed)[0].credential_error);
  EXPECT_FALSE(ToJson(ToInfo((*listed)[0])).dump().contains("123:abc"));
}

TEST_F(AccountStoreTest, PlainTokensAndMissingEncryptor) {
  // Inserted by SQL because the store itself would encrypt the token.
  ASSERT_THAT(db().Exec("INSERT INTO channel_accounts (id, channel_type, bot_token_enc) "
                        "VALUES ('telegram:main', 'telegram', 'plain-token')"),
              IsOk());
  Result<std::optional<Account>> got = store_->Get(ctx_, "telegram:main");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->bot_token, "plain-token");
  ASSERT_THAT(store_->Update(ctx_, **got), IsOk());
  EXPECT_THAT(Column("bot_token_enc"), StartsWith("enc:v1:")) << "encrypted at the next update";

  auto bare = Open(nullptr);
  // With no encryptor the stored text is handed back unchanged, so the caller gets the encrypted
  // form as the token and no error.
  Result<std::optional<Account>> sealed = bare->Get(ctx_, "telegram:main");
  ASSERT_TRUE(sealed.has_value() && sealed->has_value());
  EXPECT_THAT((*sealed)->bot_token, StartsWith("enc:v1:"));
  Account other = Main();
  other.id = "telegram:other";
  Status refused = bare->Create(ctx_, other);
  ASSERT_FALSE(refused.has_value());
  // No quoted id here, unlike the duplicate's error: the refusal comes from encrypting the token,
  // before any row is written.
  EXPECT_EQ(refused.error().message(), "account create: encrypt token: no encryptor configured");
  auto count = db().QueryValue("SELECT count(*)::text FROM channel_accounts");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->value_or(""), "1") << "nothing written";
}

TEST_F(AccountStoreTest, UpdateStateByState) {
  ASSERT_THAT(store_->Create(ctx_, Main()), IsOk());
  ASSERT_THAT(store_->UpdateState(ctx_, "telegram:main", "error", "getMe failed: x"), IsOk());
  EXPECT_EQ(Column("last_error"), "getMe failed: x");
  EXPECT_NE(Column("last_error_at"), "<null>");
  // The message passed with "connecting" is dropped, and the earlier error stays until "connected"
  // clears both its text and its time.
  ASSERT_THAT(store_->UpdateState(ctx_, "telegram:main", "connecting", "ignored"), IsOk());
  EXPECT_EQ(Column("last_error"), "getMe failed: x") << "connecting leaves the error";
  ASSERT_THAT(store_->UpdateState(ctx_, "telegram:main", "connected", ""), IsOk());
  EXPECT_EQ(Column("last_error"), "");
  EXPECT_EQ(Column("last_error_at"), "<null>");
  EXPECT_NE(Column("last_connected"), "<null>");
  ASSERT_THAT(store_->UpdateState(ctx_, "telegram:main", "disconnected", ""), IsOk());
  EXPECT_NE(Column("last_disconnect"), "<null>");
  EXPECT_THAT(store_->UpdateState(ctx_, "telegram:main", "disabled", ""), IsOk());
  Status bad = store_->UpdateState(ctx_, "telegram:main", "sleeping", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("account update state \"telegram:main\": "));
}

TEST_F(AccountStoreTest, DefaultRecipientIsSetOnce) {
  ASSERT_THAT(store_->Create(ctx_, Main()), IsOk());
  // An empty recipient does not use up the single set: "42" is still accepted next, and "43" after
  // it is refused.
  EXPECT_THAT(store_->SetDefaultRecipient(ctx_, "telegram:main", ""), ::ostrel::testing::IsOkAndHolds(false));
  EXPECT_THAT(store_->SetDefaultRecipient(ctx_, "telegram:main", "42"), ::ostrel::testing::IsOkAndHolds(true));
  EXPECT_THAT(store_->SetDefaultRecipient(ctx_, "telegram:main", "43"), ::ostrel::testing::IsOkAndHolds(false));
  EXPECT_THAT(store_->SetDefaultRecipient(ctx_, "telegram:none", "43"), ::ostrel::testing::IsOkAndHolds(false));
  EXPECT_EQ(Column("default_recipient"), "42");
}

TEST_F(AccountStoreTest, TheWebhookSecretIsWrittenAlone) {
  ASSERT_THAT(store_->Create(ctx_, Main()), IsOk());
  // Changed behind the store's back, so a SetWebhookSecret that wrote a whole account from older
  // values would turn enabled back on.
  ASSERT_THAT(db().Exec("UPDATE channel_accounts SET enabled = false WHERE id = 'telegram:main'"), IsOk());
  ASSERT_THAT(store_->SetWebhookSecret(ctx_, "telegram:main", "new-secret"), IsOk());
  EXPECT_THAT(Column("webhook_secret"), StartsWith("enc:v1:"));
  Result<std::optional<Account>> got = store_->Get(ctx_, "telegram:main");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->webhook_secret, "new-secret");
  EXPECT_FALSE((*got)->enabled) << "a change made by another writer stays";
  EXPECT_THAT(store_->SetWebhookSecret(ctx_, "telegram:none", "x"), IsOk());
}

TEST_F(AccountStoreTest, ChangesReachCallbacksAcrossAKilledBackend) {
  // Shared with the callback, which may still run after the test body.
  auto seen_ptr = std::make_shared<Seen>();
  Seen& seen = *seen_ptr;
  // Registered first, so it throws ahead of the recording callback on each notification; ids are
  // seen only if the store carries on after the exception.
  store_->OnChange([](const std::string&) { throw std::runtime_error("boom"); });
  store_->OnChange([seen_ptr](const std::string& id) { seen_ptr->Add(id); });
  // The listener is up once a write is heard.
  ASSERT_TRUE(Eventually([&] {
    (void)store_->UpdateState(ctx_, "telegram:probe", "connecting", "");
    // On the first pass the update finds no row and Create inserts one. Later passes update that
    // row, raising a notification each time, while the repeated Create fails as a duplicate and is
    // ignored.
    if (seen.Count("telegram:probe") > 0) return true;
    (void)store_->Create(ctx_, Account{.id = "telegram:probe", .channel_type = "telegram"});
    return false;
  }));

  ASSERT_THAT(store_->Create(ctx_, Main()), IsOk());
  ASSERT_THAT(store_->UpdateState(ctx_, "telegram:main", "connecting", ""), IsOk());
  EXPECT_TRUE(Eventually([&] { return seen.Count("telegram:main") == 2; })) << "insert and state update";

  // Finds the listener's session by its last statement. This query also contains the word LISTEN
  // but begins with SELECT, so the pattern does not match the session running it.
  ASSERT_THAT(db().Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                        "WHERE datname = current_database() AND query ILIKE 'LISTEN%channel_account_changed%'"),
              IsOk());
  // Notifications sent before the new LISTEN are lost, so keep writing until
  // one is heard.
  EXPECT_TRUE(Eventually([&] {
    (void)store_->Delete(ctx_, "telegram:main");
    (void)store_->Create(ctx_, Main());
    // The count stood at 2 before the kill, so a third needs a new listening connection. Deleting
    // before creating makes each pass change the table again; Create alone would fail as a
    // duplicate.
    return seen.Count("telegram:main") > 2;
  }));
}

}  // namespace
}  // namespace ostrel::channel
