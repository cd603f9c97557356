/*
 * Drives the two hooks against in-memory stores, a real event bus and a fake clock, then compares
 * what reached each of them. A typical test starts a task, advances the clock, finishes the task
 * and reads the outcome from the run store, the idempotency entries and the next event. Events are
 * consumed in order, so a test that starts a task has to take the start event before it can look
 * at the final one. The run store can be told to refuse a save, which exercises the path where a
 * successful run ends as failed.
 */
#include "server/gateway/runhooks/run_hooks.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/llm/errors.h"
#include "server/events/bus.h"
#include "server/gateway/idempotency/idempotency.h"
#include "server/gateway/runstore/runstore.h"
#include "testing/fake_clock.h"

namespace ostrel::gateway::runhooks {
namespace {

using namespace std::chrono_literals;
namespace runstore = gateway::runstore;

// Records the run states it is given; a run's last save is stored with its
// completion unless `refuse_saves`.
class MemRunStore final : public runstore::Store {
 public:
  std::optional<runstore::Outcome> Get(std::string_view run_id) override {
    std::lock_guard lock{mu_};
    auto it = runs_.find(std::string(run_id));
    if (it == runs_.end()) return std::nullopt;
    return it->second;
  }
  // Each state change replaces the whole entry, so a result or error from an earlier state does
  // not linger in the next one.
  void SetAccepted(std::string_view run_id) override { Put(run_id, {std::string(run_id), "accepted"}); }
  void SetOutcome(std::string_view run_id, std::string_view status, const nlohmann::json& result,
                  std::string_view error) override {
    Put(run_id, {std::string(run_id), std::string(status), result, std::string(error)});
  }
  void SetRunning(std::string_view run_id) override { Put(run_id, {std::string(run_id), "running"}); }
  Status SetCompletedWith(std::string_view run_id, const nlohmann::json& result,
                          const session::SessionChange& last_save) override {
    // Refusing before anything is written mirrors the all-or-nothing statement: the run keeps its
    // previous state and no key is noted.
    if (refuse_saves) return Fail("session store: disk full");
    // The odd status text marks which path wrote it. Had the hook also called SetOutcome
    // afterwards, the entry would read plain "completed" and the test would notice.
    Put(run_id, {std::string(run_id), "completed (with the write)", result, ""});
    // Locked only after Put has returned, since Put takes the same mutex and a std::mutex must not
    // be locked twice by one thread.
    std::lock_guard lock{mu_};
    saved_keys.push_back(last_save.key);
    return OkStatus();
  }
  // Returns the current state at once, ignoring the context and the timeout.
  std::optional<runstore::Outcome> Wait(const Context&, std::string_view run_id,
                                        std::chrono::nanoseconds) override {
    return Get(run_id);
  }

  bool refuse_saves = false;
  std::vector<std::string> saved_keys;  // of the saves stored; guarded by mu_

 private:
  void Put(std::string_view id, runstore::Outcome o) {
    std::lock_guard lock{mu_};
    runs_[std::string(id)] = std::move(o);
  }

  std::mutex mu_;
  std::map<std::string, runstore::Outcome> runs_;
};

// Keeps entries without expiry, as the duration is ignored. It has no lock and is meant for hooks
// called from the test's own thread.
class MemIdempotency final : public gateway::idempotency::Store {
 public:
  std::optional<gateway::idempotency::Entry> Get(std::string_view key) override {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string_view key, const gateway::idempotency::Entry& entry, std::chrono::nanoseconds) override {
    entries[std::string(key)] = entry;
  }
  std::map<std::string, gateway::idempotency::Entry> entries;
};

class RunHooksTest : public ::testing::Test {
 protected:
  // Subscribing here, before a hook can run, means no event of a test is missed.
  RunHooksTest()
      : sub_(*bus_.Subscribe({events::kRunStarted, events::kRunCompleted, events::kRunFailed})),
        hooks_(runs_, sessions_, &idem_, bus_, Context::Background(), clock_) {}

