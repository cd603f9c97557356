/*
 * Checks how the host builds and reads plugin protocol messages: the initialize params and their
 * masked copy, the initialize answer, the tool definitions made from it, and the text taken from a
 * tool result. Each function is called directly with literal input, so no plugin process runs.
 * Expected JSON is compared as text where key order matters.
 */
#include "server/plugin/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/json.h"
#include "server/gateway/loop/errors.h"
#include "testing/matchers.h"

namespace ostrel::plugin {
namespace {

using nlohmann::json;
using ostrel::testing::ErrorIs;
using ostrel::testing::IsOk;
using ostrel::testing::IsOkAndHolds;

TEST(InitializeParamsTest, SortedKeysConfigOnlyWhenSetSecretsMaskedInCopy) {
  // Without config values the "config" key is absent, not an empty object.
  EXPECT_EQ(ostrel::json::MarshalGo(InitializeParams({})),
            R"({"hostInfo":{"name":"ostrel","version":"1.0.0"},"protocolVersion":"1.0"})");

  ConfigSchema schema;
  schema.properties = {PropertyDef{.key = "token", .type = "secret"},
                       PropertyDef{.key = "empty_secret", .type = "secret"},
                       PropertyDef{.key = "region", .type = "string"}};
  const json params = InitializeParams({{"token", "s3cr3t"}, {"empty_secret", ""}, {"region", "eu"}});
  EXPECT_EQ(ostrel::json::MarshalGo(params),
            R"({"config":{"empty_secret":"","region":"eu","token":"s3cr3t"},)"
            R"("hostInfo":{"name":"ostrel","version":"1.0.0"},"protocolVersion":"1.0"})");
  const json masked = MaskSecrets(params, schema);
  EXPECT_EQ(masked["config"]["token"], "\u2022\u2022\u2022\u2022");
  // An empty secret stays empty instead of turning into bullets, so the masked copy still shows
  // that no value was set.
  EXPECT_EQ(masked["config"]["empty_secret"], "");
  EXPECT_EQ(masked["config"]["region"], "eu");
  EXPECT_EQ(params["config"]["token"], "s3cr3t");  // the copy sent to the plugin keeps it
}

TEST(ParseInitializeResultTest, EmptyAnswerAndFullAnswer) {
  // An object without capabilities is a valid answer that offers no tools, not an error.
  auto empty = ParseInitializeResult("{}");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->tools.empty());
  EXPECT_FALSE(empty->supports_config_reload);

  // The answer names protocol version "9" while the host sends "1.0", and parsing still succeeds.
  auto full = ParseInitializeResult(R"({"protocolVersion":"9","capabilities":{
      "tools":[{"name":"echo","description":"d","parameters":{"type":"object"},"risk_level":"low"}],
      "supportsConfigReload":true},"skillsContent":[{"name":"s","content":"c"}]})");
  ASSERT_THAT(full, IsOk());
  ASSERT_EQ(full->tools.size(), 1u);
  EXPECT_EQ(full->tools[0].parameters, json({{"type", "object"}}));
  EXPECT_TRUE(full->supports_config_reload);
  ASSERT_EQ(full->skills_content.size(), 1u);

  // A field of the wrong type fails the whole parse, and the error says which step failed.
  auto bad = ParseInitializeResult(R"({"capabilities":{"tools":"nope"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parsing initialize response: "));
}

TEST(PluginToolDefsTest, AnswerOrManifestWithRiskMapping) {
  Manifest m;
  m.name = "wx";
  // The name tells the two sources apart: a result with wx/from_manifest can only come from the
  // fallback.
  m.capabilities.tools = {ToolSpec{.name = "from_manifest", .risk_level = "medium"}};
  struct Case {
    std::string name;
    std::vector<ToolSpec> answered;
    std::vector<std::pair<std::string, std::string>> want;  // name, risk
  };
  // Only the exact lower-case "low", "medium" and "high" keep their level here; "HIGH" and a
  // missing level both become "critical". A tool with a slash in its own name is dropped, and when
  // that leaves nothing the manifest's tools are used, just as for an empty answer.
  const Case cases[] = {
      {"answer", {{.name = "a", .risk_level = "low"}, {.name = "b", .risk_level = "HIGH"},
                  {.name = "c", .risk_level = "critical"}, {.name = "d"}, {.name = "e", .risk_level = "high"}},
       {{"wx/a", "low"}, {"wx/b", "critical"}, {"wx/c", "critical"}, {"wx/d", "critical"}, {"wx/e", "high"}}},
      {"empty answer", {}, {{"wx/from_manifest", "medium"}}},
      {"only a slashed tool", {{.name = "x/y", .risk_level = "low"}}, {{"wx/from_manifest", "medium"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : PluginToolDefs(m, c.answered, log::Default())) got.emplace_back(d.name, d.risk_level);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ToolResultTextTest, Forms) {
  struct Case {
    std::string name, raw, want;
  };
  // Only text items are joined, with a newline between them, so the image leaves no blank line. An
  // object without content gives empty text, but one whose content is not a list comes back as raw
  // JSON. Absent and null results both give empty text.
  const Case cases[] = {
      {"texts joined", R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"x"},{"type":"text","text":"two"}]})",
       "one\ntwo"},
      {"string", R"("plain")", "plain"},
      {"number", "42", "42"},
      {"null", "null", ""},
      {"absent", "", ""},
      {"object without content", R"({"other":1})", ""},
      {"wrong shape stays raw", R"({"content":"text"})", R"({"content":"text"})"},
      {"array stays raw", "[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ToolResultText(c.raw), IsOkAndHolds(c.want));
  }
  // With isError set, the same text becomes the tail of an error that still matches
  // kErrToolFailed.
  auto failed = ToolResultText(R"({"content":[{"type":"text","text":"bad input"}],"isError":true})");
  ASSERT_THAT(failed, ErrorIs(gateway::loop::kErrToolFailed));
  EXPECT_EQ(failed.error().message(), "tool execution failed: bad input");
}

}  // namespace
}  // namespace ostrel::plugin
