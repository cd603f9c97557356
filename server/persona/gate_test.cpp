/*
 * Tests the gate's decisions, their exact reasons and the events they publish, using an empty
 * in-memory persona store. Passing a null resolver turns off the fresh resolution, which isolates
 * the tier and policy rules; tests of that step pass a resolver over the empty store, which can
 * confirm nobody. Results are mostly compared as whole CheckResult values, so a wrong reason or a
 * stray revoked flag fails as well as a wrong decision.
 */
#include "server/persona/gate.h"

#include <gtest/gtest.h>

#include <string>

#include "server/events/bus.h"
#include "server/persona/memory_store.h"
#include "server/persona/resolver.h"
#include "testing/matchers.h"

namespace ostrel::persona {
namespace {

using llm::tools::PlatformToolDef;

// The channel identity is the same for every sender; tests vary only the tier, persona ID and tool
// policy. The default empty persona ID keeps a sender out of the fresh resolution.
Context Sender(Tier tier, std::string persona_id = "", ToolPolicy tools = {}) {
  Context c;
  c.tier = std::move(tier);
  c.persona_id = std::move(persona_id);
  c.sender_id = "U1";
  c.channel_type = "slack";
  c.account_id = "T1";
  c.capabilities.tool_policy = std::move(tools);
  return c;
}

class GateTest : public ::testing::Test {
 protected:
  ostrel::Context ctx_ = ostrel::Context::Background();
  events::Bus bus_;
  // Lists no tiers and is not marked grantable, so the default of owner and operator applies to
  // it.
  PlatformToolDef plain_{.name = "read", .description = "d"};
};

TEST_F(GateTest, NoSenderAndOwnerAreAllowedWithoutFreshnessCheck) {
  InMemoryStore empty;
  Resolver resolver(empty, nullptr);
  Gate gate = NewGate(&resolver, &bus_);
  EXPECT_EQ(gate.Check(ctx_, nullptr, "anything", "plugin", {}), (CheckResult{.allowed = true}));
  // An owner context with a persona ID that no store knows: never re-resolved.
  Context owner = Sender(kTierOwner, "ghost");
  // The tool admits only operators, yet the owner gets it, and from a plugin too: the owner is let
  // through before the definition or source is looked at.
  PlatformToolDef admin{.name = "admin", .description = "d", .allowed_tiers = {"operator"}};
  EXPECT_EQ(gate.Check(ctx_, &owner, "admin", "plugin", admin), (CheckResult{.allowed = true}));
  EXPECT_EQ(resolver.cache().Len(), 0u);
}

TEST_F(GateTest, DenialsAreReportedOnTheBus) {
  // Subscribed before the check, so that the event has a receiver when it is published.
  auto sub = bus_.Subscribe({events::kPersonaToolDenied});
  ASSERT_TRUE(sub.has_value());
  Gate gate = NewGate(nullptr, &bus_);
  Context unknown = Sender(kTierUnknown);
  CheckResult got = gate.Check(ctx_, &unknown, "read", "", plain_);
  EXPECT_EQ(got.reason, "tool \"read\" requires tier [owner operator]; sender has tier unknown");

  std::optional<events::Event> e = sub->TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, events::kPersonaToolDenied);
  // The gate sets only the type and payload of the event, so the session ID stays empty.
  EXPECT_EQ(e->session_id, "");
  EXPECT_EQ(std::get<events::PersonaToolDeniedPayload>(e->payload),
            (events::PersonaToolDeniedPayload{
                .persona_id = "", .tier = "unknown", .tool_name = "read", .reason = got.reason}));
  // One denial publishes one event; a second one would still be waiting here.
  EXPECT_FALSE(sub->TryReceive().has_value());
}

TEST_F(GateTest, TierAndPolicyRules) {
  // With neither resolver nor bus, a denial is still returned in full; only the event is left out.
  Gate gate = NewGate(nullptr, nullptr);
  PlatformToolDef grantable{.name = "search", .description = "d", .grantable_to_audience = true};
  // Names the audience among its tiers without being grantable, so it tells the two rules apart:
  // an operator is refused by the list, and an audience sender is refused although listed.
  PlatformToolDef audience_listed{.name = "faq", .description = "d", .allowed_tiers = {"audience"}};
  struct Case {
    std::string name;
    Context sender;
    std::string tool, source;
    const PlatformToolDef* def;
    std::string reason;  // empty: allowed
  };
  // Where several rules could refuse, the expected reason shows which runs first. The audience
  // sender with "read" allowed, calling it from a plugin, fails both the plugin and the grant rule
  // and gets the plugin reason. The same source does not hinder the operator in the first case.
  const Case cases[] = {
      {"operator with empty lists may use what its tier admits", Sender(kTierOperator), "read",
       "plugin", &plain_, ""},
      {"tiers named by the tool replace the default", Sender(kTierOperator), "faq", "",
       &audience_listed, "tool \"faq\" requires tier [audience]; sender has tier operator"},
      {"audience with an empty allow list gets nothing", Sender(kTierAudience), "search", "",
       &grantable, "tool \"search\" is not in the granted set for this audience context"},
      {"plugin check comes before the grant check", Sender(kTierAudience, "", {.allow = {"read"}}),
       "read", "plugin", &plain_, "plugin tool \"read\" is not available to audience"},
      {"the audience never uses the allowed-tiers list",
       Sender(kTierAudience, "", {.allow = {"faq"}}), "faq", "", &audience_listed,
       "tool \"faq\" is not grantable to audience"},
      {"tool names are quoted with escapes", Sender(kTierUnknown), "a\"b", "", &plain_,
       "tool \"a\\\"b\" requires tier [owner operator]; sender has tier unknown"},
      {"a tier outside the four is ranked with the rest", Sender("root"), "read", "", &plain_,
       "tool \"read\" requires tier [owner operator]; sender has tier root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckResult got = gate.Check(ctx_, &c.sender, c.tool, c.source, *c.def);
    // The positional values are allowed, reason and revoked. An empty reason in the table stands
    // for an allowed call, and no case here may come back as revoked.
    EXPECT_EQ(got, (CheckResult{c.reason.empty(), c.reason, false}));
  }
}

TEST_F(GateTest, FailingFreshnessCheckRevokes) {
  // A persona ID the store cannot confirm: the re-resolution gives "unknown".
  InMemoryStore empty;
  Resolver resolver(empty, nullptr);
  Gate gate = NewGate(&resolver, &bus_);
  auto sub = bus_.Subscribe({events::kPersonaToolDenied});
  // An operator passes the tier and policy rules for this tool, so the refusal can only come from
  // the fresh resolution.
  Context op = Sender(kTierOperator, "gone");
  EXPECT_EQ(gate.Check(ctx_, &op, "read", "", plain_),
            (CheckResult{false, "persona revoked or suspended", true}));
  // Without a persona ID there is nothing to re-check.
  Context plain_op = Sender(kTierOperator);
  EXPECT_TRUE(gate.Check(ctx_, &plain_op, "read", "", plain_).allowed);
  // Still empty after both checks: the revocation does not publish a denial event, and the second
  // call was allowed.
  EXPECT_FALSE(sub->TryReceive().has_value());
}

}  // namespace
}  // namespace ostrel::persona
