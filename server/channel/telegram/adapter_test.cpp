/*
 * Drives the Telegram adapter against a fake Bot API, an in-memory account store and, for the rate
 * limiter, a fake clock that moves only when the limiter sleeps. The inbound tests start the
 * adapter, hand updates to ServeWebhook and wait with Eventually, because the 200 comes back
 * before a dispatcher worker has handled the update. To show that something was not handled,
 * several of them use a single worker and push a last, accepted update as a marker: once it has
 * arrived, the updates before it are done. The outbound tests call Send on an adapter that was not
 * started and inspect the calls the fake recorded.
 */
#include "server/channel/telegram/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/adapter_fixture_test.h"
#include "server/channel/mem_accounts_test.h"
#include "server/events/bus.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fakes/telegram/fake_telegram.h"
#include "testing/matchers.h"

namespace ostrel::channel::telegram {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeTelegram;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using ::ostrel::channel::testing::HeldInbox;
using ::ostrel::channel::testing::Inbox;
using ::ostrel::channel::testing::MemAccounts;

// The failure cases search errors and states for the word TOKEN, so the value must keep that word
// and no expected message may contain it.
constexpr const char* kToken = "4242:TOKEN-never-shown";

// Keeps each press as one line of account, request id, decision and user, such as "telegram:main
// e1 approved 501", and gives the same text as the outcome of each press.
class FakeResolver final : public EscalationResolver {
 public:
  Result<std::string> Resolve(const Context&, std::string_view account, const EscalationPress& press,
                              int64_t user) override {
    std::lock_guard lock{mu_};
    calls.push_back(std::string(account) + " " + press.escalation_id + " " + press.decision + " " +
                    std::to_string(user));
    return std::string("Answered");
  }
  // Guards calls, since Resolve runs on a dispatcher worker while the test thread waits. The test
  // reads the list only after its last press has been handled.
  std::mutex mu_;
  std::vector<std::string> calls;
};

// Builds adapters wired to the fake API, the store and the fake clock. Adapters from Make point
// into the fixture (store, bus and the sleep callback), so they must not outlive it.
class AdapterTest : public ::ostrel::channel::testing::AdapterFixture<Adapter> {
 protected:
  // The fake has to run before Make asks it for its base URL, and the account must be in the store
  // before Start writes its states and the generated secret there.
  void SetUp() override {
    AdapterFixture::SetUp();
    ASSERT_THAT(fake_.Start(), IsOk());
    ASSERT_THAT(store_.Create(ctx_, account_), IsOk());
  }

  // Overwrites the API base URL and the limiter's clock and sleep in the caller's options; the
  // other options, such as workers or the inbound log, pass through unchanged.
  std::unique_ptr<Adapter> Make(ChannelSettings settings, AdapterOptions options = {}) {
    options.api.base_url = fake_.base_url();
    options.limiter.clock = &clock_;
    // Stands in for waiting: it notes the wait and moves the limiter's clock on by the same
    // amount. Without the advance, the limiter would see no time pass after its sleep and its
    // tokens would not refill.
    options.limiter.sleep = [this](const Context&, std::chrono::nanoseconds d) -> Status {
      std::lock_guard lock{waits_mu_};
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      clock_.Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
      return OkStatus();
    };
    return std::make_unique<Adapter>(account_, std::move(settings), &bus_, &store_, log::Default(), options);
  }
  ChannelSettings Settings() {
    ChannelSettings s;
    // The two trailing slashes are deliberate: the registered webhook address must come out with a
    // single slash between host and path.
    s.webhook_base_url = "https://bot.example.com//";
    s.allowed_updates = ParseAllowedUpdates("");
    return s;
  }
  // Sends the secret the fake received with setWebhook, so it works only once Start has registered
  // the webhook. The result is the HTTP status alone; whether the update was handled has to be
  // awaited separately.
  int Push(const json& update) { return adapter_->ServeWebhook(fake_.webhook_secret(), update.dump()); }

