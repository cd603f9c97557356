/*
 * Runs messages through PersonaRunner and ResolveSender against an in-memory persona store and
 * checks which tier each sender ends up with. The fixture stores one audience policy and one
 * operator persona, and Capture stands in as the inner runner, recording the persona context found
 * in each run. One test goes through a real queue, while the others call the runner or the
 * resolving functions directly. A store with failing sender lookups shows that the run then stops
 * before the inner runner.
 */
#include "server/gateway/sender/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "server/gateway/loop/runctx/runctx.h"
#include "server/persona/memory_store.h"
#include "testing/matchers.h"

namespace ostrel::gateway::sender {
namespace {

using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;

// Keeps the persona each run saw.
class Capture final : public queue::TaskRunner {
 public:
  Status Run(const Context& ctx, domain::Task& task) override {
    std::lock_guard lock(mu_);
    const persona::Context* p = loop::runctx::PersonaContextFromContext(ctx);
    // The context is copied because the test reads it after the run has ended. A run without a
    // persona still gets an entry, an empty optional, so Saw can tell it from a run that did not
    // happen.
    seen_[task.message.body] = p == nullptr ? std::nullopt : std::optional<persona::Context>(*p);
    cv_.notify_all();
    return OkStatus();
  }
  std::optional<persona::Context> WaitFor(const std::string& body) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a run that finished earlier is found at once.
    // The wait's result is ignored because the lookup below settles it: nullopt means either no
    // run within ten seconds or a run without a persona.
    cv_.wait_for(lock, 10s, [&] { return seen_.contains(body); });
    auto it = seen_.find(body);
    return it == seen_.end() ? std::nullopt : it->second;
  }
  // Does not wait, so a false answer is conclusive only once Run has returned, as in the tests
  // that call the runner directly.
  bool Saw(const std::string& body) {
    std::lock_guard lock(mu_);
    return seen_.contains(body);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::optional<persona::Context>> seen_;
};

// A store whose sender lookups fail, as a database outage would.
class BrokenStore final : public persona::InMemoryStore {
 public:
  Result<persona::Persona> GetPersonaBySender(const ostrel::Context&, std::string_view, std::string_view,
                                              std::string_view) override {
    return Fail("persona pgstore: get by sender: connection refused");
  }
};

// The body doubles as the key under which Capture files the run, so messages within one test need
// distinct bodies.
domain::UnifiedMessage Telegram(std::string body, std::string sender, std::string chat) {
  return domain::UnifiedMessage{.body = std::move(body),
                                .channel = "telegram:main",
                                .metadata = {{"origin_sender_id", std::move(sender)},
                                             {"origin_chat_id", std::move(chat)}}};
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persona::AudiencePolicy policy{.channel_type = "telegram",
                                   .account_id = "telegram:main",
                                   .chat_id = "-100",
                                   .enabled = true,
                                   .memory_access = "read_only",
                                   .tool_overrides = R"({"allow":["web_search"]})"};
    ASSERT_THAT(store_.SetAudiencePolicy(ctx_, policy), IsOk());
    // Read after the save, since the initializer above sets no ID; the tests put it in scheduler
    // metadata and compare it with the resolved persona ID.
    policy_id_ = policy.id;
    persona::Persona op{.tier = "operator",
                        .display_name = "Op",
                        .channel_type = "telegram",
                        .account_id = "telegram:main",
                        .sender_id = "7"};
    ASSERT_THAT(store_.CreatePersona(ctx_, op), IsOk());
    operator_id_ = op.id;
  }

  const Context ctx_ = Context::Background();
  persona::InMemoryStore store_;
  // Built from store_, so it must stay declared after it: members are initialised in declaration
  // order.
  persona::Resolver resolver_{store_, nullptr};
  std::string policy_id_, operator_id_;
};

TEST_F(SenderTest, QueuedMessagesReachTheRunnerWithTheirSendersPersona) {
  Capture inner;
  PersonaRunner runner(resolver_, &store_, inner);
  // Declared last and so destroyed first, while the runner and the capture behind it still exist.
  queue::SequentialQueue q(runner, {});
  ASSERT_THAT(q.Enqueue(ctx_, "main:tg", Telegram("from audience", "42", "-100")), IsOk());
  ASSERT_THAT(q.Enqueue(ctx_, "main:web", domain::UnifiedMessage{.body = "from web", .channel = "web"}), IsOk());

  // The run may come after Enqueue has returned, so the test waits for it instead of reading the
  // capture directly.
  std::optional<persona::Context> audience = inner.WaitFor("from audience");
  ASSERT_TRUE(audience.has_value());
  // Sender 42 has no persona of its own, so the policy for chat -100 decides: the tier is audience
  // and the persona ID is the policy's.
  EXPECT_EQ(audience->tier, persona::kTierAudience);
  EXPECT_EQ(audience->persona_id, policy_id_);
  EXPECT_EQ(audience->sender_id, "42");
  EXPECT_EQ(audience->chat_id, "-100");
  EXPECT_TRUE(audience->HasTool("web_search"));
  EXPECT_FALSE(audience->HasTool("exec"));
  EXPECT_TRUE(audience->capabilities.redaction_policy.Active());

  std::optional<persona::Context> web = inner.WaitFor("from web");
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->tier, persona::kTierOwner);
}

