/*
 * Checks key parsing, registration, the order in which a task's runner is chosen, and dispatch.
 * NamedRunner writes its name into the task, so the dispatch test can tell from the output which
 * runner ran, while the registry tests compare runner pointers. Runners are declared before the
 * registry that points to them, so they are destroyed after it.
 */
#include "server/agent/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::agent {
namespace {

using gateway::domain::Task;
using gateway::queue::TaskRunner;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Gives its name as the task's answer.
class NamedRunner final : public TaskRunner {
 public:
  explicit NamedRunner(std::string name) : name_(std::move(name)) {}
  Status Run(const Context&, Task& task) override {
    task.output = gateway::domain::RunOutput{.output_text = name_};
    // The name "failing" selects the error path; the output is already set by then.
    if (name_ == "failing") return Fail("runner failed");
    return OkStatus();
  }

 private:
  std::string name_;
};

// An empty meta_agent leaves the "agent" key out altogether. The fixed run ID "run1" shows up in
// the error text the dispatch test expects.
Task MakeTask(std::string meta_agent, std::string queue_key, std::string session_key) {
  Task t{.run_id = "run1", .queue_key = std::move(queue_key)};
  t.message.session_key = std::move(session_key);
  if (!meta_agent.empty()) t.message.metadata["agent"] = std::move(meta_agent);
  return t;
}

TEST(ExtractAgentIDTest, ReadsTheSecondPart) {
  struct Case {
    std::string_view key, want, want_queue;
  };
  // `want` is for the strict form, which needs "agent:" at the very start, and `want_queue` for
  // the one that searches for it. They differ for "main:agent:coder:x", where the prefix sits at
  // 5. In "agent::x" the rest is ":x", whose colon at 0 leaves an empty ID.
  const Case cases[] = {
      {"agent:coder:web:default", "coder", "coder"},
      {"agent::x", "", ""},
      {"agent:", "", ""},
      {"agent:solo", "solo", "solo"},
      {"main:agent:coder:x", "", "coder"},
      {"cron:task-agent:x", "", "x"},
      {"main:default", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ExtractAgentID(c.key), c.want);
    EXPECT_EQ(ExtractAgentIDFromQueueKey(c.key), c.want_queue);
  }
}

TEST(RegistryTest, RegisterRefusesDuplicatesReplaceOverwrites) {
  NamedRunner a("a"), b("b");
  Registry reg(nullptr);
  EXPECT_THAT(reg.Register("", nullptr), ErrorIs(kErrEmptyAgentID));
  EXPECT_THAT(reg.Register("x", nullptr), ErrorIs(kErrNilRunner));
  EXPECT_THAT(reg.Replace("", &a), ErrorIs(kErrEmptyAgentID));
  // Refused calls must leave no entry behind, including Replace, which would otherwise create one
  // by indexing the map.
  EXPECT_THAT(reg.List(), IsEmpty());

  ASSERT_THAT(reg.Register("coder", &a), IsOk());
  Status dup = reg.Register("coder", &b);
  EXPECT_THAT(dup, ErrorIs(kErrAlreadyRegistered));
  EXPECT_EQ(dup.error().message(), "agent already registered: coder");
  EXPECT_EQ(reg.Get("coder"), &a);

  ASSERT_THAT(reg.Replace("coder", &b), IsOk());
  EXPECT_EQ(reg.Get("coder"), &b);
  // Replace on an ID not yet registered adds it.
  ASSERT_THAT(reg.Replace("other", &a), IsOk());
  EXPECT_THAT(reg.List(), UnorderedElementsAre("coder", "other"));
  reg.Unregister("other");
  reg.Unregister("unknown");
  EXPECT_EQ(reg.Get("other"), nullptr);
}

TEST(RegistryTest, ResolveOrderMetadataQueueKeySessionKeyFallback) {
  NamedRunner meta("meta"), queue("queue"), session("session"), fallback("fallback");
  Registry reg(&fallback);
  ASSERT_THAT(reg.Register("m", &meta), IsOk());
  ASSERT_THAT(reg.Register("q", &queue), IsOk());
  ASSERT_THAT(reg.Register("s", &session), IsOk());

  struct Case {
    std::string name;
    Task task;
    TaskRunner* want;
  };
  // Each row takes away the source that won the row before, so the next in line has to win. The
  // last row names three agents, none registered, and must reach the fallback without an error.
  const Case cases[] = {
      {"metadata first", MakeTask("m", "main:agent:q:web:x", "agent:s:web:x"), &meta},
      {"queue key next", MakeTask("", "main:agent:q:web:x", "agent:s:web:x"), &queue},
      {"session key next", MakeTask("", "main:default", "agent:s:web:x"), &session},
      {"unregistered names fall through", MakeTask("nobody", "main:agent:none:x", "agent:zz:x"), &fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(reg.Resolve(&c.task), IsOkAndHolds(c.want));
  }
  // A null task fails even though this registry has a fallback.
  EXPECT_THAT(reg.Resolve(nullptr), ErrorIs(kErrNoRunner));
}

TEST(DispatchRunnerTest, RunsTheChosenRunnerOrFails) {
  NamedRunner failing("failing"), fallback("fallback");
  Registry reg(nullptr);
  DispatchRunner dispatch(&reg);
  // Neither key contains "agent:" and there is no metadata, so only the fallback can serve this
  // task until the metadata is set below.
  Task task = MakeTask("", "main:x", "x");

  Status s = dispatch.Run(Context::Background(), task);
  EXPECT_THAT(s, ErrorIs(kErrNoRunner));
  EXPECT_EQ(s.error().message(), "dispatch: no runner available for task: no match for task run1");

  reg.SetFallback(&fallback);
  ASSERT_THAT(dispatch.Run(Context::Background(), task), IsOk());
  EXPECT_EQ(task.OutputText(), "fallback");

  ASSERT_THAT(reg.Register("f", &failing), IsOk());
  task.message.metadata["agent"] = "f";
  Status failed = dispatch.Run(Context::Background(), task);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "runner failed");  // unchanged, no dispatch prefix

  reg.SetFallback(nullptr);
  // With "agent" still set to "f", the failing runner would be chosen and the missing fallback
  // never noticed.
  task.message.metadata.clear();
  EXPECT_THAT(dispatch.Run(Context::Background(), task), ErrorIs(kErrNoRunner));

  // Without a registry the sentinel comes back bare, with neither the "dispatch" prefix nor the
  // run ID.
  DispatchRunner without(nullptr);
  Status none = without.Run(Context::Background(), task);
  EXPECT_EQ(none.error().message(), "no runner available for task");
}

}  // namespace
}  // namespace ostrel::agent
