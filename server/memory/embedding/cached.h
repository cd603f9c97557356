#pragma once

// CachedEmbedder puts a least-recently-used cache in front of another
// embedder, keyed by SHA-256(model name, a zero byte, text), so that a text
// embedded recently is not run through the model again. Errors of the inner
// embedder pass through unchanged and are never cached.
//
// Safe from any thread (the cache locks for itself). Two callers that miss
// on the same text at once both compute it; the later insertion wins.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/memory/memory.h"

namespace ostrel::memory::embedding {

inline constexpr size_t kDefaultCacheCapacity = 10000;

// The cache key: SHA-256 of the model name, one zero byte and the text, as 64
// lower-case hexadecimal digits.
std::string CacheKey(std::string_view model, std::string_view text);

class CachedEmbedder final : public Embedder {
 public:
  // `inner` must outlive the cache. A capacity of 0 means 10000.
  CachedEmbedder(Embedder& inner, std::string model, size_t capacity);

  // memory::Embedder
  int Dimensions() const override { return inner_.Dimensions(); }
  Result<Embedding> Embed(const Context& ctx, std::string_view text) override;
  // One inner EmbedBatch for the misses only, in their order; a text that
  // misses twice is asked twice. A mismatched count is
  // "memory: embedding failed: batch size mismatch", with nothing cached.
  Result<std::vector<Embedding>> EmbedBatch(const Context& ctx,
                                            const std::vector<std::string>& texts) override;

  // The number of entries cached now.
  size_t CacheLen() const;

 private:
  bool Lookup(const std::string& key, Embedding& out);
  void Insert(const std::string& key, const Embedding& v);

  Embedder& inner_;
  const std::string model_;
  const size_t capacity_;

  mutable std::mutex mu_;
  // Most recently used first; the map points into the list. Guarded by mu_.
  std::list<std::pair<std::string, Embedding>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Embedding>>::iterator> index_;
};

// A cache over `inner` for `model`; a capacity of 0 or less means 10000.
std::unique_ptr<CachedEmbedder> NewCached(Embedder& inner, std::string model, int capacity);

}  // namespace ostrel::memory::embedding
