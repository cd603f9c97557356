/*
 * Runs whole consolidation passes against a PostgreSQL store, with a scripted LLM and a scripted
 * embedder. The tests add and read memories through pg_, while the job works through store_, which
 * can be told to fail; injected failures therefore do not disturb the setup or the checks. Replies
 * are queued before Run, and some carry a callback that acts while the job waits for its summary.
 * The cases cover the merge itself, the failures that must leave members alone, and the points
 * where a pass stops early.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/memory/consolidation/consolidation.h"
#include "server/memory/pg_fixture_test.h"
#include "server/memory/postgres/pg_store.h"
#include "testing/llm/scripted_completions.h"
#include "testing/deep_json.h"
#include "testing/matchers.h"
#include "testing/memory/memory_fakes.h"

namespace ostrel::memory::consolidation {
namespace {

using ::ostrel::testing::Axis;
using ::ostrel::testing::DeepJson;
using ::ostrel::testing::DeepShape;
using ::ostrel::testing::FlakyStore;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::kHostileLevels;
using ::ostrel::testing::ScriptedCompletions;
using ::ostrel::testing::ScriptedEmbedder;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Has prose on both sides of the object, so each test using it also exercises the extraction of
// the JSON from the reply.
constexpr const char* kSummary =
    R"(Sure, here it is: {"content": "Owner drinks tea, green in the morning", "type": "preference", )"
    R"("tags": ["drinks", "morning"], "confidence": 0.9} Hope that helps.)";

// Gives each test a Job over the failing-on-demand store, with only the model configured. The rest
// takes its defaults, so the threshold is 0.85 and two listed memories are enough for a pass.
class ConsolidationTest : public FlakyMemoryPgTest {
 protected:
  void SetUp() override {
    FlakyMemoryPgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    job_ = std::make_unique<Job>(*store_, &embedder_, llm_, Config{.model = "summary-model"});
  }

  // Creates a memory, `minutes_ago` old so that the newest-first order is known.
  std::string Add(std::string content, Embedding e, std::vector<std::string> tags = {}, int minutes_ago = 0) {
    Memory m{.content = std::move(content), .type = "fact", .embedding = std::move(e)};
    m.tags = std::move(tags);
    Result<std::string> id = pg_->Create(ctx_, m);
    EXPECT_THAT(id, IsOk());
    EXPECT_THAT(db().Exec("UPDATE memories SET created_at = NOW() - INTERVAL '" + std::to_string(minutes_ago) +
                          " minutes' WHERE id = '" + *id + "'"),
                IsOk());
    return *id;
  }

  // Joins content and origin, as in "a/user", so that one comparison tells original memories from
  // merged ones.
  std::vector<std::string> Contents() {
    Result<std::vector<Memory>> all = pg_->List(ctx_, nullptr);
    EXPECT_THAT(all, IsOk());
    std::vector<std::string> out;
    for (const Memory& m : *all) out.push_back(m.content + "/" + m.source.origin);
    return out;
  }

  // Declared before job_, so that the job, which borrows the LLM and the embedder, is destroyed
  // first.
  ScriptedCompletions llm_;
  ScriptedEmbedder embedder_;
  std::unique_ptr<Job> job_;
};

TEST_F(ConsolidationTest, MergesAClusterIntoOneMemoryAndDeletesItsMembers) {
  // The ages make the listing order Lyon, green tea, tea. Lyon seeds first and stays alone; then
  // green tea seeds the cluster that tea joins.
  Add("Owner drinks tea", Axis(0), {"drinks"}, 3);
  Add("Owner likes green tea in the morning", Axis(0, 1, 0.2f), {"drinks", "morning"}, 2);
  Add("Owner lives in Lyon", Axis(5), {}, 1);
  llm_.Enqueue(ScriptedCompletions::Text(kSummary));
  ASSERT_THAT(job_->Run(ctx_), IsOk());

  EXPECT_THAT(Contents(), UnorderedElementsAre("Owner lives in Lyon/user",
                                               "Owner drinks tea, green in the morning/consolidation"));
  const std::vector<llm::Request> reqs = llm_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "summary-model");
  EXPECT_EQ(reqs[0].options.max_tokens, 512);
  EXPECT_DOUBLE_EQ(reqs[0].options.temperature, 0.1);
  EXPECT_EQ(reqs[0].system, SummarySystemPrompt());
  ASSERT_EQ(reqs[0].messages.size(), 1u);
  // Newest first: the seed is the memory created last.
  EXPECT_EQ(reqs[0].messages[0].content[0].text,
            "Related memories to consolidate:\n\n"
            "1. [fact] Owner likes green tea in the morning\n   Tags: drinks, morning\n"
            "2. [fact] Owner drinks tea\n   Tags: drinks\n");

  // The origin filter picks out the merged memory, leaving the Lyon one aside.
  const Filter consolidated{.origins = {"consolidation"}};
  Result<std::vector<Memory>> merged = pg_->List(ctx_, &consolidated);
  ASSERT_THAT(merged, IsOk());
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ((*merged)[0].type, "preference");
  EXPECT_EQ((*merged)[0].tags, (std::vector<std::string>{"drinks", "morning"}));
  EXPECT_DOUBLE_EQ((*merged)[0].confidence, 0.9);
  // The merged memory has an embedding of its own, made from the summary text by the embedder.
  EXPECT_EQ((*merged)[0].embedding.size(), 384u);
}

TEST_F(ConsolidationTest, AFailedStoreKeepsEveryMember) {
  Add("a", Axis(0));
  Add("b", Axis(0));
  // Set after the two Add calls, though these go through pg_ and would not be affected anyway.
  store_->fail_create = true;
  llm_.Enqueue(ScriptedCompletions::Text(kSummary));
  ASSERT_THAT(job_->Run(ctx_), IsOk());
  EXPECT_THAT(Contents(), UnorderedElementsAre("a/user", "b/user"));
  // No delete was even attempted: Run leaves the cluster as soon as Create fails.
  EXPECT_EQ(store_->deletes, 0);
}

TEST_F(ConsolidationTest, AMemberRecalledWhileTheSummaryIsPendingSurvives) {
  Add("a", Axis(0), {}, 2);
  const std::string recalled = Add("b", Axis(0), {}, 1);
  // The callback runs between the listing, which read the update time of "b", and the deletion,
  // which compares it. The times then differ, so "b" is kept while the untouched "a" is deleted.
  llm_.Enqueue(ScriptedCompletions::Text(kSummary, [&] {
    // A recall counts an access, which moves the update time.
    EXPECT_THAT(pg_->IncrementAccess(Context::Background(), recalled), IsOk());
  }));
  ASSERT_THAT(job_->Run(ctx_), IsOk());
  EXPECT_THAT(Contents(), UnorderedElementsAre("b/user", "Owner drinks tea, green in the morning/consolidation"));
}

TEST_F(ConsolidationTest, UnusableSummariesLeaveTheClusterAlone) {
  // Each reply fails for its own reason: empty content, no object, braces in the wrong order, a
  // string where a number belongs, and nesting that is too deep.
  const std::string replies[] = {
      R"({"content": "", "type": "fact"})",
      "no object here",
      R"(} backwards {)",
      R"({"content": "x", "confidence": "high"})",
      // A summary that would do, beside a member nested 200,000 levels deep.
      R"({"content": "x", "type": "fact", "note": )" + DeepJson(kHostileLevels, DeepShape::kArrays) + "}",
      R"({"content": "x", "type": "fact", "note": )" + DeepJson(kHostileLevels, DeepShape::kObjects) + "}",
  };
  Add("a", Axis(0));
  Add("b", Axis(0));
  // The same two memories serve all replies, since a refused summary leaves them in place. A reply
  // accepted by mistake would show up at once in Contents.
  for (const std::string& reply : replies) {
    // Cut short because the deeply nested replies are far too long to print.
    SCOPED_TRACE(reply.substr(0, 80));
    llm_.Enqueue(ScriptedCompletions::Text(reply));
    ASSERT_THAT(job_->Run(ctx_), IsOk());
    EXPECT_THAT(Contents(), UnorderedElementsAre("a/user", "b/user"));
  }
  // Here the completion itself fails, so there is no reply to decode; the pass still returns OK.
  llm_.Enqueue(ScriptedCompletions::Failure("provider down"));
  ASSERT_THAT(job_->Run(ctx_), IsOk());
  EXPECT_THAT(Contents(), UnorderedElementsAre("a/user", "b/user"));
}

TEST_F(ConsolidationTest, AnUnknownSummaryTypeIsStoredAsAFact) {
  Add("a", Axis(0));
  Add("b", Axis(0));
  // Exercises a second fallback in the same pass: the summary is stored without an embedding.
  embedder_.fail = true;
  llm_.Enqueue(ScriptedCompletions::Text(R"({"content": "merged", "type": "habit"})"));
  ASSERT_THAT(job_->Run(ctx_), IsOk());
  Result<std::vector<Memory>> all = pg_->List(ctx_, nullptr);
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].type, "fact");
  EXPECT_DOUBLE_EQ((*all)[0].confidence, 0.8);  // the store's default for 0
  EXPECT_THAT((*all)[0].embedding, IsEmpty());
}

TEST_F(ConsolidationTest, OneMemoryOrNoClusterSendsNothing) {
  // One memory is below the minimum of two, so this pass ends before clustering. The next one has
  // two memories and gets past that check, but finds them too far apart to form a cluster.
  Add("alone", Axis(0));
  ASSERT_THAT(job_->Run(ctx_), IsOk());
  Add("far away", Axis(7));
  ASSERT_THAT(job_->Run(ctx_), IsOk());
  EXPECT_THAT(llm_.requests(), IsEmpty());

  // Unlike the failure of a single cluster, a failed listing is returned by Run, with its cause
  // wrapped.
  store_->fail_list = true;
  Status st = job_->Run(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "list memories: injected store failure");
}

TEST_F(ConsolidationTest, AnEndedContextStopsBeforeTheNextCluster) {
  Add("a", Axis(0));
  Add("b", Axis(0));
  Add("c", Axis(3));
  Add("d", Axis(3));
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancels while the first of two clusters is being summarised. The check at the top of the loop
  // then ends the pass, so the second cluster sends no request.
  llm_.Enqueue(ScriptedCompletions::Text(kSummary, cancel.Share()));
  Status st = job_->Run(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(llm_.requests().size(), 1u);
}

}  // namespace
}  // namespace ostrel::memory::consolidation
