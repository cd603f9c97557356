/*
 * Drives the channel handler through its public Call with JSON text and checks the three things a
 * request leaves behind: the reply, the events on a real bus, and the ids passed to the account
 * callback. Each fixture test starts with an empty store and an empty callback list, while the id
 * pattern is tested as a plain function.
 */
#include "server/rpc/channel_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/channel/mem_accounts_test.h"
#include "server/events/bus.h"

namespace ostrel::rpc {
namespace {

using ::ostrel::channel::testing::MemAccounts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The handler over in-memory accounts: what it announces and when it calls
// back, which the server's own tests see only through their effects.
class ChannelMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Subscribed before any call so that no event is missed; only these two types can show up in
    // Events().
    sub_ = bus_.Subscribe({events::kChannelAccountAdded, events::kChannelAccountRemoved});
    handler_ = std::make_unique<ChannelHandler>(ChannelHandler::Deps{
        .accounts = store_,
        .registry = registry_,
        .bus = &bus_,
        .log = log::Default(),
        .on_account_changed = [this](const Context&, const std::string& id) { changed_.push_back(id); }});
  }
  // Drains the subscription, so a second call returns only what was published since the first. An
  // empty state prints as "[]".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (std::optional<events::Event> e = sub_->TryReceive()) {
      const auto& p = std::get<events::ChannelEventPayload>(e->payload);
      out.push_back(std::string(e->type.value()) + " " + p.account_id + " " + p.channel_type + " [" + p.state + "]");
    }
    return out;
  }
  Reply Call(std::string_view method, std::string_view params) {
    return handler_->Call(Context::Background(), method, params);
  }

  MemAccounts store_;
  channel::Registry registry_;
  events::Bus bus_;
  std::optional<events::Subscription> sub_;
  std::vector<std::string> changed_;
  // Declared last so that it is destroyed first, while the store, registry, bus and list it refers
  // to still exist.
  std::unique_ptr<ChannelHandler> handler_;
};

// The store is empty here, so removal succeeds for ids it never held. The announced channel type
// is the text before the colon; "plain" has none and ":odd" starts with one, so both give the
// whole id.
TEST_F(ChannelMethodsTest, RemoveAnnouncesAndCallsBackEvenForAnUnknownId) {
  for (const char* id : {"telegram:main", "plain", ":odd"}) {
    const Reply r = Call("channel.remove", std::string(R"({"id":")") + id + R"("})");
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.result->dump(), R"({"ok":true})");
  }
  EXPECT_THAT(Events(), ElementsAre("channel.account.removed telegram:main telegram []",
                                    "channel.account.removed plain plain []",
                                    "channel.account.removed :odd :odd []"));
  EXPECT_THAT(changed_, ElementsAre("telegram:main", "plain", ":odd"));
}

TEST_F(ChannelMethodsTest, EnableAndDisableWriteAndCallBackOnlyOnAChange) {
  ASSERT_TRUE(store_.Create(Context::Background(), channel::Account{.id = "slack:main", .enabled = true}));
  EXPECT_TRUE(Call("channel.enable", R"({"id":"slack:main"})").ok());
  // The account was created enabled, so enabling it again succeeds without a callback.
  EXPECT_THAT(changed_, IsEmpty());
  EXPECT_TRUE(Call("channel.disable", R"({"id":"slack:main"})").ok());
  EXPECT_THAT(changed_, ElementsAre("slack:main"));
  EXPECT_FALSE((*store_.Get(Context::Background(), "slack:main"))->enabled);
  EXPECT_EQ(Call("channel.enable", "").message, "invalid params");
  EXPECT_EQ(Call("channel.enable", R"({"id":"slack:none"})").message, "account not found");
  EXPECT_THAT(Events(), IsEmpty());
}

// "0ab" is the shortest form allowed, led by a digit; "ab" is one character short, and ":abc" and
// "-abc" fail on their first character alone.
TEST(AccountIDPattern, LowerCaseAndThreeOrMore) {
  for (const char* ok : {"telegram:main", "abc", "0ab", "slack:team.one_two-3"}) EXPECT_TRUE(ValidAccountID(ok)) << ok;
  for (const char* bad : {"ab", "", "Telegram:main", ":abc", "-abc", "abc d", "ab/c", "slack:Main"}) {
    EXPECT_FALSE(ValidAccountID(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::rpc
