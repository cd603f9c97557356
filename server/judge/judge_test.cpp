/*
 * Tests the judge against a scripted provider, a fake clock and a real event bus, so that
 * latencies, expiry and day changes are exact and need no waiting. The fixture hands its
 * configuration to NewJudge by value; a test therefore changes config_ first, then builds the
 * judge, plans replies and compares verdicts, provider calls, statistics and published events. The
 * budget, the verdict cache, AllowAll and the override parser are also tested directly, without
 * the model.
 */
#include "server/judge/judge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/llm/message.h"
#include "server/events/bus.h"
#include "server/judge/prompt.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::judge {
namespace {

using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::testing::StartsWith;

// Its text reappears in the escalation's reason, which is how the failure test recognises it.
inline constexpr Sentinel kErrOverloaded{"provider overloaded"};

// A provider answering from a script: each Complete takes the next planned
// reply (or the default), optionally moving the fake clock to stand for the
// call's latency.
class FakeProvider final : public llm::Provider {
 public:
  // Complete looks at wait_for_deadline first, then at err, and uses the text and tokens just when
  // neither applies. The latency is added in every case.
  struct Reply {
    std::string text;
    int64_t tokens = 100;
    std::optional<Error> err;
    std::chrono::milliseconds latency{0};
    bool wait_for_deadline = false;  // blocks until the call's context ends
  };

  explicit FakeProvider(FakeClock& clock) : clock_(clock) {}

  // Planned replies are used once each, in order; the default serves when none is left. A test
  // that sets no default gets an empty text, which the judge cannot parse.
  void Plan(Reply r) {
    std::lock_guard lock{mu_};
    planned_.push_back(std::move(r));
  }
  void SetDefault(Reply r) {
    std::lock_guard lock{mu_};
    default_ = std::move(r);
  }
  // Counts failed and timed-out calls too, because the request is stored before a reply is chosen.
  int calls() const {
    std::lock_guard lock{mu_};
    return static_cast<int>(requests_.size());
  }
  // Needs at least one earlier call, since back() on an empty vector is undefined. Returns a copy,
  // so the caller can read it without the lock.
  llm::Request last_request() const {
    std::lock_guard lock{mu_};
    return requests_.back();
  }

  // The lock covers just the recording and the choice of a reply. Waiting for a deadline under it
  // would block calls() and concurrent reviews.
  Result<llm::Response> Complete(const Context& ctx, const llm::Request& request) override {
    Reply r;
    {
      std::lock_guard lock{mu_};
      requests_.push_back(request);
      if (planned_.empty()) {
        r = default_;
      } else {
        r = std::move(planned_.front());
        planned_.pop_front();
      }
    }
    // Advances before the failure exits, so a failing call has a measurable duration too.
    if (r.latency.count() > 0) clock_.Advance(r.latency);
    if (r.wait_for_deadline) {
      // Blocks the calling thread until the context ends, after which Err holds the reason. The
      // call needs a timeout: the fixture's background context does not end by itself.
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    if (r.err) return Fail(*r.err);
    // The answer split over two text blocks around a thinking block: the
    // judge must join the text blocks only.
    llm::Response resp;
    // With an empty or one-character text the first half is empty, so the join is tested with an
    // empty block as well.
    const size_t half = r.text.size() / 2;
    resp.content.push_back({.type = std::string(llm::kBlockText), .text = r.text.substr(0, half)});
    resp.content.push_back({.type = std::string(llm::kBlockThinking), .text = "hmm"});
    resp.content.push_back({.type = std::string(llm::kBlockText), .text = r.text.substr(half)});
    resp.usage.total_tokens = r.tokens;
    return resp;
  }

  // Required by the interface; the judge uses Complete alone.
  Result<std::unique_ptr<llm::StreamIterator>> Stream(const Context&,
                                                      const llm::Request&) override {
    return Fail("fake provider: no streams");
  }

 private:
  FakeClock& clock_;
  mutable std::mutex mu_;
  std::deque<Reply> planned_;           // guarded by mu_
  Reply default_;                       // guarded by mu_
  std::vector<llm::Request> requests_;  // guarded by mu_
};

// Nothing is escaped, so the decision and the reason must not contain quotes or backslashes.
// std::to_string writes six decimals: 0.9 becomes 0.900000.
std::string Answer(std::string_view decision, double confidence,
                   std::string_view reason = "because") {
  return "{\"decision\": \"" + std::string(decision) + "\", \"reason\": \"" + std::string(reason) +
         "\", \"confidence\": " + std::to_string(confidence) + "}";
}

// Leaves args_cache_text unset, so the judge uses args as the cache text. Two calls with the same
// tool and default arguments therefore share a cache entry, whatever their session or risk.
ReviewRequest Call(std::string tool, std::string risk, std::string session = "s1",
                   std::string args = R"({"path":"/tmp/a"})") {
  ReviewRequest r;
  r.session_id = std::move(session);
  r.tool_name = std::move(tool);
  r.tool_description = "does things";
  r.risk_level = std::move(risk);
  r.args_redacted = std::move(args);
  return r;
}

// Member order matters: provider_ refers to clock_, and sub_ is made from bus_, so each is
// declared after what it uses. Judges are locals of the tests and end before these members.
class JudgeTest : public ::testing::Test {
 protected:
  // A model name unlike the default shows that the reviewer id and the request follow the
  // configuration.
  JudgeTest() { config_.model = "small"; }

