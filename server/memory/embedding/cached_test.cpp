/*
 * Checks the cache key and the caching embedder against a fake inner embedder that records its
 * calls. What reached the fake shows whether an answer came from the cache, and its two flags make
 * it fail or answer a batch with one vector too few. The tests cover single hits, batches that mix
 * hits and misses, failures that must leave the cache empty, and eviction.
 */
#include "server/memory/embedding/cached.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::memory::embedding {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Embeds a text as {length, first byte}; records every call.
class CountingEmbedder final : public Embedder {
 public:
  int Dimensions() const override { return 2; }
  Result<Embedding> Embed(const Context&, std::string_view text) override {
    // Recorded before the failure check, so failed calls are counted as well.
    embeds.emplace_back(text);
    if (fail) return Fail(EmbeddingFailed("down"));
    return Vec(text);
  }
  Result<std::vector<Embedding>> EmbedBatch(const Context&,
                                            const std::vector<std::string>& texts) override {
    batches.push_back(texts);
    if (fail) return Fail(EmbeddingFailed("down"));
    std::vector<Embedding> out;
    for (const std::string& t : texts) out.push_back(Vec(t));
    // Drops the last vector to provoke the size mismatch in EmbedBatch.
    if (short_answer && !out.empty()) out.pop_back();
    return out;
  }
  static Embedding Vec(std::string_view t) {
    // "abc" gives {3, 97}, the length and the code of 'a'. The empty text is handled apart, so
    // that t[0] is not used as a character of it.
    return {static_cast<float>(t.size()), t.empty() ? 0.0f : static_cast<float>(t[0])};
  }
  std::vector<std::string> embeds;
  std::vector<std::vector<std::string>> batches;
  bool fail = false;
  bool short_answer = false;
};

TEST(CacheKeyTest, HashesModelZeroByteAndText) {
  EXPECT_EQ(CacheKey("bge-small-en-v1.5", "hello").size(), 64u);
  // The digest of the lone zero byte.
  EXPECT_EQ(CacheKey("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  // Both pairs join to "abc"; only the position of the zero byte tells them apart.
  EXPECT_NE(CacheKey("ab", "c"), CacheKey("a", "bc"));
  EXPECT_NE(CacheKey("bge-small-en-v1.5", "x"), CacheKey("other", "x"));
  EXPECT_EQ(CacheKey("m", "x"), CacheKey("m", "x"));
}

TEST(CachedEmbedderTest, EmbedHitsSkipTheInnerEmbedder) {
  CountingEmbedder inner;
  // Capacity 0 selects the default, so nothing is evicted in this test.
  std::unique_ptr<CachedEmbedder> c = NewCached(inner, "m", 0);
  const Context ctx = Context::Background();
  EXPECT_THAT(c->Embed(ctx, "abc"), ::ostrel::testing::IsOkAndHolds(CountingEmbedder::Vec("abc")));
  EXPECT_THAT(c->Embed(ctx, "abc"), ::ostrel::testing::IsOkAndHolds(CountingEmbedder::Vec("abc")));
  EXPECT_THAT(inner.embeds, ElementsAre("abc"));
  EXPECT_EQ(c->CacheLen(), 1u);
  EXPECT_EQ(c->Dimensions(), 2);

  // With the inner embedder down, a new text must fail while "abc" still succeeds, which only the
  // cache can explain.
  inner.fail = true;
  EXPECT_THAT(c->Embed(ctx, "new"), ErrorIs(kErrEmbeddingFailed));
  EXPECT_EQ(c->CacheLen(), 1u);  // errors are not cached
  EXPECT_THAT(c->Embed(ctx, "abc"), IsOk());
}

TEST(CachedEmbedderTest, BatchAsksOnlyForMissesInOrder) {
  CountingEmbedder inner;
  std::unique_ptr<CachedEmbedder> c = NewCached(inner, "m", 10);
  const Context ctx = Context::Background();
  // Puts "b" in the cache, so the batch below finds one hit between its misses.
  ASSERT_THAT(c->Embed(ctx, "b"), IsOk());

  // Both "a" entries miss, because nothing is inserted until the inner batch has returned. The
  // misses fill positions 0, 2 and 3, and "b" at position 1 comes from the cache.
  Result<std::vector<Embedding>> got = c->EmbedBatch(ctx, {"a", "b", "cc", "a"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (std::vector<Embedding>{CountingEmbedder::Vec("a"), CountingEmbedder::Vec("b"),
                                          CountingEmbedder::Vec("cc"), CountingEmbedder::Vec("a")}));
  ASSERT_EQ(inner.batches.size(), 1u);
  EXPECT_THAT(inner.batches[0], ElementsAre("a", "cc", "a"));

  // All cached: no inner call at all; nor for an empty batch.
  got = c->EmbedBatch(ctx, {"cc", "a", "b"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 3u);
  got = c->EmbedBatch(ctx, {});
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_EQ(inner.batches.size(), 1u);
}

TEST(CachedEmbedderTest, BatchFailuresCacheNothing) {
  CountingEmbedder inner;
  std::unique_ptr<CachedEmbedder> c = NewCached(inner, "m", 10);
  const Context ctx = Context::Background();
  // Two texts get one vector back. The mismatch is found before the insert loop, so not even the
  // vector for "x" is kept.
  inner.short_answer = true;
  Result<std::vector<Embedding>> got = c->EmbedBatch(ctx, {"x", "y"});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrEmbeddingFailed));
  EXPECT_EQ(got.error().message(), "memory: embedding failed: batch size mismatch");
  EXPECT_EQ(c->CacheLen(), 0u);

  inner.short_answer = false;
  inner.fail = true;
  got = c->EmbedBatch(ctx, {"x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "memory: embedding failed: down");
  EXPECT_EQ(c->CacheLen(), 0u);
}

// With room for two, the order of use goes from B, A to A, B on the hit, and C then pushes out B.
TEST(CachedEmbedderTest, EvictsTheLeastRecentlyUsed) {
  CountingEmbedder inner;
  std::unique_ptr<CachedEmbedder> c = NewCached(inner, "m", 2);
  const Context ctx = Context::Background();
  ASSERT_THAT(c->Embed(ctx, "A"), IsOk());
  ASSERT_THAT(c->Embed(ctx, "B"), IsOk());
  ASSERT_THAT(c->Embed(ctx, "A"), IsOk());  // a hit: A is now the most recent
  ASSERT_THAT(c->Embed(ctx, "C"), IsOk());  // evicts B
  EXPECT_EQ(c->CacheLen(), 2u);
  // Forgets the earlier calls, so the checks below see only what is asked from here on.
  inner.embeds.clear();
  ASSERT_THAT(c->Embed(ctx, "A"), IsOk());
  EXPECT_THAT(inner.embeds, IsEmpty());
  // B reaches the inner embedder again, which proves that it was the entry evicted.
  ASSERT_THAT(c->Embed(ctx, "B"), IsOk());
  EXPECT_THAT(inner.embeds, ElementsAre("B"));
}

}  // namespace
}  // namespace ostrel::memory::embedding