  FakeTelegram fake_{{.token = kToken}};
  // The user ids of the tests fall on either side of these policies: 501 is heard in a direct
  // chat, and in group -900 when the bot is mentioned, while 502, 503 and 999 are refused. Of the
  // channels, -1001 is heard and -1002 is not.
  Account account_{.id = "telegram:main",
                   .channel_type = "telegram",
                   .bot_token = kToken,
                   .settings = R"({"dm_policy":"allowlist","allowed_users":["501"],"group_policy":"allowlist",
                                  "groups":{"-900":{"enabled":true,"require_mention":true,"allowed_senders":["501"]}},
                                  "allowed_channels":["-1001"]})"};
  MemAccounts store_;
  ostrel::testing::FakeClock clock_;
  std::mutex waits_mu_;
  // The waits the limiter asked for, in order and cut to whole milliseconds; guarded by waits_mu_.
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(AdapterTest, StartRegistersTheWebhookAndStopRemovesIt) {
  StartAdapter(Make(Settings()));
  EXPECT_THAT(store_.states(), ElementsAre("connecting", "connected"));
  EXPECT_EQ(fake_.webhook_url(), "https://bot.example.com/webhook/telegram/telegram:main");
  const json set = fake_.calls("setWebhook").at(0).Json();
  EXPECT_EQ(set["max_connections"], 40);
  EXPECT_EQ(set["allowed_updates"].size(), 6u);
  // Leaving the field out keeps the updates that piled up at the Bot API while no server was
  // listening, so they are still delivered after a restart.
  EXPECT_FALSE(set.contains("drop_pending_updates"));
  const std::string secret = set["secret_token"];
  EXPECT_EQ(secret.size(), 64u);
  // The Bot API accepts only these characters in a secret token. Encoding the random bytes as
  // standard base64, with its + and /, could make setWebhook fail for some secrets and not for
  // others.
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // A restarted server needs the stored copy to check the webhook header before Start has run
  // again; AnUpdateBeforeTheDispatcherIsAskedForAgain depends on that.
  Result<std::optional<Account>> saved = store_.Get(ctx_, "telegram:main");
  EXPECT_EQ((*saved)->webhook_secret, secret) << "the generated secret is kept with the account";
  EXPECT_EQ(fake_.calls("setMyCommands").at(0).Json()["commands"][0]["command"], "start");

  StopAdapter();
  EXPECT_THAT(start_result_, IsOk());
  EXPECT_EQ(fake_.calls("deleteWebhook").size(), 1u) << "Stop deletes it once; the end of Start does not again";
  EXPECT_EQ(fake_.calls("deleteWebhook")[0].body, R"({"drop_pending_updates":false})");
  // "connecting" is written to the store but not published, hence two events here against three
  // states below.
  EXPECT_THAT(EventStates(), ElementsAre("channel.connected", "channel.disconnected"));
  EXPECT_THAT(store_.states(), ElementsAre("connecting", "connected", "disconnected"));
}

// The account is disabled while the first start stores its new secret: the
// secret is kept and the disable stays.
TEST_F(AdapterTest, StoringTheNewSecretKeepsAChangeMadeMeanwhile) {
  // The stored account changes after the adapter took its own copy of account_. Saving that copy
  // whole would undo both changes, so the write of the secret must leave the other fields as it
  // finds them.
  store_.ChangeBeforeNextWrite([](Account& a) {
    a.enabled = false;
    a.display_name = "renamed";
  });
  StartAdapter(Make(Settings()));
  StopAdapter();
  Result<std::optional<Account>> saved = store_.Get(ctx_, "telegram:main");
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->webhook_secret, fake_.calls("setWebhook").at(0).Json()["secret_token"].get<std::string>());
  EXPECT_FALSE((*saved)->enabled) << "the disable made during the start stays";
  EXPECT_EQ((*saved)->display_name, "renamed");
}

