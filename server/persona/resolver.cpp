/*
 * Resolves a message's sender to a persona Context, with a bounded, expiring cache in front of the
 * store. Resolve answers for the owner at once; otherwise it applies queued bus events, tries the
 * cache, and lets FromStore ask for the sender's own persona, a linked one and then an audience
 * policy. The watcher thread and the resolutions share the subscription under take_mu_, and the
 * cache guards itself with its own mutex. A generation counter, read before the store is asked,
 * keeps a result that an invalidation has overtaken out of the cache.
 */
#include "server/persona/resolver.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace ostrel::persona {
namespace {

constexpr std::string_view kChannelCli = "cli";
constexpr std::string_view kChannelWeb = "web";

// Escaping "%" as well as ":" keeps the mapping reversible: ":" becomes "%3A", while a literal
// "%3A" becomes "%253A". With only ":" escaped, the two would give the same key.
void AppendEscaped(std::string& out, std::string_view part) {
  for (char c : part) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
}

// The events after which a cached context may be wrong.
const std::vector<events::EventType>& InvalidatingEvents() {
  // Allocated once and never freed, so the list stays valid for code that still runs while static
  // objects are being destroyed.
  static const auto* types = new std::vector<events::EventType>{
      events::kPersonaCreated,   events::kPersonaUpdated,  events::kPersonaSuspended,
      events::kPersonaResumed,   events::kPersonaRevoked,  events::kIdentityLinked,
      events::kIdentityUnlinked, events::kAudienceEnabled, events::kAudienceDisabled,
  };
  return *types;
}

}  // namespace

std::string ResolverSenderPrefix(std::string_view channel_type, std::string_view account_id,
                                 std::string_view sender_id) {
  std::string key;
  AppendEscaped(key, channel_type);
  key += ':';
  AppendEscaped(key, account_id);
  key += ':';
  AppendEscaped(key, sender_id);
  // The closing separator ends the sender part: "slack:T1:U1:" is no prefix of "slack:T1:U10:C1",
  // whereas "slack:T1:U1" would be, and invalidating U1 would drop U10 too.
  key += ':';
  return key;
}

std::string ResolverCacheKey(std::string_view channel_type, std::string_view account_id,
                             std::string_view sender_id, std::string_view chat_id) {
  std::string key = ResolverSenderPrefix(channel_type, account_id, sender_id);
  AppendEscaped(key, chat_id);
  return key;
}

// ---------------------------------------------------------------------------
// ResolverCache

ResolverCache::ResolverCache(std::chrono::nanoseconds ttl, const Clock& clock, size_t max_entries)
    : ttl_(ttl), clock_(clock), max_entries_(std::max<size_t>(max_entries, 1)) {}

std::optional<Context> ResolverCache::Get(const std::string& key) {
  const auto now = clock_.Now();
  {
    std::shared_lock lock{mu_};
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // The expiry instant itself still counts as fresh: with 60 seconds to live, an entry is served
    // at second 60 and refused after it.
    if (now <= it->second.expires_at) return it->second.ctx;
  }
  // A shared lock cannot be upgraded, so it is released first and the key looked up again, since
  // the old iterator may be dead by now. The caller gets nullopt even if a fresh entry has
  // appeared meanwhile, which costs it one more store lookup.
  std::unique_lock lock{mu_};
  // Another thread may have stored a fresh entry between the two locks.
  if (auto it = entries_.find(key); it != entries_.end() && now > it->second.expires_at) EraseLocked(it);
  return std::nullopt;
}

void ResolverCache::Set(const std::string& key, Context ctx) {
  std::unique_lock lock{mu_};
  SetLocked(key, std::move(ctx));
}

bool ResolverCache::SetUnlessInvalidated(const std::string& key, Context ctx, uint64_t generation) {
  std::unique_lock lock{mu_};
  // The comparison and the store happen under one exclusive lock, so no invalidation can slip in
  // between them.
  if (generation_ != generation) return false;
  SetLocked(key, std::move(ctx));
  return true;
}

uint64_t ResolverCache::Generation() const {
  std::shared_lock lock{mu_};
  return generation_;
}