TEST_F(SenderTest, ResolvesEachKindOfSender) {
  struct Case {
    std::string name;
    domain::UnifiedMessage message;
    std::string owner_sender;
    std::string_view tier;
  };
  // Chat -5 has no policy, so sender 7 resolves by its persona alone and sender 8 has nothing,
  // until the fifth case names 8 as the owner. The audience member's persona_id is a policy's ID,
  // which GetPersona does not find, so that run ends as unknown.
  const Case cases[] = {
      {"cli is the owner", {.channel = "cli"}, "", persona::kTierOwner},
      {"operator persona by sender", Telegram("", "7", "-5"), "", persona::kTierOperator},
      {"sender without persona or policy", Telegram("", "8", "-5"), "", persona::kTierUnknown},
      {"configured owner sender", Telegram("", "8", "-5"), "8", persona::kTierOwner},
      {"scheduled by the owner", {.channel = "scheduler"}, "", persona::kTierOwner},
      {"scheduled by an operator",
       {.channel = "scheduler", .metadata = {{"persona_id", operator_id_}, {"persona_tier", "operator"}}},
       "",
       persona::kTierOperator},
      {"scheduled by an audience member",
       {.channel = "scheduler", .metadata = {{"persona_id", policy_id_}, {"persona_tier", "audience"}}},
       "",
       persona::kTierUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<persona::Context> got = ResolveSender(ctx_, resolver_, &store_, c.message, c.owner_sender);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->tier, c.tier);
  }
}

TEST_F(SenderTest, RevokedSchedulerPersonaLosesItsTier) {
  // The metadata below still claims "operator". The persona is found by its ID, but resolving
  // through its channel, account and sender picks up the new status, so the claimed tier carries
  // no weight.
  ASSERT_THAT(store_.SetPersonaStatus(ctx_, operator_id_, "revoked"), IsOk());
  domain::UnifiedMessage m{.channel = "scheduler",
                           .metadata = {{"persona_id", operator_id_}, {"persona_tier", "operator"}}};
  Result<persona::Context> got = ResolveSender(ctx_, resolver_, &store_, m, "");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->tier, persona::kTierUnknown);
}

TEST_F(SenderTest, StoreFailureFailsTheRunWithoutRunningIt) {
  BrokenStore broken;
  // The fixture's resolver reads the working store, so this test needs its own over the broken
  // one.
  persona::Resolver resolver(broken, nullptr);
  Capture inner;
  PersonaRunner runner(resolver, &broken, inner);
  domain::Task task{.run_id = "r", .message = Telegram("x", "42", "-100"), .queue_key = "main:x"};
  Status s = runner.Run(ctx_, task);
  ASSERT_FALSE(s.has_value());
  // The first prefix comes from Run's Wrap; the rest is the store's own text, passed on unchanged.
  EXPECT_EQ(s.error().message(), "resolve sender persona: persona pgstore: get by sender: connection refused");
  // Run has already returned, so a missing entry proves that the inner runner was not called.
  EXPECT_FALSE(inner.Saw("x"));

  // Web needs no store.
  domain::Task web{.run_id = "w", .message = {.body = "web", .channel = "web"}, .queue_key = "main:w"};
  EXPECT_THAT(runner.Run(ctx_, web), IsOk());
  EXPECT_TRUE(inner.Saw("web"));
}

TEST_F(SenderTest, OwnerIsLookedUpPerAccount) {
  Capture inner;
  std::vector<std::string> asked;
  // The lookup is called inside Run on this thread, so the vector it fills needs no lock.
  PersonaRunner runner(resolver_, &store_, inner,
                       {.owner_of_account = [&](const Context&, std::string_view account) {
                          asked.emplace_back(account);
                          return std::string("42");
                        }});
  domain::Task owner{.message = Telegram("owner", "42", "42")};
  ASSERT_THAT(runner.Run(ctx_, owner), IsOk());
  domain::Task other{.message = Telegram("other", "43", "43")};
  ASSERT_THAT(runner.Run(ctx_, other), IsOk());
  // Both runs get "42" as the account's owner. Sender 42 matches it, while sender 43 does not and
  // has neither a persona nor a policy for chat 43.
  EXPECT_EQ(inner.WaitFor("owner")->tier, persona::kTierOwner);
  EXPECT_EQ(inner.WaitFor("other")->tier, persona::kTierUnknown);
  // The lookup receives the whole channel, not just its type, and is asked once per run.
  EXPECT_EQ(asked, (std::vector<std::string>{"telegram:main", "telegram:main"}));
}

TEST(IdentityOfTest, ReadsChannelAndOriginMetadata) {
  EXPECT_EQ(IdentityOf(Telegram("", "42", "-100")),
            (Identity{.channel_type = "telegram", .account_id = "telegram:main", .sender_id = "42", .chat_id = "-100"}));
  // Without "origin_chat_id" the chat comes from the plain "chat_id" entry.
  EXPECT_EQ(IdentityOf({.channel = "slack:T1", .metadata = {{"origin_sender_id", "U1"}, {"chat_id", "C1"}}}),
            (Identity{.channel_type = "slack", .account_id = "slack:T1", .sender_id = "U1", .chat_id = "C1"}));
  // With no colon the channel serves as both type and account, and absent metadata leaves the
  // sender and chat empty.
  EXPECT_EQ(IdentityOf({.channel = "web"}), (Identity{.channel_type = "web", .account_id = "web"}));
}

}  // namespace
}  // namespace ostrel::gateway::sender