TEST_F(AdapterTest, StartFailuresAreReportedWithoutTheToken) {
  // `change` either alters the settings and options or scripts the fake's next reply. `state` and
  // `error` are compared as prefixes, because the setWebhook case ends with decoder text that is
  // not pinned down.
  struct Case {
    std::string name;
    std::function<void(ChannelSettings&, AdapterOptions&)> change;
    std::string state, error;
  };
  const Case cases[] = {
      {"refused token",
       [&](ChannelSettings&, AdapterOptions&) { fake_.Script("getMe", FakeTelegram::Refusal(401, "Unauthorized")); },
       "error: getMe failed: telegram: 401 Unauthorized", "telegram getMe: telegram: 401 Unauthorized"},
      {"no base address", [](ChannelSettings& s, AdapterOptions&) { s.webhook_base_url.clear(); },
       "error: webhook_base_url not configured", "telegram: webhook_base_url not configured"},
      {"failing random source",
       [](ChannelSettings&, AdapterOptions& o) {
         // Fails without touching the output, so Start has to give up before it can register a
         // webhook with an empty or partial secret.
         o.random = [](std::string&, size_t) -> Status { return Fail("entropy exhausted"); };
       },
       "error: telegram: generate webhook secret: entropy exhausted",
       "telegram: generate webhook secret: entropy exhausted"},
      {"setWebhook refused",
       [&](ChannelSettings&, AdapterOptions&) { fake_.Script("setWebhook", FakeTelegram::BadGatewayHtml()); },
       "error: setWebhook failed: telegram: decode response for setWebhook (status 502): ", "telegram setWebhook: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store for each case, so that the last state of one cannot pass for that of the next. Make
    // is tied to store_, so the adapter is built by hand and the base URL set again below.
    MemAccounts store;
    ASSERT_THAT(store.Create(ctx_, account_), IsOk());
    ChannelSettings settings = Settings();
    AdapterOptions options;
    c.change(settings, options);
    options.api.base_url = fake_.base_url();
    Adapter adapter(account_, settings, &bus_, &store, log::Default(), options);
    // Runs on the test's own thread, as a failing Start returns instead of blocking. If a case
    // stopped failing, this call would block until its context ends.
    Status started = adapter.Start(ctx_, inbox_.Handler());
    ASSERT_FALSE(started.has_value());
    EXPECT_THAT(started.error().message(), StartsWith(c.error));
    // The token is part of the path of Bot API requests, so an error that quotes the request
    // address would expose it.
    EXPECT_THAT(started.error().message(), Not(HasSubstr("TOKEN")));
    ASSERT_FALSE(store.states().empty());
    EXPECT_THAT(store.states().back(), StartsWith(c.state));
    EXPECT_THAT(store.states().back(), Not(HasSubstr("TOKEN")));
    // The bus is shared by the cases, yet each expects exactly one event, so this relies on
    // EventStates handing out an event only once.
    const std::vector<std::string> events = EventStates();
    ASSERT_EQ(events.size(), 1u);
    // 7 is the length of "error: ": the state "error: webhook_base_url not configured" becomes the
    // event text "channel.error: webhook_base_url not configured".
    EXPECT_THAT(events[0], StartsWith("channel.error: " + c.state.substr(7)));
    EXPECT_FALSE(adapter.Health().connected);
  }
}

// The later Start must fail without leaving a trace: a "connecting" or "error" written after the
// stop would replace "disconnected" as the account's last state.
TEST_F(AdapterTest, StopBeforeStartReportsNothingButTheStop) {
  std::unique_ptr<Adapter> adapter = Make(Settings());
  ASSERT_THAT(adapter->Stop(ctx_), IsOk());
  EXPECT_THAT(adapter->Start(ctx_, inbox_.Handler()), Not(IsOk()));
  EXPECT_THAT(EventStates(), ElementsAre("channel.disconnected"));
  EXPECT_THAT(store_.states(), ElementsAre("disconnected"));
}

TEST_F(AdapterTest, WebhookAnswersAndDuplicates) {
  StartAdapter(Make(Settings()));
  const std::string secret = fake_.webhook_secret();
  // A body of exactly 1 MiB that is a valid update.
  std::string big = R"({"update_id":1,"pad":")";
  // The opening text is 22 bytes and the closing quote and brace are 2, so 1048576 - 22 - 2 =
  // 1048552 fill characters bring the body to exactly the limit.
  big += std::string(kMaxWebhookBody - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxWebhookBody);
  EXPECT_EQ(adapter_->ServeWebhook(std::nullopt, "{}"), 401);
  // A wrong value of the right length here, and the right value cut by one character next: both
  // the content and the length of the header count.
  EXPECT_EQ(adapter_->ServeWebhook(std::string(secret.size(), 'x'), "{}"), 401);
  EXPECT_EQ(adapter_->ServeWebhook(secret.substr(1), "{}"), 401);
  // The limit is inclusive. The update holds an unknown field and no message, so it is
  // acknowledged but adds nothing to the three envelopes counted below.
  EXPECT_EQ(adapter_->ServeWebhook(secret, big), 200);
  // Still valid JSON with an id already seen, only one byte longer. The 413 shows that the size is
  // checked before the duplicate test, which would have answered 200.
  EXPECT_EQ(adapter_->ServeWebhook(secret, big + " "), 413);
  EXPECT_EQ(adapter_->ServeWebhook(secret, "{not json"), 400);
  EXPECT_EQ(adapter_->ServeWebhook(secret, R"({"update_id":"x"})"), 400);

  // 11 comes after 12 and must still be handled, so a filter that only remembers the highest id
  // would lose it. The second 12 is a duplicate: four pushes, three envelopes.
  for (int64_t id : {10, 12, 11, 12}) {
    EXPECT_EQ(Push(FakeTelegram::TextUpdate(id, 501, "m" + std::to_string(id))), 200);
  }
  ASSERT_TRUE(Eventually([&] { return inbox_.envelopes().size() == 3; }));
  // In these updates the message id is ten times the update id, so update 10 gives "tg:501:100".
  // The list is compared in id order and not in push order, as the default four workers finish in
  // no fixed order.
  EXPECT_THAT(inbox_.ids(), ElementsAre("tg:501:100", "tg:501:110", "tg:501:120"));
  EXPECT_EQ(adapter_->Health().stats->messages_received, 3);
}

// An update that finds the dispatch buffer full is refused, not answered
// 200 and lost: the API delivers it again, and that delivery is handled.
// After a restart the webhook still points at the server and the stored
// secret is known, but the dispatcher comes only once Start has run getMe:
// an update in between is refused so that the Bot API delivers it again,
// and its id is not kept as seen.
TEST_F(AdapterTest, AnUpdateBeforeTheDispatcherIsAskedForAgain) {
  const std::string stored = "stored-secret-for-the-restart-0123456789";
  // Must be set before Make, because the adapter copies what it needs from the account at
  // construction.
  account_.webhook_secret = stored;
  std::unique_ptr<Adapter> adapter = Make(Settings());
  const std::string update = FakeTelegram::TextUpdate(5, 501, "early").dump();
  // 503 and not 401: the stored secret is already known before Start. Start must also keep it, or
  // the same header would be refused below.
  EXPECT_EQ(adapter->ServeWebhook(stored, update), 503);
  StartAdapter(std::move(adapter));
  // The status alone proves little, since a duplicate is answered 200 as well. The envelope
  // awaited next shows that the first attempt's id was forgotten.
  EXPECT_EQ(adapter_->ServeWebhook(stored, update), 200);
  ASSERT_TRUE(Eventually([&] { return inbox_.envelopes().size() == 1; }));
  EXPECT_EQ(inbox_.envelopes()[0].body, "early");
}

