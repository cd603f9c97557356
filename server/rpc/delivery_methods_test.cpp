/*
 * Drives DeliveryHandler through Call, as a client would, against a preferences store and an
 * account store kept in memory. The fixture owns both fakes and the presence list, and the handler
 * borrows them, so a test changes a fake, makes a call, then checks the reply and what the store
 * holds. Failure flags on the fakes bring out the error replies and the order of the handler's
 * steps. One test runs three threads at once to show that changes to different members do not
 * overwrite each other.
 */
#include "server/rpc/delivery_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/account.h"
#include "server/channel/mem_accounts_test.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Preferences kept in memory; reads and saves can be made to fail, and a
// read can be slowed to widen the window between read and save.
class MemPreferences final : public DeliveryPreferences {
 public:
  Result<ordered_json> Get(const Context&) override {
    std::unique_lock lock{mu_};
    if (fail_get) return Fail("database down");
    ordered_json copy = prefs;
    // The copy is taken under the lock, but the delay runs after its release, so another thread
    // can save in between. Holding the lock through the sleep would hide the lost updates the
    // overlap test looks for.
    lock.unlock();
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return copy;
  }
  // A failing save returns before it touches the record or the counter, so `saves` counts
  // completed saves alone.
  Result<ordered_json> Save(const Context&, const json& p) override {
    std::lock_guard lock{mu_};
    if (fail_save) return Fail("database down");
    prefs = ordered_json(p);
    ++saves;
    return prefs;
  }

  // Guards the record inside Get and Save. The tests read `prefs` directly without it, which is
  // sound while no other thread is running.
  std::mutex mu_;
  // The starting values matter to the tests: the channel list is not empty, so the first-run
  // choice must leave it alone, and critical_bypass is true, so a replacement that omits it shows
  // a visible change to false.
  ordered_json prefs = {{"timezone", "UTC"},
                        {"default_channels", {"telegram:main"}},
                        {"quiet_hours", {{"enabled", true}, {"start", "22:00"}, {"end", "08:00"}, {"critical_bypass", true}}},
                        {"origin_channel_policy", "origin_only"},
                        {"escalation_timeout_sec", 300}};
  bool fail_get = false;
  bool fail_save = false;
  bool slow = false;
  int saves = 0;
};

// Accounts by id; only Get is used.
class DeliveryAccounts final : public channel::testing::NullAccountStore {
 public:
  Status Create(const Context&, const channel::Account& a) override {
    accounts[a.id] = a;
    return OkStatus();
  }
  // Three outcomes the handler has to tell apart: an error when the store is down, an empty
  // optional for an unknown id, and the account itself.
  Result<std::optional<channel::Account>> Get(const Context&, std::string_view id) override {
    if (fail) return Fail("database down");
    auto it = accounts.find(std::string(id));
    if (it == accounts.end()) return std::optional<channel::Account>();
    return std::optional<channel::Account>(it->second);
  }

  std::map<std::string, channel::Account> accounts;
  bool fail = false;
};

class DeliveryMethodsTest : public ::testing::Test {
 protected:
  // One enabled and one disabled account; an id in neither entry, such as "telegram:x", stands for
  // a channel that does not exist.
  void SetUp() override {
    accounts_.accounts["telegram:b"] = channel::Account{.id = "telegram:b", .enabled = true};
    accounts_.accounts["telegram:off"] = channel::Account{.id = "telegram:off", .enabled = false};
  }
  Reply Call(std::string_view method, std::string_view params) { return handler_.Call(ctx_, method, params); }

  MemPreferences prefs_;
  DeliveryAccounts accounts_;
  std::vector<ordered_json> presence_;
  // Declared after the fakes it refers to, so they are built before it and destroyed after it. The
  // presence callback reads `presence_` at each call, which lets a test assign the list after the
  // handler exists.
  DeliveryHandler handler_{DeliveryHandler::Deps{
      .preferences = prefs_, .presence = [this] { return presence_; }, .accounts = &accounts_}};
  Context ctx_ = Context::Background();
};