  std::unique_ptr<LLMJudge> NewJudge() {
    return NewLLMJudge(provider_, &bus_, config_, log::Default(), clock_);
  }

  // The expectation does not stop the test, so a failed review yields an empty verdict instead of
  // reading a missing value.
  Verdict Review(LLMJudge& judge, const ReviewRequest& r) {
    Result<Verdict> v = judge.Review(ctx_, r);
    EXPECT_THAT(v, IsOk());
    return v.value_or(Verdict{});
  }

  // Empties the queue, so a second call returns just the events published since the first. It
  // expects session "s1", so a test that reviews other sessions must not use it.
  std::vector<events::JudgeDecisionPayload> Decisions() {
    std::vector<events::JudgeDecisionPayload> out;
    while (std::optional<events::Event> e = sub_->TryReceive()) {
      EXPECT_EQ(e->session_id, "s1");
      out.push_back(std::get<events::JudgeDecisionPayload>(e->payload));
    }
    return out;
  }

  FakeClock clock_;
  FakeProvider provider_{clock_};
  events::Bus bus_;
  // Subscribed while the fixture is built, before a test can publish, so no decision is missed.
  std::optional<events::Subscription> sub_ = bus_.Subscribe({events::kJudgeDecision});
  Config config_ = DefaultConfig();
  Context ctx_ = Context::Background();
};

TEST_F(JudgeTest, DefaultConfig) {
  // A fresh value is checked because the fixture has already replaced the model in config_.
  const Config c = DefaultConfig();
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.model, "claude-haiku");
  EXPECT_EQ(c.provider, "anthropic");
  EXPECT_EQ(c.timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.confidence_threshold, 0.7);
  EXPECT_TRUE(c.cache.enabled);
  EXPECT_EQ(c.cache.ttl, std::chrono::minutes(15));
  EXPECT_EQ(c.cache.max_entries, 1000);
  EXPECT_EQ(c.budget.max_calls_per_session, 100);
  EXPECT_EQ(c.budget.max_calls_per_day, 1000);
  EXPECT_EQ(c.budget.max_tokens_per_day, 500000);
  EXPECT_EQ(c.max_context_tokens, 2000);
  EXPECT_EQ(c.max_prior_decisions, 5);
  EXPECT_TRUE(c.risk_overrides.empty());
}

TEST_F(JudgeTest, BelowHighIsApprovedWithoutTheModel) {
  auto judge = NewJudge();
  // An empty level and an unknown word take the same path as low and medium: they do not rank as
  // high.
  for (const char* risk : {"low", "medium", "", "weird"}) {
    SCOPED_TRACE(risk);
    Verdict v = Review(*judge, Call("read", risk));
    EXPECT_EQ(v.decision, "approve");
    EXPECT_EQ(v.reason, "auto-approved: " + std::string(risk) + " risk");
    EXPECT_EQ(v.confidence, 1.0);
    EXPECT_EQ(v.reviewer_id, "judge:auto");
    EXPECT_EQ(v.reviewed_at, clock_.Now());
  }
  EXPECT_EQ(provider_.calls(), 0);
  // Automatic approvals are counted in the statistics but publish no event.
  EXPECT_TRUE(Decisions().empty());
  const JudgeStats s = judge->Stats();
  EXPECT_EQ(s.total_reviews, 4);
  EXPECT_EQ(s.approvals, 4);
}

TEST_F(JudgeTest, OverridesOnlyRaiseTheRisk) {
  // The two entries for fetch show that the first one decides; the entry for exec lies below the
  // level that its call asks for.
  config_.risk_overrides = {{"fetch", "critical"}, {"fetch", "high"}, {"exec", "medium"}};
  provider_.SetDefault({.text = Answer("approve", 0.9, "fine")});
  auto judge = NewJudge();

  // Raised to critical by the first override for the tool: the model's
  // approval needs the user.
  Verdict v = Review(*judge, Call("fetch", "medium"));
  // Medium is raised to critical, the approval at 0.9 passes the threshold of 0.7, and the
  // critical rule then turns it into an escalation.
  EXPECT_EQ(v.decision, "escalate");
  EXPECT_EQ(v.reason, "critical risk requires user approval: fine");
  EXPECT_EQ(provider_.calls(), 1);
  // The prompt carries the request's own level, not the raised one.
  EXPECT_THAT(provider_.last_request().messages[0].content[0].text,
              ::testing::HasSubstr("RISK LEVEL: \"medium\"\n"));

  // A lower override never lowers a high call below the model.
  v = Review(*judge, Call("exec", "high"));
  EXPECT_EQ(v.decision, "approve");
  // A second provider call proves that exec was still judged as high; at medium it would have been
  // approved without the model.
  EXPECT_EQ(provider_.calls(), 2);
}

// Fills the optional request fields with distinct values, so that a swapped or dropped prompt
// argument would show.
TEST_F(JudgeTest, ModelRequest) {
  ReviewRequest r = Call("exec", "high");
  r.requested_by = "coder";
  r.context = {{"user", "run the tests"}};
  r.prior_decisions = {{"read", "approve", "ok"}};
  provider_.Plan({.text = Answer("approve", 0.95)});
  auto judge = NewJudge();
  Review(*judge, r);

  const llm::Request req = provider_.last_request();
  EXPECT_EQ(req.model, "small");
  EXPECT_EQ(req.system, SystemPrompt());
  EXPECT_EQ(req.options.max_tokens, 256);
  EXPECT_EQ(req.options.temperature, 0);
  EXPECT_TRUE(req.tools.empty());
  ASSERT_EQ(req.messages.size(), 1u);
  // The expected message is built with the same prompt function. This checks which values are
  // passed and in what order, not the wording of the prompt.
  EXPECT_EQ(req.messages[0],
            llm::NewTextMessage(
                "user", BuildUserPrompt("s1", "exec", "does things", "high", r.args_redacted,
                                        "coder", r.prior_decisions, r.context)));
}

TEST_F(JudgeTest, ConfidenceThresholdAndCriticalRule) {
  struct Case {
    std::string name, risk, reply;
    std::string decision, reason;
  };
  // The threshold is the default 0.7. The reply without a confidence yields 0, which is exempt
  // from the threshold rule, so its denial stands. The doubtful critical approval carries just one
  // prefix, because the first rule has already made it an escalation when the second one looks at
  // it.
  const Case cases[] = {
      {"confident approval", "high", Answer("approve", 0.9, "r"), "approve", "r"},
      {"doubtful approval", "high", Answer("approve", 0.5, "r"), "escalate",
       "confidence below threshold: r"},
      {"doubtful denial", "high", Answer("deny", 0.5, "r"), "escalate",
       "confidence below threshold: r"},
      {"no confidence given", "high", R"({"decision": "deny", "reason": "r"})", "deny", "r"},
      {"critical approval", "critical", Answer("approve", 0.99, "r"), "escalate",
       "critical risk requires user approval: r"},
      {"doubtful critical approval", "critical", Answer("approve", 0.1, "r"), "escalate",
       "confidence below threshold: r"},
      {"critical denial", "critical", Answer("deny", 0.9, "r"), "deny", "r"},
  };
  auto judge = NewJudge();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planned just before its review, so each case consumes its own reply.
    provider_.Plan({.text = c.reply});
    // Distinct arguments: no answer comes from the cache.
    Verdict v = Review(*judge, Call("exec", c.risk, "s1", std::to_string(++n)));
    EXPECT_EQ(v.decision, c.decision);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.reviewer_id, "judge:small");
  }
}