TEST_F(AdapterTest, AFullBufferRefusesTheUpdateSoThatTheAPIDeliversItAgain) {
  HeldInbox held;
  auto bodies = [&] { return held.bodies(); };
  // One worker and one slot: updates are handled in the order queued.
  StartAdapter(Make(Settings(), AdapterOptions{.queue_size = 1, .workers = 1}), held.Handler());
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(1, 501, "one")), 200);
  // Without this wait "one" might still occupy the only slot, and "two" would be refused instead
  // of queued.
  ASSERT_TRUE(Eventually([&] { return bodies().size() == 1; }));  // the worker holds it
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(2, 501, "two")), 200);  // queued
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(3, 501, "three")), 503) << "no room";
  held.Release();
  // Once "two" has reached the handler its slot is free again, so the redelivery of "three" is
  // sure to find room.
  ASSERT_TRUE(Eventually([&] { return bodies().size() == 2; }));
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(3, 501, "three")), 200);
  ASSERT_TRUE(Eventually([&] { return bodies().size() == 3; }));
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(3, 501, "three")), 200) << "now a duplicate";
  // Marks the end of the queue: had the duplicate "three" been queued, it would come out before
  // "four" and the final comparison would fail.
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(4, 501, "four")), 200);
  ASSERT_TRUE(Eventually([&] { return bodies().size() == 4; }));
  EXPECT_THAT(bodies(), ElementsAre("one", "two", "three", "four"));
}

// With an inbound log, the webhook answers 200 only for an update stored
// first: one the log cannot take is refused for the API to deliver again,
// one stored before is acknowledged and not handled twice, and an update
// that makes no run is marked answered by the adapter itself.
TEST_F(AdapterTest, TheWebhookAcknowledgesOnlyStoredUpdates) {
  ::ostrel::channel::testing::MemInbound inbound;
  StartAdapter(Make(Settings(), AdapterOptions{.inbound = &inbound}));
  inbound.SetFailing(true);
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(1, 501, "one")), 503) << "the database is away";
  inbound.SetFailing(false);
  // The failed attempt must also drop the id from the recent ones. Otherwise this would count as a
  // duplicate, answered 200 with no envelope, and the update would be lost.
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(1, 501, "one")), 200) << "the redelivery is taken";
  ASSERT_TRUE(Eventually([&] { return inbox_.envelopes().size() == 1; }));
  // The envelope carries the update id so that whoever answers the run can mark the right entry in
  // the log.
  EXPECT_EQ(inbox_.envelopes()[0].metadata.at(std::string(kMetaInboundUpdate)), "1");
  EXPECT_EQ(inbound.State("telegram:main", "1"), "stored") << "its run's answer marks it";

  // Stored before this adapter's time (answered by an earlier process): no
  // recent-id memory knows it, the log does.
  ASSERT_TRUE(inbound.Record(ctx_, "telegram:main", "2", "{}").value_or(false));
  // Recording and settling directly in the log leaves update 2 answered without the adapter having
  // seen it. The 200 that follows therefore comes from the log's knowledge and not from the recent
  // ids.
  ASSERT_THAT(inbound.Settle(ctx_, "telegram:main", "2"), IsOk());
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(2, 501, "two")), 200);
  // A sender the policy drops: no run, so the adapter marks it answered.
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(3, 999, "stranger")), 200);
  ASSERT_TRUE(Eventually([&] { return inbound.State("telegram:main", "3") == "answered"; }));
  EXPECT_EQ(inbox_.envelopes().size(), 1u) << "neither stored update is handled again";
}

// The updates a stopped server acknowledged and never answered are handed
// on when the adapter starts, before any new one.
TEST_F(AdapterTest, StartHandsOnTheUpdatesAStoppedServerLeftUnanswered) {
  ::ostrel::channel::testing::MemInbound inbound;
  inbound.Orphan("telegram:main", "7", FakeTelegram::TextUpdate(7, 501, "left").dump());
  // Cannot be decoded, so no envelope can be made of it. It has to be marked answered, or the
  // periodic takeover would pick it up again and again.
  inbound.Orphan("telegram:main", "8", "{not json");
  // Belongs to another account. Taken over here, it would show up as a second envelope and be
  // answered through the wrong bot.
  inbound.Orphan("telegram:other", "9", FakeTelegram::TextUpdate(9, 501, "not ours").dump());
  StartAdapter(Make(Settings(), AdapterOptions{.inbound = &inbound}));
  ASSERT_TRUE(Eventually([&] { return inbox_.envelopes().size() == 1; }));
  EXPECT_EQ(inbox_.envelopes()[0].body, "left");
  EXPECT_EQ(inbound.State("telegram:main", "8"), "answered") << "nothing will ever read it";
  // Update 7 reached this adapter through the log and not through the webhook; its later delivery
  // must still be recognised, or the message would run twice.
  EXPECT_EQ(Push(FakeTelegram::TextUpdate(7, 501, "left")), 200);
  EXPECT_EQ(inbox_.envelopes().size(), 1u) << "the redelivery of a taken-over update";
}

