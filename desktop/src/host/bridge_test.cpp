/*
 * Checks the host's half of the bridge as text in and text out, without running the page script.
 * Messages are parsed and refused, replies and event scripts are built and compared, and the
 * injected script itself is only searched for a word.
 */
#include "desktop/src/host/bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/deep_json.h"

namespace ostrel::desktop::host {
namespace {

using nlohmann::json;

TEST(BridgeTest, MessagesNeedACommandNameAndDefaultToEmptyArgs) {
  Result<BridgeMessage> m = parse_bridge_message(R"({"cmd": "validate_directory", "args": {"path": "/x"}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd, "validate_directory");
  // Compared as parsed values, since the arguments are written out again and lose the spacing of
  // the input.
  EXPECT_EQ(json::parse(m->args_json), json({{"path", "/x"}}));
  for (const char* no_args : {R"({"cmd": "x"})", R"({"cmd": "x", "args": null})"}) {
    Result<BridgeMessage> n = parse_bridge_message(no_args);
    ASSERT_TRUE(n.has_value()) << no_args;
    EXPECT_EQ(n->args_json, "{}");
  }
  // Each input fails in its own way: empty text, an array, a command that is not a string, a
  // missing command, and text that is not JSON.
  for (const char* bad : {"", "[]", "{\"cmd\": 5}", "{\"args\": {}}", "not json"}) {
    EXPECT_FALSE(parse_bridge_message(bad).has_value()) << bad;
  }
}

// A message nested 200,000 levels deep, whose arguments would be written out
// again, or one byte over the bound is refused before it is built.
TEST(BridgeTest, DeepAndOversizedMessagesAreRefused) {
  using ::ostrel::testing::DeepShape;
  const std::string prefix = R"({"cmd":"x","args":)";
  struct Case {
    std::string name, text, message;
  };
  // The last case fills the bound exactly with prefix and string, and the closing brace then makes
  // it 16777216 + 1 bytes.
  const Case cases[] = {
      {"arrays", prefix + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, DeepShape::kArrays) + "}",
       "bridge message: JSON nested deeper than 256 levels"},
      {"objects", prefix + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, DeepShape::kObjects) + "}",
       "bridge message: JSON nested deeper than 256 levels"},
      {"one byte over",
       prefix + ::ostrel::testing::JsonStringOfSize(kBridgeMessageBounds.max_bytes - prefix.size()) + "}",
       "bridge message: JSON text of 16777217 bytes is over the 16777216-byte bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BridgeMessage> m = parse_bridge_message(c.text);
    ASSERT_FALSE(m.has_value());
    // The exact text shows which bound refused the message, so a plain syntax error cannot pass
    // for it.
    EXPECT_EQ(m.error().message(), c.message);
  }
}

TEST(BridgeTest, RepliesCarryTheValueOrTheError) {
  EXPECT_EQ(json::parse(bridge_reply_resolved("null")), json::parse(R"({"ok": true, "value": null})"));
  EXPECT_EQ(json::parse(bridge_reply_rejected(R"({"type": "ServerNotReady"})")),
            json::parse(R"({"ok": false, "error": {"type": "ServerNotReady"}})"));
}

TEST(BridgeTest, EventDeliveryCarriesOnlyJson) {
  // The payload literal includes its quotes: it is a JSON string, not bare text.
  Result<std::string> script = event_delivery_script("tray:navigate", R"("/settings")");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(*script, R"(window.__OSTREL_DESKTOP_EVENT__ && window.__OSTREL_DESKTOP_EVENT__("tray:navigate", "/settings");)");
  // A payload that is not JSON could carry script: it is refused.
  EXPECT_FALSE(event_delivery_script("x", "1); alert(1); (1").has_value());
  // An event name is written as a JSON string, quotes escaped.
  Result<std::string> quoted = event_delivery_script("a\"b", "{}");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_NE(quoted->find(R"("a\"b")"), std::string::npos);
}

TEST(BridgeTest, ScriptHasNoWayToEmit) {
  // This is a plain text search, so even a variable or comment in the script containing the word
  // would fail it.
  EXPECT_EQ(bridge_script().find("emit"), std::string_view::npos);
}

}  // namespace
}  // namespace ostrel::desktop::host
