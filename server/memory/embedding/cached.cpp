/*
 * Answers embedding requests from a least-recently-used cache and passes misses to the inner
 * embedder. A list holds the entries in order of use, and a map finds the list node for a key;
 * both change together under mu_. Embed and EmbedBatch call Lookup, then the inner embedder, then
 * Insert, and hold no lock during the inner call, so a slow model does not block hits from other
 * threads.
 */
#include "server/memory/embedding/cached.h"

#include <openssl/evp.h>

#include "lib/runtime/hex.h"

namespace ostrel::memory::embedding {

std::string CacheKey(std::string_view model, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const unsigned char zero = 0;
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, model.data(), model.size());
  // Separates the two parts: without it, model "ab" with text "c" would hash the same bytes as "a"
  // with "bc".
  EVP_DigestUpdate(md, &zero, 1);
  EVP_DigestUpdate(md, text.data(), text.size());
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return HexLower(std::span(digest, len));
}

CachedEmbedder::CachedEmbedder(Embedder& inner, std::string model, size_t capacity)
    : inner_(inner), model_(std::move(model)),
      capacity_(capacity == 0 ? kDefaultCacheCapacity : capacity) {}

bool CachedEmbedder::Lookup(const std::string& key, Embedding& out) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // splice relinks the node without copying it, so the iterator kept in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);  // a hit is a use
  out = it->second->second;
  return true;
}

void CachedEmbedder::Insert(const std::string& key, const Embedding& v) {
  std::lock_guard lock(mu_);
  // Another caller may have inserted the key since this one missed; a second node would leave the
  // map and the list out of step.
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = v;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, v);
  index_[key] = order_.begin();
  if (order_.size() > capacity_) {
    // The map entry goes first, because its key is read from the node that pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

Result<Embedding> CachedEmbedder::Embed(const Context& ctx, std::string_view text) {
  const std::string key = CacheKey(model_, text);
  Embedding v;
  if (Lookup(key, v)) return v;
  Result<Embedding> got = inner_.Embed(ctx, text);
  if (!got) return Fail(got.error());
  Insert(key, *got);
  return got;
}

Result<std::vector<Embedding>> CachedEmbedder::EmbedBatch(const Context& ctx,
                                                          const std::vector<std::string>& texts) {
  std::vector<Embedding> out(texts.size());
  std::vector<std::string> misses;
  // slots[j] is the position in `texts` of the j-th miss, which puts its vector back in the right
  // place.
  std::vector<size_t> slots;
  std::vector<std::string> keys;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string key = CacheKey(model_, texts[i]);
    if (Lookup(key, out[i])) continue;
    misses.push_back(texts[i]);
    slots.push_back(i);
    keys.push_back(std::move(key));
  }
  if (misses.empty()) return out;
  Result<std::vector<Embedding>> got = inner_.EmbedBatch(ctx, misses);
  if (!got) return Fail(got.error());
  // Checked before anything is inserted, since a short answer could pair texts with the wrong
  // vectors.
  if (got->size() != misses.size()) {
    return Fail(EmbeddingFailed("batch size mismatch"));
  }
  for (size_t j = 0; j < misses.size(); ++j) {
    out[slots[j]] = (*got)[j];
    Insert(keys[j], (*got)[j]);
  }
  return out;
}

size_t CachedEmbedder::CacheLen() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::unique_ptr<CachedEmbedder> NewCached(Embedder& inner, std::string model, int capacity) {
  // The sign is tested before the cast, which would turn -1 into a huge capacity.
  return std::make_unique<CachedEmbedder>(
      inner, std::move(model), capacity <= 0 ? kDefaultCacheCapacity : static_cast<size_t>(capacity));
}

}  // namespace ostrel::memory::embedding
