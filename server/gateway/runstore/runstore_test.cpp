/*
 * Covers the JSON forms and terminal statuses of run records, then the session index. The index
 * tests check that a newer run displaces an older one, that a run moved between sessions leaves no
 * trace in the first, that Accept respects what was recorded before it, and that both maps still
 * agree after several threads have written to them.
 */
#include "server/gateway/runstore/runstore.h"

#include <gtest/gtest.h>


#include <string>
#include <thread>
#include <vector>

namespace ostrel::gateway::runstore {
namespace {

TEST(OutcomeTest, TerminalStatusesAndJson) {
  for (auto [status, terminal] : {std::pair{"completed", true}, {"failed", true}, {"accepted", false},
                                  {"running", false}, {"paused_escalation", false}}) {
    SCOPED_TRACE(status);
    EXPECT_EQ((Outcome{.status = status}).IsTerminal(), terminal);
  }
  EXPECT_FALSE(IsTerminal(std::nullopt));

  EXPECT_EQ(ToJson(Outcome{.run_id = "r", .status = "running"}).dump(), R"({"runId":"r","status":"running"})");
  EXPECT_EQ(ToJson(Outcome{.run_id = "r", .status = "failed", .result = {{"outputText", "x"}}, .error = "e"}).dump(),
            R"({"runId":"r","status":"failed","result":{"outputText":"x"},"error":"e"})");
  EXPECT_EQ(ToJson(ActiveRunInfo{.run_id = "r", .status = "accepted"}).dump(),
            R"({"run_id":"r","status":"accepted"})");
}

TEST(SessionIndexTest, NewerRunReplacesAndOldRemoveLeavesIt) {
  SessionIndex index;
  index.Set("s", "r1", "accepted");
  index.Set("s", "r2", "running");
  EXPECT_EQ(index.GetBySession("s"), (ActiveRunInfo{"r2", "running"}));
  // Setting r2 already unlinked r1, so this removal finds no session to clear and r2 stays active.
  index.Remove("r1");
  EXPECT_EQ(index.GetBySession("s"), (ActiveRunInfo{"r2", "running"}));
  index.Remove("r2");
  EXPECT_FALSE(index.GetBySession("s").has_value());
  EXPECT_TRUE(index.ActiveSessions().empty());
}

TEST(SessionIndexTest, RunMovedToAnotherSessionLeavesTheFirst) {
  SessionIndex index;
  index.Set("s1", "r", "accepted");
  index.Set("s2", "r", "running");
  // Moving the run must erase s1's entry; otherwise two sessions would name the same run.
  EXPECT_FALSE(index.GetBySession("s1").has_value());
  EXPECT_EQ(index.GetBySession("s2"), (ActiveRunInfo{"r", "running"}));

  // Empty keys and unknown runs change nothing.
  index.Set("", "x", "accepted");
  index.Set("s3", "", "accepted");
  index.Remove("");
  index.Remove("unknown");
  auto active = index.ActiveSessions();
  ASSERT_EQ(active.size(), 1u);
  active.clear();  // a copy: the index keeps its entry
  EXPECT_EQ(index.ActiveSessions().size(), 1u);
}

// Ingestion records the acceptance after the run is queued, so the lane
// worker may have started or even finished the run by then.
TEST(SessionIndexTest, AcceptKeepsWhatTheRunsHooksRecorded) {
  SessionIndex index;
  index.Accept("s1", "queued");
  EXPECT_EQ(index.GetBySession("s1"), (ActiveRunInfo{"queued", "accepted"}));

  index.Set("s2", "started", "running");
  index.Accept("s2", "started");
  EXPECT_EQ(index.GetBySession("s2"), (ActiveRunInfo{"started", "running"}));

  index.Set("s3", "finished", "running");
  index.Remove("finished");
  index.Accept("s3", "finished");
  EXPECT_FALSE(index.GetBySession("s3").has_value()) << "a finished run would look active for good";

  // Only the latest removals are remembered: the oldest one is forgotten.
  for (size_t i = 0; i < SessionIndex::kEndedRunsKept; ++i) index.Remove("other" + std::to_string(i));
  // The loop removed 1024 further IDs. The last of them made 1025 and pushed out "finished", so
  // this Accept treats it as a run never seen before.
  index.Accept("s3", "finished");
  EXPECT_EQ(index.GetBySession("s3"), (ActiveRunInfo{"finished", "accepted"}));
  // The newest removal, "other1023", is still remembered, so its acceptance is dropped.
  index.Accept("s4", "other" + std::to_string(SessionIndex::kEndedRunsKept - 1));
  EXPECT_FALSE(index.GetBySession("s4").has_value());
}

TEST(SessionIndexTest, ConcurrentUseKeepsBothMapsInStep) {
  SessionIndex index;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&index, t] {
      for (int i = 0; i < 500; ++i) {
        // Four threads share ten sessions, so their runs displace one another, while each run ID
        // belongs to a single thread and iteration.
        const std::string session = "s" + std::to_string(i % 10);
        const std::string run = "r" + std::to_string(t) + "-" + std::to_string(i);
        index.Set(session, run, "accepted");
        index.Set(session, run, "running");
        // An even i always falls on an even-numbered session, so runs in the odd-numbered ones are
        // not removed and entries remain to be checked below.
        if (i % 2 == 0) index.Remove(run);
      }
    });
  }
  // Destroying a jthread joins it, so no writer is left when the index is read.
  threads.clear();
  // Each surviving entry is linked back from its run: removing the run
  // clears the session.
  auto active = index.ActiveSessions();
  EXPECT_FALSE(active.empty());
  for (const auto& [session, info] : active) {
    // Each thread follows its "accepted" write with a "running" one to the same session, so the
    // last write to a session is a "running" one.
    EXPECT_EQ(info.status, "running");
    index.Remove(info.run_id);
    EXPECT_FALSE(index.GetBySession(session).has_value()) << session;
  }
}

}  // namespace
}  // namespace ostrel::gateway::runstore
