/*
 * Holds back sends with token buckets, one per chat and one shared by all chats. Wait finds or
 * creates the chat's bucket and takes a token from it, then one from the global bucket, sleeping
 * when a bucket is in debt. Backoff stops a chat's refill for a while, and a background thread
 * drops chats not used lately. The map has its own lock, which is released before any waiting, and
 * each bucket locks itself.
 */
#include "server/channel/telegram/rate_limiter.h"

#include <algorithm>
#include <cmath>

#include "lib/runtime/gotext.h"
#include "server/channel/channel.h"
#include "server/channel/telegram/api/types.h"

namespace ostrel::channel::telegram {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;

constexpr double kGlobalRate = 30;
// One token every three seconds once the burst of five is spent.
constexpr double kGroupRate = 1.0 / 3.0;
constexpr double kGroupBurst = 5;
constexpr double kPrivateRate = 1;
constexpr double kPrivateBurst = 3;

nanoseconds Seconds(double s) {
  return std::chrono::duration_cast<nanoseconds>(duration<double>(s));
}

}  // namespace

TokenBucket::TokenBucket(double rate, double capacity, TimePoint now)
    : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

// Brings the tokens up to `now`, stretch by stretch between pause ends; the caller holds the lock.
// At rate 1, last advanced at second 4 and with a pause ending at 10, a call at 12 adds nothing
// for 4 to 10 and 2 tokens after that.
void TokenBucket::Advance(TimePoint now) {
  // A clock that steps back changes nothing, so no stretch of time is credited twice.
  if (now < last_) return;
  auto refill = [&](TimePoint from, TimePoint to) {
    if (!paused_ && to > from) {
      tokens_ = std::min(capacity_, tokens_ + rate_ * duration<double>(to - from).count());
    }
  };
  while (!pause_ends_.empty() && *pause_ends_.begin() <= now) {
    const TimePoint end = std::max(*pause_ends_.begin(), last_);
    refill(last_, end);
    last_ = end;
    pause_ends_.erase(pause_ends_.begin());
    paused_ = false;  // the first pause to run out restores the rate
  }
  refill(last_, now);
  last_ = now;
}

// Takes the token at once, even into debt, and returns how long to wait for it. With rate 1 and
// capacity 3, a fourth call at the same moment leaves -1 and waits 1 s, a fifth 2 s. A caller that
// doesn't wait must give the token back through CancelReservation.
nanoseconds TokenBucket::Reserve(TimePoint now) {
  std::lock_guard lock{mu_};
  Advance(now);
  tokens_ -= 1;
  if (tokens_ >= 0) return nanoseconds::zero();
  const nanoseconds refill = Seconds(-tokens_ / rate_);
  // Debt is only worked off once the pause is over, so both times add up.
  if (paused_ && !pause_ends_.empty()) return (*pause_ends_.begin() - now) + refill;
  return refill;
}

void TokenBucket::CancelReservation(TimePoint now) {
  std::lock_guard lock{mu_};
  Advance(now);
  tokens_ = std::min(capacity_, tokens_ + 1);
}

void TokenBucket::Pause(TimePoint now, TimePoint until) {
  std::lock_guard lock{mu_};
  // Credits the time before the pause while the bucket still refills.
  Advance(now);
  paused_ = true;
  pause_ends_.insert(until);
}

RateLimiter::RateLimiter(Options options)
    : options_(std::move(options)), global_(kGlobalRate, kGlobalRate, options_.clock->Now()) {
  std::tie(evict_ctx_, stop_evict_) = WithCancel(Context::Background());
  // Started last, because the thread reads the context set just above.
  evictor_ = std::jthread([this] {
    while (!evict_ctx_.WaitFor(options_.evict_every)) EvictIdle();
  });
}

RateLimiter::~RateLimiter() { Close(); }

void RateLimiter::Close() {
  stop_evict_();
  // The joinable test allows repeated calls, as the destructor closes again, and a thread can't
  // join itself.
  if (evictor_.joinable() && evictor_.get_id() != std::this_thread::get_id()) evictor_.join();
}

Status RateLimiter::Take(const Context& ctx, TokenBucket& bucket) {
  if (Status s = ctx.Check(); !s) return s;
  const nanoseconds wait = bucket.Reserve(options_.clock->Now());
  if (wait <= nanoseconds::zero()) return OkStatus();
  if (wait > options_.max_wait) {
    bucket.CancelReservation(options_.clock->Now());
    return Fail(RetryLater(Error("rate: chat paused for " + FormatDuration(wait)), wait));
  }
  // Fails at once instead of sleeping into a deadline that is sure to pass first.
  if (std::optional<SteadyTime> deadline = ctx.Deadline();
      deadline && *deadline - std::chrono::steady_clock::now() < wait) {
    bucket.CancelReservation(options_.clock->Now());
    return Fail("rate: Wait(n=1) would exceed context deadline");
  }
  Status slept = options_.sleep ? options_.sleep(ctx, wait) : SleepFor(ctx, wait);
  if (!slept) {
    bucket.CancelReservation(options_.clock->Now());
    return slept;
  }
  return OkStatus();
}

Status RateLimiter::Wait(const Context& ctx, int64_t chat_id, std::string_view chat_type) {
  std::shared_ptr<TokenBucket> bucket;
  {
    std::lock_guard lock{mu_};
    const auto now = options_.clock->Now();
    auto it = limiters_.find(chat_id);
    if (it == limiters_.end()) {
      const bool group = api::IsGroupChat(chat_type);
      it = limiters_
               .emplace(chat_id, ChatLimiter{.bucket = std::make_shared<TokenBucket>(
                                                 group ? kGroupRate : kPrivateRate,
                                                 group ? kGroupBurst : kPrivateBurst, now),
                                             .last_used = now})
               .first;
    }
    it->second.last_used = now;
    // The shared pointer keeps the bucket alive if EvictIdle erases the entry while this call
    // sleeps outside the lock.
    bucket = it->second.bucket;
  }
  // The chat comes first, so a call waiting for its own chat holds no global token.
  if (Status s = Take(ctx, *bucket); !s) return s;
  return Take(ctx, global_);
}

void RateLimiter::Backoff(int64_t chat_id, nanoseconds d) {
  std::shared_ptr<TokenBucket> bucket;
  {
    std::lock_guard lock{mu_};
    auto it = limiters_.find(chat_id);
    if (it == limiters_.end()) return;
    bucket = it->second.bucket;
  }
  const auto now = options_.clock->Now();
  bucket->Pause(now, now + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  options_.logger.Warn("Rate limit backoff", {{"chat_id", chat_id}, {"backoff", FormatDuration(d)}});
}

// A dropped chat starts over with a full bucket at its next Wait.
void RateLimiter::EvictIdle() {
  std::lock_guard lock{mu_};
  const auto cutoff = options_.clock->Now() - options_.idle_after;
  std::erase_if(limiters_, [&](const auto& entry) { return entry.second.last_used < cutoff; });
}

size_t RateLimiter::ChatCount() const {
  std::lock_guard lock{mu_};
  return limiters_.size();
}

}  // namespace ostrel::channel::telegram
