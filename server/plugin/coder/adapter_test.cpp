/*
 * Checks the name mapping alone, then drives the adapter against a real manager with a helper
 * plugin written to a temporary directory. The second test is one sequence: it lists and runs the
 * tool, feeds in calls that must fail, then switches the tool off and expects it to be neither
 * offered nor run.
 */
#include "server/plugin/coder/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"
#include "testing/matchers.h"
#include "testing/plugins/test_plugins.h"
#include "testing/temp_dir.h"

namespace ostrel::plugin {
namespace {

using ostrel::testing::DeepJson;
using ostrel::testing::DeepShape;
using ostrel::testing::ErrorIs;
using ostrel::testing::kHostileLevels;

TEST(CoderAdapterTest, NamesRoundTrip) {
  EXPECT_EQ(CoderToolName("weather/today"), "weather__today");
  EXPECT_EQ(CoderToolName("p/a/b"), "p__a/b");
  EXPECT_EQ(PluginToolName("weather__today"), "weather/today");
  EXPECT_EQ(PluginToolName("my__tool__x"), "my/tool__x");
  EXPECT_EQ(PluginToolName("plain"), "plain");
}

TEST(CoderAdapterTest, OffersAndRunsEnabledTools) {
  ostrel::testing::TempDir root;
  test_plugins::WriteHelperPlugin(root.path(), "w", {});
  ManagerConfig cfg;
  cfg.paths = {root.path().string()};
  Manager manager(cfg, nullptr, nullptr, nullptr, nullptr, log::Logger());
  ASSERT_TRUE(manager.Start(Context::Background()));
  ASSERT_TRUE(manager.ApprovePlugin(Context::Background(), "w", "owner:cli", ""));
  MemPreferenceStore store;
  // One cache goes to both the registry and the executor, so the later SetToolEnabled call through
  // it affects what is offered as well as what runs.
  PreferenceCache prefs(store);
  PluginRegistry registry(manager, &prefs);
  Executor executor(manager, &prefs);
  CoderAdapter adapter(registry, executor);

  auto defs = adapter.Definitions();
  ASSERT_EQ(defs.size(), 1u);  // the manifest's tool until the plugin runs
  EXPECT_EQ(defs[0].name, "w__echo");
  // The echo tool answers with its "text" argument, so the output shows that the arguments reached
  // the plugin.
  auto out = adapter.Execute(Context::Background(), "c1", "w__echo", R"({"text":"hi"})");
  ASSERT_TRUE(out.result) << (out.error ? out.error->message() : "");
  EXPECT_EQ(out.result->output, "hi");
  // Failures reach the model as failed results, never as errors of the call.
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string output_prefix;
  };
  const Case failures[] = {
      {"arguments that are an array", "w__echo", "[1]", "invalid arguments: "},
      {"arguments that do not parse", "w__echo", "{broken", "invalid arguments: "},
      {"arguments nested 200,000 levels (arrays)", "w__echo",
       R"({"text": )" + DeepJson(kHostileLevels, DeepShape::kArrays) + "}",
       "invalid arguments: JSON nested deeper than 256 levels"},
      {"arguments nested 200,000 levels (objects)", "w__echo",
       R"({"text": )" + DeepJson(kHostileLevels, DeepShape::kObjects) + "}",
       "invalid arguments: JSON nested deeper than 256 levels"},
      {"a tool no plugin owns", "nobody__nope", "{}", "tool not found: nobody__nope"},
  };
  // The nested cases expect the text about 256 levels, which shows that the bounds check answered
  // and not the parser.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    auto r = adapter.Execute(Context::Background(), "c2", c.tool, c.args);
    EXPECT_FALSE(r.error);
    // An ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.result->error);
    EXPECT_THAT(r.result->output, ::testing::StartsWith(c.output_prefix));
  }

  // Comes last because it switches off the one tool that the steps above rely on.
  ASSERT_TRUE(manager.SetToolEnabled(Context::Background(), prefs, "w", "echo", false));
  for (const auto& d : adapter.Definitions()) EXPECT_NE(d.name, "w__echo");
  // The same call that succeeded above, so the switch is the only difference. The refusal must
  // again be a failed result and not an error of the call.
  auto refused = adapter.Execute(Context::Background(), "c3", "w__echo", R"({"text":"hi"})");
  EXPECT_FALSE(refused.error);
  ASSERT_TRUE(refused.result);
  EXPECT_TRUE(refused.result->error);
  EXPECT_THAT(refused.result->output, ::testing::HasSubstr(std::string(kErrToolDisabled.text())));
}

}  // namespace
}  // namespace ostrel::plugin