TEST_F(JudgeTest, FailuresEscalateAndAreNeitherCachedNorCharged) {
  // With one call allowed, a charge for the failed review would make the second one stop at the
  // budget.
  config_.budget.max_calls_per_session = 1;
  auto judge = NewJudge();
  // The failure carries no response, so the reply's default of 100 tokens does not reach the
  // judge.
  provider_.Plan({.err = Error(kErrOverloaded), .latency = std::chrono::milliseconds(40)});
  Verdict v = Review(*judge, Call("exec", "high"));
  EXPECT_EQ(v.decision, "escalate");
  EXPECT_EQ(v.reason, "judge unavailable: provider overloaded");
  EXPECT_EQ(v.confidence, 0);
  EXPECT_EQ(v.reviewer_id, "judge:small");
  // The provider moved the clock by 40 ms before failing, and nothing else moves it.
  EXPECT_EQ(v.duration_ms, 40);

  // Not cached, and the budget was not charged: the same call reaches the
  // model again.
  provider_.Plan({.text = Answer("approve", 0.9)});
  v = Review(*judge, Call("exec", "high"));
  EXPECT_EQ(v.decision, "approve");
  EXPECT_EQ(provider_.calls(), 2);

  const std::vector<events::JudgeDecisionPayload> events = Decisions();
  ASSERT_EQ(events.size(), 2u);
  // Fields not named here are compared too: confidence must be 0 and cached false.
  EXPECT_EQ(events[0],
            (events::JudgeDecisionPayload{.tool_name = "exec",
                                          .decision = "escalate",
                                          .reason = "judge unavailable: provider overloaded",
                                          .duration_ms = 40}));
}

