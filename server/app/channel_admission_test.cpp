#include "server/app/channel_admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/health.h"
#include "server/channel/mem_accounts_test.h"
#include "server/channel/registry.h"
#include "server/channel/stub.h"
#include "server/gateway/queue/queue.h"
#include "server/rpc/ingest.h"
#include "testing/eventually.h"
#include "testing/matchers.h"

namespace ostrel::app {
namespace {

using ::ostrel::testing::Eventually;
using ::ostrel::testing::IsOk;
using namespace std::chrono_literals;

// Runs tasks, holding each until Release; records the bodies it ran.
class HeldRunner final : public gateway::queue::TaskRunner {
 public:
  Status Run(const Context& ctx, gateway::domain::Task& task) override {
    std::unique_lock lock{mu_};
    ran_.push_back(task.message.body);
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    return OkStatus();
  }
  void Release() {
    std::lock_guard lock{mu_};
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> ran() {
    std::lock_guard lock{mu_};
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ran_;  // guarded by mu_
  bool released_ = false;         // guarded by mu_
};

// The queue, counting the tasks it refused.
class CountingQueue final : public gateway::queue::LaneQueue {
 public:
  explicit CountingQueue(gateway::queue::LaneQueue& next) : next_(next) {}
  void Close() override { next_.Close(); }
  Result<std::string> Enqueue(const Context& ctx, std::string_view key, gateway::domain::UnifiedMessage m) override {
    Result<std::string> r = next_.Enqueue(ctx, key, std::move(m));
    if (!r) ++refused;
    return r;
  }
  std::atomic<int> refused{0};

 private:
  gateway::queue::LaneQueue& next_;
};

class FixedResolver final : public gateway::session::Resolver {
 public:
  Result<gateway::domain::SessionKey> Resolve(const Context&, std::string_view, std::string_view channel,
                                              std::string_view peer, std::string_view) override {
    if (peer == "unknown") return Fail("no session for this sender");
    return "agent:default:" + std::string(channel) + ":" + std::string(peer);
  }
};

// A channel that records what it is asked to send.
class RecordingChannel final : public channel::StubAdapter {
 public:
  RecordingChannel()
      : StubAdapter("telegram:main", "html", std::make_unique<channel::HealthTracker>(), RealClock()) {}
  struct Sent {
    std::string recipient;
    channel::OutboundMessage message;
  };
  Result<std::optional<channel::DeliveryReceipt>> Send(const Context& ctx, std::string_view recipient,
                                                       const channel::OutboundMessage& message) override {
    std::lock_guard lock{mu_};
    sent_.push_back({std::string(recipient), message});
    if (failing_) return Fail(Error("bot api unreachable"));
    return StubAdapter::Send(ctx, recipient, message);
  }
  // Every send from now on fails (after it was recorded).
  void SetFailing(bool failing) {
    std::lock_guard lock{mu_};
    failing_ = failing;
  }
  std::vector<Sent> sent() {
    std::lock_guard lock{mu_};
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
  bool failing_ = false;    // guarded by mu_
};

class ChannelAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = std::make_shared<RecordingChannel>();
    ASSERT_THAT(registry_.Register(channel_), IsOk());
    // The one main-lane slot is taken by a web message that runs until
    // released.
    Result<rpc::IngestResult> web = ingest_.Ingest(ctx_, R"({"message":"from the web","channel":"web"})");
    ASSERT_TRUE(web) << web.error().message();
    ASSERT_TRUE(Eventually([&] { return runner_.ran().size() == 1; }));
  }
  void TearDown() override { runner_.Release(); }

  static channel::Envelope FromTelegram(std::string sender = "501") {
    channel::Envelope e;
    e.id = "tg:1";
    e.channel_name = "telegram:main";
    e.sender_id = std::move(sender);
    e.body = "hello from telegram";
    e.thread_id = "77";
    e.metadata["origin_chat_id"] = "-1001";
    return e;
  }

  const Context ctx_ = Context::Background();
  HeldRunner runner_;
  std::unique_ptr<gateway::queue::SequentialQueue> queue_ =
      gateway::queue::NewSequentialQueue(runner_, {.max_concurrent_main = 1});
  CountingQueue counting_{*queue_};
  FixedResolver resolver_;
  rpc::IngestHandler ingest_{{.accept = {.resolve = &resolver_, .queue = &counting_}}};
  channel::Registry registry_;
  std::shared_ptr<RecordingChannel> channel_;
};

TEST_F(ChannelAdmissionTest, RefusedMessageWaitsForTheNextFreeSlot) {
  ChannelAdmission admission(ingest_, &registry_, log::Default(), {.wait = 1h, .retry_interval = 1ms});
  std::jthread accept([&] { EXPECT_THAT(admission.Accept(ctx_, FromTelegram()), IsOk()); });
  ASSERT_TRUE(Eventually([&] { return counting_.refused.load() >= 2; })) << "it is offered again while refused";
  runner_.Release();
  accept.join();
  ASSERT_TRUE(Eventually([&] { return runner_.ran().size() == 2; }));
  EXPECT_EQ(runner_.ran()[1], "hello from telegram");
  EXPECT_TRUE(channel_->sent().empty());
}

TEST_F(ChannelAdmissionTest, MessageWithoutASlotInTimeAsksItsSenderToSendItAgain) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds wait;
    bool stop_adapter;  // the adapter's context ends while the message waits
  };
  const Case cases[] = {
      {"the wait passes", 20ms, false},
      {"the adapter stops", 1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sent_before = channel_->sent().size();
    const int refused_before = counting_.refused.load();
    auto [adapter_ctx, stop] = WithCancel(ctx_);
    ChannelAdmission admission(ingest_, &registry_, log::Default(), {.wait = c.wait, .retry_interval = 1ms});
    std::jthread accept([&] { EXPECT_THAT(admission.Accept(adapter_ctx, FromTelegram()), IsOk()); });
    ASSERT_TRUE(Eventually([&] { return counting_.refused.load() > refused_before; }));
    if (c.stop_adapter) stop();
    accept.join();
    stop();
    const std::vector<RecordingChannel::Sent> sent = channel_->sent();
    ASSERT_EQ(sent.size(), sent_before + 1);
    EXPECT_EQ(sent.back().recipient, "-1001");
    EXPECT_EQ(sent.back().message.body, kBusyReply);
    EXPECT_EQ(sent.back().message.thread_id, "77");
  }
  runner_.Release();
  ASSERT_TRUE(Eventually([&] { return queue_->MainSlotsTaken() == 0; }));
  EXPECT_EQ(runner_.ran().size(), 1u) << "a message answered as busy never runs";
}

// A sticker or a photo without caption has no prompt: it is answered, never
// offered to ingestion.
TEST_F(ChannelAdmissionTest, AMessageWithoutTextIsAnsweredAsTextOnly) {
  ChannelAdmission admission(ingest_, &registry_, log::Default(), {.wait = 1h, .retry_interval = 1ms});
  channel::Envelope sticker = FromTelegram();
  sticker.body = " \n";
  sticker.content_type = "image";
  EXPECT_THAT(admission.Accept(ctx_, sticker), IsOk());
  EXPECT_EQ(counting_.refused.load(), 0) << "not offered: the lane is full and would refuse it";
  const std::vector<RecordingChannel::Sent> sent = channel_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, "-1001");
  EXPECT_EQ(sent[0].message.body, kTextOnlyReply);
}

// A refusal other than overload is not offered again, but the sender hears
// of it: the platform was answered 200 and will not deliver the message
// again.
TEST_F(ChannelAdmissionTest, OtherRefusalsAreAnsweredAndNotRetried) {
  ChannelAdmission admission(ingest_, &registry_, log::Default(), {.wait = 1h, .retry_interval = 1ms});
  EXPECT_THAT(admission.Accept(ctx_, FromTelegram("unknown")), IsOk());
  EXPECT_EQ(counting_.refused.load(), 0);
  const std::vector<RecordingChannel::Sent> sent = channel_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, "-1001");
  EXPECT_EQ(sent[0].message.body, kRefusedReply);
  EXPECT_EQ(sent[0].message.thread_id, "77");
}

