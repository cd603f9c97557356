// Tests of the system keyring store and the start-up sequence's key handling
// against a real gnome-keyring in a private D-Bus session (keyring_session.h),
// so each run starts from an empty keyring; the locked and the no-bus cases
// run in child processes of their own.

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/state/auth_tokens.h"
#include "desktop/src/state/db_credentials.h"
#include "desktop/src/state/desktop_state.h"
#include "desktop/src/state/encryption_key.h"
#include "desktop/src/state/keyring_session.h"
#include "desktop/src/state/secret_store.h"
#include "desktop/src/utils/run_task_for_test.h"
#include "lib/runtime/base64.h"

namespace ostrel::desktop::state {
namespace {

using utils::run_task_for_test;

// Swaps the value of the timestamp field for "T", so that a payload with a changing time can be
// compared as one whole string. The pattern runs to the next quote and expects no space after the
// colon: `"timestamp":"12:00"` becomes `"timestamp":"T"`, and the fields around it stay as they
// are.
std::string without_timestamp(const std::string& payload) {
  static const std::regex kStamp(R"("timestamp":"[^"]*")");
  return std::regex_replace(payload, kStamp, R"("timestamp":"T")");
}

// Flattens the recorded events into "name payload" lines in the order the host lists them, so one
// matcher can check names, contents and order together.
std::vector<std::string> keyring_event_lines(const host::FakeHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events()) out.push_back(e.event + " " + without_timestamp(e.payload));
  return out;
}

// Release mode is what sends the sequence to the keyring; a development build keeps no key, so
// these tests would have nothing to look at. Both waits are set to zero.
StartupOptions release_options() {
  StartupOptions o;
  o.mode = utils::BuildMode::kRelease;
  o.bootstrap_wait = std::chrono::milliseconds(0);
  o.key_wait = std::chrono::milliseconds(0);
  return o;
}

// What remains of one start after its host, runtime and manager are gone. `slot` is nullopt when
// the sequence delivered no key.
struct SequenceRun {
  error::AppResult<void> result;
  std::optional<std::string> slot;
  DesktopAppState state;
  std::vector<std::string> events;
};

// Plays one application start. Host, runtime, manager and key slot are new in each call, so two
// calls with the same store act like two starts of the program that share nothing but the keyring.
SequenceRun run_sequence(SecretStore& store) {
  host::FakeHost host;
  utils::Runtime runtime;
  DesktopStateManager manager(host);
  KeySlot slot;
  auto result = run_task_for_test(runtime, manager.execute_startup_sequence(slot, store, runtime, release_options()));
  // Read after the task has given its result, so the slot, the state and the events show the end
  // of the sequence.
  return SequenceRun{std::move(result), slot.get(), manager.current(), keyring_event_lines(host)};
}

// A missing item has to come back as a successful result holding nullopt, since get_or_create_key
// creates a key on "no item" but must not do so on a keyring failure. The test uses a service name
// of its own, which keeps its items apart from the real key's.
TEST(LibsecretStoreTest, KeepsNotFoundApartFromValues) {
  LibsecretStore store;
  auto missing = store.get("io.ostrel.desktop.test", "absent");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  Status first = store.set("io.ostrel.desktop.test", "a", "one");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(store.set("io.ostrel.desktop.test", "a", "two"));  // replaces
  ASSERT_TRUE(store.set("io.ostrel.desktop.test", "b", "other"));
  auto value = store.get("io.ostrel.desktop.test", "a");
  // Two levels are checked here: the outer one says that the read worked, the inner one that an
  // item exists. Only then may `**value` be read.
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "two");

  ASSERT_TRUE(store.remove("io.ostrel.desktop.test", "a"));
  EXPECT_TRUE(store.remove("io.ostrel.desktop.test", "a")) << "a missing item counts as removed";
  auto gone = store.get("io.ostrel.desktop.test", "a");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Item "b" shares the service with "a", so its survival shows that removal matches the account
  // as well as the service.
  auto kept = store.get("io.ostrel.desktop.test", "b");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, "other");
}

