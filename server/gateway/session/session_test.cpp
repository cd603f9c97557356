/*
 * Checks key cleaning by itself and then through Policy, with a table of named cases for each. The
 * second table covers the explicit key, the order of the fallbacks and the cleaning of derived
 * parts; a last check uses an agent ID that contains a colon.
 */
#include "server/gateway/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::gateway::session {
namespace {

using ::ostrel::testing::IsOkAndHolds;

TEST(SanitizeKeyTest, TrimsAndRemovesControlsAndColons) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Literals are split after "\x01" and "\xFF" because a hex escape would otherwise take in the
  // following "c" or "b" as another digit. The NUL case passes a length of 4, since a plain C
  // string would end at the NUL.
  const Case cases[] = {
      {"mixed", std::string(" a:b\x01" "c "), "abc"},
      {"only colons", ":::", ""},
      {"unicode blanks trimmed", "\xE3\x80\x80key\xC2\xA0", "key"},
      {"inner blank kept", "a b", "a b"},
      {"NUL and DEL kept", std::string("a\0b\x7F", 4), std::string("a\0b\x7F", 4)},
      {"tab inside removed", "a\tb", "ab"},
      {"invalid byte replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeKey(c.in), c.want);
  }
}

TEST(PolicyTest, ExplicitKeyWinsElseDerived) {
  Policy policy;
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    std::string explicit_key, channel, peer, chat;
    std::string want;
  };
  // A derived key takes the whole channel less its colon, so "slack:T01" becomes "slackT01", not
  // "slack".
  const Case cases[] = {
      {"explicit cleaned", std::string(" a:b\x01" "c "), "telegram", "p", "g", "abc"},
      {"explicit cleaned to nothing", ":::", "telegram", "p", "g", ""},
      {"peer cleaned", "", "telegram", "12:34", "", "agent:default:telegram:1234"},
      {"all empty", "", "", "", "", "agent:default:web:default"},
      {"chat beats peer", "", "slack", "p1", "g1", "agent:default:slack:g1"},
      {"channel cleaned", "", "slack:T01", "u", "", "agent:default:slackT01:u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(policy.Resolve(ctx, c.explicit_key, c.channel, c.peer, c.chat), IsOkAndHolds(c.want));
  }
  // The agent ID is used as configured.
  EXPECT_THAT(Policy("co:der").Resolve(ctx, "", "web", "", ""), IsOkAndHolds("agent:co:der:web:default"));
}

}  // namespace
}  // namespace ostrel::gateway::session