// A stored update: answered here, it is marked answered; refused because
// the server stops, it is not answered but given up for the next start to
// take over, and its sender is told nothing.
TEST_F(ChannelAdmissionTest, AStoredUpdateIsSettledWhenAnsweredAndGivenUpWhenTheServerStops) {
  channel::testing::MemInbound inbound;
  ChannelAdmission admission(ingest_, &registry_, log::Default(),
                             {.wait = 1h, .retry_interval = 1ms, .inbound = &inbound});
  auto stored = [&](std::string id, std::string sender) {
    channel::Envelope e = FromTelegram(std::move(sender));
    e.metadata[std::string(channel::kMetaInboundUpdate)] = id;
    EXPECT_TRUE(inbound.Record(ctx_, e.channel_name, id, "{}").value_or(false));
    return e;
  };
  EXPECT_THAT(admission.Accept(ctx_, stored("1", "unknown")), IsOk());
  EXPECT_EQ(inbound.State("telegram:main", "1"), "answered");
  ASSERT_EQ(channel_->sent().size(), 1u);

  // Waiting for a slot when its adapter stops.
  auto [adapter_ctx, stop] = WithCancel(ctx_);
  std::jthread accept([&] { EXPECT_THAT(admission.Accept(adapter_ctx, stored("2", "501")), IsOk()); });
  ASSERT_TRUE(Eventually([&] { return counting_.refused.load() > 0; }));
  stop();
  accept.join();
  EXPECT_EQ(inbound.State("telegram:main", "2"), "released");
  // The queue closing under the server's shutdown.
  queue_->Close();
  EXPECT_THAT(admission.Accept(ctx_, stored("3", "501")), IsOk());
  EXPECT_EQ(inbound.State("telegram:main", "3"), "released");
  EXPECT_EQ(channel_->sent().size(), 1u) << "neither sender is asked to send it again";
}

// The sentence is the update's answer only once it was sent: one the
// platform failed, or with no adapter to send it, leaves the update owed for
// the next start.
TEST_F(ChannelAdmissionTest, AStoredUpdateWhoseSentenceWasNotSentStaysOwed) {
  channel::testing::MemInbound inbound;
  channel::Registry empty;
  struct Case {
    const char* name;
    channel::Registry* registry;
    bool failing;
    const char* want;
  };
  const Case cases[] = {
      {"sent", &registry_, false, "answered"},
      {"send failed", &registry_, true, "stored"},
      {"no adapter", &empty, false, "stored"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_->SetFailing(c.failing);
    ChannelAdmission admission(ingest_, c.registry, log::Default(), {.wait = 1h, .inbound = &inbound});
    channel::Envelope e = FromTelegram("unknown");  // refused: no session for it
    const std::string update = std::to_string(++id);
    e.metadata[std::string(channel::kMetaInboundUpdate)] = update;
    ASSERT_TRUE(inbound.Record(ctx_, e.channel_name, update, "{}").value_or(false));
    EXPECT_THAT(admission.Accept(ctx_, e), IsOk());
    EXPECT_EQ(inbound.State("telegram:main", update), c.want);
  }
}

}  // namespace
}  // namespace ostrel::app
