#pragma once

// MemoryCache keeps recent engine answers in process memory, so that the same
// question to the same engine within an entry's lifetime costs nothing. It
// stores and hands out its own copies of responses, evicts the entry with the
// fewest hits when full, and sweeps expired entries on a background thread
// every cleanup interval until Close.
//
// Thread contract: safe from any thread. Expiry is judged by the given
// Clock; the sweep's period is real time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/clock.h"
#include "server/search/search.h"

namespace ostrel::search::cache {

struct Options {
  int max_size = 1000;  // entries before a store evicts one
  std::chrono::nanoseconds cleanup_interval = std::chrono::minutes(5);
};

class MemoryCache final : public SearchCache {
 public:
  // Starts the sweeping thread. `clock` must outlive the cache.
  explicit MemoryCache(Clock& clock, Options options = {});
  // Closes the cache if the owner has not.
  ~MemoryCache() override;
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // SearchCache. None of them uses the context or fails.
  // Empties the cache; the hit and miss counters keep their values.
  [[nodiscard]] Status Clear(const Context& ctx) override;
  // Removing an absent key is no error.
  [[nodiscard]] Status Delete(const Context& ctx, std::string_view key) override;
  // A copy of the stored answer with cached_at set to now, or nullopt when
  // absent or expired (an expired entry is removed). An entry is still served
  // at the very moment it expires.
  std::optional<SearchResponse> Get(const Context& ctx, std::string_view key) override;
  // Stores a copy expiring at now + lifetime. When the cache is full, one
  // entry with the fewest hits goes first, even when the key is present.
  [[nodiscard]] Status Set(const Context& ctx, std::string_view key, const SearchResponse& response,
                           std::chrono::nanoseconds lifetime) override;
  CacheStats Stats(const Context& ctx) override;

  // Ends the sweeping thread and waits for it. Later calls do nothing.
  void Close();

  // Whether the sweeping thread still runs; Close ends it.
  bool SweepingForTest() const;

 private:
  struct Entry {
    SearchResponse response;
    TimePoint expires_at;
    int64_t hit_count = 0;
  };

  void CleanupLoop(std::stop_token stop);
  void Cleanup();
  void EvictOne();  // Requires: mu_ held exclusively, entries_ not empty.

  Clock& clock_;
  const Options options_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  int64_t hits_ = 0;                                   // guarded by mu_
  int64_t misses_ = 0;                                 // guarded by mu_

  std::mutex sweep_mu_;
  std::condition_variable_any sweep_wake_;
  mutable std::mutex thread_mu_;
  std::jthread sweeper_;  // guarded by thread_mu_; last: stops before the members above go
};

}  // namespace ostrel::search::cache