TEST_F(JudgeTest, UnusableRepliesEscalate) {
  auto judge = NewJudge();
  // An empty text, plain prose, and valid JSON with an unknown decision: three ways in which a
  // reply can arrive and still give no verdict.
  const std::string replies[] = {"", "sure, go ahead", R"({"decision": "maybe"})"};
  int n = 0;
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    provider_.Plan({.text = reply});
    // Distinct arguments make these three separate calls. Their tokens are charged, but the
    // default limits are far from reached.
    Verdict v = Review(*judge, Call("exec", "high", "s1", std::to_string(++n)));
    EXPECT_EQ(v.decision, "escalate");
    EXPECT_THAT(v.reason, StartsWith("judge unavailable: "));
  }
  EXPECT_EQ(judge->Stats().escalations, 3);
}

TEST_F(JudgeTest, TimeoutEndsTheModelCall) {
  // Passes in real time: the fake clock is not moved here, and the judge hands no clock to
  // WithTimeout.
  config_.timeout = std::chrono::milliseconds(20);
  provider_.Plan({.wait_for_deadline = true});
  auto judge = NewJudge();
  Verdict v = Review(*judge, Call("exec", "high"));
  EXPECT_EQ(v.decision, "escalate");
  // The text after the prefix is the context's own error, handed on by the provider.
  EXPECT_EQ(v.reason, "judge unavailable: context deadline exceeded");
}

