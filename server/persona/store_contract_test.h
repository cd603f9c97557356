/*
 * Drives a store through its public calls and compares the records, counts and sentinels that come
 * back, then puts a Resolver and a Gate on top of the same store. The fixture's helpers build
 * records on slack/T1, which the cases alter before storing them. Every case needs a store that
 * starts empty: sender U1 is created again and again, and some cases compare whole lists. Most
 * setup steps use ASSERT so that a case stops where its later checks would mean nothing. The
 * registration at the end has to name each case.
 */
#pragma once

// Test-only: the behaviour every persona Store must show, and the resolver's
// order and the gate's decisions over such a store, as a typed test suite.
// A test binary instantiates it with a harness fixture (a ::testing::Test
// that offers `Store& store()` after its SetUp):
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, PersonaStoreContractTest, InMemoryHarness);
//
// The cases use the real clock with wide margins (expiries an hour away), so
// a store that takes its times from the database passes as well.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/llm/tools/platform_tool.h"
#include "server/events/bus.h"
#include "server/persona/gate.h"
#include "server/persona/persona.h"
#include "server/persona/resolver.h"
#include "server/persona/store.h"
#include "testing/matchers.h"

namespace ostrel::persona {

// Failing expectations show records as their JSON.
template <typename T>
requires requires(const T& v) { ToJson(v); }
// gtest finds this overload by argument-dependent lookup, so it has to stand in the namespace of
// the records. The constraint keeps it away from types without a ToJson, which gtest goes on
// printing in its own way.
void PrintTo(const T& v, std::ostream* os) { *os << ToJson(v).dump(); }

// The base class is a template parameter, so the compiler does not look into it for plain names.
// That is why store(), and in the cases the fixture's own helpers too, are reached through
// `this->`.
template <typename Harness>
class PersonaStoreContractTest : public Harness {
 protected:
  // A persona on slack/T1 for `sender` (may be empty).
  static Persona MakePersona(std::string sender, Tier tier = kTierOperator) {
    // Status, creator and the JSON texts are not set here, which leaves them to the store's
    // defaults. A case that needs other values changes the returned record before it stores it.
    Persona p;
    p.tier = std::move(tier);
    // Has to come before `sender` is moved from below. For "U1" the name is "P U1".
    p.display_name = "P " + sender;
    p.channel_type = "slack";
    p.account_id = "T1";
    p.sender_id = std::move(sender);
    return p;
  }

  // Creates `p` and returns its id; fails the test on error.
  std::string Create(Persona p) {
    // `p` is this function's own copy, so the defaults, id and times that the store writes into it
    // are lost and only the id gets out. Cases that check the filled record call CreatePersona
    // themselves.
    Result<std::string> id = this->store().CreatePersona(ctx_, p);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not compile
    // in a function that returns a string. The message after << is evaluated only on failure, so
    // error() is not touched on a good result.
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or("");
  }

  // An empty `chat` makes the account-wide policy of slack/T1, any other value the policy of that
  // one chat. The JSON texts and the rate limit are left for the store to fill.
  AudiencePolicy MakePolicy(std::string chat, bool enabled = true) {
    AudiencePolicy p;
    p.channel_type = "slack";
    p.account_id = "T1";
    p.chat_id = std::move(chat);
    p.enabled = enabled;
    p.memory_access = kMemoryNone;
    return p;
  }

  // Works on a copy, so the id given by the store does not reach the caller. Cases that compare
  // policy ids call SetAudiencePolicy directly on a record they keep.
  void SetPolicy(AudiencePolicy p) {
    ostrel::Status s = this->store().SetAudiencePolicy(ctx_, p);
    EXPECT_TRUE(s.has_value()) << s.error().message();
  }

  static TimePoint Now() { return std::chrono::system_clock::now(); }

  // A well-formed id that no record has.
  static constexpr std::string_view kMissingId = "00000000-0000-4000-8000-000000000000";

  ostrel::Context ctx_ = ostrel::Context::Background();
};

TYPED_TEST_SUITE_P(PersonaStoreContractTest);

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// The store writes into the caller's `p`, which therefore serves twice: its fields are checked one
// by one, and then the whole record is the expected value for the row read back by id.
TYPED_TEST_P(PersonaStoreContractTest, CreatePersonaFillsDefaultsAndReadsBack) {
  Persona p = this->MakePersona("U1");
  p.identity_link = "link-1";
  Result<std::string> id = this->store().CreatePersona(this->ctx_, p);
  ASSERT_THAT(id, IsOk());
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(p.id, *id);
  EXPECT_EQ(p.status, Status(kStatusActive));
  EXPECT_EQ(p.created_by, "owner");
  EXPECT_EQ(p.tool_overrides, "{}");
  EXPECT_EQ(p.runner_policy, "{}");
  // TimePoint{} is the clock's epoch, which is what the field would hold if no time had been
  // written.
  EXPECT_NE(p.created_at, TimePoint{});

  Result<Persona> got = this->store().GetPersona(this->ctx_, *id);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, p);
  EXPECT_FALSE(got->revoked_at.has_value());
  EXPECT_FALSE(got->expires_at.has_value());
}

