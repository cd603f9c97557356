/*
 * Runs the three stages against hand-made calls and personas and checks their statuses, events and
 * side effects. A fake judge answers from a script and keeps each request, which is how the tests
 * see what the stage sent, including the verdicts it remembers. That memory shows only in the
 * following review, so several tests make one extra call just to expose it. Event tests subscribe
 * before running the stage and drain the subscription afterwards. The concurrent tests share one
 * stage among threads and assert totals once these have joined.
 */
#include "server/gateway/pipeline/safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/events/bus.h"
#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/persona/memory_store.h"
#include "server/persona/resolver.h"
#include "testing/matchers.h"

namespace ostrel::gateway::pipeline {
namespace {

namespace runctx = loop::runctx;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With the defaults the tool has no risk level and the arguments are null, which are edge cases
// the judge tests use as they are.
CallContext Call(std::string tool, std::string risk = "", json args = nullptr) {
  CallContext call;
  call.tool_name = tool;
  call.tool_def.name = tool;
  call.tool_def.description = tool + " does things";
  call.tool_def.risk_level = std::move(risk);
  call.args = std::move(args);
  // A fixed session, so calls made in one test share the judge stage's memory. Tests that need
  // several sessions overwrite it.
  call.session_id = "sess";
  call.run_id = "run";
  return call;
}

// Tier and capabilities are passed separately, so a test can pair a tier with an altered
// capability set, as the gate and risk floor tests do.
persona::Context Persona(std::string_view tier, const persona::CapabilitySet& caps) {
  persona::Context p;
  p.tier = tier;
  p.persona_id = "p-1";
  p.channel_type = "telegram";
  p.account_id = "acct";
  p.sender_id = "42";
  p.capabilities = caps;
  return p;
}

Context WithPersona(const persona::Context& p) {
  return runctx::WithPersonaContext(Context::Background(), p);
}

// --- persona gate ---------------------------------------------------------

class StubToolkit final : public ToolkitLookup {
 public:
  std::optional<llm::tools::PlatformToolDef> Get(std::string_view name) const override {
    // Any other name is unknown, which sends the stage down its path with an empty definition.
    if (name != "recall") return std::nullopt;
    return llm::tools::PlatformToolDef{.name = "recall", .description = "d", .grantable_to_audience = true};
  }
};

TEST(PersonaGateStageTest, PassesWithoutPersonaAndAsksTheGate) {
  persona::Gate gate = persona::NewGate(nullptr, nullptr);
  StubToolkit toolkit;
  PersonaGateStage stage(gate, &toolkit);

  CallContext call = Call("write_file");
  EXPECT_THAT(stage.Execute(Context::Background(), call), testing::IsOk());
  EXPECT_THAT(stage.Execute(WithPersona(Persona(persona::kTierOwner, persona::OwnerCapabilities())), call),
              testing::IsOk());

  // An audience sender: a tool unknown to the toolkit has an empty
  // definition, which grants nothing to the audience.
  persona::CapabilitySet granted = persona::AudienceCapabilities();
  // Both tools are on the allow list, so the refusal of "write_file" must come from its missing
  // definition and not from the policy.
  granted.tool_policy.allow = {"recall", "write_file"};
  const Context audience = WithPersona(Persona(persona::kTierAudience, granted));
  Status s = stage.Execute(audience, call);
  EXPECT_THAT(s, testing::ErrorIs(loop::kErrPersonaDenied));
  // Stops the test here if the call passed, as the next line reads the error.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "tool denied by persona tier\ntool \"write_file\" is not grantable to audience");

  // Same persona and policy as above; only the definition differs, as the toolkit knows this tool
  // and marks it grantable.
  CallContext recall = Call("recall");
  EXPECT_THAT(stage.Execute(audience, recall), testing::IsOk());

  // Plugin tools never reach the audience.
  recall.source = "plugin";
  // This call passed a moment ago, so the changed source alone accounts for the refusal.
  EXPECT_THAT(stage.Execute(audience, recall), testing::ErrorIs(loop::kErrPersonaDenied));
}

TEST(PersonaGateStageTest, RevocationEndsWithItsOwnError) {
  persona::InMemoryStore store;  // the operator's persona is gone
  persona::Resolver resolver(store, nullptr);
  persona::Gate gate = persona::NewGate(&resolver, nullptr);
  // No toolkit here: the stage must still ask the gate, with an empty definition.
  PersonaGateStage stage(gate, nullptr);
  CallContext call = Call("read_file");
  Status s =
      stage.Execute(WithPersona(Persona(persona::kTierOperator, persona::OperatorCapabilities())), call);
  EXPECT_THAT(s, testing::ErrorIs(loop::kErrPersonaRevoked));
  // The two refusals exclude each other, so code that looks for a denial does not catch a
  // revocation by accident.
  EXPECT_FALSE(Is(s.error(), loop::kErrPersonaDenied));
}

// --- judge ----------------------------------------------------------------

class FakeJudge final : public judge::Judge {
 public:
  // Stores the request before looking at the scripted error, so failed reviews are counted too.
  // The lock is needed because the concurrency test calls this from eight threads.
  Result<judge::Verdict> Review(const Context&, const judge::ReviewRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (error_) return Fail(*error_);
    return judge::Verdict{.decision = decision_, .reason = "because", .confidence = 0.8, .cached = cached_};
  }
  // Clears a scripted failure, so the latest of Answer and FailWith decides what Review does.
  void Answer(std::string decision, bool cached = false) {
    std::lock_guard lock(mu_);
    decision_ = std::move(decision);
    cached_ = cached;
    error_.reset();
  }
  void FailWith(std::string message) {
    std::lock_guard lock(mu_);
    error_ = Error(std::move(message));
  }
  // Returns a copy taken under the lock. A reference to an element of it dies with the temporary,
  // so tests copy what they want to keep.
  std::vector<judge::ReviewRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  // Approval is the default, so tests that care only about requests or memory need no script.
  std::string decision_ = "approve";
  bool cached_ = false;
  // While set, each review fails with it; `decision_` and `cached_` are then ignored.
  std::optional<Error> error_;
  std::vector<judge::ReviewRequest> requests_;
};

// Takes events until none is waiting, so a second call returns only what came since the first.
// std::get throws on another payload type, which is why the subscription must be limited to judge
// decisions.
std::vector<events::JudgeDecisionPayload> Drain(events::Subscription& sub) {
  std::vector<events::JudgeDecisionPayload> out;
  while (std::optional<events::Event> e = sub.TryReceive()) {
    out.push_back(std::get<events::JudgeDecisionPayload>(e->payload));
  }
  return out;
}

TEST(JudgeStageTest, ReviewsOnlyRiskyCalls) {
  FakeJudge judge;
  events::Bus bus;
  auto sub = bus.Subscribe({events::kJudgeDecision});
  JudgeStage stage(&judge, &bus);
  const Context ctx = Context::Background();

  // The missing level and the unknown word "bogus" must count as below "high", just like the two
  // real low levels.
  for (const char* risk : {"", "low", "medium", "bogus"}) {
    CallContext call = Call("tool", risk);
    EXPECT_THAT(stage.Execute(ctx, call), testing::IsOk()) << risk;
  }
  EXPECT_THAT(judge.requests(), IsEmpty());

  CallContext high = Call("dangerous_echo", "high", {{"message", "x"}});
  high.redacted_args = R"({"message":"x"})";
  // The conversation is handed over through the context alone; the call itself carries none of it.
  EXPECT_THAT(stage.Execute(runctx::WithContextMessages(ctx, {{"user", "please"}}), high), testing::IsOk());
  ASSERT_EQ(judge.requests().size(), 1u);
  // Copied out, because the vector returned by requests() is gone at the end of this statement.
  const judge::ReviewRequest r = judge.requests()[0];
  EXPECT_EQ(r.session_id, "sess");
  EXPECT_EQ(r.tool_name, "dangerous_echo");
  EXPECT_EQ(r.tool_description, "dangerous_echo does things");
  EXPECT_EQ(r.risk_level, "high");
  EXPECT_EQ(r.args_redacted, R"({"message":"x"})");
  EXPECT_THAT(r.context, ElementsAre(judge::ContextMessage{"user", "please"}));
  // First review of the session, so there is nothing to remember yet; the call's own verdict is
  // added only afterwards.
  EXPECT_THAT(r.prior_decisions, IsEmpty());
  // The stage does not fill this field, so the judge sees its default.
  EXPECT_EQ(r.requested_by, "");

  std::vector<events::JudgeDecisionPayload> events = Drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tool_name, "dangerous_echo");
  EXPECT_EQ(events[0].decision, "approve");
  EXPECT_EQ(events[0].reason, "because");
  EXPECT_DOUBLE_EQ(events[0].confidence, 0.8);

