#pragma once

// The resolver turns the identity of a message's sender (channel type,
// account, sender, chat) into a persona Context: the owner for the local
// channels ("cli", "web") and for the configured owner sender; an operator for
// a sender with a usable persona of its own or through an identity link (a
// persona stored with the tier "audience" gives an audience member instead);
// an audience member where the chat, or else the whole account, has an
// enabled audience policy; "unknown" otherwise.
//
// Resolution fails closed: when the store fails, the caller receives an
// "unknown" context together with the error and must not serve the message.
// Results of successful lookups stay in a cache for a time to live, keyed by
// channel type, account, sender and chat. With a bus, the resolver empties its
// cache whenever a persona, identity-link or audience-policy event is
// published, so administrative changes take effect at once.
//
// Safe from any thread; shared by all runs. The store, the bus and the clock
// must outlive the resolver.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/persona/persona.h"
#include "server/persona/store.h"

namespace ostrel::persona {

inline constexpr std::chrono::seconds kDefaultResolverCacheTtl{60};
// The most contexts the resolver keeps: one per distinct non-owner sender and
// chat seen within the time to live.
inline constexpr size_t kDefaultResolverCacheMaxEntries = 10000;

// The cache key of a sender in a chat: channel type, account, sender and chat
// joined by ":", each part with "%" and ":" percent-escaped so that no two
// identities share a key.
std::string ResolverCacheKey(std::string_view channel_type, std::string_view account_id,
                             std::string_view sender_id, std::string_view chat_id);
// The prefix shared by the keys of one sender in every chat.
std::string ResolverSenderPrefix(std::string_view channel_type, std::string_view account_id,
                                 std::string_view sender_id);

// Resolved contexts with an expiry, at most `max_entries` of them. Lookups
// share a read lock; expiry removal, Set and invalidation take it
// exclusively. Safe from any thread.
class ResolverCache {
 public:
  // `clock` must outlive the cache.
  ResolverCache(std::chrono::nanoseconds ttl, const Clock& clock,
                size_t max_entries = kDefaultResolverCacheMaxEntries);
  ResolverCache(const ResolverCache&) = delete;
  ResolverCache& operator=(const ResolverCache&) = delete;

  // The context under `key`, or nullopt when absent. An entry read after its
  // expiry is removed and reported absent.
  std::optional<Context> Get(const std::string& key);
  // Stores `ctx` under `key` until now plus the time to live, replacing any
  // entry. A new key first drops the expired entries, and in a full cache
  // then the one that expires first. Constant time: all
  // entries live equally long, so the order they were stored in is the
  // order they expire in.
  void Set(const std::string& key, Context ctx);
  // Set, unless an invalidation has run since `Generation()` returned
  // `generation`: a context read from the store before a change must not
  // outlive the invalidation that change caused. Whether it was stored.
  bool SetUnlessInvalidated(const std::string& key, Context ctx, uint64_t generation);
  // Counts the invalidations so far.
  uint64_t Generation() const;
  // Removes the entry; whether there was one.
  bool Invalidate(const std::string& key);
  // Removes every entry whose key begins with `prefix`; how many.
  int InvalidateByPrefix(std::string_view prefix);
  void InvalidateAll();
  // The number of entries, stale ones included.
  size_t Len() const;

 private:
  struct Entry {
    Context ctx;
    std::chrono::system_clock::time_point expires_at;
    std::list<std::string>::iterator stored;  // its place in stored_
  };
  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;
  const size_t max_entries_;
  mutable std::shared_mutex mu_;
  // Set's work; requires mu_ held exclusively.
  void SetLocked(const std::string& key, Context ctx);
  // Removes the entry at `it`; requires mu_ held exclusively.
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::list<std::string> stored_;                    // guarded by mu_: keys, the one stored longest ago first
  uint64_t generation_ = 0;                          // guarded by mu_
};

// The outcome of a resolution: the context, and the store's error when the
// lookup failed (the context is then "unknown").
struct Resolution {
  Context context;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

class Resolver {
 public:
  struct Options {
    // How long a resolved context is served from the cache.
    std::chrono::nanoseconds cache_ttl = kDefaultResolverCacheTtl;
    // How many contexts the cache holds at most.
    size_t cache_max_entries = kDefaultResolverCacheMaxEntries;
    // Decides cache expiry and persona expiry. Must outlive the resolver.
    const Clock* clock = &RealClock();
    log::Logger logger = log::ForComponent("persona-resolver");
  };

  // `store` and `bus` (may be null) must outlive the resolver. With a bus the
  // resolver subscribes to the persona, identity and audience events and runs
  // one thread that empties the cache on each.
  Resolver(Store& store, events::Bus* bus) : Resolver(store, bus, Options()) {}
  Resolver(Store& store, events::Bus* bus, Options options);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();  // Close()

  // The sender's context. On a store failure: an "unknown" context (sender,
  // channel type, account and chat filled in, empty capabilities) and the
  // error; failures are not cached. `owner_sender_id` (may be empty) names
  // the sender that is the owner on any channel.
  Resolution Resolve(const ostrel::Context& ctx, std::string_view channel_type,
                     std::string_view account_id, std::string_view sender_id,
                     std::string_view chat_id, std::string_view owner_sender_id = {});

  // Drops the cached contexts of that sender, in every chat.
  void InvalidateSender(std::string_view channel_type, std::string_view account_id,
                        std::string_view sender_id);
  // Empties the cache.
  void InvalidateAll();

  // Ends the bus subscription and joins its thread. Idempotent.
  void Close();

  ResolverCache& cache() { return cache_; }

 private:
  // The context from the store, or the store's error.
  Result<Context> FromStore(const ostrel::Context& ctx, std::string_view channel_type,
                            std::string_view account_id, std::string_view sender_id,
                            std::string_view chat_id);
  Context PersonaContext(const Persona& persona, std::string_view channel_type,
                         std::string_view account_id, std::string_view sender_id,
                         std::string_view chat_id) const;
  Context AudienceContext(const AudiencePolicy& policy, std::string_view channel_type,
                          std::string_view account_id, std::string_view sender_id,
                          std::string_view chat_id) const;
  void Watch(std::stop_token stop);
  // Takes every invalidating event queued and empties the cache when there
  // was one. The watcher and each resolution call it: a resolution that
  // starts after a change was published never reads the cache before it has
  // been emptied, however late the watcher runs.
  void TakeInvalidations();

  Store& store_;
  events::Bus* bus_;
  const Clock& clock_;
  log::Logger log_;
  ResolverCache cache_;

  std::mutex close_mu_;
  bool closed_ = false;                      // guarded by close_mu_
  std::mutex take_mu_;                       // held while events are taken from sub_
  std::optional<events::Subscription> sub_;  // guarded by take_mu_ from Close on
  ostrel::Context watch_ctx_ = ostrel::Context::Background();
  CancelFunc stop_watch_;
  std::jthread watcher_;  // last: joined by Close before the rest goes
};

// The owner's context for a sender: tier "owner", no persona ID, the owner's
// default capabilities.
Context OwnerContext(std::string_view channel_type, std::string_view account_id,
                     std::string_view sender_id, std::string_view chat_id);
// A context of tier "unknown" with empty capabilities.
Context UnknownContext(std::string_view channel_type, std::string_view account_id,
                       std::string_view sender_id, std::string_view chat_id);

}  // namespace ostrel::persona