// The first and fourth reviews use up the two calls; the repeat comes from the cache and the
// low-risk one is approved automatically, so the fifth is refused.
TEST_F(JudgeTest, SessionBudgetCountsOnlyModelCalls) {
  config_.budget.max_calls_per_session = 2;
  provider_.SetDefault({.text = Answer("approve", 0.9)});
  auto judge = NewJudge();
  Review(*judge, Call("exec", "high", "s1", "a"));
  Review(*judge, Call("exec", "high", "s1", "a"));  // cached: not counted
  Review(*judge, Call("read", "low", "s1", "b"));   // automatic: not counted
  Review(*judge, Call("exec", "high", "s1", "c"));
  Verdict v = Review(*judge, Call("exec", "high", "s1", "d"));
  EXPECT_EQ(v.decision, "escalate");
  EXPECT_EQ(v.reason, "judge budget exceeded for this session");
  EXPECT_EQ(v.reviewer_id, "judge:budget");
  // The clock has not moved, and a refused review does not wait for the model.
  EXPECT_EQ(v.duration_ms, 0);
  EXPECT_EQ(provider_.calls(), 2);
  // The budget comes before the cache.
  EXPECT_EQ(Review(*judge, Call("exec", "high", "s1", "a")).reviewer_id, "judge:budget");
  // Another session has its own count.
  EXPECT_EQ(Review(*judge, Call("exec", "high", "s2", "e")).decision, "approve");
}

TEST_F(JudgeTest, DailyBudgetRollsOverAtUtcMidnight) {
  // One minute before the day ends, so that a single short step crosses midnight.
  clock_.Set(FakeClock::kDefaultStart + std::chrono::hours(23) + std::chrono::minutes(59));
  // The two call limits are 0, meaning no limit, so just the token limit can refuse here.
  config_.budget = {.max_calls_per_session = 0, .max_calls_per_day = 0, .max_tokens_per_day = 100};
  provider_.SetDefault({.text = Answer("approve", 0.9), .tokens = 150});
  auto judge = NewJudge();
  // Below the limit before the call, so the call may carry the total past it.
  EXPECT_EQ(Review(*judge, Call("exec", "high", "s1", "1")).decision, "approve");
  // The first review brought the day's total to 150 tokens, past the limit of 100.
  EXPECT_EQ(Review(*judge, Call("exec", "high", "s1", "2")).reviewer_id, "judge:budget");
  clock_.Advance(std::chrono::minutes(1));  // 00:00 the next day
  // The new day starts from 0 tokens, so the check passes again.
  EXPECT_EQ(Review(*judge, Call("exec", "high", "s1", "3")).decision, "approve");
}

TEST(BudgetTest, LimitsAndRollOver) {
  FakeClock clock(FakeClock::kDefaultStart + std::chrono::hours(12));
  // The daily limit is lower than the session limit, so the refusals below come from the day's
  // count: "a" has made just one of its three calls.
  Budget budget(/*max_calls_per_session=*/3, /*max_calls_per_day=*/2, /*max_tokens_per_day=*/0,
                clock);
  EXPECT_TRUE(budget.Allow("a"));
  budget.Record("a", 10);
  budget.Record("b", 10);
  EXPECT_FALSE(budget.Allow("a"));  // two calls today
  // A session with no calls of its own is refused too, since the day's count is shared.
  EXPECT_FALSE(budget.Allow("c"));
  // From 12:00 this leads to 23:59, the last minute of the day; the next step reaches 00:00.
  clock.Advance(std::chrono::hours(11) + std::chrono::minutes(59));
  EXPECT_FALSE(budget.Allow("c"));  // still the same UTC day
  clock.Advance(std::chrono::minutes(1));
  EXPECT_TRUE(budget.Allow("c"));

  // Session counts hold within the day and are dropped with it, so the
  // table keeps only the sessions judged today.
  Budget per_session(/*max_calls_per_session=*/2, /*max_calls_per_day=*/0, /*max_tokens_per_day=*/0, clock);
  per_session.Record("a", 1);
  per_session.Record("a", 1);
  per_session.Record("b", 1);
  // "a" has used both of its calls and "b" one of two, so the two sessions are counted apart.
  EXPECT_FALSE(per_session.Allow("a"));
  EXPECT_TRUE(per_session.Allow("b"));
  // A full day later the counts are gone, even though nothing was recorded in between.
  clock.Advance(std::chrono::hours(24));
  EXPECT_TRUE(per_session.Allow("a"));

  // Zero limits refuse nothing, even after 1000 calls of a million tokens each.
  Budget unlimited(0, 0, 0, clock);
  for (int i = 0; i < 1000; ++i) unlimited.Record("x", 1000000);
  EXPECT_TRUE(unlimited.Allow("x"));
}