TEST(StartupSequenceKeyringTest, FirstStartStoresKeyAndSecondStartReusesIt) {
  LibsecretStore store;
  // The tests of this binary can share one keyring, and another test may have left a key there.
  // Removing a missing item succeeds, so this also holds on an empty keyring.
  ASSERT_TRUE(store.remove(kKeyringService, kEncryptionKeyAccount));

  SequenceRun first = run_sequence(store);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().message();
  ASSERT_TRUE(first.slot.has_value());
  // 32 bytes make 11 groups of three, the last one padded, and 11 * 4 = 44 characters.
  EXPECT_EQ(first.slot->size(), 44u);
  EXPECT_TRUE(validate_key(*first.slot).has_value());
  EXPECT_EQ(first.state, DesktopAppState::kStartingServer);
  // ElementsAre fixes the number of events as well as their order, so an extra, missing or swapped
  // event fails the test.
  EXPECT_THAT(first.events,
              ::testing::ElementsAre(
                  R"(desktop:initialization-progress {"step":"Bootstrapping","progress":0.1,"timestamp":"T","message":"Initializing application..."})",
                  R"(desktop:state-changed {"state":"obtaining_encryption_key","timestamp":"T","previous_state":"bootstrapping","message":"Securing encryption key...","progress":0.2})",
                  R"(desktop:initialization-progress {"step":"Obtaining Encryption Key","progress":0.2,"timestamp":"T","message":"Accessing secure storage..."})",
                  R"(desktop:initialization-progress {"step":"Encryption Key","progress":0.3,"timestamp":"T","message":"Encryption key secured"})",
                  R"(desktop:state-changed {"state":"starting_server","timestamp":"T","previous_state":"obtaining_encryption_key","message":"Starting server...","progress":0.6})",
                  R"(desktop:initialization-progress {"step":"Starting Server","progress":0.6,"timestamp":"T","message":"Launching server process..."})"));
  // Reads the keyring directly: the key handed to the slot must be the one that was stored, or the
  // next start would get a different key.
  auto stored = store.get(kKeyringService, kEncryptionKeyAccount);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *first.slot);

  SequenceRun second = run_sequence(store);
  ASSERT_TRUE(second.result.has_value());
  // A newly generated key would differ from the first one, so equality shows that the second start
  // read the stored item.
  EXPECT_EQ(second.slot, first.slot);
}

// Covers the two ways validate_key can refuse a key: text that does not decode, and text that
// decodes to the wrong number of bytes. In both cases the sequence must report the key and leave
// the item untouched, not replace it with a new one.
TEST(StartupSequenceKeyringTest, InvalidStoredKeyIsRefusedAndLeftAlone) {
  LibsecretStore store;
  // Sixteen bytes encode to 24 characters of valid base64, so this value passes the decoding step
  // and fails on the length alone.
  const std::string sixteen = EncodeBase64(std::string(16, 'k'));
  // The expected reason is built from the decoder's own message, so the test does not depend on
  // that wording. The assertion that follows is needed before error() may be read.
  auto decoder_error = DecodeBase64("abc");
  ASSERT_FALSE(decoder_error.has_value());
  struct Case {
    std::string name, stored, reason;
  };
  const Case cases[] = {
      {"three letters", "abc", "Encryption key is not valid base64: " + decoder_error.error().message()},
      {"sixteen bytes", sixteen, "Encryption key has wrong length: expected 32 bytes, got 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the previous case left, so each case starts with its own bad value.
    ASSERT_TRUE(store.set(kKeyringService, kEncryptionKeyAccount, c.stored));
    SequenceRun run = run_sequence(store);
    ASSERT_FALSE(run.result.has_value());
    const auto* e = run.result.error().get_if<error::app_errors::EncryptionKeyUnavailable>();
    ASSERT_NE(e, nullptr);
    // A retry would read the same stored text again, hence not retryable, unlike the locked and
    // no-bus cases below.
    EXPECT_FALSE(e->can_retry);
    const std::string message = "Encryption key unavailable: " + c.reason + " (platform: linux)";
    EXPECT_EQ(run.result.error().message(), message);
    EXPECT_EQ(run.state, DesktopAppState::kEncryptionKeyUnavailable);
    EXPECT_FALSE(run.slot.has_value());
    ASSERT_FALSE(run.events.empty());
    // Only the last event is compared. The message goes through a JSON dump so that quotes or
    // backslashes in it are escaped as they would be in the payload.
    EXPECT_EQ(run.events.back(),
              R"(desktop:state-changed {"state":"encryption_key_unavailable","timestamp":"T","previous_state":"obtaining_encryption_key","message":)" +
                  nlohmann::json(message).dump() + "}");
    auto kept = store.get(kKeyringService, kEncryptionKeyAccount);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, c.stored);
  }
  // Leaves no invalid key behind for tests that run later in the same session.
  ASSERT_TRUE(store.remove(kKeyringService, kEncryptionKeyAccount));
}

