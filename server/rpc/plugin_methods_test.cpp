/*
 * Drives the plugin methods through PluginHandler::Call against a real manager and helper plugins,
 * so replies are checked together with the manager's behaviour. One test goes through the error
 * codes and texts, the other follows a plugin from approval through configuration, start, tools
 * and log to stop and reset. Both depend on the order of their steps, since each call leaves state
 * in the manager that later ones rely on.
 */
#include "server/rpc/plugin_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/plugin/registry.h"
#include "testing/eventually.h"
#include "testing/plugins/test_plugins.h"
#include "testing/temp_dir.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Two required keys and two secrets: api_key is both, while empty_secret is optional, so it can be
// stored as "" to show that an empty secret is not masked.
const json kSchema = {
    {"config",
     {{"properties", json::array({{{"key", "api_key"}, {"type", "secret"}, {"label", "Key"}, {"required", true}},
                                  {{"key", "region"}, {"type", "string"}, {"label", "Region"}, {"required", true}},
                                  {{"key", "empty_secret"}, {"type", "secret"}, {"label", "Other"}}})}}}};

// The plugin methods over a manager of real helper plugins: "p" (approved,
// with a configuration schema), "q" (known, not approved) and "dies"
// (approved, fails at every start).
class PluginMethodsTest : public ::testing::Test {
 protected:
  // The plugins are written before the manager starts, so that it can find them without a
  // plugin.list call to rescan the folder.
  PluginMethodsTest() {
    test_plugins::WriteHelperPlugin(root_.path(), "p", {}, kSchema);
    test_plugins::WriteHelperPlugin(root_.path(), "q", {});
    test_plugins::WriteHelperPlugin(root_.path(), "dies", {"--exit=1"});
    cfg_.paths = {root_.path().string()};
    // Short intervals let the restarts of "dies" run out quickly, and the constant random source
    // keeps runs repeatable.
    cfg_.recovery_interval = 10ms;
    cfg_.restart_backoff_base = 1ms;
    cfg_.random = [] { return 0.0; };
    // The manager gets a pointer to the encryptor inside enc_, so the fixture's Result has to
    // outlive it.
    manager_ = std::make_unique<plugin::Manager>(cfg_, nullptr, nullptr, nullptr, &*enc_, log::Logger());
    EXPECT_TRUE(manager_->Start(Context::Background()));
    handler_ = std::make_unique<PluginHandler>(*manager_, &prefs_, log::Logger());
  }
  // Null params become an empty string, meaning no params at all, and not the JSON text "null".
  Reply Call(const std::string& method, const json& params = nullptr) {
    return handler_->Call(Context::Background(), method, params.is_null() ? "" : params.dump());
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After
  // a failure the caller still gets a value, null JSON if there was no result.
  json Ok(const std::string& method, const json& params = nullptr) {
    Reply r = Call(method, params);
    EXPECT_EQ(r.code, 0) << method << ": " << r.message;
    // Going through text turns ordered_json into plain json, so comparisons with expected objects
    // do not depend on member order.
    return r.result ? json::parse(r.result->dump()) : json();
  }

  // Order matters: prefs_ is built from store_, and destruction runs backwards, so the handler
  // goes before the manager and the manager before the encryptor and the plugin folder.
  ostrel::testing::TempDir root_;
  plugin::ManagerConfig cfg_;
  Result<config::Encryptor> enc_ = config::Encryptor::FromKey(std::string(32, 'k'));
  plugin::MemPreferenceStore store_;
  plugin::PreferenceCache prefs_{store_};
  std::unique_ptr<plugin::Manager> manager_;
  std::unique_ptr<PluginHandler> handler_;
};

TEST_F(PluginMethodsTest, ErrorsAndTheirCodes) {
  struct Case {
    std::string method;
    json params;
    int code;
    std::string message;
  };
  // An empty name and a missing one share a message in plugin.info, but plugin.protocol_log tells
  // missing params from an empty name. Its unknown plugin gives kCodeInternal where plugin.info
  // gives kCodeApplication.
  const std::vector<Case> cases = {
      {"plugin.info", nullptr, kCodeInvalidParams, "name is required"},
      {"plugin.info", {{"name", ""}}, kCodeInvalidParams, "name is required"},
      {"plugin.info", {{"name", "nope"}}, kCodeApplication, "plugin not found"},
      {"plugin.start", {{"name", "q"}}, kCodeApplication, "plugin not approved"},
      {"plugin.start", {{"name", "p"}}, kCodeApplication, "plugin configuration required"},
      {"plugin.config_set", {{"name", "q"}, {"values", {{"a", 1}}}}, kCodeApplication, "plugin has no config schema"},
      {"plugin.config_set", {{"name", "p"}}, kCodeInvalidParams, "values is required"},
      {"plugin.config_validate", {{"name", "p"}}, kCodeInvalidParams, "values is required"},
      {"plugin.config_reset", {{"name", "p"}}, kCodeInvalidParams, "confirm must be true to reset config"},
      {"plugin.tool_disable", {{"plugin", "p"}}, kCodeInvalidParams, "plugin and tool are required"},
      {"plugin.tool_disable", {{"plugin", "nope"}, {"tool", "echo"}}, kCodeApplication, "plugin not found"},
      {"plugin.tools", json::array(), kCodeInvalidParams, "invalid params"},
      {"plugin.protocol_log", nullptr, kCodeInvalidParams, "invalid params"},
      {"plugin.protocol_log", {{"name", ""}}, kCodeInvalidParams, "name is required"},
      {"plugin.protocol_log", {{"name", "nope"}}, kCodeInternal, "plugin not found"},
  };
  // Approving p lets its start case get as far as "plugin configuration required"; q stays
  // unapproved for the "plugin not approved" case.
  ASSERT_TRUE(manager_->ApprovePlugin(Context::Background(), "p", "owner:cli", ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    Reply r = Call(c.method, c.params);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  // Has to follow the loop, whose start case needs q unapproved.
  Ok("plugin.approve", {{"name", "q"}});
  Reply twice = Call("plugin.approve", {{"name", "q"}});
  EXPECT_EQ(twice.code, kCodeApplication);
  EXPECT_EQ(twice.message, "plugin already approved");
  Ok("plugin.revoke", {{"name", "q"}});
  Ok("plugin.revoke", {{"name", "q"}}) ;  // an unapproved but known plugin
  Ok("plugin.stop", {{"name", "q"}});      // never started: nothing to do

  Ok("plugin.approve", {{"name", "dies"}});
  // The first start fails with an error outside the table, hence the generic text and internal
  // code.
  Reply dies = Call("plugin.start", {{"name", "dies"}});
  EXPECT_EQ(dies.code, kCodeInternal);
  EXPECT_EQ(dies.message, "failed to execute plugin.start");
  // The plugin need not be in state "failed" when the start call returns, so the state is polled.
  // Only then does another start give the listed error with the application code.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return manager_->PluginStatus("dies")->state == "failed"; }));
  Reply failed = Call("plugin.start", {{"name", "dies"}});
  EXPECT_EQ(failed.code, kCodeApplication);
  EXPECT_EQ(failed.message, "plugin has permanently failed");
}

TEST_F(PluginMethodsTest, ConfigurationToolsAndLog) {
  Ok("plugin.approve", {{"name", "p"}, {"notes", "mine"}});
  EXPECT_EQ(Ok("plugin.config_get", {{"name", "p"}}), (json{{"values", json::object()}}));
  // The number 5 is the wrong type for region, and api_key is missing as well, so the check below
  // asks only that region is among the bad keys.
  json bad = Ok("plugin.config_set", {{"name", "p"}, {"values", {{"region", 5}}}});
  EXPECT_FALSE(bad["valid"]);
  std::vector<std::string> bad_keys;
  for (const auto& e : bad["errors"]) bad_keys.push_back(e["key"]);
  EXPECT_THAT(bad_keys, ::testing::Contains("region"));
  // Region is fine by itself; the result is invalid because the required api_key is not in the
  // call.
  json partial = Ok("plugin.config_validate", {{"name", "p"}, {"values", {{"region", "eu"}}}});
  EXPECT_FALSE(partial["valid"]) << "the stored values are not merged in";

  // Comparing the whole reply also shows that neither "errors" nor "reload_sent" is present; the
  // plugin is not running yet.
  json set = Ok("plugin.config_set", {{"name", "p"}, {"values", {{"api_key", "s3cret"}, {"region", "eu"}, {"empty_secret", ""}}}});
  EXPECT_EQ(set, (json{{"valid", true}}));
  json got = Ok("plugin.config_get", {{"name", "p"}});
  EXPECT_EQ(got["values"]["api_key"], "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(got["values"]["region"], "eu");
  EXPECT_EQ(got["values"]["empty_secret"], "");
  EXPECT_EQ(got["secret_fields_set"], json::array({"api_key"}));
  // Sending the masked form back keeps the secret.
  Ok("plugin.config_set", {{"name", "p"}, {"values", got["values"]}});
  Ok("plugin.start", {{"name", "p"}});
  // The p/config tool reports what the plugin received at its start, so this shows the real secret
  // was stored and not the mask sent back above.
  auto cfg = manager_->Execute(Context::Background(), "p", "p/config", json::object());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(json::parse(*cfg)["init"]["api_key"], "s3cret");

  json tools = Ok("plugin.tools", {{"plugin", "p"}});
  ASSERT_FALSE(tools["tools"].empty());
  EXPECT_EQ(tools["tools"][0], (json{{"plugin", "p"}, {"name", "p/echo"}, {"description", "the echo tool"},
                                     {"risk_level", "low"}, {"enabled", true}}));
  // The switch takes the short name "echo", although the list shows the tool as "p/echo".
  Ok("plugin.tool_disable", {{"plugin", "p"}, {"tool", "echo"}});
  EXPECT_FALSE(Ok("plugin.tools")["tools"][0]["enabled"]);
  EXPECT_TRUE(Ok("plugin.tools", {{"plugin", "q"}})["tools"].empty()) << "never started: no live tools";

  json info = Ok("plugin.info", {{"name", "p"}})["plugin"];
  EXPECT_EQ(info["state"], "ready");
  EXPECT_TRUE(info["configured"]);
  json log = Ok("plugin.protocol_log", {{"name", "p"}, {"since_seq", 0}});
  ASSERT_GE(log["messages"].size(), 3u);
  EXPECT_EQ(log["messages"][0]["summary"], "Initialize handshake");
  // The log masks the secret too, though the plugin itself was given the real one.
  EXPECT_EQ(log["messages"][0]["body"]["config"]["api_key"], "\u2022\u2022\u2022\u2022");
  const int64_t next = log["next_seq"];
  // The bound is exclusive: were next_seq 8, since_seq 6 would return only message 7.
  json newer = Ok("plugin.protocol_log", {{"name", "p"}, {"since_seq", next - 2}});
  ASSERT_EQ(newer["messages"].size(), 1u) << newer.dump();
  EXPECT_EQ(newer["messages"][0]["seq"], next - 1);

  Ok("plugin.stop", {{"name", "p"}});
  EXPECT_EQ(Ok("plugin.info", {{"name", "p"}})["plugin"]["state"], "stopped");
  Ok("plugin.config_reset", {{"name", "p"}, {"confirm", true}});
  // After the reset the reply is the same as before any configuration was stored.
  EXPECT_EQ(Ok("plugin.config_get", {{"name", "p"}}), (json{{"values", json::object()}}));
  EXPECT_TRUE(Ok("plugin.config_schema", {{"name", "q"}})["schema"].is_null());
  EXPECT_EQ(Ok("plugin.config_schema", {{"name", "p"}})["schema"]["properties"].size(), 3u);
  // Counts p, q and "dies": approval and state do not keep a plugin off the list.
  EXPECT_EQ(Ok("plugin.list")["plugins"].size(), 3u);
}

}  // namespace
}  // namespace ostrel::rpc
