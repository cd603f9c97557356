#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/db/pg_fixture_test.h"
#include "server/memory/memory.h"
#include "server/memory/postgres/pg_store.h"
#include "server/memory/retrieval/hybrid.h"
#include "testing/matchers.h"

namespace ostrel::memory::retrieval {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Embedding Axis(int i, int j = -1, float w = 0) {
  Embedding v(384, 0.0f);
  v[i] = 1.0f;
  if (j >= 0) v[j] = w;
  return v;
}

// Answers every query with one vector, or fails.
class ScriptedEmbedder final : public Embedder {
 public:
  int Dimensions() const override { return 384; }
  Result<Embedding> Embed(const Context&, std::string_view) override {
    if (fail) return Fail(Wrap(Error("model gone"), std::string(kErrEmbeddingFailed.text())));
    return vector;
  }
  Result<std::vector<Embedding>> EmbedBatch(const Context& ctx,
                                            const std::vector<std::string>& texts) override {
    std::vector<Embedding> out;
    for (const std::string& t : texts) {
      Result<Embedding> v = Embed(ctx, t);
      if (!v) return Fail(v.error());
      out.push_back(*v);
    }
    return out;
  }
  Embedding vector = Axis(0);
  bool fail = false;
};

inline constexpr Sentinel kErrInjected{"injected search failure"};

// Forwards to the real store; fails the searches it is told to and records
// the filters they were given.
class FlakyStore final : public Store {
 public:
  explicit FlakyStore(Store& next) : next_(next) {}
  bool fail_vector = false;
  bool fail_text = false;

  Status Close() override { return next_.Close(); }
  Result<int64_t> Count(const Context& c, const Filter* f) override { return next_.Count(c, f); }
  Result<std::string> Create(const Context& c, Memory& m) override { return next_.Create(c, m); }
  Result<int64_t> DecayConfidence(const Context& c, int d, double f, double fl) override {
    return next_.DecayConfidence(c, d, f, fl);
  }
  Status Delete(const Context& c, std::string_view id) override { return next_.Delete(c, id); }
  Result<int64_t> DeleteExpired(const Context& c, double m, int d, int a) override {
    return next_.DeleteExpired(c, m, d, a);
  }
  Result<std::vector<RetrievalResult>> FindSimilar(const Context& c, const Embedding& e, double t,
                                                   int l) override {
    return next_.FindSimilar(c, e, t, l);
  }
  Result<Memory> Get(const Context& c, std::string_view id) override { return next_.Get(c, id); }
  Status IncrementAccess(const Context& c, std::string_view id) override {
    ++increments;
    return next_.IncrementAccess(c, id);
  }
  Result<std::vector<Memory>> List(const Context& c, const Filter* f) override {
    return next_.List(c, f);
  }
  Result<std::vector<RetrievalResult>> TextSearch(const Context& c, std::string_view q, int l,
                                                  const Filter* f) override {
    text_filter = f;
    text_limit = l;
    if (fail_text) return Fail(kErrInjected);
    return next_.TextSearch(c, q, l, f);
  }
  Status Update(const Context& c, std::string_view id, const memory::Update* u) override {
    return next_.Update(c, id, u);
  }
  Result<std::vector<RetrievalResult>> VectorSearch(const Context& c, const Embedding& e, int l,
                                                    const Filter* f) override {
    vector_filter = f;
    vector_limit = l;
    if (fail_vector) return Fail(Error("vector search broke"));
    return next_.VectorSearch(c, e, l, f);
  }

  std::atomic<int> increments = 0;
  std::atomic<const Filter*> text_filter = nullptr, vector_filter = nullptr;
  std::atomic<int> text_limit = 0, vector_limit = 0;

 private:
  Store& next_;
};

class HybridRetrieverTest : public db::MigratedPgTest {
 protected:
  void SetUp() override {
    MigratedPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pg_ = std::make_unique<postgres::PgStore>(*pool_);
    store_ = std::make_unique<FlakyStore>(*pg_);
    retriever_ = std::make_unique<HybridRetriever>(*store_, embedder_);
  }
  void TearDown() override {
    retriever_.reset();
    store_.reset();
    pg_.reset();
    MigratedPgTest::TearDown();
  }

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
    Result<Memory> m = pg_->Get(ctx_, ids_[name]);
    EXPECT_THAT(m, IsOk());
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
  std::unique_ptr<postgres::PgStore> pg_;
  std::unique_ptr<FlakyStore> store_;
  std::unique_ptr<HybridRetriever> retriever_;
  std::map<std::string, std::string> ids_;
};

TEST_F(HybridRetrieverTest, FusesBothSearchesAndCountsEveryHit) {
  AddOrchard();
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "apple", nullptr, 4000);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ(NameOf((*got)[0]), "both");
  EXPECT_DOUBLE_EQ((*got)[0].score, 1.0 / 61 + 1.0 / 63);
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

TEST_F(HybridRetrieverTest, FailingEmbedderFallsBackToTextAlone) {
  AddOrchard();
  embedder_.fail = true;
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "apple", nullptr, 4000);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("three", "two", "both"));
  Result<std::vector<RetrievalResult>> text = pg_->TextSearch(ctx_, "apple", 20, nullptr);
  ASSERT_THAT(text, IsOk());
  for (size_t i = 0; i < got->size(); ++i) EXPECT_DOUBLE_EQ((*got)[i].score, (*text)[i].score);
  EXPECT_EQ(store_->increments, 0);
  for (const std::string name : {"both", "three", "two"}) EXPECT_EQ(Accesses(name), 0) << name;

  store_->fail_text = true;
  EXPECT_THAT(retriever_->Retrieve(ctx_, "apple", nullptr, 4000), ErrorIs(kErrInjected));
}

TEST_F(HybridRetrieverTest, OneFailingSearchIsHiddenByTheOther) {
  Add("a", "kiwi kiwi kiwi");
  Add("b", "kiwi kiwi");
  Add("c", "kiwi");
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

  got = retriever_->Retrieve(ctx_, "durian", nullptr, 0);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_EQ(Accesses("big"), 2);
  EXPECT_EQ(Accesses("small"), 2);
}

TEST_F(HybridRetrieverTest, FilterReachesBothSearches) {
  Add("work", "mango", Axis(0), {"work"});
  Add("home", "mango", Axis(0), {"home"});
  const Filter filter{.tags = {"work"}, .limit = 1, .offset = 5};
  Result<std::vector<RetrievalResult>> got = retriever_->Retrieve(ctx_, "mango", &filter, 4000);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("work"));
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