// A stop whose drain runs out of time gives the updates still queued back
// to the log, so that the account's next adapter in this server answers
// them; they are not kept for a restart of the server.
TEST_F(AdapterTest, UpdatesTheStopCannotDrainAreGivenBack) {
  ::ostrel::channel::testing::MemInbound inbound;
  HeldInbox held;
  // A zero drain bound means that Stop gives up on queued updates at once. With one worker and
  // four slots, update 1 is in the handler while 2 and 3 wait, and none is refused.
  StartAdapter(Make(Settings(), AdapterOptions{.queue_size = 4, .workers = 1, .drain_bound = 0s, .inbound = &inbound}),
               held.Handler());
  for (int id : {1, 2, 3}) EXPECT_EQ(Push(FakeTelegram::TextUpdate(id, 501, "u" + std::to_string(id))), 200);
  ASSERT_TRUE(Eventually([&] { return held.bodies().size() == 1; }));  // the worker holds the first
  // Stop comes before Release, so 2 and 3 are still queued behind the held worker. Releasing first
  // could let the worker drain them, and nothing would be given back.
  ASSERT_THAT(adapter_->Stop(ctx_), IsOk());
  held.Release();
  StopAdapter();
  EXPECT_EQ(held.bodies().size(), 1u);
  EXPECT_EQ(inbound.State("telegram:main", "1"), "stored") << "its handler had it";
  EXPECT_EQ(inbound.State("telegram:main", "2"), "released");
  EXPECT_EQ(inbound.State("telegram:main", "3"), "released");
}

TEST_F(AdapterTest, SenderPoliciesAndEnvelopes) {
  // One worker handles the updates in order, so the last one accepted shows
  // that the refused ones before it were handled too.
  StartAdapter(Make(Settings(), AdapterOptions{.workers = 1}));
  json stranger = FakeTelegram::TextUpdate(1, 502, "hi");
  // The same message as an edit: edits must pass the same sender policy, or a refused user could
  // get through by editing.
  json stranger_edit = stranger;
  stranger_edit["update_id"] = 2;
  stranger_edit["edited_message"] = stranger_edit["message"];
  stranger_edit.erase("message");
  // A mention of the bot after an emoji (two UTF-16 units), in another case.
  json group = {{"update_id", 3},
                {"message",
                 {{"message_id", 7},
                  {"from", {{"id", 501}, {"first_name", "Olga"}, {"last_name", "K"}}},
                  {"chat", {{"id", -900}, {"type", "supergroup"}, {"title", "Team"}}},
                  {"date", 1735689600},
                  {"message_thread_id", 4},
                  {"text", "\xF0\x9F\x98\x80 @Ostrel_Test_Bot look"},
                  {"entities", {{{"type", "mention"}, {"offset", 3}, {"length", 16}}}}}}};
  // The text still names the bot, but without an entity it is no mention. In the group message
  // above, the emoji's two units and a space put the entity at offset 3, and the 16 characters of
  // the bot's name with its @ give the length.
  json unmentioned = group;
  unmentioned["update_id"] = 4;
  unmentioned["message"]["entities"] = json::array();
  json photo = {{"update_id", 5},
                {"message",
                 {{"message_id", 8},
                  {"from", {{"id", 501}, {"first_name", "Olga"}}},
                  {"chat", {{"id", 501}, {"type", "private"}}},
                  {"date", 1735689600},
                  {"caption", "look"},
                  {"photo",
                   {{{"file_id", "s"}, {"file_size", 10}},
                    {{"file_id", "m"}, {"file_size", 20}},
                    {{"file_id", "l"}, {"file_size", 30}}}}}}};
  // Channel posts carry no sender: only the channel listed is heard, not
  // one whose administrator (anyone) added the bot.
  auto post = [](int64_t update_id, int64_t chat) {
    return json{{"update_id", update_id},
                {"channel_post",
                 {{"message_id", 9},
                  {"chat", {{"id", chat}, {"type", "channel"}, {"title", "News"}}},
                  {"sender_chat", {{"id", chat}, {"type", "channel"}}},
                  {"date", 1735689600},
                  {"text", "posted"}}}};
  };
  json unknown_kind = stranger;
  unknown_kind["update_id"] = 8;
  unknown_kind["message"]["chat"]["type"] = "sender";
  for (const json& u : {stranger, stranger_edit, group, unmentioned, post(6, -1002), unknown_kind, post(7, -1001), photo}) {
    // Refused updates are answered 200 too: the policy is applied after the acknowledgement, and
    // an error status would only make the API deliver them again.
    EXPECT_EQ(Push(u), 200);
  }
  ASSERT_TRUE(Eventually([&] {
    for (const Envelope& e : inbox_.envelopes()) {
      if (e.id == "tg:501:8") return true;
    }
    return false;
  }));
  std::vector<Envelope> got = inbox_.envelopes();
  ASSERT_EQ(got.size(), 3u);
  // Puts the envelopes in a fixed order for the checks below. As text, "tg:-1001:9" sorts before
  // "tg:-900:7", and both before "tg:501:8", because "-" precedes the digits.
  std::sort(got.begin(), got.end(), [](const Envelope& a, const Envelope& b) { return a.id < b.id; });

  const Envelope& c = got[0];
  EXPECT_EQ(c.id, "tg:-1001:9");
  EXPECT_EQ(c.chat_type, "channel");
  // A channel post has no "from" user, so the channel's own id stands as the sender.
  EXPECT_EQ(c.sender_id, "-1001");
  EXPECT_EQ(c.metadata.at("chat_id"), "-1001");

  const Envelope& g = got[1];
  EXPECT_EQ(g.id, "tg:-900:7");
  // The API's "supergroup" is reported as plain "group", so code behind the handler has one kind
  // to deal with.
  EXPECT_EQ(g.chat_type, "group");
  EXPECT_EQ(g.sender_id, "501");
  EXPECT_EQ(g.sender_name, "Olga K");
  EXPECT_EQ(g.recipient_id, "7000001");
  EXPECT_EQ(g.thread_id, "4");
  EXPECT_EQ(g.account_id, "telegram:main");
  EXPECT_EQ(g.metadata.at("chat_id"), "-900");
  EXPECT_EQ(g.metadata.at("chat_title"), "Team");

  const Envelope& p = got[2];
  EXPECT_EQ(p.id, "tg:501:8");
  EXPECT_EQ(p.body, "look");
  EXPECT_EQ(p.chat_type, "direct");
  EXPECT_EQ(p.content_type, "image");
  ASSERT_EQ(p.attachments.size(), 1u);
  // The photo comes in three sizes, s, m and l, of 10, 20 and 30 bytes. They are one picture, so
  // only the last and largest becomes an attachment.
  EXPECT_EQ(p.attachments[0].url, "tg://file/l");
  EXPECT_EQ(p.attachments[0].size, 30);
  EXPECT_FALSE(p.metadata.contains("chat_id"));
}