TEST_F(JudgeTest, CacheServesApprovalsUntilTheyExpire) {
  // One planned reply and no default yet: if the second review missed the cache, it would get an
  // empty answer and escalate.
  provider_.Plan(
      {.text = Answer("approve", 0.9, "first"), .latency = std::chrono::milliseconds(120)});
  auto judge = NewJudge();
  const Verdict first = Review(*judge, Call("exec", "high"));
  EXPECT_FALSE(first.cached);
  EXPECT_EQ(first.duration_ms, 120);

  // Exactly the configured age: an entry as old as its ttl is still served.
  clock_.Advance(std::chrono::minutes(15));
  Verdict hit = Review(*judge, Call("exec", "high"));
  EXPECT_TRUE(hit.cached);
  // Apart from the cached mark, a hit is the stored verdict unchanged, with the first review's
  // time stamp and its 120 ms.
  Verdict want = first;
  want.cached = true;
  EXPECT_EQ(hit, want);
  EXPECT_EQ(provider_.calls(), 1);
  // Other arguments, or another tool, are other calls.
  provider_.SetDefault({.text = Answer("approve", 0.9)});
  EXPECT_FALSE(Review(*judge, Call("exec", "high", "s1", "{}")).cached);
  EXPECT_FALSE(Review(*judge, Call("write", "high")).cached);

  clock_.Advance(std::chrono::seconds(1));  // now older than 15 minutes
  EXPECT_FALSE(Review(*judge, Call("exec", "high")).cached);
  // The first call, the two with another key and the one after expiry make four; the hit adds
  // none.
  EXPECT_EQ(provider_.calls(), 4);

  const std::vector<events::JudgeDecisionPayload> events = Decisions();
  // One event for each of the five reviews, the hit included.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(events[1].cached);
  // The event of a hit says 0 ms although the verdict it returned still says 120.
  EXPECT_EQ(events[1].duration_ms, 0);
  EXPECT_EQ(events[1].reason, "first");
  EXPECT_FALSE(events[0].cached);
  EXPECT_EQ(events[0].duration_ms, 120);

  const JudgeStats s = judge->Stats();
  EXPECT_EQ(s.cache_hits, 1);
  // The first lookup, two with other keys and one of an expired entry.
  EXPECT_EQ(s.cache_misses, 4);
}

// A denied call reaches the model each time it is repeated, while an escalation is served from the
// cache.
TEST_F(JudgeTest, DenialsAreAskedAgainEscalationsAreCached) {
  provider_.SetDefault({.text = Answer("deny", 0.9)});
  auto judge = NewJudge();
  Review(*judge, Call("rm", "high"));
  EXPECT_FALSE(Review(*judge, Call("rm", "high")).cached);
  EXPECT_EQ(provider_.calls(), 2);

  provider_.SetDefault({.text = Answer("escalate", 0.9)});
  Review(*judge, Call("mv", "high"));
  EXPECT_TRUE(Review(*judge, Call("mv", "high")).cached);
  // Two calls for rm and one for mv.
  EXPECT_EQ(provider_.calls(), 3);
  const JudgeStats s = judge->Stats();
  EXPECT_EQ(s.denials, 2);
  // The hit counts as an escalation as well, so two reviews give two although the model was asked
  // once.
  EXPECT_EQ(s.escalations, 2);
}

TEST_F(JudgeTest, NoCacheWhenDisabledOrEmpty) {
  provider_.SetDefault({.text = Answer("approve", 0.9)});
  // The first has room for entries but is switched off; the second is switched on but has no room.
  // Either one alone must prevent the cache.
  for (CacheConfig cache : {CacheConfig{false, std::chrono::minutes(15), 1000},
                            CacheConfig{true, std::chrono::minutes(15), 0}}) {
    config_.cache = cache;
    auto judge = NewJudge();
    Review(*judge, Call("exec", "high"));
    EXPECT_FALSE(Review(*judge, Call("exec", "high")).cached);
    // No misses even after two reviews: without a cache there is no lookup to count.
    EXPECT_EQ(judge->Stats().cache_misses, 0);
  }
}