TYPED_TEST_P(PersonaStoreContractTest, CreatePersonaRefusesInvalidTierAndStatus) {
  struct Case {
    std::string name;
    std::string tier, status;
    const Sentinel& want;
  };
  // Each row can fail for one reason only. The first three leave the status empty, which becomes
  // "active" and is valid; the last has a storable tier, so that the status check is reached.
  const Case cases[] = {
      {"owner is not storable", "owner", "", kErrInvalidTier},
      {"unknown is not storable", "unknown", "", kErrInvalidTier},
      {"empty tier", "", "", kErrInvalidTier},
      {"made-up status", "operator", "paused", kErrInvalidStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name makes each sender different, as in "U-empty tier", so a duplicate binding
    // cannot be what refuses a later case.
    Persona p = this->MakePersona("U-" + c.name);
    p.tier = c.tier;
    p.status = c.status;
    EXPECT_THAT(this->store().CreatePersona(this->ctx_, p), ErrorIs(c.want));
  }
  // A refusal must leave no row behind. A store that wrote first and checked afterwards would show
  // its leftovers in this unfiltered list.
  Result<std::vector<Persona>> all = this->store().ListPersonas(this->ctx_, {});
  ASSERT_THAT(all, IsOk());
  EXPECT_TRUE(all->empty());
}

TYPED_TEST_P(PersonaStoreContractTest, OneBindingPerIdentityWithEmptyPartsEqual) {
  this->Create(this->MakePersona("U1"));
  // Only the tier differs from the first persona. It is no part of the binding, so (slack, T1, U1)
  // is already taken.
  Persona same = this->MakePersona("U1", kTierAudience);
  EXPECT_THAT(this->store().CreatePersona(this->ctx_, same), ErrorIs(kErrDuplicateBinding));

  // An empty sender takes the binding (slack, T1, "") like any other value. A SQL unique index
  // treats NULLs as distinct by default, so a store that keeps empty values as NULL needs more
  // than a plain index to refuse the second one.
  this->Create(this->MakePersona(""));
  Persona also_empty = this->MakePersona("");
  EXPECT_THAT(this->store().CreatePersona(this->ctx_, also_empty), ErrorIs(kErrDuplicateBinding));

  // A different sender alone is enough for a new binding, even with the same channel type and
  // account.
  Persona other = this->MakePersona("U2");
  EXPECT_THAT(this->store().CreatePersona(this->ctx_, other), IsOk());
}

TYPED_TEST_P(PersonaStoreContractTest, EmptyPartsReadBackEmptyAndNeverMatch) {
  Persona p = this->MakePersona("U1");
  // Stored as (slack, "", U1), which is the very combination that the sender lookup below asks
  // for.
  p.account_id = "";
  const std::string id = this->Create(p);

  Result<Persona> got = this->store().GetPersona(this->ctx_, id);
  ASSERT_THAT(got, IsOk());
  // A store that keeps empty parts as NULL has to turn them back into empty strings when it reads
  // the row.
  EXPECT_EQ(got->account_id, "");
  EXPECT_EQ(got->identity_link, "");
  // The three values equal those of the stored row, and still nothing may be found. Plain string
  // equality would return the persona here, so a store has to rule out empty parts explicitly.
  EXPECT_THAT(this->store().GetPersonaBySender(this->ctx_, "slack", "", "U1"),
              ErrorIs(kErrNotFound));
  // The same rule for the link text: the stored persona has an empty one, and an empty query must
  // not select it.
  EXPECT_THAT(this->store().GetPersonaByIdentityLink(this->ctx_, ""), ErrorIs(kErrNotFound));
}

TYPED_TEST_P(PersonaStoreContractTest, LookupsBySenderAndLinkTextSeeOnlyActivePersonas) {
  Persona p = this->MakePersona("U1");
  p.identity_link = "email:a@example.com";
  const std::string id = this->Create(p);

  // Both lookups succeed while the persona is active, so the misses after the suspension can only
  // come from the change of status.
  EXPECT_THAT(this->store().GetPersonaBySender(this->ctx_, "slack", "T1", "U1"), IsOk());
  EXPECT_THAT(this->store().GetPersonaByIdentityLink(this->ctx_, "email:a@example.com"), IsOk());

  ASSERT_THAT(this->store().SetPersonaStatus(this->ctx_, id, kStatusSuspended), IsOk());
  EXPECT_THAT(this->store().GetPersonaBySender(this->ctx_, "slack", "T1", "U1"),
              ErrorIs(kErrNotFound));
  EXPECT_THAT(this->store().GetPersonaByIdentityLink(this->ctx_, "email:a@example.com"),
              ErrorIs(kErrNotFound));
  // Shows that the row is still there with its new status. The misses above are therefore the
  // effect of the status filter and not of a lost record.
  Result<Persona> by_id = this->store().GetPersona(this->ctx_, id);
  ASSERT_THAT(by_id, IsOk());
  EXPECT_EQ(by_id->status, Status(kStatusSuspended));
  EXPECT_THAT(this->store().GetPersona(this->ctx_, this->kMissingId), ErrorIs(kErrNotFound));
}

TYPED_TEST_P(PersonaStoreContractTest, StatusTransitions) {
  struct Case {
    std::string name;
    std::vector<std::string> path;  // statuses set before the last step, from active
    std::string to;
    const Sentinel* want;  // null: succeeds
  };
  // Asking for the status a persona already has is refused, not accepted as a change without
  // effect, and nothing leads out of "revoked". In the last row the persona exists and is active,
  // so "paused" has to be reported as an invalid status and not as an invalid transition.
  const Case cases[] = {
      {"active to suspended", {}, "suspended", nullptr},
      {"active to revoked", {}, "revoked", nullptr},
      {"suspended to active", {"suspended"}, "active", nullptr},
      {"suspended to revoked", {"suspended"}, "revoked", nullptr},
      {"active to active", {}, "active", &kErrInvalidTransition},
      {"suspended to suspended", {"suspended"}, "suspended", &kErrInvalidTransition},
      {"revoked to active", {"revoked"}, "active", &kErrInvalidTransition},
      {"revoked to suspended", {"revoked"}, "suspended", &kErrInvalidTransition},
      {"to an invalid status", {}, "paused", &kErrInvalidStatus},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a persona of its own, U1 to U9, because the one before it was left in another
    // status and its binding is still taken.
    const std::string id = this->Create(this->MakePersona("U" + std::to_string(++n)));
    for (const std::string& s : c.path) {
      // Walks to the starting status. For "revoked to active" this sets "revoked" once, and the
      // last step then asks for "active". An ASSERT, since from a wrong starting point the last
      // step would prove nothing.
      ASSERT_THAT(this->store().SetPersonaStatus(this->ctx_, id, s), IsOk());
    }
    ostrel::Status got = this->store().SetPersonaStatus(this->ctx_, id, c.to);
    if (c.want == nullptr) {
      ASSERT_THAT(got, IsOk());
      Result<Persona> p = this->store().GetPersona(this->ctx_, id);
      ASSERT_THAT(p, IsOk());
      EXPECT_EQ(p->status, Status(c.to));
      // Only revoking stamps revoked_at; resuming leaves it as it was.
      EXPECT_EQ(p->revoked_at.has_value(), c.to == kStatusRevoked);
    } else {
      EXPECT_THAT(got, ErrorIs(*c.want));
    }
  }
  // The status asked for is valid, so the missing persona is the only reason left to refuse.
  EXPECT_THAT(this->store().SetPersonaStatus(this->ctx_, this->kMissingId, kStatusSuspended),
              ErrorIs(kErrNotFound));
}

TYPED_TEST_P(PersonaStoreContractTest, ConcurrentStatusChangesAreCompareAndSet) {
  constexpr int kRounds = 5;
  constexpr int kThreads = 8;
  // A store that reads and writes in two separate steps may still get through one round by luck,
  // so the race is run several times, each round on a fresh active persona.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = this->Create(this->MakePersona("U" + std::to_string(round)));
    std::atomic<int> succeeded{0};
    std::atomic<int> refused{0};
    {
      // Every thread asks for active -> suspended. Each may read "active",
      // but only one change may land; the others must see the transition
      // refused, whether they read before or after it.
      std::vector<std::jthread> threads;
      // The vector is destroyed at the end of the inner block, and each jthread joins as it goes.
      // This makes the counters final before they are read, and keeps the locals captured by
      // reference alive as long as a thread uses them.
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          ostrel::Status s = this->store().SetPersonaStatus(this->ctx_, id, kStatusSuspended);
          if (s) {
            ++succeeded;
          } else if (Is(s.error(), kErrInvalidTransition)) {
            // Any other error is counted nowhere and shows up as a shortfall. With 8 threads, one
            // success, six refusals and one other error fail the check for 7 refusals.
            ++refused;
          }
        });
      }
    }
    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
  }
}