// The items of the key, locked or not, with their modification times: they
// can be listed without unlocking anything.
std::vector<guint64> key_item_times() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (svc == nullptr) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    // An empty list makes the caller's check for exactly one item fail, in addition to the failure
    // added above.
    return {};
  }
  // The table is created without destroy functions, so it does not try to free the constants put
  // into it. The casts only satisfy the C signature; both views come from string literals, so
  // data() ends in a zero byte.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kKeyringService.data()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(kEncryptionKeyAccount.data()));
  // SECRET_SEARCH_ALL asks for every match instead of the first, so a second item for the key
  // would be seen. Neither the unlock nor the load-secrets flag is given, which lets the search
  // work on a locked collection.
  GList* items = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attrs);
  std::vector<guint64> times;
  for (GList* l = items; l != nullptr; l = l->next) times.push_back(secret_item_get_modified(SECRET_ITEM(l->data)));
  // The search hands over both the list and a reference to each item; this releases the two
  // together, once the times have been copied out.
  g_list_free_full(items, g_object_unref);
  g_object_unref(svc);
  return times;
}

// Runs in two roles. The parent starts this same test in a child process and checks its exit code;
// the child, recognised by its case name, does the real work. Removing the session marker makes
// the child's main() open a new private session, so the lock does not reach the parent's keyring.
TEST(StartupSequenceKeyringTest, LockedKeyringIsRetryableAndWritesNothing) {
  if (!is_keyring_child("locked")) {
    // A fresh session of its own: the collection cannot be unlocked again
    // without a prompt.
    EXPECT_EQ(run_keyring_child("StartupSequenceKeyringTest.LockedKeyringIsRetryableAndWritesNothing", "locked",
                        {{kKeyringSessionMarker, std::nullopt}}),
              0);
    return;
  }
  LibsecretStore store(LibsecretStoreOptions{std::chrono::seconds(20)});
  SequenceRun first = run_sequence(store);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().message();
  // The first start has just created the key in an empty keyring, so exactly one item is expected.
  // Its time is the reference for the comparison at the end.
  const std::vector<guint64> before = key_item_times();
  ASSERT_EQ(before.size(), 1u);

  ASSERT_TRUE(lock_login_keyring());
  SequenceRun locked = run_sequence(store);
  ASSERT_FALSE(locked.result.has_value());
  const auto* e = locked.result.error().get_if<error::app_errors::EncryptionKeyUnavailable>();
  ASSERT_NE(e, nullptr);
  // The stored key is intact behind the lock, so a later attempt can succeed.
  EXPECT_TRUE(e->can_retry);
  EXPECT_THAT(e->reason, ::testing::StartsWith("Failed to access the system keyring: "));
  EXPECT_EQ(locked.state, DesktopAppState::kEncryptionKeyUnavailable);
  EXPECT_FALSE(locked.slot.has_value());
  // Comparing the whole list catches both an overwritten item, by its time, and an added one, by
  // the count.
  EXPECT_EQ(key_item_times(), before) << "the stored key was replaced";
}

// The parent stores a key, lets a child run the start-up without a session bus, then checks that
// the key is unchanged. Here the child keeps the session marker, so its main() runs the tests
// directly instead of opening a new session that would give it a bus again.
TEST(StartupSequenceKeyringTest, NoSessionBusIsRetryableAndKeepsTheKey) {
  LibsecretStore store;
  if (!is_keyring_child("no-bus")) {
    ASSERT_TRUE(store.set(kKeyringService, kEncryptionKeyAccount, generate_encryption_key_base64()));
    auto before = store.get(kKeyringService, kEncryptionKeyAccount);
    ASSERT_TRUE(before && *before);
    // DISPLAY is removed along with the bus address because D-Bus can otherwise try to autolaunch
    // a session bus for the X display.
    EXPECT_EQ(run_keyring_child("StartupSequenceKeyringTest.NoSessionBusIsRetryableAndKeepsTheKey", "no-bus",
                        {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}}),
              0);
    // The parent still has its own bus, so it can read the item that the child could not reach.
    auto after = store.get(kKeyringService, kEncryptionKeyAccount);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, **before);
    return;
  }
  SequenceRun run = run_sequence(store);
  ASSERT_FALSE(run.result.has_value());
  const auto* e = run.result.error().get_if<error::app_errors::EncryptionKeyUnavailable>();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->can_retry);
  // Only the platform suffix is checked; the reason before it is left open.
  EXPECT_THAT(run.result.error().message(), ::testing::HasSubstr("(platform: linux)"));
  EXPECT_EQ(run.state, DesktopAppState::kEncryptionKeyUnavailable);
}