void ResolverCache::SetLocked(const std::string& key, Context ctx) {
  // Read while mu_ is held, so that entries join stored_ in the order of their clock readings.
  // With a reading taken before the lock, a later expiry could end up in front of an earlier one.
  const auto now = clock_.Now();
  const auto expires_at = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // Splicing moves the list node without copying it, so the iterator kept in the entry stays
    // valid. The refreshed key now expires last and belongs at the back; as the map does not grow,
    // nothing has to be evicted.
    stored_.splice(stored_.end(), stored_, it->second.stored);
    it->second.ctx = std::move(ctx);
    it->second.expires_at = expires_at;
    return;
  }
  // The front expires first: the expired ones go, then, in a full cache,
  // the one that would expire next.
  while (!stored_.empty()) {
    // Each key in stored_ has its entry in entries_, so this lookup always finds one.
    auto oldest = entries_.find(stored_.front());
    // Stops once the front is still fresh and there is room for one more. With a limit of 3 and
    // three fresh entries, one is erased, the size falls to 2 and the next pass breaks.
    if (now <= oldest->second.expires_at && entries_.size() < max_entries_) break;
    EraseLocked(oldest);
  }
  // The key goes into the list first, so that std::prev(stored_.end()) in the next line is its
  // node.
  stored_.push_back(key);
  entries_.emplace(key, Entry{std::move(ctx), expires_at, std::prev(stored_.end())});
}

void ResolverCache::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  // The list node goes first because its iterator lives inside the map entry, which the next line
  // destroys.
  stored_.erase(it->second.stored);
  entries_.erase(it);
}

bool ResolverCache::Invalidate(const std::string& key) {
  std::unique_lock lock{mu_};
  // Counts even when the key is absent: a resolution under way may have read the store already and
  // be about to store that very key.
  ++generation_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  EraseLocked(it);
  return true;
}