TYPED_TEST_P(PersonaStoreContractTest, UpdatePersonaAppliesPresentFields) {
  // An update without fields succeeds even for an id that no record has. The same id with one
  // field present, just below, has to be looked up and is not found.
  EXPECT_THAT(this->store().UpdatePersona(this->ctx_, this->kMissingId, {}), IsOk());
  PersonaUpdate rename;
  rename.display_name = "x";
  EXPECT_THAT(this->store().UpdatePersona(this->ctx_, this->kMissingId, rename),
              ErrorIs(kErrNotFound));

  const std::string id = this->Create(this->MakePersona("U1"));
  // Cut to whole seconds so that a store with coarser times than the system clock returns exactly
  // this value and the comparison below can be an equality.
  const TimePoint expiry =
      std::chrono::floor<std::chrono::seconds>(this->Now()) + std::chrono::hours(24);
  PersonaUpdate u;
  u.display_name = "Renamed";
  u.tool_overrides = R"({"deny": ["exec"]})";
  u.persist_memory = true;
  // The value is wrapped in an optional of its own, because the field has to tell three things
  // apart: left alone, set to a time, and cleared.
  u.expires_at = std::optional<TimePoint>(expiry);
  ASSERT_THAT(this->store().UpdatePersona(this->ctx_, id, u), IsOk());
  Result<Persona> p = this->store().GetPersona(this->ctx_, id);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->display_name, "Renamed");
  EXPECT_TRUE(p->persist_memory);
  // The update did not mention the runner policy, so it still has the default from its creation.
  EXPECT_EQ(p->runner_policy, "{}");
  EXPECT_EQ(p->expires_at, expiry);
  // Equality is allowed, because creation and update can fall within the same tick of the clock.
  EXPECT_GE(p->updated_at, p->created_at);
  // Parsed and not compared as text, since a database with a JSON type may return the same object
  // with other spacing.
  Result<ToolPolicy> tools = p->ParseToolOverrides();
  ASSERT_THAT(tools, IsOk());
  EXPECT_EQ(tools->deny, std::vector<std::string>{"exec"});

  PersonaUpdate clear;
  // An empty inner optional is still a present field: it removes the expiry. The display name,
  // absent from this update, has to survive it.
  clear.expires_at = std::optional<TimePoint>();
  ASSERT_THAT(this->store().UpdatePersona(this->ctx_, id, clear), IsOk());
  p = this->store().GetPersona(this->ctx_, id);
  ASSERT_THAT(p, IsOk());
  EXPECT_FALSE(p->expires_at.has_value());
  EXPECT_EQ(p->display_name, "Renamed");
}