TEST_F(AdapterTest, ButtonPresses) {
  FakeResolver resolver;
  // One worker, in order: the last press's envelope shows every press
  // before it was handled.
  std::unique_ptr<Adapter> adapter = Make(Settings(), AdapterOptions{.workers = 1});
  // The resolver is a plain pointer that the workers read without a lock, so it has to be in place
  // before the adapter starts.
  adapter->SetEscalationResolver(&resolver);
  StartAdapter(std::move(adapter));
  // A press in group -900. The message under the button mentions nobody, yet presses by 501 are
  // accepted although the group requires a mention: for presses only the sender counts.
  auto press = [](int64_t update_id, std::string data, int64_t from) {
    return json{{"update_id", update_id},
                {"callback_query",
                 {{"id", "q" + std::to_string(update_id)},
                  {"from", {{"id", from}, {"first_name", "Olga"}}},
                  {"data", std::move(data)},
                  {"message",
                   {{"message_id", 3}, {"chat", {{"id", -900}, {"type", "group"}}}, {"date", 1}, {"text", "?"}}}}}};
  };
  EXPECT_EQ(Push(press(1, "esc:approve:e1", 501)), 200);
  // "maybe" is neither an approve nor a deny word, so the press is answered as invalid and does
  // not reach the resolver.
  EXPECT_EQ(Push(press(2, "esc:maybe:e1", 501)), 200);
  EXPECT_EQ(Push(press(3, "retry:r1", 501)), 200);
  EXPECT_EQ(Push(press(4, "esc:approve:e2", 503)), 200) << "not among the group's senders";
  // 501 is an allowed user elsewhere, but the channel decides here. It is pushed before update 5,
  // which must stay last as the marker.
  json in_channel = press(6, "menu:2", 501);
  in_channel["callback_query"]["message"]["chat"] = {{"id", -1002}, {"type", "channel"}};
  EXPECT_EQ(Push(in_channel), 200) << "a channel nobody allowed";
  EXPECT_EQ(Push(press(5, "menu:1", 501)), 200);
  // Four answers for six presses: q1, q2, q3 and q5. The two refused presses, q4 and q6, get none.
  ASSERT_TRUE(fake_.WaitForCalls("answerCallbackQuery", 4, 10s));
  ASSERT_TRUE(Eventually([&] { return inbox_.envelopes().size() == 1; }));
  std::map<std::string, std::string> answers;
  for (const auto& c : fake_.calls("answerCallbackQuery")) {
    answers[c.Json()["callback_query_id"]] = c.Json().value("text", "<none>");
  }
  EXPECT_EQ(answers["q1"], "Answered") << "the resolver's answer";
  EXPECT_EQ(answers["q2"], "Invalid callback data");
  // "Try again" cannot re-run: the run's message is not kept anywhere.
  EXPECT_EQ(answers["q3"], "Please send your message again.");
  EXPECT_FALSE(answers.contains("q4"));
  EXPECT_FALSE(answers.contains("q6"));
  // An ordinary button is answered without text, which ends the client's progress display; its
  // data goes to the handler as a message body.
  EXPECT_EQ(answers["q5"], "<none>");
  // The word "approve" in the button data arrives as the decision "approved", and e2, pressed by a
  // user outside the group's list, is missing.
  EXPECT_THAT(resolver.calls, ElementsAre("telegram:main e1 approved 501"));
  const Envelope e = inbox_.envelopes()[0];
  EXPECT_EQ(e.id, "tg:cb:q5");
  EXPECT_EQ(e.body, "menu:1");
  EXPECT_EQ(e.chat_type, "group");
  EXPECT_EQ(e.metadata.at("original_message_id"), "3");
}

