#include "desktop/src/host/bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ostrel::desktop::host {
namespace {

using nlohmann::json;

TEST(BridgeTest, MessagesNeedACommandNameAndDefaultToEmptyArgs) {
  Result<BridgeMessage> m = parse_bridge_message(R"({"cmd": "validate_directory", "args": {"path": "/x"}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd, "validate_directory");
  EXPECT_EQ(json::parse(m->args_json), json({{"path", "/x"}}));
  for (const char* no_args : {R"({"cmd": "x"})", R"({"cmd": "x", "args": null})"}) {
    Result<BridgeMessage> n = parse_bridge_message(no_args);
    ASSERT_TRUE(n.has_value()) << no_args;
    EXPECT_EQ(n->args_json, "{}");
  }
  for (const char* bad : {"", "[]", "{\"cmd\": 5}", "{\"args\": {}}", "not json"}) {
    EXPECT_FALSE(parse_bridge_message(bad).has_value()) << bad;
  }
}

TEST(BridgeTest, RepliesCarryTheValueOrTheError) {
  EXPECT_EQ(json::parse(bridge_reply_resolved("null")), json::parse(R"({"ok": true, "value": null})"));
  EXPECT_EQ(json::parse(bridge_reply_rejected(R"({"type": "ServerNotReady"})")),
            json::parse(R"({"ok": false, "error": {"type": "ServerNotReady"}})"));
}

TEST(BridgeTest, EventDeliveryCarriesOnlyJson) {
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
  EXPECT_EQ(bridge_script().find("emit"), std::string_view::npos);
}

}  // namespace
}  // namespace ostrel::desktop::host