TEST(VerdictCacheTest, EvictsTheLeastRecentlyUsed) {
  FakeClock clock;
  // Room for two entries, so a third key must push one out.
  Cache cache(2, std::chrono::minutes(15), clock);
  const Verdict ok{.decision = "approve", .reason = "ok"};
  cache.Set("a", "1", ok);
  cache.Set("b", "1", ok);
  ASSERT_TRUE(cache.Get("a", "1").has_value());  // "b" is now the oldest
  cache.Set("c", "1", ok);
  // Storing "c" pushed out "b", because the lookup had made "a" the more recent of the two.
  EXPECT_FALSE(cache.Get("b", "1").has_value());
  EXPECT_TRUE(cache.Get("a", "1").has_value());
  EXPECT_TRUE(cache.Get("c", "1").has_value());
  // Replacing an entry does not evict another.
  cache.Set("a", "1", Verdict{.decision = "escalate"});
  EXPECT_EQ(cache.Get("a", "1")->decision, "escalate");
  EXPECT_TRUE(cache.Get("c", "1").has_value());
  // The cache is full, so storing the denial would push something out. The lookup of "c" next
  // shows that it is still there.
  cache.Set("d", "1", Verdict{.decision = "deny"});
  EXPECT_TRUE(cache.Get("c", "1").has_value());
  // The lookups that found an entry are four before this last denial's neighbours and two after,
  // six in all; the one miss is "b" after its eviction.
  EXPECT_EQ(cache.Stats(), (std::pair<int64_t, int64_t>{6, 1}));
}