TEST_F(AdapterTest, SendSplitsLongTextsWithReplyFirstAndKeyboardLast) {
  std::unique_ptr<Adapter> adapter = Make(Settings());
  std::string text;
  while (text.size() < 9000) text += "Sentence number " + std::to_string(text.size()) + ". ";
  OutboundMessage m{.body = text.substr(0, 9000),
                    .reply_to = "tg:501:77",
                    .inline_ui = InlineUI{.buttons = {{.label = "Again", .id = "retry:r1"}, {.label = "Web", .url = "u"}}}};
  Result<std::optional<DeliveryReceipt>> r = adapter->Send(ctx_, "501", m);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto sends = fake_.calls("sendMessage");
  // The API takes at most 4096 characters in one message, so 9000 need at least three.
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].Json()["reply_parameters"]["message_id"], 77);
  EXPECT_FALSE(sends[1].Json().contains("reply_parameters"));
  EXPECT_FALSE(sends[0].Json().contains("reply_markup"));
  // The buttons belong to the last part so that they appear below the end of the text, while the
  // reply reference goes on the first.
  EXPECT_EQ(sends[2].Json()["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "retry:r1");
  EXPECT_EQ(sends[2].Json()["reply_markup"]["inline_keyboard"][0][1]["url"], "u");
  for (const auto& s : sends) EXPECT_EQ(s.Json()["parse_mode"], "HTML");
  // The fake numbers its messages from 1001, so the receipt names the third and last part. The
  // health count below likewise counts parts and not calls of Send.
  EXPECT_EQ((*r)->message_id, "1003");
  EXPECT_EQ((*r)->recipient, "501");
  EXPECT_EQ(adapter->Health().stats->messages_sent, 3);
}

// The caller's record of the parts delivered.
class MemoryPartLog final : public PartLog {
 public:
  // The recorded ids stand for the leading parts of the message: with one id in the log, the next
  // Send starts at the second part.
  std::vector<std::string> Sent() const override { return sent; }
  void Record(const std::string& id) override { sent.push_back(id); }
  std::vector<std::string> sent;
};

// A part refused in the middle of a message: the parts before it are in the
// log, and the retry sends only the rest, keyboard on the last, for a split
// text and for attachments alike.
TEST_F(AdapterTest, ARetriedSendResumesAfterThePartsDelivered) {
  std::unique_ptr<Adapter> adapter = Make(Settings());
  MemoryPartLog log;
  // Any two of the paragraphs together are 6002 characters, more than one message holds, so the
  // text splits at the blank lines. Each part then starts with its own letter, which the check
  // below uses to identify it.
  OutboundMessage text{.body = std::string(3000, 'a') + "\n\n" + std::string(3000, 'b') + "\n\n" +
                               std::string(3000, 'c'),
                       .inline_ui = InlineUI{.buttons = {{.label = "Again", .id = "retry:r1"}}},
                       .parts = &log};
  // Scripted replies are used up in order: the first part goes through, the second meets a 502,
  // and later calls get the fake's normal reply.
  fake_.Script("sendMessage", FakeTelegram::Pass());
  fake_.Script("sendMessage", FakeTelegram::BadGatewayHtml());
  ASSERT_FALSE(adapter->Send(ctx_, "501", text).has_value());
  EXPECT_THAT(log.sent, ElementsAre("1001"));
  Result<std::optional<DeliveryReceipt>> r = adapter->Send(ctx_, "501", text);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->message_id, "1003");
  std::vector<std::string> texts;
  for (const auto& c : fake_.calls("sendMessage")) texts.push_back(c.Json()["text"].get<std::string>().substr(0, 1));
  // "b" appears twice, once refused and once delivered on the retry, while "a" is not repeated to
  // the user.
  EXPECT_THAT(texts, ElementsAre("a", "b", "b", "c"));
  EXPECT_TRUE(fake_.calls("sendMessage").back().Json().contains("reply_markup"));
  EXPECT_THAT(log.sent, ElementsAre("1001", "1002", "1003"));
  // Everything delivered: nothing is sent, and the receipt is the last part's.
  Result<std::optional<DeliveryReceipt>> again = adapter->Send(ctx_, "501", text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->message_id, "1003");
  EXPECT_EQ(fake_.calls("sendMessage").size(), 4u);

  MemoryPartLog media_log;
  OutboundMessage media{.attachments = {{.url = "https://x/a.png", .mime_type = "image/png"},
                                        {.url = "https://x/b.png", .mime_type = "image/png"}},
                        .parts = &media_log};
  fake_.Script("sendPhoto", FakeTelegram::Pass());
  fake_.Script("sendPhoto", FakeTelegram::Refusal(500, "Internal Server Error"));
  ASSERT_FALSE(adapter->Send(ctx_, "-100", media).has_value());
  ASSERT_TRUE(adapter->Send(ctx_, "-100", media).has_value());
  std::vector<std::string> photos;
  for (const auto& c : fake_.calls("sendPhoto")) photos.push_back(c.Json()["photo"].get<std::string>());
  // The first picture is sent once and the refused second one twice, so the resumption works for
  // attachments as it does for text parts.
  EXPECT_THAT(photos, ElementsAre("https://x/a.png", "https://x/b.png", "https://x/b.png"));
}