TYPED_TEST_P(PersonaStoreContractTest, RevokeExpiredRevokesOnlyActivePersonasPastExpiry) {
  Persona expired = this->MakePersona("U1");
  expired.expires_at = this->Now() - std::chrono::hours(1);
  const std::string expired_id = this->Create(expired);
  Persona future = this->MakePersona("U2");
  future.expires_at = this->Now() + std::chrono::hours(1);
  const std::string future_id = this->Create(future);
  Persona suspended = this->MakePersona("U3");
  // A persona may be stored as suspended from the start, because only an empty status is replaced
  // by "active". Its expiry has passed as well, so its status alone keeps it from being revoked.
  suspended.status = kStatusSuspended;
  suspended.expires_at = this->Now() - std::chrono::hours(1);
  const std::string suspended_id = this->Create(suspended);
  this->Create(this->MakePersona("U4"));  // no expiry

  // One of the four qualifies: U1 is active and an hour past its expiry. U2 expires in an hour, U3
  // is suspended, and U4 has no expiry at all.
  EXPECT_THAT(this->store().RevokeExpired(this->ctx_), ::ostrel::testing::IsOkAndHolds(1));
  Result<Persona> p = this->store().GetPersona(this->ctx_, expired_id);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->status, Status(kStatusRevoked));
  EXPECT_TRUE(p->revoked_at.has_value());
  EXPECT_EQ(this->store().GetPersona(this->ctx_, future_id)->status, Status(kStatusActive));
  EXPECT_EQ(this->store().GetPersona(this->ctx_, suspended_id)->status, Status(kStatusSuspended));
  // A second run counts nothing, since U1 is revoked by now and no longer active. The count covers
  // changes made by this call, not personas that are past their expiry.
  EXPECT_THAT(this->store().RevokeExpired(this->ctx_), ::ostrel::testing::IsOkAndHolds(0));
}