TEST_F(DeliveryMethodsTest, SetRefusesWithoutChangingAnything) {
  struct Case {
    std::string name, params, message;
  };
  // The messages separate values that do not decode from values that decode but break a rule.
  // 18446744073709551615 is 2^64-1, above the signed 64-bit maximum; wrapped into a signed number
  // it would be -1 and give the "non-negative" message, so expecting "invalid params" shows it is
  // refused while decoding.
  const Case cases[] = {
      {"no params", "", "invalid params"},
      {"a wrong type", R"({"timezone":3})", "invalid params"},
      {"a list of non-strings", R"({"default_channels":[1]})", "invalid params"},
      {"hour 24", R"({"quiet_hours":{"start":"24:00"}})", "quiet_hours.start must be HH:MM format (00:00-23:59)"},
      {"a one-digit hour", R"({"quiet_hours":{"start":"8:00"}})",
       "quiet_hours.start must be HH:MM format (00:00-23:59)"},
      {"a bad end", R"({"quiet_hours":{"end":"08:60"}})", "quiet_hours.end must be HH:MM format (00:00-23:59)"},
      {"an unknown policy", R"({"origin_channel_policy":"everywhere"})", "invalid origin_channel_policy"},
      {"a negative timeout", R"({"escalation_timeout_sec":-1})", "escalation_timeout_sec must be non-negative"},
      {"a timeout beyond 64 bits", R"({"escalation_timeout_sec":18446744073709551615})", "invalid params"},
      {"a good member before a bad one", R"({"timezone":"Europe/Oslo","escalation_timeout_sec":-1})",
       "escalation_timeout_sec must be non-negative"},
  };
  // Compared after all the cases, together with the save counter: the counter also catches a save
  // that writes back an identical record, and the comparison would show the "Europe/Oslo" of the
  // last case if it had leaked through.
  const ordered_json before = prefs_.prefs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("delivery.preferences.set", c.params);
    EXPECT_EQ(r.code, kCodeInvalidParams);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_EQ(prefs_.saves, 0);
  EXPECT_EQ(prefs_.prefs, before);
}

TEST_F(DeliveryMethodsTest, SetReplacesTheGivenMembersWhole) {
  // An empty object is a valid change of nothing: it still goes through one save and returns the
  // stored record.
  Reply same = Call("delivery.preferences.set", "{}");
  ASSERT_TRUE(same.ok()) << same.message;
  EXPECT_EQ((*same.result)["preferences"], prefs_.prefs);
  EXPECT_EQ(prefs_.saves, 1);

  // Mixes a null, a whole replacement and the boundary value 0, the lowest timeout allowed, in one
  // call.
  Reply r = Call("delivery.preferences.set",
                 R"({"default_channels":null,"quiet_hours":{"enabled":true,"start":"","end":"08:00"},)"
                 R"("escalation_timeout_sec":0,"origin_channel_policy":"origin_with_fallback"})");
  ASSERT_TRUE(r.ok()) << r.message;
  const ordered_json& p = (*r.result)["preferences"];
  EXPECT_EQ(p["default_channels"], json::array({"telegram:main"})) << "null leaves it unchanged";
  EXPECT_EQ(p["quiet_hours"], json({{"enabled", true}, {"start", ""}, {"end", "08:00"}, {"critical_bypass", false}}))
      << "no critical_bypass given: false, whatever it was";
  EXPECT_EQ(p["escalation_timeout_sec"], 0);
  EXPECT_EQ(p["origin_channel_policy"], "origin_with_fallback");

  ASSERT_TRUE(Call("delivery.preferences.set", R"({"default_channels":[]})").ok());
  EXPECT_EQ(prefs_.prefs["default_channels"], json::array()) << "an empty list empties it";
}

// The flags are switched step by step, so each call fails at a chosen stage and its message tells
// which stage was reached.
TEST_F(DeliveryMethodsTest, StoreFailures) {
  prefs_.fail_get = true;
  Reply get = Call("delivery.preferences.get", "");
  EXPECT_EQ(get.code, kCodeApplication);
  EXPECT_EQ(get.message, "failed to load preferences");
  Reply set = Call("delivery.preferences.set", R"({"escalation_timeout_sec":-1})");
  EXPECT_EQ(set.code, kCodeApplication) << "a failing read hides the parameter's fault";
  EXPECT_EQ(set.message, "failed to load current preferences");
  prefs_.fail_get = false;
  prefs_.fail_save = true;
  Reply save = Call("delivery.preferences.set", "{}");
  EXPECT_EQ(save.code, kCodeApplication);
  EXPECT_EQ(save.message, "failed to save preferences");
  Reply def = Call("delivery.preferences.setDefaultChannel", R"({"channel_id":"telegram:b"})");
  EXPECT_EQ(def.message, "failed to save preferences");
  // Saving is still set to fail here, so getting the lookup's message shows that the account is
  // checked before anything is saved.
  accounts_.fail = true;
  Reply lookup = Call("delivery.preferences.setDefaultChannel", R"({"channel_id":"telegram:b"})");
  EXPECT_EQ(lookup.code, kCodeApplication);
  EXPECT_EQ(lookup.message, "failed to validate channel");
}