TEST_F(AdapterTest, SendMediaEditsAndErrors) {
  std::unique_ptr<Adapter> adapter = Make(Settings());
  OutboundMessage media{.body = "cap",
                        .attachments = {{.url = "https://x/a.png", .mime_type = "IMAGE/PNG"},
                                        {.data = "bytes only"},
                                        {.url = "https://x/v.ogg", .mime_type = "audio/ogg"},
                                        {.url = "https://x/d.pdf", .mime_type = "application/pdf"}},
                        .inline_ui = InlineUI{.buttons = {{.label = "ok", .id = "x"}}}};
  ASSERT_TRUE(adapter->Send(ctx_, "-100", media).has_value());
  std::vector<std::string> methods;
  for (const auto& c : fake_.calls()) methods.push_back(c.method);
  // Four attachments make three calls: the one with only data has no URL and is skipped. The MIME
  // type is matched regardless of case, Ogg audio goes out as a voice message, and the PDF falls
  // to the document call.
  EXPECT_THAT(methods, ElementsAre("sendPhoto", "sendVoice", "sendDocument"));
  // With attachments the keyboard sits on the first one sent, unlike a split text, where it goes
  // on the last part.
  EXPECT_TRUE(fake_.calls("sendPhoto")[0].Json().contains("reply_markup"));
  EXPECT_FALSE(fake_.calls("sendDocument")[0].Json().contains("reply_markup"));
  EXPECT_EQ(fake_.calls("sendDocument")[0].Json()["caption"], "cap");

  // An edit id in the envelope form works too: from "tg:-100:42" the last field, 42, is the
  // message to edit.
  ASSERT_TRUE(adapter->Send(ctx_, "-100", {.body = "**new**", .edit_id = "tg:-100:42"}).has_value());
  EXPECT_EQ(fake_.calls("editMessageText")[0].body,
            R"({"chat_id":-100,"message_id":42,"text":"<b>new</b>","parse_mode":"HTML"})");
  Result<std::optional<DeliveryReceipt>> bad_edit = adapter->Send(ctx_, "-100", {.body = "x", .edit_id = "abc"});
  ASSERT_FALSE(bad_edit.has_value());
  EXPECT_EQ(bad_edit.error().message(), "invalid edit message_id \"abc\"");
  Result<std::optional<DeliveryReceipt>> bad_chat = adapter->Send(ctx_, "@someone", {.body = "x"});
  ASSERT_FALSE(bad_chat.has_value());
  EXPECT_THAT(bad_chat.error().message(), StartsWith("invalid telegram chat_id \"@someone\": "));
  Result<std::optional<DeliveryReceipt>> nothing = adapter->Send(ctx_, "5", {});
  ASSERT_TRUE(nothing.has_value());
  // An empty message succeeds without a receipt, so callers have to test the inner optional before
  // they read it.
  EXPECT_FALSE(nothing->has_value());
  // Text already in HTML must go out as it is; the Markdown conversion would escape its tags and
  // its entity a second time.
  Result<std::optional<DeliveryReceipt>> html = adapter->Send(ctx_, "5", {.body = "<b>x</b> &amp;", .format = MessageFormat::kHTML});
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(fake_.calls("sendMessage").back().Json()["text"], "<b>x</b> &amp;");
}

TEST_F(AdapterTest, TooManyRequestsPausesTheChat) {
  std::unique_ptr<Adapter> adapter = Make(Settings());
  fake_.Script("sendMessage", FakeTelegram::TooManyRequests(3));
  Result<std::optional<DeliveryReceipt>> r = adapter->Send(ctx_, "501", {.body = "a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "telegram: 429 Too Many Requests: retry after 3");
  EXPECT_EQ(RetryAfter(r.error()), 3s) << "the caller learns how long to wait";
  EXPECT_EQ(adapter->Health().stats->errors_total, 1);
  ASSERT_TRUE(adapter->Send(ctx_, "501", {.body = "b"}).has_value());
  ASSERT_TRUE(adapter->Send(ctx_, "501", {.body = "c"}).has_value());
  EXPECT_TRUE(waits_.empty()) << "tokens held before the pause stay usable";
  ASSERT_TRUE(adapter->Send(ctx_, "501", {.body = "d"}).has_value());
  // "a", "b" and "c" use up the three tokens the chat had, and the fake clock has not moved since.
  // "d" has to wait out the 3 s pause and then 1 s for a new token, 4000 ms in one sleep.
  EXPECT_THAT(waits_, ElementsAre(4000ms)) << "the 3 s pause, then a second for the token";
  ASSERT_TRUE(adapter->Send(ctx_, "502", {.body = "other chat"}).has_value());
  EXPECT_EQ(waits_.size(), 1u) << "other chats are not paused";
}

// Entity ranges count UTF-16 units while the text is UTF-8, so byte offsets will not do. After the
// emoji and a space, "@bot" begins at unit 3 but at byte 5; after the accented word and a space,
// at unit 5 but at byte 6.
TEST(Utf16SliceTest, CutsEntityRangesCountedInUtf16Units) {
  // Added to a positive offset or length it overflows int64_t, which is undefined behaviour for
  // signed numbers, so the bounds have to be checked without forming that sum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    int64_t offset, length;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"@bot hi", 0, 4, "@bot"},
      {"hi @bot", 3, 4, "@bot"},
      {"\xF0\x9F\x98\x80 @bot", 3, 4, "@bot"},  // the emoji is two units
      {"caf\xC3\xA9 @bot", 5, 4, "@bot"},       // the accented letter is one
      {"@bot", 0, 0, ""},
      {"@bot", 1, 4, std::nullopt},   // runs past the end
      {"@bot", -1, 2, std::nullopt},
      {"@bot", 0, -1, std::nullopt},
      // Ranges whose end does not fit in 64 bits lie outside every text.
      {"@bot", 2, kMax, std::nullopt},
      {"@bot", kMax, kMax, std::nullopt},
      {"@bot", kMax, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(Utf16Slice(c.text, c.offset, c.length), c.want);
  }
}

}  // namespace
}  // namespace ostrel::channel::telegram