TEST(AuthTokensKeyringTest, StoresLoadsAndDeletesThePair) {
  LibsecretStore store;
  utils::Runtime runtime;
  auto none = run_task_for_test(runtime, load_auth_tokens(store, runtime));
  ASSERT_TRUE(none.has_value());
  // No stored pair is a normal answer, not an error.
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(run_task_for_test(runtime, store_auth_tokens(store, runtime, "access-1", "refresh-1")).has_value());
  auto pair = run_task_for_test(runtime, load_auth_tokens(store, runtime));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->access_token, "access-1");
  EXPECT_EQ((*pair)->refresh_token, "refresh-1");

  // The access token is valid and new while the refresh token is empty. If the access token were
  // written before the pair was checked, the next load would show "access-2".
  auto refused = run_task_for_test(runtime, store_auth_tokens(store, runtime, "access-2", ""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Failed to save auth session: refresh token cannot be empty");
  pair = run_task_for_test(runtime, load_auth_tokens(store, runtime));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->access_token, "access-1") << "a refused pair writes nothing";

  ASSERT_TRUE(run_task_for_test(runtime, delete_auth_tokens(store, runtime)).has_value());
  // Deleting a pair that is already gone must succeed too.
  EXPECT_TRUE(run_task_for_test(runtime, delete_auth_tokens(store, runtime)).has_value());
  none = run_task_for_test(runtime, load_auth_tokens(store, runtime));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// An access token without its refresh token cannot form a pair. Loading must answer "none" and
// also clear the leftover, which the direct read of the keyring at the end confirms.
TEST(AuthTokensKeyringTest, HalfPairIsRemovedAndReportedAsNone) {
  LibsecretStore store;
  utils::Runtime runtime;
  ASSERT_TRUE(store.set(kKeyringService, kAccessTokenAccount, "orphan"));
  auto loaded = run_task_for_test(runtime, load_auth_tokens(store, runtime));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  auto left = store.get(kKeyringService, kAccessTokenAccount);
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value());
}

TEST(DbCredentialsKeyringTest, RoundTripsAndDeletes) {
  LibsecretStore store;
  utils::Runtime runtime;
  // The password holds a quote and a non-ASCII letter, so the round trip also exercises JSON
  // escaping and UTF-8.
  const DbCredentials creds{"db.local", 5433, "ostrel", "me", "pä\"ss", "require"};
  ASSERT_TRUE(run_task_for_test(runtime, save_db_credentials(store, runtime, creds)).has_value());
  auto stored = store.get(kKeyringService, kDbCredentialsAccount);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, db_credentials_to_json(creds));
  auto loaded = run_task_for_test(runtime, load_db_credentials(store, runtime));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, creds);

  // Valid JSON with just the host: parsing gets past `host` and stops at `port`. Damaged
  // credentials must surface as an error and not as "none", which would look like nothing had been
  // saved.
  ASSERT_TRUE(store.set(kKeyringService, kDbCredentialsAccount, R"({"host":"h"})"));
  auto broken = run_task_for_test(runtime, load_db_credentials(store, runtime));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(),
            "System keyring error: Failed to parse DB credentials from the system keyring: missing field `port`");

  // Deletion has to work on the item that could not be parsed, and the repeated call covers the
  // case where it is already gone.
  ASSERT_TRUE(run_task_for_test(runtime, delete_db_credentials(store, runtime)).has_value());
  ASSERT_TRUE(run_task_for_test(runtime, delete_db_credentials(store, runtime)).has_value());
  auto none = run_task_for_test(runtime, load_db_credentials(store, runtime));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace ostrel::desktop::state
