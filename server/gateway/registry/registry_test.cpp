/*
 * Checks which definition wins when names collide, first inside one fixed list and then across
 * prioritised sources. Descriptions such as "builtin read" and "plugin read" tell apart
 * definitions that share a name. The last test runs lookups on several threads while sources come
 * and go. The fixed registries are declared before the composite that points to them, so they
 * outlive it.
 */
#include "server/gateway/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/gateway/loop/errors.h"
#include "testing/matchers.h"

namespace ostrel::gateway::registry {
namespace {

using ::testing::ElementsAre;

// The default schema becomes JSON null, which is what a lookup of a tool without a schema is
// expected to hold.
loop::ToolDef Def(std::string name, std::string description = "", nlohmann::json schema = nullptr) {
  return loop::ToolDef{
      .name = std::move(name), .description = std::move(description), .params_schema = schema};
}

std::vector<std::string> Names(const std::vector<loop::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const loop::ToolDef& d : defs) out.push_back(d.name);
  return out;
}

TEST(InMemoryTest, LaterDuplicateWinsLookupsButBothAreListed) {
  InMemory reg({Def("a", "first", {{"type", "object"}}), Def("b"), Def("a", "second")});
  EXPECT_THAT(Names(reg.Tools()), ElementsAre("a", "b", "a"));
  ASSERT_TRUE(reg.Get("a"));
  EXPECT_EQ(reg.Get("a")->description, "second");
  EXPECT_FALSE(reg.Get("zzz"));
  // The later "a" has no schema: absent, without error.
  EXPECT_THAT(reg.Schema("a"), testing::IsOkAndHolds(nlohmann::json()));
  EXPECT_THAT(reg.Schema("zzz"), testing::ErrorIs(loop::kErrToolNotFound));
}

TEST(CompositeTest, EarlierSourcesShadowLaterOnes) {
  InMemory builtin({Def("read_file", "builtin read"), Def("echo")});
  InMemory plugin({Def("read_file", "plugin read"), Def("weather", "", {{"type", "object"}})});
  // Given in the wrong order on purpose: priority 2 comes before 0, so the expected order can only
  // come from the constructor's sort.
  Composite reg({{.name = "plugin", .priority = 2, .registry = &plugin},
                 {.name = "builtin", .priority = 0, .registry = &builtin}});
  EXPECT_THAT(reg.SourceNames(), ElementsAre("builtin", "plugin"));
  // Four definitions go in and three come out, because the plugin's "read_file" is hidden by the
  // one listed first.
  EXPECT_THAT(Names(reg.Tools()), ElementsAre("read_file", "echo", "weather"));
  EXPECT_EQ(reg.Get("read_file")->description, "builtin read");
  EXPECT_EQ(reg.ToolSource("read_file"), "builtin");
  EXPECT_EQ(reg.ToolSource("weather"), "plugin");
  EXPECT_FALSE(reg.ToolSource("nope"));
  EXPECT_FALSE(reg.Get("nope"));
  EXPECT_THAT(reg.Schema("weather"), testing::IsOkAndHolds(nlohmann::json{{"type", "object"}}));
  EXPECT_THAT(reg.Schema("nope"), testing::ErrorIs(loop::kErrToolNotFound));
}

// Listing walks the definitions in order and keeps the first of each name, so "a" appears once,
// described as "first".
TEST(CompositeTest, DuplicatesInsideOneSourceShowTheFirst) {
  InMemory reg({Def("a", "first"), Def("a", "second")});
  Composite composite({{.name = "builtin", .priority = 0, .registry = &reg}});
  std::vector<loop::ToolDef> tools = composite.Tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].description, "first");
}

TEST(CompositeTest, AddAndRemoveSources) {
  InMemory a({Def("x", "a")});
  InMemory b({Def("x", "b")});
  InMemory c({Def("x", "c")});
  Composite reg({{.name = "a", .priority = 1, .registry = &a}});
  reg.AddSource("b", 1, &b);  // equal priority: order of arrival
  EXPECT_THAT(reg.SourceNames(), ElementsAre("a", "b"));
  EXPECT_EQ(reg.Get("x")->description, "a");

  // Same name: replaced in place and moved by its new priority.
  reg.AddSource("b", 0, &c);
  // Priority 0 now sorts ahead of a's 1, and the two names show that the second "b" replaced the
  // old entry.
  EXPECT_THAT(reg.SourceNames(), ElementsAre("b", "a"));
  EXPECT_EQ(reg.Get("x")->description, "c");

  reg.RemoveSource("unknown");
  EXPECT_THAT(reg.SourceNames(), ElementsAre("b", "a"));
  reg.RemoveSource("b");
  EXPECT_THAT(reg.SourceNames(), ElementsAre("a"));
  EXPECT_EQ(reg.Get("x")->description, "a");
}

TEST(CompositeTest, LookupsRunBesideSourceChanges) {
  InMemory builtin({Def("echo")});
  InMemory plugin({Def("weather")});
  Composite reg({{.name = "builtin", .priority = 0, .registry = &builtin}});
  std::atomic<int> bad{0};
  {
    // The threads join when this vector is destroyed at the end of the block, so the counter is
    // read only after every reader has finished.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        for (int n = 0; n < 2000; ++n) {
          if (!reg.Get("echo")) bad.fetch_add(1);
          std::vector<loop::ToolDef> tools = reg.Tools();
          // "echo" has to come first whether or not the plugin is present at that moment, since
          // its source has priority 0 against 2.
          if (tools.empty() || tools[0].name != "echo") bad.fetch_add(1);
        }
      });
    }
    // Changes are made on the test's own thread while the four readers loop, so listings may see
    // one source or two.
    for (int i = 0; i < 500; ++i) {
      reg.AddSource("plugin", 2, &plugin);
      reg.RemoveSource("plugin");
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ostrel::gateway::registry
