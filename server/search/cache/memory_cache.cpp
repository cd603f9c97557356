/*
 * Keeps responses in a sorted map under one lock, with hit and miss counters beside it. Expired
 * entries leave in two ways: Get removes the one it finds, and the sweeping thread removes the
 * rest at intervals. Set makes room before it stores. The sweeper has its own mutex for waiting
 * and another guards its handle, so neither waiting nor closing holds up lookups.
 */
#include "server/search/cache/memory_cache.h"

#include <utility>

namespace ostrel::search::cache {
namespace {

// Stats' estimate of what one entry takes.
constexpr int64_t kEntrySizeEstimate = 1024;

}  // namespace

MemoryCache::MemoryCache(Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)) {
  sweeper_ = std::jthread([this](std::stop_token stop) { CleanupLoop(std::move(stop)); });
}

MemoryCache::~MemoryCache() { Close(); }

void MemoryCache::Close() {
  // Held through the join, so a second caller waits until the thread has ended. The sweeper never
  // takes this mutex and cannot deadlock with it.
  std::lock_guard lock(thread_mu_);
  if (!sweeper_.joinable()) return;
  sweeper_.request_stop();
  sweeper_.join();
}

bool MemoryCache::SweepingForTest() const {
  std::lock_guard lock(thread_mu_);
  return sweeper_.joinable();
}

void MemoryCache::CleanupLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(sweep_mu_);
      // Returns early only when stopped; the predicate never holds otherwise.
      sweep_wake_.wait_for(lock, stop, options_.cleanup_interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Cleanup();
  }
}

void MemoryCache::Cleanup() {
  std::unique_lock lock(mu_);
  const TimePoint now = clock_.Now();
  // The strict comparison matches Get: an entry expiring exactly now stays.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at < now; });
}

Status MemoryCache::Clear(const Context&) {
  std::unique_lock lock(mu_);
  entries_.clear();
  return OkStatus();
}

Status MemoryCache::Delete(const Context&, std::string_view key) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  return OkStatus();
}

std::optional<SearchResponse> MemoryCache::Get(const Context&, std::string_view key) {
  // Exclusive even for a lookup, because it changes counters and may erase.
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    ++misses_;
    return std::nullopt;
  }
  const TimePoint now = clock_.Now();
  if (now > it->second.expires_at) {
    entries_.erase(it);
    ++misses_;
    return std::nullopt;
  }
  ++it->second.hit_count;
  ++hits_;
  // A value copy: every list and text of the answer is the caller's own.
  SearchResponse copy = it->second.response;
  copy.cached_at = now;
  return copy;
}

Status MemoryCache::Set(const Context&, std::string_view key, const SearchResponse& response,
                        std::chrono::nanoseconds lifetime) {
  std::unique_lock lock(mu_);
  // The empty test upholds EvictOne's precondition when max_size is 0; such a cache still holds
  // one entry.
  if (!entries_.empty() && static_cast<int64_t>(entries_.size()) >= options_.max_size) EvictOne();
  const TimePoint expires =
      clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
  // Replacing an entry also resets its hit count to 0.
  entries_.insert_or_assign(std::string(key), Entry{response, expires, 0});
  return OkStatus();
}

void MemoryCache::EvictOne() {
  auto victim = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // On a tie the strict comparison keeps the first key in map order.
    if (it->second.hit_count < victim->second.hit_count) victim = it;
  }
  entries_.erase(victim);
}

CacheStats MemoryCache::Stats(const Context&) {
  std::shared_lock lock(mu_);
  CacheStats s;
  s.entries = static_cast<int>(entries_.size());
  s.hits = hits_;
  s.misses = misses_;
  const int64_t lookups = hits_ + misses_;
  s.hit_rate = lookups == 0 ? 0 : static_cast<double>(hits_) / static_cast<double>(lookups);
  bool first = true;
  for (const auto& [key, e] : entries_) {
    // The flag is needed because the initial oldest_entry would precede real expiry times.
    if (first || e.expires_at < s.oldest_entry) s.oldest_entry = e.expires_at;
    first = false;
  }
  s.size_bytes = s.entries * kEntrySizeEstimate;
  return s;
}

}  // namespace ostrel::search::cache