TYPED_TEST_P(PersonaStoreContractTest, ListPersonasFiltersNewestFirstAndPages) {
  const std::string a = this->Create(this->MakePersona("U1"));
  const std::string b = this->Create(this->MakePersona("U2", kTierAudience));
  Persona on_telegram = this->MakePersona("U3");
  on_telegram.channel_type = "telegram";
  const std::string c = this->Create(on_telegram);
  // Changes the oldest persona last. The lists below still put it at the end, so "newest" goes by
  // creation and not by the latest change.
  ASSERT_THAT(this->store().SetPersonaStatus(this->ctx_, a, kStatusSuspended), IsOk());

  auto ids = [&](const PersonaFilter& f) {
    std::vector<std::string> out;
    Result<std::vector<Persona>> rows = this->store().ListPersonas(this->ctx_, f);
    EXPECT_THAT(rows, IsOk());
    // The failed EXPECT above does not leave the lambda, so the result is tested again before it
    // is dereferenced. An ASSERT cannot be used in a lambda that returns a vector.
    if (rows) {
      for (const Persona& p : *rows) out.push_back(p.id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Without a filter every status is listed, so the suspended `a` is included.
  EXPECT_EQ(ids({}), (V{c, b, a}));
  EXPECT_EQ(ids({.tier = Tier(kTierOperator)}), (V{c, a}));
  EXPECT_EQ(ids({.channel_type = "slack"}), (V{b, a}));
  EXPECT_EQ(ids({.sender_id = "U2"}), (V{b}));
  EXPECT_EQ(ids({.status = Status(kStatusSuspended)}), (V{a}));
  // Fields of one filter are combined with "and". The tier alone gives c and a, the channel alone
  // b and a, and only `a` is in both.
  EXPECT_EQ(ids({.tier = Tier(kTierOperator), .channel_type = "slack"}), (V{a}));
  EXPECT_EQ(ids({.limit = 2}), (V{c, b}));
  // The offset counts from the newest: of c, b, a it skips c, and the limit then takes b.
  EXPECT_EQ(ids({.limit = 1, .offset = 1}), (V{b}));
  EXPECT_EQ(ids({.offset = 2}), (V{a}));
}

TYPED_TEST_P(PersonaStoreContractTest, IdentityLinks) {
  const std::string id = this->Create(this->MakePersona("U1"));
  IdentityLink missing{.persona_id = std::string(this->kMissingId),
                       .channel_type = "telegram",
                       .account_id = "bot",
                       .sender_id = "42"};
  // What is missing is the persona, so the error is kErrNotFound and not the sentinel for missing
  // links.
  EXPECT_THAT(this->store().CreateIdentityLink(this->ctx_, missing), ErrorIs(kErrNotFound));

  IdentityLink first{
      .persona_id = id, .channel_type = "telegram", .account_id = "bot", .sender_id = "42"};
  ASSERT_THAT(this->store().CreateIdentityLink(this->ctx_, first), IsOk());
  EXPECT_FALSE(first.id.empty());
  IdentityLink second{
      .persona_id = id, .channel_type = "discord", .account_id = "g", .sender_id = "7"};
  ASSERT_THAT(this->store().CreateIdentityLink(this->ctx_, second), IsOk());
  // A copy, because `first` is the expected value in the checks that follow and the call may write
  // into the record it is given.
  IdentityLink again = first;
  EXPECT_THAT(this->store().CreateIdentityLink(this->ctx_, again),
              ErrorIs(kErrDuplicateIdentityLink));

  Result<std::vector<IdentityLink>> links = this->store().ListIdentityLinks(this->ctx_, id);
  ASSERT_THAT(links, IsOk());
  // Links come oldest first, the opposite of personas and audit entries.
  EXPECT_EQ(*links, (std::vector<IdentityLink>{first, second}));

  Result<Persona> linked = this->store().GetLinkedPersona(this->ctx_, "telegram", "bot", "42");
  ASSERT_THAT(linked, IsOk());
  EXPECT_EQ(linked->id, id);
  EXPECT_THAT(this->store().GetLinkedPersona(this->ctx_, "telegram", "bot", "43"),
              ErrorIs(kErrIdentityLinkNotFound));
  // Suspending hides the persona from the lookup by link but must not remove its links: the two
  // deletions below still find them and return them unchanged.
  ASSERT_THAT(this->store().SetPersonaStatus(this->ctx_, id, kStatusSuspended), IsOk());
  EXPECT_THAT(this->store().GetLinkedPersona(this->ctx_, "telegram", "bot", "42"),
              ErrorIs(kErrIdentityLinkNotFound));

  EXPECT_THAT(this->store().DeleteIdentityLink(this->ctx_, first.id),
              ::ostrel::testing::IsOkAndHolds(first));
  // The first deletion removed the link, so the repeat has to report a miss instead of succeeding
  // quietly.
  EXPECT_THAT(this->store().DeleteIdentityLink(this->ctx_, first.id),
              ErrorIs(kErrIdentityLinkNotFound));
  EXPECT_THAT(this->store().DeleteIdentityLinkBySender(this->ctx_, "discord", "g", "7"),
              ::ostrel::testing::IsOkAndHolds(second));
  EXPECT_THAT(this->store().DeleteIdentityLinkBySender(this->ctx_, "discord", "g", "7"),
              ErrorIs(kErrIdentityLinkNotFound));
}

TYPED_TEST_P(PersonaStoreContractTest, AudiencePolicyUpsertScopesAndDefaults) {
  AudiencePolicy account = this->MakePolicy("");
  ASSERT_THAT(this->store().SetAudiencePolicy(this->ctx_, account), IsOk());
  EXPECT_FALSE(account.id.empty());
  EXPECT_EQ(account.tool_overrides, "{}");
  EXPECT_EQ(account.runner_policy, "{}");
  EXPECT_EQ(account.response_config, "{}");
  // The default text is checked through its parsed form: 10 requests per minute and 60 per hour.
  EXPECT_EQ(account.ParseRateLimit(), (RateLimit{10, 60}));

  // The same scope again replaces the row, keeping its id and creation time.
  AudiencePolicy replaced = this->MakePolicy("", /*enabled=*/false);
  replaced.memory_access = kMemoryReadOnly;
  // Names only the limit per minute. Parsing supplies the usual 60 for the missing limit per hour,
  // so the policy read back below gives {3, 60}.
  replaced.rate_limit = R"({"requests_per_minute": 3})";
  ASSERT_THAT(this->store().SetAudiencePolicy(this->ctx_, replaced), IsOk());
  // `replaced` went in without an id. It has to come back with the id and creation time of the row
  // it took over, not with values freshly made for the call.
  EXPECT_EQ(replaced.id, account.id);
  EXPECT_EQ(replaced.created_at, account.created_at);

  Result<AudiencePolicy> got = this->store().GetAudiencePolicy(this->ctx_, "slack", "T1", "");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->id, account.id);
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->memory_access, MemoryAccess(kMemoryReadOnly));
  EXPECT_EQ(got->chat_id, "");
  EXPECT_EQ(got->ParseRateLimit(), (RateLimit{3, 60}));

  // Account-wide and chat policies never answer for each other.
  EXPECT_THAT(this->store().GetAudiencePolicy(this->ctx_, "slack", "T1", "C1"),
              ErrorIs(kErrAudiencePolicyNotFound));
  // Adds a chat policy next to the account-wide one. It needs a row and an id of its own, since
  // the chat is part of the key.
  this->SetPolicy(this->MakePolicy("C1"));
  Result<AudiencePolicy> chat = this->store().GetAudiencePolicy(this->ctx_, "slack", "T1", "C1");
  ASSERT_THAT(chat, IsOk());
  EXPECT_NE(chat->id, account.id);
  EXPECT_EQ(chat->chat_id, "C1");

  // An empty chat deletes the account-wide policy only, not all policies of the account. The last
  // check of the case finds C1 still in place.
  EXPECT_THAT(this->store().DeleteAudiencePolicy(this->ctx_, "slack", "T1", ""), IsOk());
  EXPECT_THAT(this->store().GetAudiencePolicy(this->ctx_, "slack", "T1", ""),
              ErrorIs(kErrAudiencePolicyNotFound));
  EXPECT_THAT(this->store().DeleteAudiencePolicy(this->ctx_, "slack", "T1", ""),
              ErrorIs(kErrAudiencePolicyNotFound));
  EXPECT_THAT(this->store().GetAudiencePolicy(this->ctx_, "slack", "T1", "C1"), IsOk());
}

TYPED_TEST_P(PersonaStoreContractTest, AudiencePolicyRefusesMemoryAccessBeforeWriting) {
  // The two are refused by different rules: "everything" is no memory access at all, while
  // "read_write" is turned down for audiences. Both messages contain the same operation prefix.
  const std::string cases[] = {"read_write", "everything"};
  for (const std::string& access : cases) {
    SCOPED_TRACE(access);
    AudiencePolicy p = this->MakePolicy("");
    p.memory_access = access;
    ostrel::Status s = this->store().SetAudiencePolicy(this->ctx_, p);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), ::testing::HasSubstr("set audience policy: "));
    // Nothing may have been stored by the refused call. A policy written before the check would be
    // found here under the same empty chat.
    EXPECT_THAT(this->store().GetAudiencePolicy(this->ctx_, "slack", "T1", ""),
                ErrorIs(kErrAudiencePolicyNotFound));
  }
}