int ResolverCache::InvalidateByPrefix(std::string_view prefix) {
  std::unique_lock lock{mu_};
  ++generation_;
  int removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the erase, which invalidates only the erased element's iterator. The scan
    // visits the whole cache under the exclusive lock, as a hash map has no order by prefix.
    auto next = std::next(it);
    if (it->first.starts_with(prefix)) {
      EraseLocked(it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

void ResolverCache::InvalidateAll() {
  std::unique_lock lock{mu_};
  ++generation_;
  entries_.clear();
  stored_.clear();
}

size_t ResolverCache::Len() const {
  std::shared_lock lock{mu_};
  return entries_.size();
}

// ---------------------------------------------------------------------------
// Contexts

Context OwnerContext(std::string_view channel_type, std::string_view account_id,
                     std::string_view sender_id, std::string_view chat_id) {
  Context c;
  c.tier = kTierOwner;
  c.sender_id = sender_id;
  c.channel_type = channel_type;
  c.account_id = account_id;
  c.chat_id = chat_id;
  c.capabilities = OwnerCapabilities();
  return c;
}

// Serves both a sender that nothing matches and a failed lookup; only the error in the Resolution
// tells the two apart.
Context UnknownContext(std::string_view channel_type, std::string_view account_id,
                       std::string_view sender_id, std::string_view chat_id) {
  Context c;
  c.tier = kTierUnknown;
  c.sender_id = sender_id;
  c.channel_type = channel_type;
  c.account_id = account_id;
  c.chat_id = chat_id;
  return c;
}

// ---------------------------------------------------------------------------
// Resolver

Resolver::Resolver(Store& store, events::Bus* bus, Options options)
    : store_(store),
      bus_(bus),
      clock_(*options.clock),
      log_(std::move(options.logger)),
      cache_(options.cache_ttl, *options.clock, options.cache_max_entries) {
  if (bus_ == nullptr) return;
  sub_ = bus_->Subscribe(InvalidatingEvents());
  // Without a subscription no thread starts, and the cache then relies on the time to live and on
  // explicit invalidation.
  if (!sub_) return;
  auto [watch_ctx, cancel] = WithCancel(ostrel::Context::Background());
  watch_ctx_ = std::move(watch_ctx);
  stop_watch_ = std::move(cancel);
  // Started last, because the thread reads sub_ and watch_ctx_ without a lock and needs both to be
  // set.
  watcher_ = std::jthread([this](std::stop_token stop) { Watch(std::move(stop)); });
}

Resolver::~Resolver() { Close(); }

void Resolver::Close() {
  std::lock_guard lock{close_mu_};
  if (closed_) return;
  closed_ = true;
  // Cancelling the watch context wakes a watcher blocked in Wait; the stop request alone would not
  // end that wait.
  if (stop_watch_) stop_watch_();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  // Taken only after the join: the watcher needs take_mu_ itself, so holding it earlier could
  // deadlock, and Wait uses sub_ unlocked, so sub_ must outlive the thread. The lock keeps out
  // resolutions that are still draining events.
  std::lock_guard take{take_mu_};
  if (sub_ && bus_ != nullptr) bus_->Unsubscribe(*sub_);
  sub_.reset();
}

void Resolver::Watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Ends with the watch context's error on Close, or with
    // kErrSubscriptionClosed when the bus closes.
    if (ostrel::Status queued = sub_->Wait(watch_ctx_); !queued) return;
    TakeInvalidations();
  }
}

void Resolver::TakeInvalidations() {
  // Held over both the draining and the emptying. Otherwise a second resolution could find the
  // queue already drained and read a stale entry before the first had emptied the cache.
  std::lock_guard lock{take_mu_};
  if (!sub_) return;
  bool any = false;
  while (sub_->TryReceive()) any = true;
  if (any) cache_.InvalidateAll();
}

Resolution Resolver::Resolve(const ostrel::Context& ctx, std::string_view channel_type,
                             std::string_view account_id, std::string_view sender_id,
                             std::string_view chat_id, std::string_view owner_sender_id) {
  // The owner ID must be non-empty, or an unset owner would match a message with an empty sender
  // ID. Owner results bypass the cache, whose key does not include the configured owner.
  if (channel_type == kChannelCli || channel_type == kChannelWeb ||
      (!owner_sender_id.empty() && owner_sender_id == sender_id)) {
    return {OwnerContext(channel_type, account_id, sender_id, chat_id), std::nullopt};
  }

  const std::string key = ResolverCacheKey(channel_type, account_id, sender_id, chat_id);
  TakeInvalidations();
  if (std::optional<Context> cached = cache_.Get(key)) return {std::move(*cached), std::nullopt};

  // Must be read before the store. If it is 7 here and an invalidation raises it to 8 during the
  // lookup, the result is still returned to this caller but not cached.
  const uint64_t generation = cache_.Generation();
  Result<Context> resolved = FromStore(ctx, channel_type, account_id, sender_id, chat_id);
  if (resolved) {
    cache_.SetUnlessInvalidated(key, *resolved, generation);
    return {std::move(*resolved), std::nullopt};
  }
  log_.Error(
      "Persona resolution failed; dropping message (fail-closed)",
      {{"channel_type", channel_type}, {"sender_id", sender_id}, {"error", resolved.error()}});
  return {UnknownContext(channel_type, account_id, sender_id, chat_id), resolved.error()};
}

Result<Context> Resolver::FromStore(const ostrel::Context& ctx, std::string_view channel_type,
                                    std::string_view account_id, std::string_view sender_id,
                                    std::string_view chat_id) {
  const auto now = clock_.Now();

  Result<Persona> own = store_.GetPersonaBySender(ctx, channel_type, account_id, sender_id);
  if (own && own->IsUsable(now)) {
    return PersonaContext(*own, channel_type, account_id, sender_id, chat_id);
  }
  // Only "not found" leads on to the next step. Any other error ends the lookup, so that an outage
  // is not mistaken for a missing persona; a persona that exists but is not usable falls through
  // like a missing one.
  if (!own && !Is(own.error(), kErrNotFound)) return Fail(own.error());

  Result<Persona> linked = store_.GetLinkedPersona(ctx, channel_type, account_id, sender_id);
  if (linked && linked->IsUsable(now)) {
    return PersonaContext(*linked, channel_type, account_id, sender_id, chat_id);
  }
  if (!linked && !Is(linked.error(), kErrIdentityLinkNotFound)) return Fail(linked.error());

  Result<AudiencePolicy> policy = store_.GetAudiencePolicy(ctx, channel_type, account_id, chat_id);
  // The account-wide policy, stored under an empty chat, is asked for only when the chat has none.
  // A disabled policy for the chat therefore still wins over an enabled account-wide one, and the
  // sender ends as "unknown".
  if (!policy && Is(policy.error(), kErrAudiencePolicyNotFound) && !chat_id.empty()) {
    policy = store_.GetAudiencePolicy(ctx, channel_type, account_id, "");
  }
  if (policy && policy->enabled) {
    return AudienceContext(*policy, channel_type, account_id, sender_id, chat_id);
  }
  if (!policy && !Is(policy.error(), kErrAudiencePolicyNotFound)) return Fail(policy.error());

  return UnknownContext(channel_type, account_id, sender_id, chat_id);
}

// The context carries the identity the message came from (for a linked
// persona that is the linked identity, not the persona's own binding), so
// that the gate's freshness check resolves the sender along the same path.
Context Resolver::PersonaContext(const Persona& persona, std::string_view channel_type,
                                 std::string_view account_id, std::string_view sender_id,
                                 std::string_view chat_id) const {
  // A persona stored with the tier "audience" is an audience member with
  // personal grants, never an operator.
  const bool audience = persona.tier == kTierAudience;
  Context c;
  c.tier = audience ? kTierAudience : kTierOperator;
  c.persona_id = persona.id;
  c.sender_id = sender_id;
  c.channel_type = channel_type;
  c.account_id = account_id;
  c.chat_id = chat_id;
  c.capabilities = audience ? AudienceCapabilities() : OperatorCapabilities();

  // A parse failure is logged and leaves the tier's default policy in place; it does not fail the
  // resolution.
  if (Result<ToolPolicy> tools = persona.ParseToolOverrides()) {
    c.capabilities.tool_policy = std::move(*tools);
  } else {
    log_.Warn("Failed to parse tool overrides; using defaults",
              {{"persona_id", persona.id}, {"error", tools.error()}});
  }
  if (Result<RunnerPolicy> runners = persona.ParseRunnerPolicy()) {
    c.capabilities.runner_policy = std::move(*runners);
  } else {
    log_.Warn("Failed to parse runner policy; using defaults",
              {{"persona_id", persona.id}, {"error", runners.error()}});
  }
  // Narrows the operator default only; an audience member keeps the access its own tier gives.
  if (!audience && !persona.persist_memory) c.capabilities.memory_access = kMemoryReadOnly;
  return c;
}

Context Resolver::AudienceContext(const AudiencePolicy& policy, std::string_view channel_type,
                                  std::string_view account_id, std::string_view sender_id,
                                  std::string_view chat_id) const {
  Context c;
  c.tier = kTierAudience;
  // No persona stands behind this context, so the field carries the policy's ID.
  c.persona_id = policy.id;
  c.sender_id = sender_id;
  c.channel_type = channel_type;
  c.account_id = account_id;
  c.chat_id = chat_id;
  c.capabilities = AudienceCapabilities();
  c.capabilities.memory_access = policy.memory_access;
  if (Result<ToolPolicy> tools = policy.ParseToolOverrides()) {
    c.capabilities.tool_policy = std::move(*tools);
  } else {
    log_.Warn("Failed to parse audience tool overrides; using defaults",
              {{"policy_id", policy.id}, {"error", tools.error()}});
  }
  if (Result<RunnerPolicy> runners = policy.ParseRunnerPolicy()) {
    c.capabilities.runner_policy = std::move(*runners);
  } else {
    log_.Warn("Failed to parse audience runner policy; using defaults",
              {{"policy_id", policy.id}, {"error", runners.error()}});
  }
  return c;
}

void Resolver::InvalidateSender(std::string_view channel_type, std::string_view account_id,
                                std::string_view sender_id) {
  // This also raises the cache's generation, so results being looked up for other senders at that
  // moment are not cached either.
  cache_.InvalidateByPrefix(ResolverSenderPrefix(channel_type, account_id, sender_id));
}

void Resolver::InvalidateAll() { cache_.InvalidateAll(); }

}  // namespace ostrel::persona
