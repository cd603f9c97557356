#include "server/plugin/coder/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/plugins/test_plugins.h"
#include "testing/temp_dir.h"

namespace ostrel::plugin {
namespace {

using ostrel::testing::ErrorIs;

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
  PreferenceCache prefs(store);
  PluginRegistry registry(manager, &prefs);
  Executor executor(manager, &prefs);
  CoderAdapter adapter(registry, executor);

  auto defs = adapter.Definitions();
  ASSERT_EQ(defs.size(), 1u);  // the manifest's tool until the plugin runs
  EXPECT_EQ(defs[0].name, "w__echo");
  auto out = adapter.Execute(Context::Background(), "c1", "w__echo", R"({"text":"hi"})");
  ASSERT_TRUE(out.result) << (out.error ? out.error->message() : "");
  EXPECT_EQ(out.result->output, "hi");
  EXPECT_FALSE(adapter.Execute(Context::Background(), "c2", "w__echo", "[1]").result);

  ASSERT_TRUE(manager.SetToolEnabled(Context::Background(), prefs, "w", "echo", false));
  for (const auto& d : adapter.Definitions()) EXPECT_NE(d.name, "w__echo");
  auto refused = adapter.Execute(Context::Background(), "c3", "w__echo", R"({"text":"hi"})");
  ASSERT_TRUE(refused.error);
  EXPECT_THAT(*refused.error, ErrorIs(kErrToolDisabled));
}

}  // namespace
}  // namespace ostrel::plugin
