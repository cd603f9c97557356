/*
 * Checks the scheduler's tools from the outside, with no store behind them. The first test sorts
 * schedule texts by the three predicates, the second pins the published definitions, and the third
 * calls the tool functions with bad arguments. That last test relies on each call failing on its
 * arguments before the manager needs a store.
 */
#include "server/scheduler/tools/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::scheduler::tools {
namespace {

using ::ostrel::testing::IsOk;

TEST(ToolsTest, ScheduleTextIsSortedIntoOneField) {
  struct Case {
    std::string text;
    bool cron, rfc3339, duration;
  };
  const Case cases[] = {
      {"0 9 * * *", true, false, false},
      {"30 0 9 * * *", true, false, false},
      {"*/30 * * * *", true, false, false},
      {"@every 5m", true, false, false},
      {"@daily", true, false, false},
      {"2026-03-21T14:00:00Z", false, true, false},
      {"2026-03-21T14:00:00.25+01:00", false, true, false},
      {"2026-03-21T14:00:00", false, false, false},  // no zone: natural language
      {"10m", false, false, true},
      {"1h30m", false, false, true},
      {"every day at nine please", false, false, false},  // five words of prose
      {"first Monday of every month", false, false, false},
      {"in ten minutes", false, false, false},
  };
  // All three predicates see the same text, so a row also proves that the other two refuse it. No
  // row sets two flags, and a row with none stands for text left to natural language.
  for (const Case& c : cases) {
    EXPECT_EQ(IsCronExpr(c.text), c.cron) << c.text;
    EXPECT_EQ(IsRFC3339(c.text), c.rfc3339) << c.text;
    EXPECT_EQ(IsDuration(c.text), c.duration) << c.text;
  }
}

TEST(ToolsTest, DefinitionsAreValidAndInOrder) {
  std::vector<llm::tools::PlatformToolDef> defs = AllDefs();
  // An assertion, because the lines below index up to defs[2].
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "schedule");
  EXPECT_EQ(defs[1].name, "list_schedules");
  EXPECT_EQ(defs[2].name, "cancel_schedule");
  for (const auto& d : defs) {
    EXPECT_THAT(d.Validate(), IsOk()) << d.name;
    EXPECT_EQ(d.categories, std::vector<std::string>{"scheduler"});
    EXPECT_EQ(d.source, "subsystem");
    EXPECT_EQ(d.params_schema["type"], "object");
  }
  EXPECT_EQ(defs[0].risk_level, "medium");
  EXPECT_EQ(defs[1].risk_level, "low");
  // A list of two plain strings becomes a JSON array, so the order of the required names counts in
  // this comparison.
  EXPECT_EQ(defs[0].params_schema["required"], nlohmann::json({"prompt", "schedule"}));
  EXPECT_TRUE(PromptBlock().starts_with("## Scheduling\n"));
}

TEST(ToolsTest, ArgumentErrorsComeBeforeTheManager) {
  Manager manager(ManagerConfig{});  // no store: any call that reached it would fail loudly
  auto funcs = AllFuncs(manager);
  const Context ctx = Context::Background();
  struct Case {
    std::string tool;
    nlohmann::json args;
    std::string want;
  };
  // Apart from the one argument at fault, the "schedule" rows are complete, so the message can be
  // traced to it. A prompt of the wrong type is reported like a missing one, and a schedule of
  // blanks like an empty one. 4294967297 is 2^32 + 1, which would pass as 1 if it were cut to 32
  // bits before the check.
  const Case cases[] = {
      {"schedule", {{"schedule", "10m"}}, "prompt is required"},
      {"schedule", {{"prompt", 3}, {"schedule", "10m"}}, "prompt is required"},
      {"schedule", {{"prompt", "p"}, {"schedule", "   "}}, "schedule is required"},
      {"schedule", {{"prompt", "p"}, {"schedule", "10m"}, {"max_runs", 1e300}}, "max_runs must be a whole number of runs"},
      {"schedule", {{"prompt", "p"}, {"schedule", "10m"}, {"max_runs", 2.5}}, "max_runs must be a whole number of runs"},
      {"schedule", {{"prompt", "p"}, {"schedule", "10m"}, {"max_runs", 4294967297}},
       "max_runs must be a whole number of runs"},
      {"list_schedules", {{"status", "done"}}, "invalid status: done"},
      {"cancel_schedule", nlohmann::json::object(), "id is required"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = funcs.at(c.tool)(ctx, c.args);
    // Must stop the test here: the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(r.has_value()) << c.tool;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::scheduler::tools