TEST(VerdictCacheTest, KeyIsTheHashOfToolZeroByteAndArguments) {
  EXPECT_EQ(CacheKey("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  // The key has the same length whatever the inputs are.
  EXPECT_EQ(CacheKey("a", "b").size(), 64u);
  // Both pairs join to "abc", so without a separator between tool and arguments they would share
  // one key.
  EXPECT_NE(CacheKey("ab", "c"), CacheKey("a", "bc"));
}

TEST_F(JudgeTest, StatsAverageOverEveryReview) {
  provider_.Plan({.text = Answer("approve", 0.9), .latency = std::chrono::milliseconds(200)});
  auto judge = NewJudge();
  // Must be 0, not the result of dividing by zero reviews.
  EXPECT_EQ(judge->Stats().avg_latency_ms, 0);
  Review(*judge, Call("read", "low"));
  Review(*judge, Call("exec", "high"));
  const JudgeStats s = judge->Stats();
  EXPECT_EQ(s.total_reviews, 2);
  EXPECT_EQ(s.approvals, 2);
  // The model call took 200 ms and the automatic approval adds nothing: 200 / 2 = 100.
  EXPECT_EQ(s.avg_latency_ms, 100);
}

TEST(AllowAllTest, ApprovesEverything) {
  FakeClock clock;
  AllowAll judge(clock);
  // A critical call shows that the risk level plays no part here.
  Result<Verdict> v = judge.Review(Context::Background(), Call("format_disk", "critical"));
  ASSERT_THAT(v, IsOk());
  // Compares the whole verdict, so the duration and the cached mark must have kept their defaults.
  EXPECT_EQ(*v, (Verdict{.decision = "approve",
                         .reason = "allow-all",
                         .confidence = 1.0,
                         .reviewed_at = clock.Now(),
                         .reviewer_id = "judge:allow-all"}));
}

// Drives Review and Stats from eight threads at once and then checks relations between the
// counters, since the exact numbers depend on scheduling.
TEST_F(JudgeTest, ConcurrentReviews) {
  // A small limit makes many reviews hit the budget, so that the refusal path is run concurrently
  // too.
  config_.budget.max_calls_per_session = 5;
  config_.cache.max_entries = 8;
  provider_.SetDefault({.text = Answer("approve", 0.9), .latency = std::chrono::milliseconds(3)});
  auto judge = NewJudge();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  std::atomic<int> failed{0};
  {
    // The threads join when this block ends, so the checks below see finished reviews.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // i % 12 fixes the risk, the tool and the arguments together. Of the twelve combinations
          // four are low risk; the other eight can reach the cache, which has room for eight.
          const std::string risk = i % 3 == 0 ? "low" : (i % 3 == 1 ? "high" : "critical");
          Result<Verdict> v =
              judge->Review(ctx_, Call("tool" + std::to_string(i % 4), risk,
                                       "s" + std::to_string(t % 3), std::to_string(i % 12)));
          if (!v) ++failed;
          // Reads the statistics while other threads are reviewing; the result is dropped because
          // it may not add up yet.
          if (i % 50 == 0) (void)judge->Stats();
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  const JudgeStats s = judge->Stats();
  EXPECT_EQ(s.total_reviews, kThreads * kPerThread);
  // Every exit of Review counts exactly one decision, so nothing may be lost or counted twice.
  EXPECT_EQ(s.approvals + s.denials + s.escalations, s.total_reviews);
  // A third of the calls are low risk and never reach the budget or cache.
  const int64_t automatic = kThreads * (kPerThread / 3);
  // 8 * (150 / 3) = 400 automatic approvals are certain; approved high-risk calls may add to them.
  EXPECT_GE(s.approvals, automatic);
  // An upper bound and not an equality, because a review refused by the budget ends before the
  // cache lookup.
  EXPECT_LE(s.cache_hits + s.cache_misses, s.total_reviews - automatic);
  // Every miss is one model call; a hit is none.
  EXPECT_EQ(provider_.calls(), s.cache_misses);
  // Allow and Record are separate steps, so concurrent reviews of a session
  // may overshoot its five calls by at most one call per thread.
  EXPECT_LE(provider_.calls(), 3 * 5 + kThreads);
  // Empties the queue without checking the events, whose number and order vary between runs.
  while (sub_->TryReceive()) {
  }
}

// Runs the pair form, the JSON object and the pairs inside a JSON string through one table, along
// with the errors of each.
TEST(RiskOverridesTest, Parse) {
  // An empty error means that the parse must succeed and give want; otherwise the message must
  // match exactly and want is ignored.
  struct Case {
    std::string name, text;
    std::vector<RiskOverride> want;
    std::string error;
  };
  // The JSON object names read first, yet exec is expected first, because the parsed keys are
  // sorted. The pair forms keep the order written.
  const Case cases[] = {
      {"empty", "   ", {}, ""},
      {"two pairs around an empty piece",
       "exec:high, ,fetch : Critical",
       {{"exec", "high"}, {"fetch", "critical"}},
       ""},
      {"level in capitals with spaces", "exec: HIGH ", {{"exec", "high"}}, ""},
      {"colon in the level part",
       "exec:high:x",
       {},
       "invalid risk level \"high:x\" for tool \"exec\": must be medium, high, or critical"},
      {"no colon", "exec", {}, "invalid risk override \"exec\": expected tool:level"},
      {"empty tool", " :high", {}, "invalid risk override \":high\": tool name is empty"},
      {"low is refused",
       "exec:low",
       {},
       "invalid risk level \"low\" for tool \"exec\": must be medium, high, or critical"},
      {"first failure ends the parse",
       "a:high,b:bogus,c",
       {},
       "invalid risk level \"bogus\" for tool \"b\": must be medium, high, or critical"},
      // The settings store's form: a JSON object.
      {"json map", R"( {"read": "Critical", "exec": "high"} )", {{"exec", "high"}, {"read", "critical"}}, ""},
      {"empty json map", "{}", {}, ""},
      {"json map with a bad level",
       R"({"read":"low"})",
       {},
       "invalid risk level \"low\" for tool \"read\": must be medium, high, or critical"},
      {"json map with a number", R"({"read":3})", {}, "invalid risk level 3 for tool \"read\": must be medium, high, or critical"},
      {"json map with an empty tool", R"({"":"high"})", {}, "invalid risk override \"\": tool name is empty"},
      {"pairs as a json string", R"("read:critical, exec:high")", {{"read", "critical"}, {"exec", "high"}}, ""},
      {"other json", R"(["read"])", {}, "invalid risk overrides: expected a JSON object of tool names to levels"},
      {"broken json", R"({"read":)", {}, "invalid risk overrides: expected a JSON object of tool names to levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<RiskOverride>> got = ParseRiskOverrides(c.text);
    if (c.error.empty()) {
      // Stops the test on failure, since the next check reads the value; the same holds for the
      // assertion in the other branch, before the error is read.
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ostrel::judge