  // No arguments: no summary handed over.
  CallContext bare = Call("dangerous_echo", "high");
  // A decoy: the stage builds its summary from `args`, which are null here, so this "{}" must not
  // reach the judge.
  bare.redacted_args = "{}";
  ASSERT_THAT(stage.Execute(ctx, bare), testing::IsOk());
  EXPECT_EQ(judge.requests().back().args_redacted, "");
}

TEST(JudgeStageTest, NoJudgeOrApprovedCallPasses) {
  // The highest level, so a pass cannot be explained by low risk.
  CallContext call = Call("run_command", "critical");
  JudgeStage none(nullptr, nullptr);
  EXPECT_THAT(none.Execute(Context::Background(), call), testing::IsOk());

  FakeJudge judge;
  events::Bus bus;
  auto sub = bus.Subscribe({events::kJudgeDecision});
  JudgeStage stage(&judge, &bus);
  EXPECT_THAT(stage.Execute(runctx::AddEscalationApproved(Context::Background()), call), testing::IsOk());
  // An approved call leaves nothing behind: no request, no event and no remembered verdict.
  EXPECT_THAT(judge.requests(), IsEmpty());
  EXPECT_FALSE(sub->TryReceive());
  EXPECT_EQ(stage.SessionCountForTest(), 0u);
}

TEST(JudgeStageTest, PersonaRiskFloorRaisesTheRisk) {
  FakeJudge judge;
  JudgeStage stage(&judge, nullptr);
  CallContext call = Call("echo", "low");
  // An escalation, so the outcome also shows whether the judge was asked; an approval would look
  // the same as a call that was never reviewed.
  judge.Answer("escalate");
  Status s =
      stage.Execute(WithPersona(Persona(persona::kTierAudience, persona::AudienceCapabilities())), call);
  // error() is read only on a failed status. A call that passed gives null, which the assertion
  // below reports.
  const loop::EscalationRequired* demand = s ? nullptr : loop::AsEscalationRequired(s.error());
  ASSERT_NE(demand, nullptr);
  // The demand carries the raised risk and not the tool's own "low".
  EXPECT_EQ(demand->risk_level, "high");
  EXPECT_TRUE(demand->escalate_to_owner);
  EXPECT_EQ(demand->reason, "because");
  EXPECT_DOUBLE_EQ(demand->confidence, 0.8);
  EXPECT_EQ(judge.requests().back().risk_level, "high");

  // A floor that is not a risk level is ignored.
  persona::CapabilitySet odd = persona::OperatorCapabilities();
  // With this floor ignored the risk stays "low". The judge still answers "escalate", so the call
  // can pass only by not being asked, and the request count stays at 1.
  odd.judge_policy.risk_floor = "extreme";
  EXPECT_THAT(stage.Execute(WithPersona(Persona(persona::kTierOperator, odd)), call), testing::IsOk());
  EXPECT_EQ(judge.requests().size(), 1u);
}

TEST(JudgeStageTest, TurnsVerdictsIntoOutcomes) {
  // A row with `denial` set expects that sentinel, else a non-empty `escalation` expects a demand
  // with that reason. With neither, the call must pass.
  struct Case {
    std::string name, risk, decision;
    const Sentinel* denial;  // the error, when a denial
    std::string escalation;  // the demand's reason, when an escalation
  };
  const Case cases[] = {
      {"approve high", "high", "approve", nullptr, ""},
      {"approve critical escalates", "critical", "approve", nullptr, "critical risk requires user approval"},
      {"escalate", "high", "escalate", nullptr, "because"},
      {"deny", "critical", "deny", &loop::kErrToolDenied, ""},
      {"unknown decision denies", "high", "maybe", &loop::kErrToolDenied, ""},
      {"letter case matters", "high", "Approve", &loop::kErrToolDenied, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new judge and stage for each row: the counts at the end of the loop hold only when the
    // memory starts empty.
    FakeJudge judge;
    judge.Answer(c.decision);
    JudgeStage stage(&judge, nullptr);
    CallContext call = Call("t", c.risk);
    Status s = stage.Execute(Context::Background(), call);
    if (c.denial != nullptr) {
      EXPECT_THAT(s, testing::ErrorIs(*c.denial));
    } else if (!c.escalation.empty()) {
      ASSERT_FALSE(s);
      const loop::EscalationRequired* demand = loop::AsEscalationRequired(s.error());
      ASSERT_NE(demand, nullptr);
      EXPECT_EQ(demand->reason, c.escalation);
      // For the approved critical call the demand must say "critical", for the escalated one
      // "high", both equal to the row's risk.
      EXPECT_EQ(demand->risk_level, c.risk);
      EXPECT_EQ(s.error().message(), "escalation required: " + c.escalation);
    } else {
      EXPECT_THAT(s, testing::IsOk());
    }
    // Every verdict is remembered as the judge gave it.
    CallContext next = Call("t", c.risk);
    (void)stage.Execute(Context::Background(), next);
    // The second call shows the first one's verdict to the judge, so two requests and one earlier
    // decision are expected. For the approved critical row that decision is "approve", although
    // the stage's outcome was an escalation.
    ASSERT_EQ(judge.requests().size(), 2u);
    ASSERT_EQ(judge.requests()[1].prior_decisions.size(), 1u);
    EXPECT_EQ(judge.requests()[1].prior_decisions[0].decision, c.decision);
  }
}

TEST(JudgeStageTest, FailingReviewEscalatesAndIsNotRemembered) {
  FakeJudge judge;
  judge.FailWith("provider down");
  events::Bus bus;
  auto sub = bus.Subscribe({events::kJudgeDecision});
  JudgeStage stage(&judge, &bus);
  CallContext call = Call("write_file", "high");
  Status s = stage.Execute(Context::Background(), call);
  ASSERT_FALSE(s);
  const loop::EscalationRequired* demand = loop::AsEscalationRequired(s.error());
  ASSERT_NE(demand, nullptr);
  EXPECT_EQ(demand->reason, "judge unavailable: provider down");
  // The judge gave no verdict, so the demand claims no confidence.
  EXPECT_EQ(demand->confidence, 0);
  // The session is not even created, so an outage does not take a place in the memory or push out
  // another session.
  EXPECT_EQ(stage.SessionCountForTest(), 0u);
  std::vector<events::JudgeDecisionPayload> events = Drain(*sub);
  // The failure is still published, as the escalation it led to.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].decision, "escalate");
  EXPECT_EQ(events[0].reason, "judge unavailable: provider down");
  EXPECT_FALSE(events[0].cached);
}

TEST(JudgeStageTest, RemembersTheLatestTenVerdictsPerSession) {
  FakeJudge judge;
  JudgeStage stage(&judge, nullptr);
  // Twelve verdicts, "tool0" to "tool11", against the default limit of 10: the first two fall out
  // and "tool2" becomes the oldest.
  for (int i = 0; i < 12; ++i) {
    CallContext call = Call("tool" + std::to_string(i), "high");
    ASSERT_THAT(stage.Execute(Context::Background(), call), testing::IsOk());
  }
  // A thirteenth call, needed to see the memory. Its own verdict is stored after the request is
  // built, so it does not displace "tool2" in what the judge sees.
  CallContext call = Call("last", "high");
  ASSERT_THAT(stage.Execute(Context::Background(), call), testing::IsOk());
  const std::vector<judge::DecisionSummary> prior = judge.requests().back().prior_decisions;
  ASSERT_EQ(prior.size(), 10u);
  EXPECT_EQ(prior.front().tool_name, "tool2");  // oldest first
  EXPECT_EQ(prior.back().tool_name, "tool11");
}

TEST(JudgeStageTest, RemembersAtMostAThousandSessions) {
  FakeJudge judge;
  JudgeStage stage(&judge, nullptr);
  // Fills the memory exactly to its default limit with "s0" to "s999", without any eviction.
  for (int i = 0; i < 1000; ++i) {
    CallContext call = Call("t", "high");
    call.session_id = "s" + std::to_string(i);
    ASSERT_THAT(stage.Execute(Context::Background(), call), testing::IsOk());
  }
  EXPECT_EQ(stage.SessionCountForTest(), 1000u);
  CallContext again = Call("t", "high");
  // A known session: its second verdict joins the first and nobody is evicted.
  again.session_id = "s5";
  ASSERT_THAT(stage.Execute(Context::Background(), again), testing::IsOk());
  EXPECT_EQ(stage.SessionCountForTest(), 1000u);
  CallContext fresh = Call("t", "high");
  // The 1001st session replaces another one. The test does not say which, since the stage evicts
  // whatever its unordered map yields first.
  fresh.session_id = "new";
  ASSERT_THAT(stage.Execute(Context::Background(), fresh), testing::IsOk());
  EXPECT_EQ(stage.SessionCountForTest(), 1000u);
}

TEST(JudgeStageTest, MemoryHoldsUnderConcurrentReviews) {
  FakeJudge judge;
  // Room for 50 sessions while the calls use 80, so sessions are evicted and created again while
  // other threads read theirs.
  JudgeStage stage(&judge, nullptr, JudgeStageOptions{.max_decisions_per_session = 10, .max_sessions = 50});
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while earlier threads are still
      // running; the stage is the shared object under test.
      threads.emplace_back([&stage, t] {
        for (int i = 0; i < kCalls; ++i) {
          CallContext call = Call("t", "high");
          // Threads meet on the same sessions: thread 0 starts at 0 and thread 2 at 400 % 80 = 0,
          // while thread 1 starts at 200 % 80 = 40.
          call.session_id = "s" + std::to_string((t * kCalls + i) % 80);
          EXPECT_THAT(stage.Execute(Context::Background(), call), testing::IsOk());
        }
      });
    }
  }
  // All 1600 calls are risky, so each must have reached the judge, whatever happened to the memory
  // meanwhile.
  EXPECT_EQ(judge.requests().size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_LE(stage.SessionCountForTest(), 50u);
  // Checked on what the judge was shown, so no reader may have seen a session above its limit even
  // for a moment.
  for (const judge::ReviewRequest& r : judge.requests()) EXPECT_LE(r.prior_decisions.size(), 10u);
}

// --- redaction ------------------------------------------------------------

persona::RedactionPolicy Only(std::string_view step) {
  // Switches on one flag at most, so a row shows the effect of its step alone. A misspelt step
  // leaves all flags off, and a row that expects a change then fails.
  persona::RedactionPolicy p;
  p.strip_tool_metadata = step == "strip_tool_metadata";
  p.strip_error_internals = step == "strip_error_internals";
  p.strip_persona_ids = step == "strip_persona_ids";
  p.strip_identities = step == "strip_identities";
  return p;
}

TEST(RedactTest, EachStepReplacesItsPatterns) {
  struct Case {
    std::string name, step, input, want;
  };
  // The expected texts show where matches end. The function row keeps its closing quote and the
  // UUID row its full stop, since the patterns do not reach them. The thread trace gains a final
  // newline because the replacement brings its own, and in the stack trace row that newline stands
  // in for the one consumed.
  const Case cases[] = {
      {"tool call id", "strip_tool_metadata", "see tool_call_id: call_abc.x1 now",
       "see [tool reference redacted] now"},
      {"tool name after the word tool", "strip_tool_metadata", "used tool: read_file today",
       "used [tool reference redacted]_file today"},
      {"function name", "strip_tool_metadata", "function=\"web_search\"", "[tool reference redacted]\""},
      {"stack trace", "strip_error_internals",
       "oops\ngoroutine 7 [running]:\nmain.go:12 +0x1\n\tserver/x.go:40\ndone",
       "oops\n[internal error details redacted]\ndone"},
      {"thread trace at the end", "strip_error_internals", "Thread 2 (LWP 9):\n#0 f () at loop.cpp:88",
       "[internal error details redacted]\n"},
      {"connection string", "strip_error_internals", "dial postgres://u:p@h:5432/db failed",
       "dial [connection string redacted] failed"},
      {"database error to end of line", "strip_error_internals",
       "ERROR from database: relation missing\nnext", "ERROR from [internal error]\nnext"},
      {"long path", "strip_error_internals", "open /home/me/ws/file.txt:12 here",
       "open [path redacted] here"},
      {"short path kept", "strip_error_internals", "open /tmp/x here", "open /tmp/x here"},
      {"uuid", "strip_persona_ids", "id 123e4567-e89b-12d3-a456-426614174000.", "id [id redacted]."},
      {"persona field", "strip_persona_ids", "persona_tier=audience rest", "[persona info redacted] rest"},
      {"email", "strip_identities", "mail me@example.org now", "mail [email redacted] now"},
      {"owner identity", "strip_identities", "owner_chat_id: 99887 x", "[identity redacted] x"},
      {"sender id", "strip_identities", "sender_id=abc123 y", "[identity redacted] y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedactionOutcome out = Redact(c.input, Only(c.step));
    EXPECT_EQ(out.text, c.want);
    // The row with equal texts, the short path, must also report no applied step.
    if (c.input == c.want) {
      EXPECT_THAT(out.applied, IsEmpty());
    } else {
      EXPECT_THAT(out.applied, ElementsAre(c.step));
    }
  }
}

TEST(RedactionStageTest, AppliesThePersonasFlags) {
  events::Bus bus;
  auto sub = bus.Subscribe({events::kAudienceRedaction});
  RedactionStage stage(&bus);
  const std::string output = "reach boss@corp.io";

  CallContext plain = Call("recall");
  plain.result = output;
  ASSERT_THAT(stage.Execute(Context::Background(), plain), testing::IsOk());
  // Without a persona the address stays, though the same text is redacted below for the audience.
  EXPECT_EQ(plain.result, output);  // no persona: unchanged

  const Context audience = WithPersona(Persona(persona::kTierAudience, persona::AudienceCapabilities()));
  // Here the persona's flags are active but nothing matches. It runs before the leaking call, so
  // the check for no event cannot be confused by that call's event.
  CallContext clean = Call("recall");
  clean.result = "nothing to hide";
  ASSERT_THAT(stage.Execute(audience, clean), testing::IsOk());
  EXPECT_EQ(clean.result, "nothing to hide");
  EXPECT_FALSE(clean.GetMeta("redaction.applied").has_value());
  EXPECT_FALSE(sub->TryReceive());

  CallContext leaky = Call("recall");
  leaky.result = output;
  ASSERT_THAT(stage.Execute(audience, leaky), testing::IsOk());
  EXPECT_EQ(leaky.result, "reach [email redacted]");
  EXPECT_EQ(leaky.GetMeta("redaction.applied"), json(true));
  std::optional<events::Event> e = sub->TryReceive();
  ASSERT_TRUE(e);
  const auto& payload = std::get<events::AudienceRedactionPayload>(e->payload);
  EXPECT_EQ(payload.persona_id, "p-1");
  EXPECT_EQ(payload.tier, "audience");
  EXPECT_EQ(payload.tool_name, "recall");
  // Names the steps that changed the text and not the flags that were set.
  EXPECT_THAT(payload.fields_applied, ElementsAre("strip_identities"));
}

TEST(RedactionStageTest, SharedByConcurrentCalls) {
  RedactionStage stage(nullptr);
  // One context is shared by all threads, as is the process-wide pattern table; only the call is
  // made anew each time.
  const Context audience = WithPersona(Persona(persona::kTierAudience, persona::AudienceCapabilities()));
  // Mismatches are counted in the threads and asserted once after the join, so a broken run gives
  // one failure and not hundreds.
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // `t` is copied for the same reason as in the judge's concurrency test: the loop goes on
      // changing it.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          CallContext call = Call("recall");
          // Sets off two steps in one pass: the tool reference goes first, then the address. The
          // number differs per thread but vanishes with the address, so one expected text fits
          // all.
          call.result = "user" + std::to_string(t) + "@example.com said tool: exec";
          if (!stage.Execute(audience, call) ||
              call.result != "[email redacted] said [tool reference redacted]") {
            wrong.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ostrel::gateway::pipeline
