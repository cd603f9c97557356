#pragma once

// The judge's verdict cache: verdicts by tool name and redacted arguments,
// least recently used evicted first, entries older than the time to live
// ignored and dropped. Denials are never stored, so a denied call is asked
// again every time. Safe from any thread: one mutex for the table, atomic hit
// and miss counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/runtime/clock.h"
#include "server/judge/verdict.h"

namespace ostrel::judge {

// The cache key: lower-case hexadecimal SHA-256 (64 characters) of the tool
// name, one zero byte and the redacted arguments.
std::string CacheKey(std::string_view tool_name, std::string_view args_redacted);

class Cache {
 public:
  // `clock` must outlive the cache.
  Cache(int max_entries, std::chrono::nanoseconds ttl, const Clock& clock = RealClock());
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A copy of the stored verdict with `cached` set, when one is stored and
  // at most `ttl` old (it then becomes the most recently used); nullopt
  // otherwise (an expired entry is dropped). Counts a hit or a miss.
  std::optional<Verdict> Get(std::string_view tool_name, std::string_view args_redacted);
  // Stores `verdict` as the most recently used entry, evicting the least
  // recently used one when the cache is full. A "deny" is not stored.
  void Set(std::string_view tool_name, std::string_view args_redacted, const Verdict& verdict);
  // (hits, misses).
  std::pair<int64_t, int64_t> Stats() const;

 private:
  struct Entry {
    Verdict verdict;
    std::chrono::system_clock::time_point created_at;
    std::list<std::string>::iterator order_pos;
  };

  const size_t max_size_;
  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::list<std::string> order_;                    // least recently used first; guarded by mu_
  std::atomic<int64_t> hits_{0};
  std::atomic<int64_t> misses_{0};
};

std::unique_ptr<Cache> NewCache(int max_entries, std::chrono::nanoseconds ttl,
                                const Clock& clock = RealClock());

}  // namespace ostrel::judge