TYPED_TEST_P(PersonaStoreContractTest, AuditLogFiltersAndPurge) {
  const std::string id = this->Create(this->MakePersona("U1"));
  AuditEntry first{.persona_id = id, .action = "persona.created", .actor = "owner"};
  ASSERT_THAT(this->store().LogAudit(this->ctx_, first), IsOk());
  EXPECT_EQ(first.details, "{}");
  AuditEntry second{.persona_id = id,
                    .action = "persona.suspended",
                    .actor = "owner",
                    .details = R"({"why": "spam"})"};
  ASSERT_THAT(this->store().LogAudit(this->ctx_, second), IsOk());
  // Belongs to no persona, as a change to an audience does. It has to be missing from the list
  // filtered by persona and read back with an empty persona_id.
  AuditEntry global{.action = "audience.enabled", .actor = "admin"};
  ASSERT_THAT(this->store().LogAudit(this->ctx_, global), IsOk());

  auto actions = [&](const AuditFilter& f) {
    std::vector<std::string> out;
    Result<std::vector<AuditEntry>> rows = this->store().ListAudit(this->ctx_, f);
    EXPECT_THAT(rows, IsOk());
    if (rows) {
      for (const AuditEntry& e : *rows) out.push_back(e.action);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(actions({}), (V{"audience.enabled", "persona.suspended", "persona.created"}));
  EXPECT_EQ(actions({.persona_id = id}), (V{"persona.suspended", "persona.created"}));
  EXPECT_EQ(actions({.action = "persona.created"}), (V{"persona.created"}));
  // Both time bounds include the given instant, so `second` appears in this list and in the next.
  // This relies on the three entries having different creation times: if `first` shared the time
  // of `second`, it would be listed here too.
  EXPECT_EQ(actions({.after = second.created_at}), (V{"audience.enabled", "persona.suspended"}));
  EXPECT_EQ(actions({.before = second.created_at}), (V{"persona.suspended", "persona.created"}));
  // Of the three entries, newest first, the offset skips "audience.enabled" and the limit keeps
  // the one after it.
  EXPECT_EQ(actions({.limit = 1, .offset = 1}), (V{"persona.suspended"}));

  Result<std::vector<AuditEntry>> all = this->store().ListAudit(this->ctx_, {});
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].persona_id, "");
  EXPECT_EQ((*all)[1], second);

  // Strictly before: the entry created exactly at the given time stays.
  EXPECT_THAT(this->store().PurgeAuditLog(this->ctx_, second.created_at),
              ::ostrel::testing::IsOkAndHolds(1));
  // Only the oldest entry is gone. The purge excludes its bound, unlike the `before` filter above,
  // which includes it.
  EXPECT_EQ(actions({}), (V{"audience.enabled", "persona.suspended"}));
  EXPECT_THAT(
      this->store().PurgeAuditLog(this->ctx_, global.created_at + std::chrono::microseconds(1)),
      ::ostrel::testing::IsOkAndHolds(2));
}

// The resolver's order over this store, from the local channels to "unknown".
TYPED_TEST_P(PersonaStoreContractTest, ResolverOrder) {
  Store& store = this->store();
  const std::string op_id = this->Create(this->MakePersona("op"));
  const std::string aud_persona_id = this->Create(this->MakePersona("vip", kTierAudience));
  Persona suspended = this->MakePersona("sus");
  suspended.status = kStatusSuspended;
  this->Create(suspended);
  Persona expired = this->MakePersona("old");
  expired.expires_at = this->Now() - std::chrono::hours(1);
  this->Create(expired);
  // This persona has no channel type, account or sender of its own, so the identity link created
  // below is the only way for the resolver to reach it.
  Persona linked = this->MakePersona("");
  linked.channel_type = "";
  linked.account_id = "";
  const std::string linked_id = this->Create(linked);
  IdentityLink link{
      .persona_id = linked_id, .channel_type = "slack", .account_id = "T1", .sender_id = "alias"};
  ASSERT_THAT(store.CreateIdentityLink(this->ctx_, link), IsOk());

  // Kept in a variable and stored directly, as is `chat` below, because the table expects the ids
  // that the store writes into them.
  AudiencePolicy account = this->MakePolicy("");
  ASSERT_THAT(store.SetAudiencePolicy(this->ctx_, account), IsOk());
  AudiencePolicy chat = this->MakePolicy("C-chat");
  chat.memory_access = kMemoryReadOnly;
  ASSERT_THAT(store.SetAudiencePolicy(this->ctx_, chat), IsOk());
  this->SetPolicy(this->MakePolicy("C-off", /*enabled=*/false));
  // MakePolicy builds for T1, so the account is changed to give T2 a disabled account-wide policy
  // and nothing else.
  AudiencePolicy other_account = this->MakePolicy("");
  other_account.account_id = "T2";
  other_account.enabled = false;
  this->SetPolicy(other_account);

  struct Case {
    std::string name;
    std::string channel, account, sender, chat, owner;
    std::string tier;
    std::string persona_id;
  };
  // When a policy decides, the expected persona_id is the id of that policy. Sender "op" has an
  // active persona on slack, yet on "cli" it is the owner with no persona id, so the local
  // channels come first. "boss" is the owner only in the row that passes it as the owner too. The
  // suspended and the expired sender are treated like strangers and fall through to a policy.
  const Case cases[] = {
      {"cli is the owner", "cli", "", "op", "", "", "owner", ""},
      {"web is the owner", "web", "", "anyone", "", "", "owner", ""},
      {"the owner sender on a channel", "slack", "T1", "boss", "C-chat", "boss", "owner", ""},
      {"own active persona", "slack", "T1", "op", "C-chat", "boss", "operator", op_id},
      {"persona stored as audience", "slack", "T1", "vip", "", "", "audience", aud_persona_id},
      {"linked identity", "slack", "T1", "alias", "", "", "operator", linked_id},
      {"suspended persona, chat policy", "slack", "T1", "sus", "C-chat", "", "audience", chat.id},
      {"expired persona, account policy", "slack", "T1", "old", "C-none", "", "audience",
       account.id},
      {"stranger in a chat without policy", "slack", "T1", "x", "C-none", "", "audience",
       account.id},
      {"disabled chat policy hides the account's", "slack", "T1", "x", "C-off", "", "unknown", ""},
      {"disabled account policy", "slack", "T2", "x", "", "", "unknown", ""},
      {"nothing at all", "telegram", "bot", "x", "", "", "unknown", ""},
  };
  // One resolver serves every case, so an answer kept from one must not leak into another: sender
  // x on slack/T1 gets the account policy in C-none but is unknown in C-off.
  Resolver resolver(store, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolution r = resolver.Resolve(this->ctx_, c.channel, c.account, c.sender, c.chat, c.owner);
    // The context is read only after this check. The error is dereferenced only when the check
    // fails, which is when there is one.
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ(r.context.tier, Tier(c.tier));
    EXPECT_EQ(r.context.persona_id, c.persona_id);
    EXPECT_EQ(r.context.sender_id, c.sender);
    EXPECT_EQ(r.context.channel_type, c.channel);
    EXPECT_EQ(r.context.account_id, c.account);
    EXPECT_EQ(r.context.chat_id, c.chat);
  }

  // Capabilities follow the tier; the chat policy's memory access applies.
  Resolution sus = resolver.Resolve(this->ctx_, "slack", "T1", "sus", "C-chat", "");
  // Read-only access can only come from the policy of C-chat, because the account-wide policy was
  // stored with none.
  EXPECT_EQ(sus.context.capabilities.memory_access, MemoryAccess(kMemoryReadOnly));
  EXPECT_EQ(sus.context.capabilities.judge_policy.risk_floor, "high");
  EXPECT_TRUE(sus.context.capabilities.redaction_policy.Active());
  Resolution op = resolver.Resolve(this->ctx_, "slack", "T1", "op", "", "");
  EXPECT_EQ(op.context.capabilities.memory_access, MemoryAccess(kMemoryReadOnly));  // no persist
  EXPECT_TRUE(op.context.capabilities.judge_policy.escalate_to_owner);
  // The tier of vip comes from its own persona and not from a policy, yet its tool policy and
  // memory access have to be those of an audience member.
  Resolution vip = resolver.Resolve(this->ctx_, "slack", "T1", "vip", "", "");
  EXPECT_EQ(vip.context.capabilities.tool_policy.tier, Tier(kTierAudience));
  EXPECT_EQ(vip.context.capabilities.memory_access, MemoryAccess(kMemoryNone));
}

