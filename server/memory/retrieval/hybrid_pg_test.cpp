/*
 * Runs HybridRetriever against a real Postgres store to check the recall path end to end: two
 * searches, fusion, access counting, then packing to the budget. Tests seed memories and read them
 * back through `pg_`, while the retriever works on `store_`, whose switches make a search fail or
 * hold the count writes and which records the limits and filters it was given. Counts are written
 * by the retriever's worker thread after the answer, so a test has to flush before reading them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/memory/memory.h"
#include "server/memory/pg_fixture_test.h"
#include "server/memory/postgres/pg_store.h"
#include "server/memory/retrieval/hybrid.h"
#include "testing/matchers.h"
#include "testing/memory/memory_fakes.h"

namespace ostrel::memory::retrieval {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using ::ostrel::testing::Axis;
using ::ostrel::testing::FlakyStore;
using ::ostrel::testing::ScriptedEmbedder;
constexpr const Sentinel& kErrInjected = ::ostrel::testing::kErrInjectedStore;

// Maps short test names to the ids the store assigns, so expectations can be written in names. The
// retriever exists only between SetUp and TearDown, because it borrows both the store and the
// embedder.
class HybridRetrieverTest : public FlakyMemoryPgTest {
 protected:
  void SetUp() override {
    FlakyMemoryPgTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this one by itself. Without the
    // return, `store_` could be dereferenced before it was set.
    if (IsSkipped() || HasFatalFailure()) return;
    retriever_ = std::make_unique<HybridRetriever>(*store_, embedder_);
  }
  void TearDown() override {
    // The retriever goes first: its destructor stops the worker, which may still be writing a
    // count through `store_`.
    retriever_.reset();
    store_.reset();
    pg_.reset();
    FlakyMemoryPgTest::TearDown();
  }

  // Creates the memory directly in `pg_`, so the failure switches of `store_` do not affect
  // seeding. A memory added without an embedding can be found by its words only.
  std::string Add(std::string name, std::string content, Embedding embedding = {},
                  std::vector<std::string> tags = {}) {
    Memory m{.content = std::move(content), .type = "fact"};
    m.embedding = std::move(embedding);
    m.tags = std::move(tags);
    Result<std::string> id = pg_->Create(ctx_, m);
    EXPECT_THAT(id, IsOk());
    ids_[name] = id ? *id : "";
    return ids_[name];
  }

  int64_t Accesses(const std::string& name) {
    // The count may still be queued when Retrieve has returned, so reading without the flush would
    // race with the worker.
    retriever_->Flush();
    Result<Memory> m = pg_->Get(ctx_, ids_[name]);
    EXPECT_THAT(m, IsOk());
    // -1 matches no expected count, so a failed read also fails the caller's comparison.
    return m ? m->access_count : -1;
  }

  std::string NameOf(const RetrievalResult& r) {
    for (const auto& [name, id] : ids_) {
      if (id == r.memory.id) return name;
    }
    return "?";
  }
  std::vector<std::string> Names(const std::vector<RetrievalResult>& rs) {
    std::vector<std::string> out;
    for (const RetrievalResult& r : rs) out.push_back(NameOf(r));
    return out;
  }

  // Vector search ranks "both" first; text search for "apple" ranks "three"
  // (three mentions), "two" and then "both" (one mention).
  void AddOrchard() {
    Add("both", "apple pie recipe", Axis(0));
    Add("near", "banana bread", Axis(0, 1, 0.5f));
    Add("three", "apple apple apple");
    Add("two", "apple apple");
  }

  ScriptedEmbedder embedder_;
  std::unique_ptr<HybridRetriever> retriever_;
  std::map<std::string, std::string> ids_;
};

TEST_F(HybridRetrieverTest, FusesBothSearchesAndCountsEveryHit) {
  AddOrchard();
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "apple", nullptr, 4000);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ(NameOf((*got)[0]), "both");
  // "both" is first by vector and third by text, so 1/61 + 1/63 = 0.0323 puts it above "three",
  // which has 1/61 = 0.0164 from the text list alone.
  EXPECT_DOUBLE_EQ((*got)[0].score, 1.0 / 61 + 1.0 / 63);
  // "near" and "two" tie at 1/62, and the order of equal scores is unspecified, so the rest are
  // looked up by name instead of by position.
  std::map<std::string, double> scores;
  for (const RetrievalResult& r : *got) scores[NameOf(r)] = r.score;
  EXPECT_DOUBLE_EQ(scores["near"], 1.0 / 62);
  EXPECT_DOUBLE_EQ(scores["three"], 1.0 / 61);
  EXPECT_DOUBLE_EQ(scores["two"], 1.0 / 62);
  for (const std::string name : {"both", "near", "three", "two"}) {
    EXPECT_EQ(Accesses(name), 1) << name;
  }
  EXPECT_EQ(store_->vector_limit, kSearchDepth);
  EXPECT_EQ(store_->text_limit, kSearchDepth);
}

// The counts are row updates that touch every index of the table; a recall
// must not wait for them.
TEST_F(HybridRetrieverTest, AnswersBeforeTheAccessCountsAreWritten) {
  AddOrchard();
  // The counts stay unwritten while this is set, so an answer arriving now cannot have waited for
  // them.
  store_->hold_increments = true;
  std::future<Result<std::vector<RetrievalResult>>> got = std::async(
      std::launch::async, [&] { return retriever_->Retrieve(ctx_, "apple", nullptr, 4000); });
  const bool answered = got.wait_for(10s) == std::future_status::ready;
  // Released before the assertion: a future from std::async blocks in its destructor until the
  // task ends, so returning early with the counts still held could hang the test instead of
  // failing it.
  store_->hold_increments = false;
  ASSERT_TRUE(answered) << "recall waited for its access counts";
  ASSERT_THAT(got.get(), IsOk());
  for (const std::string name : {"both", "near", "three", "two"}) {
    EXPECT_EQ(Accesses(name), 1) << name;
  }
}

TEST_F(HybridRetrieverTest, FailingEmbedderFallsBackToTextAlone) {
  AddOrchard();
  embedder_.fail = true;
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "apple", nullptr, 4000);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("three", "two", "both"));
  Result<std::vector<RetrievalResult>> text = pg_->TextSearch(ctx_, "apple", 20, nullptr);
  ASSERT_THAT(text, IsOk());
  // Equal to the store's own text scores, which shows that the fallback skips fusion; fused scores
  // would be 1/61, 1/62 and 1/63.
  for (size_t i = 0; i < got->size(); ++i) EXPECT_DOUBLE_EQ((*got)[i].score, (*text)[i].score);
  retriever_->Flush();
  EXPECT_EQ(store_->increments, 0);
  for (const std::string name : {"both", "three", "two"}) EXPECT_EQ(Accesses(name), 0) << name;

  // With no embedding the text search is the only one left, so nothing can hide its error.
  store_->fail_text = true;
  EXPECT_THAT(retriever_->Retrieve(ctx_, "apple", nullptr, 4000), ErrorIs(kErrInjected));
}

TEST_F(HybridRetrieverTest, OneFailingSearchIsHiddenByTheOther) {
  Add("a", "kiwi kiwi kiwi");
  Add("b", "kiwi kiwi");
  Add("c", "kiwi");
  // Only the text list reaches the fusion, so the scores are those of positions 1, 2 and 3 of a
  // single list.
  store_->fail_vector = true;
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "kiwi", nullptr, 4000);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("a", "b", "c"));
  EXPECT_DOUBLE_EQ((*got)[0].score, 1.0 / 61);
  EXPECT_DOUBLE_EQ((*got)[1].score, 1.0 / 62);
  EXPECT_DOUBLE_EQ((*got)[2].score, 1.0 / 63);
  for (const std::string name : {"a", "b", "c"}) EXPECT_EQ(Accesses(name), 1) << name;

  // The other way round: vector hits survive a failing text search.
  Add("v", "plum", Axis(0));
  // The kiwi memories have no embedding, so with the text search broken only "v" can come back,
  // although its words do not match the query.
  store_->fail_vector = false;
  store_->fail_text = true;
  got = retriever_->Retrieve(ctx_, "kiwi", nullptr, 4000);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("v"));
}

TEST_F(HybridRetrieverTest, ErrorsOnlyWhenNothingWasFound) {
  store_->fail_vector = true;
  store_->fail_text = true;
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "fig", nullptr, 4000);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "vector search broke");

  // The vector search now succeeds but finds nothing, so the text search's error is the one that
  // surfaces.
  store_->fail_vector = false;
  EXPECT_THAT(retriever_->Retrieve(ctx_, "fig", nullptr, 4000), ErrorIs(kErrInjected));

  store_->fail_text = false;
  got = retriever_->Retrieve(ctx_, "fig", nullptr, 4000);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, IsEmpty());
}

TEST_F(HybridRetrieverTest, BudgetPacksAfterCounting) {
  Add("big", "durian " + std::string(20000, 'x'), Axis(0));  // alone above 4000 tokens
  Add("small", "durian", Axis(0, 1, 0.5f));
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "durian", nullptr, 4000);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("big"));
  EXPECT_EQ(Accesses("small"), 1);  // counted although the budget dropped it

  // A budget of 0 packs nothing, yet both searches still run and count, which raises each memory
  // from 1 to 2.
  got = retriever_->Retrieve(ctx_, "durian", nullptr, 0);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_EQ(Accesses("big"), 2);
  EXPECT_EQ(Accesses("small"), 2);
}

TEST_F(HybridRetrieverTest, FilterReachesBothSearches) {
  Add("work", "mango", Axis(0), {"work"});
  Add("home", "mango", Axis(0), {"home"});
  // Only one memory matches the tag, so an offset of 5 would leave nothing if it were applied.
  const Filter filter{.tags = {"work"}, .limit = 1, .offset = 5};
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "mango", &filter, 4000);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("work"));
  // Compares addresses: both searches get the caller's own filter object.
  EXPECT_EQ(store_->vector_filter, &filter);
  EXPECT_EQ(store_->text_filter, &filter);
  EXPECT_DOUBLE_EQ((*got)[0].score, 2.0 / 61);
  EXPECT_EQ(FormatForPrompt(*got),
            "## Recalled Memories\n\n"
            "The following information was retrieved from long-term memory and may be "
            "relevant:\n\n"
            "1. [Fact] mango (tags: work)\n"
            "\nUse this information naturally in your response. Do not explicitly mention that "
            "you recalled memories unless asked.");
}

}  // namespace
}  // namespace ostrel::memory::retrieval
