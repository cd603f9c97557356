/*
 * Tests the resolver and its cache against an in-memory store that counts sender lookups, can be
 * told to fail and can pause a caller in the middle of a lookup. The fixture's fake clock drives
 * both the store and the resolver, so expiry is tested without waiting. Most tests pass no bus and
 * reach the cache through Resolve, telling a hit from a miss by the lookup count; two attach a
 * real bus to check that published events empty the cache, and the last ones coordinate threads.
 */
#include "server/persona/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/events/bus.h"
#include "server/persona/memory_store.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::persona {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;

// Unlike the "not found" errors, this one makes the resolver stop and fail closed instead of going
// on to its next step.
inline constexpr Sentinel kErrDown{"store down"};

// An in-memory store that counts lookups and can fail them.
class CountingStore final : public InMemoryStore {
 public:
  explicit CountingStore(const Clock& clock) : InMemoryStore(Options{.clock = &clock}) {}

  Result<Persona> GetPersonaBySender(const ostrel::Context& ctx, std::string_view channel_type,
                                     std::string_view account_id,
                                     std::string_view sender_id) override {
    // Counted before the failure check, so failed lookups show in the total as well.
    ++lookups;
    if (fail_sender) return Fail(kErrDown);
    Result<Persona> found = InMemoryStore::GetPersonaBySender(ctx, channel_type, account_id, sender_id);
    // The result is already in hand when the hook runs, so a change made during the hook is not
    // seen by this lookup.
    if (after_lookup) after_lookup();
    return found;
  }
  // Does not add to lookups, so a resolution that reaches the store counts once, however many
  // policy queries follow.
  Result<AudiencePolicy> GetAudiencePolicy(const ostrel::Context& ctx,
                                           std::string_view channel_type,
                                           std::string_view account_id,
                                           std::string_view chat_id) override {
    if (fail_policy) return Fail(kErrDown);
    return InMemoryStore::GetAudiencePolicy(ctx, channel_type, account_id, chat_id);
  }

  // Runs after each sender lookup has read the store; set before use.
  std::function<void()> after_lookup;
  // Atomic because several threads resolve against one store in the concurrency test.
  std::atomic<int> lookups{0};
  std::atomic<bool> fail_sender{false};
  std::atomic<bool> fail_policy{false};
};

class ResolverTest : public ::testing::Test {
 protected:
  Resolver::Options Opts() { return {.cache_ttl = std::chrono::seconds(60), .clock = &clock_}; }

  // Returns a value, which rules out ASSERT macros, so a failed creation is recorded and an empty
  // ID returned. No expiry is set, so advancing the clock does not end the persona.
  std::string AddPersona(std::string sender, std::string tool_overrides = "") {
    Persona p;
    p.tier = kTierOperator;
    p.channel_type = "slack";
    p.account_id = "T1";
    p.sender_id = std::move(sender);
    p.tool_overrides = std::move(tool_overrides);
    Result<std::string> id = store_.CreatePersona(ctx_, p);
    EXPECT_THAT(id, IsOk());
    return id.value_or("");
  }

  // An empty chat makes the policy account-wide, the one the resolver falls back to for chats
  // without their own.
  void AddPolicy(std::string chat) {
    AudiencePolicy p;
    p.channel_type = "slack";
    p.account_id = "T1";
    p.chat_id = std::move(chat);
    p.enabled = true;
    p.memory_access = kMemoryNone;
    ASSERT_THAT(store_.SetAudiencePolicy(ctx_, p), IsOk());
  }

  // Declared before the store, which is built with a reference to it.
  FakeClock clock_;
  CountingStore store_{clock_};
  ostrel::Context ctx_ = ostrel::Context::Background();
};

TEST_F(ResolverTest, LocalChannelsAreTheOwnerWithoutStoreOrCache) {
  Resolver resolver(store_, nullptr, Opts());
  // Any lookup would now fail the resolution, so a successful result already shows that the store
  // was not asked.
  store_.fail_sender = true;
  for (const char* channel : {"cli", "web"}) {
    SCOPED_TRACE(channel);
    Resolution r = resolver.Resolve(ctx_, channel, "acct", "someone", "chat");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.context, OwnerContext(channel, "acct", "someone", "chat"));
    EXPECT_EQ(r.context.capabilities, OwnerCapabilities());
  }
  EXPECT_EQ(store_.lookups.load(), 0);
  EXPECT_EQ(resolver.cache().Len(), 0u);
}

