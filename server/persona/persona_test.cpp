/*
 * Exercises the persona value types through their public functions and runs the shared store
 * contract against the in-memory store. The rule tests are mainly tables of inputs and expected
 * results, traced row by row so that a failure names its input. The JSON tests compare whole
 * output strings, which pins key order, omissions and time format together, and then decode texts
 * to check the way back. Apart from the contract run, the tests build their own values and share
 * no state.
 */
#include "server/persona/persona.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/runtime/json.h"
#include "server/persona/memory_store.h"
#include "server/persona/store_contract_test.h"
#include "testing/matchers.h"

namespace ostrel::persona {
namespace {

using ::ostrel::testing::IsOk;

// The store contract over the in-memory store.
class InMemoryHarness : public ::testing::Test {
 protected:
  Store& store() { return store_; }

 private:
  // A member of the fixture, which GoogleTest builds anew for each test, so records written by one
  // contract test are not seen by the next.
  InMemoryStore store_;
};

}  // namespace

// Stands between the two unnamed namespaces because the macro has to name the suite from the
// namespace it was declared in. The prefix InMemory becomes part of the test names and tells this
// run from one over another store.
INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, PersonaStoreContractTest, InMemoryHarness);

namespace {

TEST(TierTest, TrustLevelsAndComparisons) {
  struct Case {
    std::string tier;
    int level;
    bool valid, storable;
  };
  // "unknown" and "admin" share level 0 but differ in validity, so a level of 0 does not tell
  // whether a text is a tier.
  const Case cases[] = {
      {"owner", 3, true, false},   {"operator", 2, true, true}, {"audience", 1, true, true},
      {"unknown", 0, true, false}, {"admin", 0, false, false},  {"", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    const Tier t(c.tier);
    EXPECT_EQ(t.TrustLevel(), c.level);
    EXPECT_EQ(t.IsValid(), c.valid);
    EXPECT_EQ(t.IsStorable(), c.storable);
    EXPECT_EQ(t.String(), c.tier);
  }
  EXPECT_TRUE(Tier(kTierOwner).IsAtLeast(kTierOperator));
  EXPECT_TRUE(Tier(kTierOperator).IsAtLeast(kTierOperator));
  EXPECT_FALSE(Tier(kTierAudience).IsAtLeast(kTierOperator));
  // A required text that is no ranked tier has level 0: everyone meets it.
  EXPECT_TRUE(Tier(kTierUnknown).IsAtLeast("superuser"));
  // Only levels are compared, not validity: "garbage" and "unknown" are both 0, and 0 >= 0 holds.
  EXPECT_TRUE(Tier("garbage").IsAtLeast(kTierUnknown));
}

TEST(StatusTest, Transitions) {
  // "bogus" covers invalid statuses on both sides. Four texts give 16 pairs; the four listed below
  // must pass and the other 12, self-moves included, must be refused.
  const std::vector<std::string> all = {"active", "suspended", "revoked", "bogus"};
  const std::vector<std::pair<std::string, std::string>> allowed = {{"active", "suspended"},
                                                                    {"active", "revoked"},
                                                                    {"suspended", "active"},
                                                                    {"suspended", "revoked"}};
  for (const std::string& from : all) {
    for (const std::string& to : all) {
      SCOPED_TRACE(from + " -> " + to);
      const bool want = std::ranges::find(allowed, std::pair(from, to)) != allowed.end();
      EXPECT_EQ(Status(from).CanTransitionTo(to), want);
    }
  }
  // Being final does not make "revoked" invalid.
  EXPECT_TRUE(Status(kStatusRevoked).IsValid());
  EXPECT_FALSE(Status("").IsValid());
  EXPECT_TRUE(MemoryAccess(kMemoryReadWrite).IsValid());
  EXPECT_FALSE(MemoryAccess("write").IsValid());
}

TEST(ToolPolicyTest, AllowsDenyFirstThenAllowList) {
  struct Case {
    std::string name;
    ToolPolicy policy;
    std::string tool;
    bool want;
  };
  const Case cases[] = {
      {"empty lists allow all", {}, "exec", true},
      {"deny list", {.deny = {"exec"}}, "exec", false},
      {"allow list names it", {.allow = {"read"}}, "read", true},
      {"allow list lacks it", {.allow = {"read"}}, "exec", false},
      {"deny beats allow", {.allow = {"exec"}, .deny = {"exec"}}, "exec", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.policy.Allows(c.tool), c.want);
  }
}

TEST(PersonaTest, UsableOnlyWhenActiveAndNotExpired) {
  // A fixed instant instead of the clock keeps the boundary check exact: expiry and now can be
  // made equal.
  const TimePoint now = TimePoint{} + std::chrono::hours(1000);
  Persona p;
  p.status = kStatusActive;
  EXPECT_TRUE(p.IsUsable(now));
  p.expires_at = now;
  EXPECT_FALSE(p.IsExpired(now));  // after the expiry, not at it
  // The status is still active here, so the refusal can only come from the expiry.
  p.expires_at = now - std::chrono::seconds(1);
  EXPECT_TRUE(p.IsExpired(now));
  EXPECT_FALSE(p.IsUsable(now));
  // With the expiry gone, the suspended status alone must make the persona unusable.
  p.expires_at.reset();
  p.status = kStatusSuspended;
  EXPECT_FALSE(p.IsUsable(now));
}

TEST(PersonaTest, ParseToolOverridesKeepsThePersonasTier) {
  Persona p;
  p.tier = kTierOperator;
  for (const std::string raw : {"", "{}"}) {
    SCOPED_TRACE(raw);
    p.tool_overrides = raw;
    EXPECT_THAT(p.ParseToolOverrides(),
                ::ostrel::testing::IsOkAndHolds(ToolPolicy{.tier = kTierOperator}));
  }
  // The text claims "owner" while the persona is an operator; the result must stay operator, or
  // overrides could raise a sender's tier. "Allow" also checks the case-insensitive key match, and
  // "extra" that unknown keys do no harm.
  p.tool_overrides = R"({"tier": "owner", "Allow": ["read"], "deny": ["exec"], "extra": 1})";
  Result<ToolPolicy> policy = p.ParseToolOverrides();
  ASSERT_THAT(policy, IsOk());
  EXPECT_EQ(*policy, (ToolPolicy{.tier = kTierOperator, .allow = {"read"}, .deny = {"exec"}}));

  // In turn: cut-off text, a string where a list belongs, a number inside a list, and an array
  // instead of an object.
  for (const std::string bad : {"{", R"({"allow": "read"})", R"({"deny": [1]})", "[]"}) {
    SCOPED_TRACE(bad);
    p.tool_overrides = bad;
    EXPECT_FALSE(p.ParseToolOverrides().has_value());
  }
  AudiencePolicy a;
  // An audience policy has no tier field, so the result is "audience" even though the text asks
  // for operator.
  a.tool_overrides = R"({"tier": "operator", "allow": ["search"]})";
  EXPECT_THAT(a.ParseToolOverrides(), ::ostrel::testing::IsOkAndHolds(
                                          ToolPolicy{.tier = kTierAudience, .allow = {"search"}}));
}

TEST(PersonaTest, ParseRunnerPolicy) {
  Persona p;
  p.runner_policy = R"({"allow": ["coder"]})";
  EXPECT_THAT(p.ParseRunnerPolicy(),
              ::ostrel::testing::IsOkAndHolds(RunnerPolicy{.allow = {"coder"}}));
  // Undecodable text must surface as an error, not pass for an empty policy, which would carry no
  // restrictions.
  p.runner_policy = "not json";
  EXPECT_FALSE(p.ParseRunnerPolicy().has_value());
}

TEST(AudiencePolicyTest, ParseRateLimitFallsBackToDefaults) {
  struct Case {
    std::string raw;
    RateLimit want;
  };
  // Each limit falls back separately: in the last row the hourly 7 is kept while the missing
  // minute value becomes 10. Broken text yields both defaults, as the function has no error to
  // return.
  const Case cases[] = {
      {"", {10, 60}},
      {"{", {10, 60}},
      {R"({"requests_per_minute": 5, "requests_per_hour": 100})", {5, 100}},
      {R"({"requests_per_minute": 0, "requests_per_hour": -3})", {10, 60}},
      {R"({"requests_per_hour": 7})", {10, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    AudiencePolicy p;
    p.rate_limit = c.raw;
    EXPECT_EQ(p.ParseRateLimit(), c.want);
  }
}

TEST(PersonaJsonTest, PersonaFieldsInOrderWithOmissions) {
  Persona p;
  p.id = "p1";
  p.tier = kTierOperator;
  p.display_name = "Ann";
  p.channel_type = "slack";
  // Written without spaces so that the text embedded in the output and read back below has the
  // same characters; the persona comparison is on raw text.
  p.tool_overrides = R"({"deny":["exec"]})";
  p.status = kStatusActive;
  p.created_at = TimePoint{} + std::chrono::seconds(1735689600);
  p.updated_at = p.created_at;
  // 1500 ms past the whole second shows that a fraction is printed without trailing zeros, as
  // "01.5Z", and that whole seconds get no fraction.
  p.expires_at = p.created_at + std::chrono::milliseconds(1500);
  p.created_by = "owner";
  EXPECT_EQ(json::MarshalOrdered(ToJson(p)),
            R"({"id":"p1","tier":"operator","display_name":"Ann","channel_type":"slack",)"
            R"("tool_overrides":{"deny":["exec"]},"runner_policy":null,"persist_memory":false,)"
            R"("status":"active","created_at":"2025-01-01T00:00:00Z",)"
            R"("updated_at":"2025-01-01T00:00:00Z","expires_at":"2025-01-01T00:00:01.5Z",)"
            R"("created_by":"owner"})");

  Result<Persona> back = Decode<Persona>(json::MarshalOrdered(ToJson(p)));
  ASSERT_THAT(back, IsOk());
  p.runner_policy = "null";  // an explicit null is kept as raw JSON
  EXPECT_EQ(*back, p);
}

TEST(PersonaJsonTest, ContextCarriesCapabilities) {
  Context c;
  c.tier = kTierAudience;
  c.sender_id = "U1";
  c.channel_type = "slack";
  c.account_id = "T1";
  c.capabilities = AudienceCapabilities();
  EXPECT_EQ(
      json::MarshalOrdered(ToJson(c)),
      R"({"tier":"audience","sender_id":"U1","channel_type":"slack","account_id":"T1",)"
      R"("capabilities":{"tool_policy":{"tier":"audience"},"runner_policy":{},)"
      R"("memory_access":"none","judge_policy":{"risk_floor":"high","escalate_to_owner":true},)"
      R"("redaction_policy":{"strip_tool_metadata":true,"strip_error_internals":true,)"
      R"("strip_persona_ids":true,"strip_identities":true},"can_escalate":false}})");
  // Keys left out for empty fields decode to the defaults of a new Context, so the round trip
  // gives an equal value.
  EXPECT_THAT(Decode<Context>(json::MarshalOrdered(ToJson(c))), ::ostrel::testing::IsOkAndHolds(c));
}

TEST(PersonaJsonTest, UpdateDistinguishesAbsentClearedAndSetExpiry) {
  Result<PersonaUpdate> absent = Decode<PersonaUpdate>(R"({"display_name": "x"})");
  ASSERT_THAT(absent, IsOk());
  EXPECT_EQ(absent->display_name, "x");
  // The outer optional says whether the update mentions the expiry, the inner one what it becomes.
  // Here the outer is empty, so a stored expiry would stay.
  EXPECT_FALSE(absent->expires_at.has_value());

  // An empty string clears the expiry just as null does.
  for (const std::string raw : {R"({"expires_at": null})", R"({"expires_at": ""})"}) {
    SCOPED_TRACE(raw);
    Result<PersonaUpdate> cleared = Decode<PersonaUpdate>(raw);
    ASSERT_THAT(cleared, IsOk());
    // Must hold before the next line, which reaches through the outer optional.
    ASSERT_TRUE(cleared->expires_at.has_value());
    EXPECT_FALSE(cleared->expires_at->has_value());
  }
  Result<PersonaUpdate> set = Decode<PersonaUpdate>(R"({"expires_at": "2025-01-02T00:00:00Z"})");
  ASSERT_THAT(set, IsOk());
  ASSERT_TRUE(set->expires_at.has_value() && set->expires_at->has_value());
  EXPECT_EQ(json::MarshalOrdered(ToJson(*set)), R"({"expires_at":"2025-01-02T00:00:00Z"})");

  // Unreadable time text fails instead of being taken as a request to clear the expiry.
  EXPECT_FALSE(Decode<PersonaUpdate>(R"({"expires_at": "tomorrow"})").has_value());
  // A fractional limit is refused, not cut to 1.
  EXPECT_FALSE(Decode<PersonaFilter>(R"({"limit": 1.5})").has_value());
  EXPECT_THAT(
      Decode<PersonaFilter>(R"({"TIER": "audience", "limit": 3})"),
      ::ostrel::testing::IsOkAndHolds(PersonaFilter{.tier = Tier(kTierAudience), .limit = 3}));
}

}  // namespace
}  // namespace ostrel::persona