  // Every task shares one session and one idempotency key, so later runs in a test overwrite the
  // same cache entry unless the key is cleared.
  gateway::domain::Task MakeTask(std::string run_id) {
    gateway::domain::Task t;
    t.run_id = std::move(run_id);
    t.queue_key = "main:agent:default:web:chat";
    t.message.session_key = "agent:default:web:chat";
    t.message.channel = "web";
    t.message.idempotency_key = "idem-1";
    return t;
  }

  // Does not wait, so it is called after the hook that publishes has returned. A missing event
  // fails the expectation and yields an empty event, which avoids reading an empty optional.
  events::Event Next() {
    std::optional<events::Event> e = sub_.TryReceive();
    EXPECT_TRUE(e.has_value());
    return e.value_or(events::Event{});
  }

  // Declaration order matters: the subscription is built from the bus, and the hooks keep
  // references to the members above them, so they must be built last and destroyed first.
  events::Bus bus_;
  events::Subscription sub_;
  MemRunStore runs_;
  runstore::SessionIndex sessions_;
  MemIdempotency idem_;
  ostrel::testing::FakeClock clock_;
  RunHooks hooks_;
};

TEST_F(RunHooksTest, SuccessfulRunIsRecordedAndAnnouncedWithItsFigures) {
  gateway::domain::Task task = MakeTask("run-1");
  hooks_.OnTaskStart(task);
  EXPECT_EQ(runs_.Get("run-1")->status, "running");
  EXPECT_EQ(sessions_.GetBySession(task.message.session_key),
            (runstore::ActiveRunInfo{"run-1", "running"}));
  events::Event started = Next();
  EXPECT_EQ(started.type, events::kRunStarted);
  EXPECT_EQ(started.session_id, task.message.session_key);
  EXPECT_EQ(started.run_id, "run-1");
  EXPECT_EQ(std::get<events::RunStartedPayload>(started.payload).queue_key, task.queue_key);

  // Only this step moves the fake clock between start and finish, so the duration must be exactly
  // 1500 ms.
  clock_.Advance(1500ms);
  task.output = gateway::domain::RunOutput{.output_text = "hello", .input_tokens = 120, .output_tokens = 7};
  hooks_.OnTaskDone(task, std::nullopt);

  const runstore::Outcome stored = *runs_.Get("run-1");
  EXPECT_EQ(stored.status, "completed");
  EXPECT_EQ(stored.result["outputText"], "hello");
  EXPECT_EQ(idem_.entries.at("idem-1").status, "completed");
  EXPECT_EQ(sessions_.GetBySession(task.message.session_key), std::nullopt);
  events::Event done = Next();
  EXPECT_EQ(done.type, events::kRunCompleted);
  EXPECT_EQ(std::get<events::RunCompletedPayload>(done.payload),
            (events::RunCompletedPayload{.duration_ms = 1500, .input_tokens = 120, .output_tokens = 7}));
}

TEST_F(RunHooksTest, FailedRunCarriesClassificationAndPartialText) {
  gateway::domain::Task task = MakeTask("run-2");
  hooks_.OnTaskStart(task);
  (void)Next();
  clock_.Advance(250ms);
  task.output = gateway::domain::RunOutput{.output_text = "half an ans"};
  // The error is wrapped to check that classification still recognises the rate limit beneath the
  // added context.
  const Error err = Wrap(llm::kErrRateLimit, "anthropic");
  hooks_.OnTaskDone(task, err);

  const runstore::Outcome stored = *runs_.Get("run-2");
  EXPECT_EQ(stored.status, "failed");
  EXPECT_EQ(stored.error, err.message());
  EXPECT_EQ(idem_.entries.at("idem-1").status, "failed");
  events::Event failed = Next();
  EXPECT_EQ(failed.type, events::kRunFailed);
  const auto& p = std::get<events::RunFailedPayload>(failed.payload);
  EXPECT_EQ(p.duration_ms, 250);
  EXPECT_EQ(p.error, err.message());
  EXPECT_EQ(p.category, "transient");
  EXPECT_TRUE(p.retryable);
  EXPECT_EQ(p.partial_text, "half an ans");
  EXPECT_EQ(p.suggestions.size(), 1u);
}

// A successful run's last save is stored with its completion; when the save
// fails, the run failed with its error, wherever the outcome goes.
TEST_F(RunHooksTest, ALastSaveGoesWithTheCompletionOrFailsTheRun) {
  // Both rounds share the fixture. The second finds "completed" under "idem-1" from the first and
  // must replace it with "failed".
  for (const bool stores : {true, false}) {
    SCOPED_TRACE(stores);
    gateway::domain::Task task = MakeTask(stores ? "run-stored" : "run-refused");
    hooks_.OnTaskStart(task);
    (void)Next();
    task.output = gateway::domain::RunOutput{.output_text = "hello"};
    task.last_save = session::SessionChange{.key = task.message.session_key};
    runs_.refuse_saves = !stores;
    const std::optional<Error> recorded = hooks_.OnTaskDone(task, std::nullopt);
    const events::Event done = Next();
    if (stores) {
      EXPECT_FALSE(recorded.has_value());
      EXPECT_EQ(runs_.Get(task.run_id)->status, "completed (with the write)");
      EXPECT_EQ(idem_.entries.at("idem-1").status, "completed");
      EXPECT_EQ(done.type, events::kRunCompleted);
    } else {
      // Asserted, not just expected, because the next line dereferences the optional.
      ASSERT_TRUE(recorded.has_value());
      EXPECT_EQ(recorded->message(), "session store: disk full");
      // Comparing the whole entry shows that the answer is kept as the result even though the run
      // is recorded as failed.
      EXPECT_EQ(runs_.Get(task.run_id),
                (runstore::Outcome{task.run_id, "failed", gateway::domain::ResultJson(task),
                                   "session store: disk full"}));
      EXPECT_EQ(idem_.entries.at("idem-1").status, "failed");
      ASSERT_EQ(done.type, events::kRunFailed);
      EXPECT_EQ(std::get<events::RunFailedPayload>(done.payload).partial_text, "hello");
    }
  }
  // A failed run's save is not stored: the run failed before it.
  runs_.refuse_saves = false;
  // The store would accept a save again here, so a missing key can only mean that the hook never
  // offered it.
  gateway::domain::Task task = MakeTask("run-failed");
  task.last_save = session::SessionChange{.key = "agent:default:web:failed"};
  EXPECT_EQ(hooks_.OnTaskDone(task, Error("model down"))->message(), "model down");
  EXPECT_EQ(runs_.Get("run-failed")->status, "failed");
  // Holds one key, from the round that stored; neither the refused save nor the failed run's
  // separate key was added.
  EXPECT_THAT(runs_.saved_keys, ::testing::ElementsAre(task.message.session_key));
}

TEST_F(RunHooksTest, UnstartedTasksWithoutOutput) {
  // Dropped before it ran (the queue closed): no start, no duration, no
  // output.
  gateway::domain::Task task = MakeTask("run-3");
  // With an empty key there is nothing to file the outcome under, and the test expects the cache
  // to stay empty.
  task.message.idempotency_key.clear();
  hooks_.OnTaskDone(task, std::nullopt);
  EXPECT_TRUE(runs_.Get("run-3")->result.is_null());
  events::Event done = Next();
  // No start time gives a duration of 0 and no output gives token counts of 0, which equals the
  // default payload.
  EXPECT_EQ(std::get<events::RunCompletedPayload>(done.payload), events::RunCompletedPayload{});
  EXPECT_TRUE(idem_.entries.empty());

  // Finishing the same task again, now with an error, covers the failure event when there is no
  // output: its partial text is empty.
  hooks_.OnTaskDone(task, Error("boom"));
  EXPECT_EQ(std::get<events::RunFailedPayload>(Next().payload).partial_text, "");
}

}  // namespace
}  // namespace ostrel::gateway::runhooks