TEST_F(DeliveryMethodsTest, SetDefaultChannel) {
  struct Case {
    std::string params, message;
  };
  for (const Case& c : {Case{"", "invalid params"}, Case{"{}", "channel_id is required"},
                        Case{R"({"channel_id":"telegram:x"})", "channel not found: telegram:x"},
                        Case{R"({"channel_id":"telegram:off"})", "channel is disabled: telegram:off"}}) {
    SCOPED_TRACE(c.params);
    Reply r = Call("delivery.preferences.setDefaultChannel", c.params);
    EXPECT_EQ(r.code, kCodeInvalidParams);
    EXPECT_EQ(r.message, c.message);
  }
  // Two entries to start with, so the result of exactly one shows the list is replaced and not
  // added to.
  prefs_.prefs["default_channels"] = {"a", "b"};
  Reply ok = Call("delivery.preferences.setDefaultChannel", R"({"channel_id":"telegram:b"})");
  ASSERT_TRUE(ok.ok()) << ok.message;
  EXPECT_EQ((*ok.result)["channel_id"], "telegram:b");
  EXPECT_EQ((*ok.result)["preferences"]["default_channels"], json::array({"telegram:b"}));
  EXPECT_EQ(prefs_.prefs["timezone"], "UTC") << "everything else stays";
}

TEST_F(DeliveryMethodsTest, PresenceIsSortedByName) {
  Reply none = Call("delivery.presence.list", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.result->dump(), R"({"channels":[]})");
  // Byte order puts "Z" (0x5A) before "t" (0x74) and "w" (0x77); an order that ignores case would
  // put it last.
  presence_ = {{{"channel_name", "web"}}, {{"channel_name", "Z"}}, {{"channel_name", "telegram:main"}}};
  Reply r = Call("delivery.presence.list", "");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names;
  for (const auto& c : (*r.result)["channels"]) names.push_back(c["channel_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "telegram:main", "web"}));

  // Leaves both the presence callback and the account store at their defaults; the list must still
  // be an empty array.
  DeliveryHandler no_tracker{DeliveryHandler::Deps{.preferences = prefs_}};
  EXPECT_EQ(no_tracker.Call(ctx_, "delivery.presence.list", "").result->dump(), R"({"channels":[]})");
}

// Without one lock across read and save, two threads could read the same record and the later save
// would restore the other's old value. The slowed read makes that overlap likely, and twenty
// rounds repeat the chance.
TEST_F(DeliveryMethodsTest, OverlappingChangesOfDifferentMembersBothSurvive) {
  prefs_.slow = true;
  for (int round = 0; round < 20; ++round) {
    // Both values are new in every round, for example "Zone/0" with 1, then "Zone/1" with 2, so a
    // change lost in one round cannot pass by matching the value left by the one before.
    const std::string zone = "Zone/" + std::to_string(round);
    const int64_t timeout = round + 1;
    std::thread a([&] { (void)Call("delivery.preferences.set", R"({"timezone":")" + zone + R"("})"); });
    std::thread b([&] {
      (void)Call("delivery.preferences.set", R"({"escalation_timeout_sec":)" + std::to_string(timeout) + "}");
    });
    std::thread c([&] { ASSERT_TRUE(handler_.AutoConfigureDefaultChannel(ctx_, "web").has_value()); });
    // The threads capture this round's locals by reference, so they must end before the locals do;
    // the joins also make the unlocked reads of the record below sound.
    a.join();
    b.join();
    c.join();
    ASSERT_EQ(prefs_.prefs["timezone"], zone) << "round " << round;
    ASSERT_EQ(prefs_.prefs["escalation_timeout_sec"], timeout) << "round " << round;
  }
  EXPECT_EQ(prefs_.prefs["default_channels"], json::array({"telegram:main"})) << "the list was not empty";
}

// The first call finds an empty list and fills it; from then on the list holds "telegram:b", so
// the later calls return false and leave it as it is.
TEST_F(DeliveryMethodsTest, TheFirstRunChoosesADefaultChannelOnce) {
  prefs_.prefs["default_channels"] = json::array();
  Result<bool> first = handler_.AutoConfigureDefaultChannel(ctx_, "telegram:b");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  Result<bool> second = handler_.AutoConfigureDefaultChannel(ctx_, "telegram:c");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(prefs_.prefs["default_channels"], json::array({"telegram:b"}));
  EXPECT_FALSE(*handler_.AutoConfigureDefaultChannel(ctx_, ""));
}

}  // namespace
}  // namespace ostrel::rpc
