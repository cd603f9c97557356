/*
 * Checks how the settings parsers treat missing, odd and wrongly typed input, along with three
 * helpers from the adapter's header: the webhook address, the served path prefix and the
 * escalation callback. Each test calls plain functions on literal text, so none needs a fixture or
 * a configuration manager.
 */
#include "server/channel/telegram/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/channel/telegram/adapter.h"

namespace ostrel::channel::telegram {
namespace {

using ::testing::ElementsAre;

TEST(ParseAccountConfigTest, DefaultsAndNormalisation) {
  EXPECT_EQ(ParseAccountConfig("not json"), AccountConfig());
  // One input mixes several faults with good members, to show that each is judged alone: the
  // unknown policies, the zero rate and the textual size fall back, while allowed_users and
  // stream_mode still apply.
  const AccountConfig c = ParseAccountConfig(
      R"({"dm_policy":"everyone","group_policy":"","rate_limit":{"private_per_second":0},"media_max_mb":"big",
          "allowed_users":["1"],"bot_commands":[],"groups":null,"stream_mode":"typing"})");
  EXPECT_EQ(c.dm_policy, "allowlist");
  EXPECT_EQ(c.group_policy, "disabled");
  EXPECT_EQ(c.private_per_second, 25);
  EXPECT_EQ(c.media_max_mb, 10) << "a member of the wrong type keeps its default";
  EXPECT_THAT(c.allowed_users, ElementsAre("1"));
  EXPECT_TRUE(c.bot_commands.empty()) << "an explicit empty list registers no commands";
  EXPECT_TRUE(c.groups.empty());
  EXPECT_EQ(c.stream_mode, "typing");
  EXPECT_EQ(ParseAccountConfig("{}").bot_commands.size(), 2u);
}

TEST(ParseAllowedUpdatesTest, TrimsAndDropsEmptyNames) {
  EXPECT_EQ(ParseAllowedUpdates("").size(), 6u);
  EXPECT_THAT(ParseAllowedUpdates("message, callback_query,,"), ElementsAre("message", "callback_query"));
  EXPECT_THAT(ParseAllowedUpdates(R"( ["message", " edited_message ", ""] )"),
              ElementsAre("message", "edited_message"));
  // After trimming, this is a lone comma, which splits into two empty names; both are dropped, so
  // the six defaults return.
  EXPECT_EQ(ParseAllowedUpdates(" , ").size(), 6u);
}

// Extra slashes at the end of the base are dropped so that they do not double the prefix's own,
// and an empty base gives an empty address.
TEST(WebhookAddressTest, OneSlashBeforeThePrefix) {
  EXPECT_EQ(WebhookAddress("https://h.example//", "/webhook/telegram/", "telegram:main"),
            "https://h.example/webhook/telegram/telegram:main");
  EXPECT_EQ(WebhookAddress("", "/webhook/telegram/", "telegram:main"), "");
}

TEST(ServedPathPrefixTest, OnlyPathsTheServerRoutes) {
  for (const char* served : {"/webhook/telegram/", "/webhook/tg/", "/webhook/bots/main/"}) {
    EXPECT_TRUE(ServedPathPrefix(served)) << served;
  }
  // Among the refused forms are a bare root, another root, a missing final slash and an empty
  // segment in the middle.
  for (const char* unserved : {"/webhook/", "/hooks/tg/", "/webhook/tg", "/webhook//tg/", "/webhook/slack/", ""}) {
    EXPECT_FALSE(ServedPathPrefix(unserved)) << unserved;
  }
}

TEST(ParseEscalationCallbackTest, DecisionWords) {
  struct Case {
    const char* data;
    const char* decision;  // null: not a press
  };
  // Both forms of each word map to one decision. Case matters, and an empty or absent id makes the
  // data no press at all.
  const Case cases[] = {{"esc:approve:e1", "approved"}, {"esc:approved:e1", "approved"}, {"esc:deny:e1", "denied"},
                        {"esc:denied:e1", "denied"},    {"esc:Approve:e1", nullptr},    {"esc:approve:", nullptr},
                        {"esc:approve", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::optional<EscalationPress> p = ParseEscalationCallback(c.data);
    if (c.decision == nullptr) {
      EXPECT_FALSE(p.has_value());
    } else {
      // Asserts rather than expects, because the next lines dereference p.
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->decision, c.decision);
      EXPECT_EQ(p->escalation_id, "e1");
    }
  }
}

}  // namespace
}  // namespace ostrel::channel::telegram
