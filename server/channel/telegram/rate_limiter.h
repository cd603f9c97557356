#pragma once

// RateLimiter paces one Telegram bot's sends: at most 30 per second for the
// bot as a whole, one per second into a private chat after a burst of 3, one
// per 3 s into a group after a burst of 5. Each pacing unit is a token
// bucket that starts full. When the Bot API asks for a pause ("retry_after"),
// Backoff stops the chat's bucket from refilling for that long (tokens still
// held stay usable); overlapping pauses end when the first of them runs out.
// Chats idle for more than an hour are forgotten by an eviction pass every
// 5 minutes.
//
// Time is read from a Clock and waits go through a sleep function, so tests
// drive the limiter with a fake clock. Safe from any thread; the map lock is
// never held while a caller waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::channel::telegram {

// A token bucket: `rate` tokens a second up to `capacity`, starting full.
// Safe from any thread.
class TokenBucket {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TokenBucket(double rate, double capacity, TimePoint now);

  // Takes a token at `now`: the time to wait before the token is the
  // caller's (zero when one was held). The claim is made at once, so later
  // callers queue behind it.
  std::chrono::nanoseconds Reserve(TimePoint now);
  // Gives back a reservation the caller did not wait out.
  void CancelReservation(TimePoint now);
  // No refill from `now` until `until` (or an earlier pause's end).
  void Pause(TimePoint now, TimePoint until);

 private:
  // Brings the tokens up to `now`, ending pauses that ran out.
  void Advance(TimePoint now);

  const double rate_;
  const double capacity_;
  std::mutex mu_;
  double tokens_;                       // guarded by mu_; negative while reserved ahead
  TimePoint last_;                      // guarded by mu_
  bool paused_ = false;                 // guarded by mu_
  std::multiset<TimePoint> pause_ends_;  // guarded by mu_
};

class RateLimiter {
 public:
  using SleepFunc = std::function<Status(const Context& ctx, std::chrono::nanoseconds d)>;

  struct Options {
    const Clock* clock = &RealClock();
    // Waits out a reservation; SleepFor by default.
    SleepFunc sleep;
    std::chrono::nanoseconds evict_every = std::chrono::minutes(5);
    std::chrono::nanoseconds idle_after = std::chrono::hours(1);
    // The longest wait for a token; a longer one (a chat paused by the Bot
    // API) fails at once with the wait attached (channel::RetryAfter), so
    // that one paused chat holds back no sender.
    std::chrono::nanoseconds max_wait = std::chrono::seconds(5);
    log::Logger logger = log::ForComponent("telegram-ratelimit");
  };

  // Starts the eviction thread.
  explicit RateLimiter(Options options);
  RateLimiter() : RateLimiter(Options{}) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;
  ~RateLimiter();  // Close()

  // Takes a token of the chat (a bucket of `chat_type`, "group" or
  // "supergroup" or else private, made on first use), then one of the whole
  // bot. Fails with the context's error when it ends first (the claim is
  // given back), or at once with "rate: Wait(n=1) would exceed context
  // deadline" when the deadline comes before the token would, or at once
  // with "rate: chat paused for <wait>" and the wait attached when it is
  // longer than max_wait.
  [[nodiscard]] Status Wait(const Context& ctx, int64_t chat_id, std::string_view chat_type);
  // Pauses the chat's bucket for `d`; a chat without a bucket is left alone.
  void Backoff(int64_t chat_id, std::chrono::nanoseconds d);
  // Forgets the chats idle for longer than idle_after (the eviction pass).
  void EvictIdle();
  // Stops the eviction thread. Idempotent.
  void Close();

  // The number of chats known.
  size_t ChatCount() const;

 private:
  struct ChatLimiter {
    std::shared_ptr<TokenBucket> bucket;
    std::chrono::system_clock::time_point last_used;
  };
  [[nodiscard]] Status Take(const Context& ctx, TokenBucket& bucket);

  const Options options_;
  TokenBucket global_;
  mutable std::mutex mu_;
  std::map<int64_t, ChatLimiter> limiters_;  // guarded by mu_

  Context evict_ctx_ = Context::Background();
  CancelFunc stop_evict_;
  std::jthread evictor_;  // last
};

}  // namespace ostrel::channel::telegram
