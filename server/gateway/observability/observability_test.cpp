/*
 * Runs every logging function once and compares the full record it leaves: level, message and
 * fields in order. A capturing sink is installed for the whole process on first use and shared by
 * the tests, which empty it with Take. The table from Cases drives both tests, first at the info
 * minimum and then at the warn minimum. Sink and minimum level are global to the log library, so
 * the fixture clears the one before a test and resets the other after it.
 */
#include "server/gateway/observability/observability.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::gateway::observability {
namespace {

// A copy of what the sink was handed; the message arrives as a view and is stored as a string, so
// it can be examined after the log call has returned.
struct Record {
  log::Level level;
  std::string message;
  std::vector<std::pair<std::string, log::Value>> fields;
};

// Collects records in memory until Take hands them over. The mutex guards `records_` in both
// methods.
class CapturingSink final : public log::Sink {
 public:
  void Write(log::Level level, std::string_view message, const log::Fields& fields) override {
    // The copy is made before the lock is taken, so the lock covers only the append.
    Record r{level, std::string(message), {}};
    for (const log::Field& f : fields) r.fields.emplace_back(f.key, f.value);
    std::lock_guard lock{mu_};
    records_.push_back(std::move(r));
  }
  std::vector<Record> Take() {
    std::lock_guard lock{mu_};
    // Leaves an empty list behind, so the next Take returns only what was logged since this one.
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

// Installs the sink on the first call and returns the same one afterwards. Ownership goes to the
// log library through SetSink, and only a raw pointer stays here, so installing another sink in
// these tests could leave that pointer dangling.
CapturingSink& Sink() {
  static CapturingSink* sink = [] {
    auto s = std::make_shared<CapturingSink>();
    CapturingSink* raw = s.get();
    log::SetSink(std::move(s));
    return raw;
  }();
  return *sink;
}

using V = log::Value;
using FieldList = std::vector<std::pair<std::string, V>>;

// One call with the record it must leave. `call` takes logger and context as parameters, so the
// table can be built without the fixture.
struct Case {
  std::string name;
  std::function<void(const log::Logger&, const Context&)> call;
  log::Level level;
  std::string message;
  FieldList fields;  // after "component" and "event"
  std::string event;
};

std::vector<Case> Cases() {
  // The lambdas that need this error capture it by value, because they run after this function has
  // returned.
  const Error boom("boom");
  return {
      {"ingest received",
       [](auto& l, auto& c) { IngestReceived(l, c, "sk", "slack", "idem-1"); }, log::Level::kInfo,
       "ingest request received",
       {{"session_key", V{"sk"}}, {"channel", V{"slack"}}, {"idempotency_key", V{"idem-1"}}},
       "ingest_received"},
      {"session resolved", [](auto& l, auto& c) { SessionResolved(l, c, "sk"); },
       log::Level::kInfo, "session resolved", {{"session_key", V{"sk"}}}, "session_resolved"},
      {"enqueued", [](auto& l, auto& c) { Enqueued(l, c, "main:sk", "r1"); }, log::Level::kInfo,
       "task enqueued", {{"queue_key", V{"main:sk"}}, {"run_id", V{"r1"}}}, "enqueued"},
      {"ingest error", [boom](auto& l, auto& c) { IngestError(l, c, boom, "queue_full"); },
       log::Level::kWarn, "ingest error", {{"error", V{"boom"}}, {"code", V{"queue_full"}}},
       "ingest_error"},
      {"task started", [](auto& l, auto& c) { TaskStarted(l, c, "q", "r1"); }, log::Level::kInfo,
       "task started", {{"queue_key", V{"q"}}, {"run_id", V{"r1"}}}, "task_started"},
      {"task completed", [](auto& l, auto& c) { TaskCompleted(l, c, "q", "r1", 15); },
       log::Level::kInfo, "task completed",
       {{"queue_key", V{"q"}}, {"run_id", V{"r1"}}, {"duration_ms", V{int64_t{15}}}},
       "task_completed"},
      {"run started",
       [](auto& l, auto& c) { RunStarted(l, c, "r1", {"sk", "main:sk", "anthropic/m"}); },
       log::Level::kInfo, "run started",
       {{"run_id", V{"r1"}},
        {"session_key", V{"sk"}},
        {"queue_key", V{"main:sk"}},
        {"model", V{"anthropic/m"}}},
       "run_started"},
      {"run completed without tokens", [](auto& l, auto& c) { RunCompleted(l, c, "r1", {.duration_ms = 40}); },
       log::Level::kInfo, "run completed",
       {{"run_id", V{"r1"}},
        {"duration_ms", V{int64_t{40}}},
        {"input_tokens", V{int64_t{0}}},
        {"output_tokens", V{int64_t{0}}},
        {"stop_reason", V{""}}},
       "run_completed"},
      {"run failed", [boom](auto& l, auto& c) { RunFailed(l, c, boom, "r1", 99); },
       log::Level::kError, "run failed",
       {{"error", V{"boom"}}, {"run_id", V{"r1"}}, {"duration_ms", V{int64_t{99}}}}, "run_failed"},
      {"loop step started", [](auto& l, auto& c) { LoopStepStarted(l, c, "r1", 2); },
       log::Level::kInfo, "loop step started", {{"run_id", V{"r1"}}, {"step", V{int64_t{2}}}},
       "loop_step_started"},
      {"loop tool call", [](auto& l, auto& c) { LoopToolCall(l, c, "r1", "bash", 7, true); },
       log::Level::kInfo, "tool call",
       {{"run_id", V{"r1"}},
        {"tool_name", V{"bash"}},
        {"duration_ms", V{int64_t{7}}},
        {"success", V{true}}},
       "loop_tool_call"},
      {"loop step completed", [](auto& l, auto& c) { LoopStepCompleted(l, c, "r1", 2, 10, 20); },
       log::Level::kInfo, "loop step completed",
       {{"run_id", V{"r1"}},
        {"step", V{int64_t{2}}},
        {"input_tokens", V{int64_t{10}}},
        {"output_tokens", V{int64_t{20}}}},
       "loop_step_completed"},
      {"loop terminated", [](auto& l, auto& c) { LoopTerminated(l, c, "r1", "max_steps", 8); },
       log::Level::kInfo, "loop terminated",
       {{"run_id", V{"r1"}}, {"reason", V{"max_steps"}}, {"steps", V{int64_t{8}}}},
       "loop_terminated"},
      {"run status requested", [](auto& l, auto& c) { RunStatusRequested(l, c, "r1"); },
       log::Level::kInfo, "run.status requested", {{"run_id", V{"r1"}}}, "run_status_requested"},
      {"run status result", [](auto& l, auto& c) { RunStatusResult(l, c, "r1", "running"); },
       log::Level::kInfo, "run.status result", {{"run_id", V{"r1"}}, {"status", V{"running"}}},
       "run_status_result"},
      {"run wait requested", [](auto& l, auto& c) { RunWaitRequested(l, c, "r1", 30000); },
       log::Level::kInfo, "run.wait requested",
       {{"run_id", V{"r1"}}, {"timeout_ms", V{int64_t{30000}}}}, "run_wait_requested"},
      {"run wait result", [](auto& l, auto& c) { RunWaitResult(l, c, "r1", "timeout"); },
       log::Level::kInfo, "run.wait result", {{"run_id", V{"r1"}}, {"status", V{"timeout"}}},
       "run_wait_result"},
  };
}

// Gives each test an empty sink and a logger whose component field leads every expected record.
class ObservabilityTest : public ::testing::Test {
 protected:
  // Also makes sure that the sink is installed before the first record is written.
  void SetUp() override { Sink().Take(); }
  // The second test raises the minimum to warn; without this reset, later tests in the same
  // process would lose their info records.
  void TearDown() override { log::SetMinLevel(log::Level::kInfo); }
  const log::Logger logger_ = log::ForComponent("gateway");
  const Context ctx_ = Context::Background();
};

TEST_F(ObservabilityTest, EachFunctionWritesOneRecordWithFixedFields) {
  log::SetMinLevel(log::Level::kInfo);
  const std::vector<Case> cases = Cases();
  // Ties the table to the number of logging functions: a new function needs a row in Cases and a
  // higher count here.
  ASSERT_EQ(cases.size(), 17u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(logger_, ctx_);
    // Taken inside the loop, so a function that writes two records or none fails under its own
    // name.
    std::vector<Record> got = Sink().Take();
    // Fatal, because the lines below read got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, c.level);
    EXPECT_EQ(got[0].message, c.message);
    // The order counts in the comparison. For LoopStepStarted with run "r1" and step 2 the list is
    // component, event, run_id, step, with the int step held as a 64-bit value.
    FieldList want = {{"component", V{"gateway"}}, {"event", V{c.event}}};
    want.insert(want.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(got[0].fields, want);
  }
}

// All 17 calls are made and two records remain. They are checked by position, so the order of the
// rows in Cases matters: the ingest error comes before the failed run.
TEST_F(ObservabilityTest, WarnMinimumKeepsOnlyIngestErrorAndRunFailed) {
  log::SetMinLevel(log::Level::kWarn);
  for (const Case& c : Cases()) c.call(logger_, ctx_);
  std::vector<Record> got = Sink().Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "ingest error");
  EXPECT_EQ(got[1].message, "run failed");
}

}  // namespace
}  // namespace ostrel::gateway::observability
