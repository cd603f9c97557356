/*
 * Keeps verdicts in a hash table beside a list of the same keys in order of use. Each entry holds
 * the position of its key in the list, so a hit or a removal needs no search there. Get and Set
 * must therefore change both containers together, under the mutex.
 */
#include "server/judge/cache.h"

#include <openssl/evp.h>

#include <array>

#include "lib/runtime/hex.h"

namespace ostrel::judge {

std::string CacheKey(std::string_view tool_name, std::string_view args_redacted) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, tool_name.data(), tool_name.size());
  const unsigned char zero = 0;
  // The zero byte marks where the name ends, so "ab" with "c" and "a" with "bc" hash differently.
  EVP_DigestUpdate(md, &zero, 1);
  EVP_DigestUpdate(md, args_redacted.data(), args_redacted.size());
  EVP_DigestFinal_ex(md, digest.data(), &length);
  EVP_MD_CTX_free(md);

  return HexLower(std::span(digest.data(), length));
}

Cache::Cache(int max_entries, std::chrono::nanoseconds ttl, const Clock& clock)
    : max_size_(max_entries > 0 ? static_cast<size_t>(max_entries) : 0), ttl_(ttl), clock_(clock) {}

std::optional<Verdict> Cache::Get(std::string_view tool_name, std::string_view args_redacted) {
  // Hashing is done before the lock is taken, which keeps the locked part short.
  const std::string key = CacheKey(tool_name, args_redacted);
  const auto now = clock_.Now();
  std::lock_guard lock{mu_};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Age runs from the last Set, and a hit does not renew it. An entry exactly as old as the time
  // to live still counts.
  if (now - it->second.created_at > ttl_) {
    // The list node goes first, because its position is stored in the entry erased next.
    order_.erase(it->second.order_pos);
    entries_.erase(it);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Splicing moves the node without copying it, so the stored position stays valid.
  order_.splice(order_.end(), order_, it->second.order_pos);
  hits_.fetch_add(1, std::memory_order_relaxed);
  Verdict copy = it->second.verdict;
  copy.cached = true;
  return copy;
}

void Cache::Set(std::string_view tool_name, std::string_view args_redacted,
                const Verdict& verdict) {
  if (verdict.decision == kDecisionDeny) return;
  std::string key = CacheKey(tool_name, args_redacted);
  const auto now = clock_.Now();
  std::lock_guard lock{mu_};
  // Replacing a key frees its own place, so no other entry is evicted. With room for two, storing
  // A and B, reading A and then storing C evicts B.
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.erase(it->second.order_pos);
    entries_.erase(it);
  } else if (entries_.size() >= max_size_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // The list gets a copy of the key first, since the next line moves the key into the table and
  // needs the new position.
  auto pos = order_.insert(order_.end(), key);
  entries_.insert_or_assign(std::move(key), Entry{verdict, now, pos});
}

// The counters are read one after the other without the mutex, so the pair may straddle a
// concurrent Get.
std::pair<int64_t, int64_t> Cache::Stats() const {
  return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed)};
}

std::unique_ptr<Cache> NewCache(int max_entries, std::chrono::nanoseconds ttl, const Clock& clock) {
  return std::make_unique<Cache>(max_entries, ttl, clock);
}

}  // namespace ostrel::judge