TEST_F(ResolverTest, StoreFailureFailsClosedAndIsNotCached) {
  Resolver resolver(store_, nullptr, Opts());
  store_.fail_sender = true;
  Resolution r = resolver.Resolve(ctx_, "slack", "T1", "U1", "C1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(*r.error, ErrorIs(kErrDown));
  EXPECT_EQ(r.context, UnknownContext("slack", "T1", "U1", "C1"));
  EXPECT_EQ(resolver.cache().Len(), 0u);

  // The next call asks the store again.
  store_.fail_sender = false;
  const std::string id = AddPersona("U1");
  r = resolver.Resolve(ctx_, "slack", "T1", "U1", "C1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.context.persona_id, id);
  // One lookup for the failure and one for the retry; a cached failure would have left the count
  // at 1.
  EXPECT_EQ(store_.lookups.load(), 2);

  // A failure after the persona steps fails closed as well.
  store_.fail_policy = true;
  // U2 has no persona and no link, so its resolution gets as far as the policy query that now
  // fails.
  r = resolver.Resolve(ctx_, "slack", "T1", "U2", "C1");
  EXPECT_THAT(*r.error, ErrorIs(kErrDown));
  EXPECT_EQ(r.context.tier, Tier(kTierUnknown));
}

TEST_F(ResolverTest, CachedUntilTheTimeToLivePasses) {
  Resolver resolver(store_, nullptr, Opts());
  ASSERT_TRUE(resolver.Resolve(ctx_, "slack", "T1", "U1", "C1").ok());  // "unknown" is cached too
  ASSERT_TRUE(resolver.Resolve(ctx_, "slack", "T1", "U1", "C1").ok());
  EXPECT_EQ(store_.lookups.load(), 1);

  // Nothing announces this persona to the resolver, which has no bus here, so the cached "unknown"
  // stays until it expires.
  const std::string id = AddPersona("U1");
  // At exactly 60 seconds the entry is still served; one second later it is past its expiry and
  // the new persona is found.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(resolver.Resolve(ctx_, "slack", "T1", "U1", "C1").context.tier, Tier(kTierUnknown));
  clock_.Advance(std::chrono::seconds(1));
  // Stale entries count until they are read; reading drops and re-resolves.
  EXPECT_EQ(resolver.cache().Len(), 1u);
  Resolution r = resolver.Resolve(ctx_, "slack", "T1", "U1", "C1");
  EXPECT_EQ(r.context.persona_id, id);
  EXPECT_EQ(store_.lookups.load(), 2);
}

// Every distinct sender and chat of a non-owner adds an entry: the cache
// keeps a bounded number, making room from the expired ones first and then
// from the one that expires first, and a full cache still serves what it
// holds.
TEST_F(ResolverTest, TheCacheStaysWithinItsBound) {
  Resolver::Options options = Opts();
  options.cache_max_entries = 3;
  Resolver resolver(store_, nullptr, options);
  const auto resolve = [&](const std::string& sender) {
    EXPECT_TRUE(resolver.Resolve(ctx_, "slack", "T1", sender, "C1").ok());
  };
  // U1 is stored at second 0 and expires at 60; U2 and U3 are stored at 30 and expire at 90.
  // Storing U4 in the full cache therefore drops U1.
  resolve("U1");
  clock_.Advance(std::chrono::seconds(30));
  resolve("U2");
  resolve("U3");
  ASSERT_EQ(resolver.cache().Len(), 3u);
  // Full of fresh entries: the one that expires first goes.
  resolve("U4");
  EXPECT_EQ(resolver.cache().Len(), 3u);
  const int lookups = store_.lookups.load();
  // Hits neither extend an entry nor move it in the expiry order, so these reads do not change
  // what is evicted next.
  resolve("U3");
  resolve("U4");
  EXPECT_EQ(store_.lookups.load(), lookups) << "held entries are served from the cache";
  // Looking U1 up again stores it and pushes out U2, now the front of the list, so the cache still
  // holds three.
  resolve("U1");
  EXPECT_EQ(store_.lookups.load(), lookups + 1) << "the entry expiring first was dropped";
  // Once they have expired, a new sender sweeps them all out.
  clock_.Advance(std::chrono::seconds(61));
  // The clock stands at second 91 and the three entries expired at 90, so this one store removes
  // them all and leaves only U5.
  resolve("U5");
  EXPECT_EQ(resolver.cache().Len(), 1u);
  for (int i = 0; i < 100; ++i) resolve("many-" + std::to_string(i));
  EXPECT_EQ(resolver.cache().Len(), 3u);
}

TEST_F(ResolverTest, CacheKeyIncludesTheChat) {
  // The policy covers C1 alone; for C2 both the chat and the account-wide query find nothing.
  AddPolicy("C1");
  Resolver resolver(store_, nullptr, Opts());
  EXPECT_EQ(resolver.Resolve(ctx_, "slack", "T1", "U1", "C1").context.tier, Tier(kTierAudience));
  // The same sender in a chat without a policy is not served the first chat's context.
  Resolution other = resolver.Resolve(ctx_, "slack", "T1", "U1", "C2");
  EXPECT_EQ(other.context.tier, Tier(kTierUnknown));
  EXPECT_EQ(other.context.chat_id, "C2");
  EXPECT_EQ(resolver.cache().Len(), 2u);

  // InvalidateSender drops the sender in every chat, and no one else.
  ASSERT_TRUE(resolver.Resolve(ctx_, "slack", "T1", "U10", "C1").ok());
  resolver.InvalidateSender("slack", "T1", "U1");
  EXPECT_EQ(resolver.cache().Len(), 1u);
  resolver.InvalidateSender("slack", "T1", "nobody");
  EXPECT_EQ(resolver.cache().Len(), 1u);
  resolver.InvalidateAll();
  EXPECT_EQ(resolver.cache().Len(), 0u);
}

TEST(ResolverCacheKeyTest, SeparatorsInIdentitiesCannotCollide) {
  // The keys come out as "slack:T1:a%3Ab:c" and "slack:T1:a:b%3Ac"; unescaped, both would read
  // "slack:T1:a:b:c".
  EXPECT_NE(ResolverCacheKey("slack", "T1", "a:b", "c"),
            ResolverCacheKey("slack", "T1", "a", "b:c"));
  // A literal "%3A" becomes "%253A" while ":" becomes "%3A", so text that looks escaped stays
  // distinct.
  EXPECT_NE(ResolverCacheKey("s", "%3A", "x", ""), ResolverCacheKey("s", ":", "x", ""));
  EXPECT_TRUE(ResolverCacheKey("slack", "T1", "U1", "C1")
                  .starts_with(ResolverSenderPrefix("slack", "T1", "U1")));
  EXPECT_FALSE(ResolverCacheKey("slack", "T1", "U10", "C1")
                   .starts_with(ResolverSenderPrefix("slack", "T1", "U1")));
}

TEST_F(ResolverTest, MalformedOverridesKeepTheTierDefaults) {
  // Valid JSON whose "allow" has the wrong type, so parsing the overrides fails while the persona
  // itself loads.
  const std::string id = AddPersona("U1", R"({"allow": "not a list"})");
  Resolver resolver(store_, nullptr, Opts());
  Resolution r = resolver.Resolve(ctx_, "slack", "T1", "U1", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.context.persona_id, id);
  EXPECT_EQ(r.context.capabilities.tool_policy, OperatorCapabilities().tool_policy);
}

TEST_F(ResolverTest, PersonaEventsOnTheBusEmptyTheCache) {
  events::Bus bus;
  Resolver resolver(store_, &bus, Opts());
  ASSERT_TRUE(resolver.Resolve(ctx_, "slack", "T1", "U1", "C1").ok());
  ASSERT_EQ(resolver.cache().Len(), 1u);

  events::Event e;
  e.type = events::kPersonaSuspended;
  e.payload = events::PersonaChangedPayload{.persona_id = "p", .action = "suspended"};
  bus.Publish(ctx_, e);
  // Measured on the real steady clock, since the watcher thread runs in real time and the fake
  // clock stands still.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls Len and not Resolve, because Resolve takes queued events itself and would hide a watcher
  // that does nothing.
  while (resolver.cache().Len() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(resolver.cache().Len(), 0u);
  // The second call, and the destructor's after it, must return without joining or unsubscribing
  // again.
  resolver.Close();
  resolver.Close();
}

// The owner changes a persona and the change is published; a resolution
// right after it sees the change, however late the bus's watcher runs.
TEST_F(ResolverTest, AResolutionAfterAPublishedChangeSeesIt) {
  const std::string id = AddPersona("U1");
  // Declared before the resolver and so destroyed after it, as the resolver unsubscribes from the
  // bus when it closes.
  events::Bus bus;
  Resolver resolver(store_, &bus, Opts());
  int stale = 0;
  for (int i = 0; i < 200; ++i) {
    const bool suspend = i % 2 == 0;
    // Caches the state left by the previous round, so a missed event would show as the wrong tier
    // below. Even rounds suspend and odd ones resume, so the expected tier changes every time.
    ASSERT_TRUE(resolver.Resolve(ctx_, "slack", "T1", "U1", "C1").ok());  // cached
    ASSERT_THAT(store_.SetPersonaStatus(ctx_, id, Status(suspend ? kStatusSuspended : kStatusActive)), IsOk());
    events::Event e;
    e.type = suspend ? events::kPersonaSuspended : events::kPersonaResumed;
    e.payload = events::PersonaChangedPayload{.persona_id = id, .action = suspend ? "suspended" : "resumed"};
    bus.Publish(ctx_, e);
    const Tier want = suspend ? Tier(kTierUnknown) : Tier(kTierOperator);
    if (resolver.Resolve(ctx_, "slack", "T1", "U1", "C1").context.tier != want) ++stale;
  }
  EXPECT_EQ(stale, 0);
}

// A resolution that read the store before a change stores nothing once the
// change's invalidation has run: the next one reads the store again.
TEST_F(ResolverTest, AContextReadBeforeAnInvalidationIsNotCached) {
  const std::string id = AddPersona("U1");
  Resolver resolver(store_, nullptr, Opts());
  std::promise<void> read;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  // The hook also runs for the last resolution, so a once flag keeps the promise from being set
  // twice, which would throw. The flag sits behind a shared_ptr because std::function needs a
  // copyable callable.
  store_.after_lookup = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      read.set_value();
      gate.wait();
    });
  };
  std::future<Resolution> first =
      std::async(std::launch::async, [&] { return resolver.Resolve(ctx_, "slack", "T1", "U1", ""); });
  // Returns once the first resolution has read the active persona and is held at the gate, which
  // places the change between its read and its store.
  read.get_future().wait();
  ASSERT_THAT(store_.SetPersonaStatus(ctx_, id, Status(kStatusSuspended)), IsOk());
  // There is no entry to remove yet; raising the generation is what makes the held resolution's
  // later store fail.
  resolver.InvalidateSender("slack", "T1", "U1");
  go.set_value();
  EXPECT_EQ(first.get().context.tier, Tier(kTierOperator)) << "it began before the change";
  EXPECT_EQ(resolver.cache().Len(), 0u);
  EXPECT_EQ(resolver.Resolve(ctx_, "slack", "T1", "U1", "").context.tier, Tier(kTierUnknown));
}

TEST_F(ResolverTest, ConcurrentResolutionsAgree) {
  const std::string id = AddPersona("U1");
  // Account-wide, so that U2, who has no persona, is an audience member in each of the five chats.
  AddPolicy("");
  Resolver resolver(store_, nullptr, Opts());
  std::atomic<int> wrong{0};
  {
    // The threads join when the vector goes out of scope at the end of this block, before the
    // count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Adding the thread number puts neighbouring threads on different senders at the same
          // step, so hits and misses for both overlap.
          const bool own = (i + t) % 2 == 0;
          Resolution r =
              resolver.Resolve(ctx_, "slack", "T1", own ? "U1" : "U2", "C" + std::to_string(i % 5));
          const Tier want = own ? Tier(kTierOperator) : Tier(kTierAudience);
          if (!r.ok() || r.context.tier != want || (own && r.context.persona_id != id)) ++wrong;
          // Invalidations and 30-second clock steps run among the lookups, so entries vanish and
          // expire under way; neither may change a sender's tier.
          if (i % 50 == 0) resolver.InvalidateSender("slack", "T1", "U1");
          if (i % 70 == 0) clock_.Advance(std::chrono::seconds(30));
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ostrel::persona