// The gate's decisions for contexts resolved from this store, including the
// revocation of a persona suspended during a run.
TYPED_TEST_P(PersonaStoreContractTest, GateDecisionsForResolvedSenders) {
  Store& store = this->store();
  Persona op = this->MakePersona("op");
  op.tool_overrides = R"({"deny": ["shell"]})";
  const std::string op_id = this->Create(op);
  // An operator with an allow list: the table shows that "read" passes and "write" is refused,
  // although no deny list names it.
  Persona picky = this->MakePersona("picky");
  picky.tool_overrides = R"({"allow": ["read"]})";
  this->Create(picky);
  AudiencePolicy policy = this->MakePolicy("");
  // "weather" is in both lists, to show which one wins. "read" is in the allow list too, but its
  // tool definition is not grantable to audiences, so the list alone must not open it.
  policy.tool_overrides = R"({"allow": ["search", "weather", "read"], "deny": ["weather"]})";
  ASSERT_THAT(store.SetAudiencePolicy(this->ctx_, policy), IsOk());
  // This policy has no allow list. In C-bare it takes the place of the account-wide policy and is
  // not added to it, so "search", granted elsewhere on T1, is refused there.
  AudiencePolicy bare = this->MakePolicy("C-bare");
  this->SetPolicy(bare);

  // The bus and the resolver are declared before the gate that gets pointers to them. Locals are
  // destroyed in reverse order, so both outlive it.
  events::Bus bus;
  Resolver resolver(store, nullptr);
  Gate gate = NewGate(&resolver, &bus);

  // Names neither tiers nor a grant to audiences, so the gate's defaults apply: owner and operator
  // may use it, audience and unknown senders may not.
  llm::tools::PlatformToolDef plain{.name = "read", .description = "d"};
  llm::tools::PlatformToolDef grantable{
      .name = "search", .description = "d", .grantable_to_audience = true};
  llm::tools::PlatformToolDef owner_only{
      .name = "admin", .description = "d", .allowed_tiers = {"owner"}};
  struct Case {
    std::string name;
    std::string channel, sender, chat;
    std::string tool, source;
    // Points at the local definitions, which therefore have to be declared before the table. The
    // name in the definition may differ from `tool`: the "shell" and "write" rows use the
    // definition of "read", and the expected reasons quote `tool`.
    const llm::tools::PlatformToolDef* def;
    bool allowed;
    std::string reason;
  };
  llm::tools::PlatformToolDef weather{
      .name = "weather", .description = "d", .grantable_to_audience = true};
  // Sender x has no persona, so its rows are decided by the policy of the account or of C-bare.
  // The channel "slack-other" has neither personas nor policies, which makes the same sender
  // unknown. Reasons are compared word for word, so changing a message in the gate means changing
  // it here.
  const Case cases[] = {
      {"operator, default tiers", "slack", "op", "", "read", "", &plain, true, ""},
      {"operator, deny list", "slack", "op", "", "shell", "", &plain, false,
       "tool \"shell\" is denied for this operator"},
      {"operator, tool for owners only", "slack", "op", "", "admin", "", &owner_only, false,
       "tool \"admin\" requires tier [owner]; sender has tier operator"},
      {"operator, allow list lacks the tool", "slack", "picky", "", "write", "", &plain, false,
       "tool \"write\" is denied for this operator"},
      {"operator, allow list names the tool", "slack", "picky", "", "read", "", &plain, true, ""},
      {"audience, granted tool", "slack", "x", "", "search", "", &grantable, true, ""},
      {"audience, plugin tool", "slack", "x", "", "search", "plugin", &grantable, false,
       "plugin tool \"search\" is not available to audience"},
      {"audience, tool not grantable", "slack", "x", "", "read", "", &plain, false,
       "tool \"read\" is not grantable to audience"},
      {"audience, deny list wins over allow list", "slack", "x", "", "weather", "", &weather, false,
       "tool \"weather\" is denied for this audience context"},
      {"audience, empty allow list grants nothing", "slack", "x", "C-bare", "search", "",
       &grantable, false, "tool \"search\" is not in the granted set for this audience context"},
      {"unknown sender, default tiers", "slack-other", "x", "", "read", "", &plain, false,
       "tool \"read\" requires tier [owner operator]; sender has tier unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolution r = resolver.Resolve(this->ctx_, c.channel, "T1", c.sender, c.chat, "");
    ASSERT_TRUE(r.ok());
    CheckResult got = gate.Check(this->ctx_, &r.context, c.tool, c.source, *c.def);
    // The last field is false for ordinary refusals as well as for permitted calls. It is true
    // only in the revocation check at the end.
    EXPECT_EQ(got, (CheckResult{c.allowed, c.reason, false}));
  }

  // A persona suspended mid-run: the next check re-resolves and revokes.
  Resolution live = resolver.Resolve(this->ctx_, "slack", "T1", "op", "", "");
  // Makes sure that the context kept for the later check really stems from op's persona. Otherwise
  // its suspension would have no bearing on the result.
  ASSERT_EQ(live.context.persona_id, op_id);
  // Subscribed before the check, so that a denial event published during it would be waiting in
  // the subscription.
  auto sub = bus.Subscribe({events::kPersonaToolDenied});
  ASSERT_TRUE(sub.has_value());
  ASSERT_THAT(store.SetPersonaStatus(this->ctx_, op_id, kStatusSuspended), IsOk());
  // The resolver may still hold its earlier answer for this sender. Dropping it makes the gate's
  // next look reach the store and see the suspension.
  resolver.InvalidateSender("slack", "T1", "op");
  // Passes the context resolved before the suspension. A fresh resolve of "op" would now end at
  // the account policy, but the gate has to report the revocation and not go on under audience
  // rules.
  CheckResult revoked = gate.Check(this->ctx_, &live.context, "read", "", plain);
  EXPECT_EQ(revoked, (CheckResult{false, "persona revoked or suspended", true}));
  // A revocation must not also be announced as a denied tool. TryReceive does not wait, so this
  // covers what has been delivered by the time Check returns.
  EXPECT_FALSE(sub->TryReceive().has_value());
}

// An ID that is not a UUID names nothing: every call that takes one misses
// as it would for an unknown UUID, and writes nothing.
TYPED_TEST_P(PersonaStoreContractTest, IDsThatAreNotUUIDsNameNothing) {
  const std::string real = this->Create(this->MakePersona("U1"));
  // The explicit length of 3 keeps the NUL byte and the "b" after it; without it the string would
  // end after "a". The last entry is the real id with one digit too many, which a store that
  // compares prefixes or ignores trailing characters would take for the real persona.
  for (const std::string& bad : {std::string("../../../../etc/passwd"), std::string(800, 'x'), std::string("a\0b", 3),
                                std::string("not-a-uuid"), real + "0"}) {
    // Keeps the trace short, since one of the ids is 800 characters long.
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_THAT(this->store().GetPersona(this->ctx_, bad), ErrorIs(kErrNotFound));
    // One field has to be present, because an empty update succeeds without looking at the id.
    EXPECT_THAT(this->store().UpdatePersona(this->ctx_, bad, PersonaUpdate{.display_name = "x"}),
                ErrorIs(kErrNotFound));
    EXPECT_THAT(this->store().SetPersonaStatus(this->ctx_, bad, kStatusSuspended), ErrorIs(kErrNotFound));
    IdentityLink link{.persona_id = bad, .channel_type = "telegram", .account_id = "bot", .sender_id = "42"};
    EXPECT_THAT(this->store().CreateIdentityLink(this->ctx_, link), ErrorIs(kErrNotFound));
    EXPECT_THAT(this->store().DeleteIdentityLink(this->ctx_, bad), ErrorIs(kErrIdentityLinkNotFound));
    // Lists answer a malformed id with an empty result and not with an error, the same as for a
    // persona that has no links or entries.
    EXPECT_THAT(this->store().ListIdentityLinks(this->ctx_, bad), ::ostrel::testing::IsOkAndHolds(::testing::IsEmpty()));
    EXPECT_THAT(this->store().ListAudit(this->ctx_, AuditFilter{.persona_id = bad}),
                ::ostrel::testing::IsOkAndHolds(::testing::IsEmpty()));
  }
  // The loop tried to suspend a persona under the id that is one digit too long. The real one must
  // still be active afterwards.
  Result<Persona> kept = this->store().GetPersona(this->ctx_, real);
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->status, kStatusActive);
}

// gtest compares this list with the cases defined above and aborts the program at startup if one
// is left out or misspelled, so a new case has to be added here as well.
REGISTER_TYPED_TEST_SUITE_P(
    PersonaStoreContractTest, CreatePersonaFillsDefaultsAndReadsBack,
    CreatePersonaRefusesInvalidTierAndStatus, OneBindingPerIdentityWithEmptyPartsEqual,
    EmptyPartsReadBackEmptyAndNeverMatch, LookupsBySenderAndLinkTextSeeOnlyActivePersonas,
    StatusTransitions, ConcurrentStatusChangesAreCompareAndSet, UpdatePersonaAppliesPresentFields,
    RevokeExpiredRevokesOnlyActivePersonasPastExpiry, ListPersonasFiltersNewestFirstAndPages,
    IdentityLinks, AudiencePolicyUpsertScopesAndDefaults,
    AudiencePolicyRefusesMemoryAccessBeforeWriting, AuditLogFiltersAndPurge, ResolverOrder,
    GateDecisionsForResolvedSenders, IDsThatAreNotUUIDsNameNothing);

}  // namespace ostrel::persona
