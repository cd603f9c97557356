/*
 * Runs IngestHandler against in-memory collaborators and checks both the replies and the traces an
 * acceptance leaves: the queued message, the idempotency record, the accepted run, the session
 * index and list, and the published event. The fixture wires the fakes into one handler, and a
 * test drives it through Call with JSON text or through AcceptEnvelope with a channel envelope.
 * FakeQueue makes the run ids and can fail or run a worker inside Enqueue, which fixes the order
 * of queueing against the later steps without threads.
 */
#include "server/rpc/ingest.h"

#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/json.h"
#include "server/channel/inbound.h"
#include "server/events/bus.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Keeps each accepted message with its queue key and runs nothing on its own. A failure or worker
// that has been set stays in force for later calls, and a refused message is not recorded.
class FakeQueue final : public gateway::queue::LaneQueue {
 public:
  struct Queued {
    std::string key;
    gateway::domain::UnifiedMessage message;
  };
  void Close() override {}
  Result<std::string> Enqueue(const Context&, std::string_view queue_key,
                              gateway::domain::UnifiedMessage message) override {
    std::lock_guard lock{mu_};
    if (fail_) return Fail(*fail_);
    queued_.push_back({std::string(queue_key), std::move(message)});
    char id[33];
    // The id is the new queue length in hex, padded with zeros to 32 digits: the first message
    // gets 31 zeros and a 1. The buffer has one more byte for the terminator.
    std::snprintf(id, sizeof id, "%032zx", queued_.size());
    // Called with mu_ held, so a worker must not call queued() or Enqueue, which would lock the
    // same mutex again. The message it gets is a reference into queued_, to be used during the
    // call only.
    if (worker_) worker_(queued_.back(), id);
    return std::string(id);
  }
  // Runs in Enqueue before it returns, as a lane worker that is quicker
  // than the caller.
  void SetWorker(std::function<void(const Queued&, const std::string&)> worker) { worker_ = std::move(worker); }
  std::vector<Queued> queued() {
    std::lock_guard lock{mu_};
    return queued_;
  }
  void FailWith(Error err) { fail_ = std::move(err); }

 private:
  std::mutex mu_;
  std::vector<Queued> queued_;
  std::optional<Error> fail_;
  std::function<void(const Queued&, const std::string&)> worker_;
};

// Entries never expire here and Set overwrites whatever the key had, which lets a test plant the
// record a finished run would leave. The last lifetime asked for is kept in ttl_ for checking, but
// Get does not apply it.
class FakeIdempotency final : public gateway::idempotency::Store {
 public:
  std::optional<gateway::idempotency::Entry> Get(std::string_view key) override {
    std::lock_guard lock{mu_};
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string_view key, const gateway::idempotency::Entry& entry, std::chrono::nanoseconds ttl) override {
    std::lock_guard lock{mu_};
    entries_[std::string(key)] = entry;
    ttl_ = ttl;
  }
  std::chrono::nanoseconds ttl_{0};

 private:
  std::mutex mu_;
  std::map<std::string, gateway::idempotency::Entry> entries_;
};

// Remembers just the run ids marked accepted. Get and Wait find nothing, so no outcome can come
// from this store.
class RecordingRuns final : public gateway::runstore::Store {
 public:
  std::optional<gateway::runstore::Outcome> Get(std::string_view) override { return std::nullopt; }
  void SetAccepted(std::string_view run_id) override { accepted.emplace_back(run_id); }
  void SetOutcome(std::string_view, std::string_view, const nlohmann::json&, std::string_view) override {}
  void SetRunning(std::string_view) override {}
  std::optional<gateway::runstore::Outcome> Wait(const Context&, std::string_view,
                                                 std::chrono::nanoseconds) override {
    return std::nullopt;
  }
  std::vector<std::string> accepted;
};

class RecordingLister final : public gateway::sessionlist::Lister {
 public:
  void Add(std::string_view key, std::string_view channel) override { added.emplace_back(key, channel); }
  gateway::sessionlist::KeyPage List(const Context&, int, int) override { return {}; }
  std::vector<std::pair<std::string, std::string>> added;
};

class IngestTest : public ::testing::Test {
 protected:
  // The handler borrows these collaborators. handler_ is declared last among the members and so is
  // destroyed first, while they still exist. The default validation settings limit a message to
  // 32768 bytes, which ParamsAndValidationErrors relies on.
  IngestTest() {
    IngestHandler::Deps deps;
    deps.accept.resolve = &policy_;
    deps.accept.store = &idempotency_;
    deps.accept.queue = &queue_;
    deps.validate = gateway::ingestion::Config{};
    deps.accept.run_store = &runs_;
    deps.accept.session_index = &index_;
    deps.accept.events = &bus_;
    deps.accept.sessions = &lister_;
    handler_ = std::make_unique<IngestHandler>(deps);
  }

  Reply Call(std::string_view method, const std::string& params) {
    return handler_->Call(Context::Background(), method, params);
  }
  // Members keep their order in the text, so comparing it checks the order of the keys as well as
  // their values.
  std::string ResultText(const Reply& r) { return r.result ? ostrel::json::MarshalOrdered(*r.result) : "<none>"; }
  // Waits up to five seconds for the next event and takes it off the subscription, so successive
  // calls read successive events. On a timeout it records the failure with EXPECT and returns a
  // blank event, because a fatal ASSERT cannot be used in a function that returns a value.
  events::Event NextReceived() {
    Result<events::Event> e = received_->Receive(WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
    EXPECT_TRUE(e.has_value());
    return e ? *e : events::Event{};
  }

  gateway::session::Policy policy_;
  FakeIdempotency idempotency_;
  FakeQueue queue_;
  RecordingRuns runs_;
  gateway::runstore::SessionIndex index_;
  events::Bus bus_;
  // Subscribed while the fixture is built, before a message can be sent, so no event is missed. It
  // must stay below bus_, which its initializer uses.
  std::optional<events::Subscription> received_ = bus_.Subscribe({events::kMessageReceived});
  RecordingLister lister_;
  std::unique_ptr<IngestHandler> handler_;
};

// Follows one message into the collaborators. Without a sender or an explicit key the session key
// resolves to agent:default:web:default, and the queue key is the same with "main:" in front. The
// run id in the answer is the one Enqueue returned, and it must turn up in the run store and the
// session index too. The event names the session but no run.
TEST_F(IngestTest, ChatSendWithOnlyABody) {
  Reply r = Call("chat.send", R"({"body":"hi"})");
  ASSERT_TRUE(r.ok()) << r.message;
  std::string run_id = (*r.result)["runId"];
  EXPECT_TRUE(std::regex_match(run_id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(ResultText(r),
            R"({"runId":")" + run_id + R"(","status":"accepted","sessionKey":"agent:default:web:default"})");

  ASSERT_EQ(queue_.queued().size(), 1u);
  EXPECT_EQ(queue_.queued()[0].key, "main:agent:default:web:default");
  EXPECT_EQ(queue_.queued()[0].message.body, "hi");
  EXPECT_EQ(queue_.queued()[0].message.channel, "web");
  EXPECT_THAT(runs_.accepted, ElementsAre(run_id));
  EXPECT_EQ(index_.GetBySession("agent:default:web:default"),
            (gateway::runstore::ActiveRunInfo{run_id, "accepted"}));
  EXPECT_THAT(lister_.added, ElementsAre(Pair("agent:default:web:default", "web")));

  events::Event e = NextReceived();
  EXPECT_EQ(e.session_id, "agent:default:web:default");
  EXPECT_EQ(e.run_id, "");
  EXPECT_EQ(std::get<events::MessageReceivedPayload>(e.payload),
            (events::MessageReceivedPayload{.channel_name = "web", .sender_id = "", .body_preview = "hi"}));
}

// An explicit key is trimmed where it is used: in the answer, the queue key and the event. The
// queued metadata keeps it as sent, with the leading spaces and the tab.
TEST_F(IngestTest, ExplicitSessionKeyKeepsItsColons) {
  Reply r = Call("chat.send", R"({"body":"hi","session_key":"  chat:42\t","agent":"coder","workspace":"/w"})");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ((*r.result)["sessionKey"], "chat:42");
  EXPECT_EQ(queue_.queued()[0].key, "main:chat:42");
  EXPECT_EQ(queue_.queued()[0].message.metadata,
            (gateway::domain::Metadata{{"agent", "coder"}, {"session_key", "  chat:42\t"}, {"workspace", "/w"}}));
  EXPECT_EQ(NextReceived().session_id, "chat:42");

  // Sending the returned key back lands in the same session.
  Reply again = Call("chat.send", R"({"body":"more","session_key":"chat:42"})");
  EXPECT_EQ((*again.result)["sessionKey"], "chat:42");
}

// The conversation is the one an explicit key names: the params' session
// key first, else a "session_key" entry in the metadata of the params or of
// a channel's envelope; only without either is it resolved.
TEST_F(IngestTest, ExplicitSessionKeyFromTheParamsOrTheMetadata) {
  struct Case {
    std::string name, params, want;
  };
  const Case cases[] = {
      {"the params' key", R"({"message":"m","channel":"web","session_key":"p:1"})", "p:1"},
      {"the metadata's key", R"({"message":"m","channel":"web","metadata":{"session_key":" m:1 "}})", "m:1"},
      {"the params' key over the metadata's",
       R"({"message":"m","channel":"web","session_key":"p:2","metadata":{"session_key":"m:2"}})", "p:2"},
      {"neither", R"({"message":"m","channel":"web"})", "agent:default:web:default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Call("ingest", c.params);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ((*r.result)["sessionKey"], c.want);
    EXPECT_EQ(queue_.queued().back().key, "main:" + c.want);
  }

  // An envelope does not pass through IngestParams, so this shows that the acceptance itself reads
  // the key from the metadata.
  channel::Envelope e{.channel_name = "telegram:main", .sender_id = "42", .body = "hello",
                      .metadata = {{"session_key", "chat:9"}}};
  const Result<IngestResult> out = handler_->AcceptEnvelope(Context::Background(), e);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->session_key, "chat:9");
  EXPECT_EQ(queue_.queued().back().key, "main:chat:9");
}

// chat.send answers the conversation's key as "sessionKey", so a client may
// send it back under that name; "session_key" is the params' own name and
// wins when both are given, and other members name nothing.
TEST_F(IngestTest, ChatSendTakesTheAnsweredSessionKeyName) {
  struct Case {
    std::string name, params, want;
  };
  // An empty session_key counts as not given, so " p:3 " is taken from sessionKey and trimmed to
  // p:3. Member names are case-sensitive: sessionkey is ignored and the session is resolved as if
  // no key had been sent.
  const Case cases[] = {
      {"sessionKey alone", R"({"body":"b","sessionKey":"agent:default:web:n1"})", "agent:default:web:n1"},
      {"session_key over sessionKey", R"({"body":"b","session_key":"p:1","sessionKey":"p:2"})", "p:1"},
      {"an empty session_key", R"({"body":"b","session_key":"","sessionKey":" p:3 "})", "p:3"},
      {"other names stay ignored", R"({"body":"b","sessionkey":"p:4","session":"p:5"})",
       "agent:default:web:default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Call("chat.send", c.params);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ((*r.result)["sessionKey"], c.want);
    EXPECT_EQ(queue_.queued().back().key, "main:" + c.want);
  }
  // A sessionKey of the wrong type refuses the whole request; it is not passed over as if absent.
  const Reply bad = Call("chat.send", R"({"body":"b","sessionKey":7})");
  EXPECT_EQ(bad.code, kCodeInvalidParams);
  EXPECT_EQ(bad.message, "invalid params");
}

// Unicode spaces such as U+00A0 and U+3000 are trimmed from the ends, and the control character
// 0x01 is dropped from the middle without splitting the key. A byte that is not valid UTF-8
// becomes U+FFFD rather than vanishing, and 0x7f stays. Inner colons are kept, so a full session
// key passes unchanged.
TEST(CleanExplicitSessionKeyTest, TrimsAndDropsControlCharacters) {
  EXPECT_EQ(CleanExplicitSessionKey(" \u00a0a:b\x01:c\u3000"), "a:b:c");
  EXPECT_EQ(CleanExplicitSessionKey("agent:default:telegram:main:42"), "agent:default:telegram:main:42");
  EXPECT_EQ(CleanExplicitSessionKey("a\xff"), "a\uFFFD");
  EXPECT_EQ(CleanExplicitSessionKey("a\x7f"), "a\x7f");
}

// Two kinds of refusal are told apart. Params that do not decode, or chat.send with an empty body,
// answer kCodeInvalidParams; params that decode but fail validation answer kCodeApplication, with
// the reason before the sentinel's text. Null params belong to the second kind, since they decode
// and only then lack a text.
TEST_F(IngestTest, ParamsAndValidationErrors) {
  struct Case {
    std::string name, method, params;
    int code;
    std::string message;
  };
  // Exactly the limit in bytes. With one more x, 32769 bytes, the message is refused, while the
  // last check of this test shows that 32768 still pass.
  const std::string max(32768, 'x');
  const Case cases[] = {
      {"chat.send without params", "chat.send", "", kCodeInvalidParams, "invalid params"},
      {"chat.send body of the wrong type", "chat.send", R"({"body":5})", kCodeInvalidParams, "invalid params"},
      {"chat.send empty body", "chat.send", R"({"body":""})", kCodeInvalidParams, "body is required"},
      {"ingest without params", "ingest", "", kCodeInvalidParams, "invalid params"},
      {"ingest metadata not strings", "ingest", R"({"message":"m","channel":"c","metadata":{"a":1}})",
       kCodeInvalidParams, "invalid params"},
      {"ingest null params", "ingest", "null", kCodeApplication, "message or body required: validation error"},
      {"ingest without text", "ingest", R"({"channel":"web"})", kCodeApplication,
       "message or body required: validation error"},
      {"ingest without channel", "ingest", R"({"message":"m"})", kCodeApplication,
       "channel required: validation error"},
      {"one byte over", "chat.send", R"({"body":")" + max + R"(x"})", kCodeApplication,
       "message exceeds 32768 bytes: validation error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.method, c.params);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(queue_.queued().empty());
  EXPECT_TRUE(Call("chat.send", R"({"body":")" + max + R"("})").ok());
}

// When both are given, message wins over body. A timestamp that cannot be parsed does not refuse
// the message: it gets a current time instead, which is why it is compared with a clock read taken
// before the call. A valid one is kept exactly.
TEST_F(IngestTest, MessageBeforeBodyAndLenientTimestamp) {
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Call("ingest", R"({"message":"m","body":"b","channel":"c","timestamp":"yesterday"})").ok());
  ASSERT_TRUE(Call("ingest", R"({"body":"b","channel":"c","timestamp":"2024-05-01T10:00:00Z"})").ok());
  auto q = queue_.queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].message.body, "m");
  EXPECT_GE(q[0].message.timestamp, before);
  EXPECT_EQ(q[1].message.body, "b");
  EXPECT_EQ(q[1].message.timestamp, std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10));
}

// The preview limit counts code points, not bytes. The repeated letter takes two bytes in UTF-8,
// so 200 of them are 400 bytes and still fit whole, with no dots. One more character makes 201,
// and the preview is the first 200 followed by "...".
TEST_F(IngestTest, BodyPreviewCutsAtCodePoints) {
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "\u00e9";
  ASSERT_TRUE(Call("chat.send", R"({"body":")" + two_hundred + R"("})").ok());
  EXPECT_EQ(std::get<events::MessageReceivedPayload>(NextReceived().payload).body_preview, two_hundred);
  ASSERT_TRUE(Call("chat.send", R"({"body":")" + two_hundred + R"(z"})").ok());
  EXPECT_EQ(std::get<events::MessageReceivedPayload>(NextReceived().payload).body_preview, two_hundred + "...");
}

// A repeated key is answered from the record and queues nothing: the same run id comes back and
// the queue still holds one message. The replay has no sessionKey, unlike the first answer. The
// record is stored with a lifetime of 24 hours.
TEST_F(IngestTest, IdempotencyKeyReplaysTheFirstAnswer) {
  Reply first = Call("chat.send", R"({"body":"hi","idempotency_key":"k1"})");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(idempotency_.ttl_, std::chrono::hours(24));
  std::string run_id = (*first.result)["runId"];
  Reply second = Call("chat.send", R"({"body":"hi","idempotency_key":"k1"})");
  EXPECT_EQ(ResultText(second), R"({"runId":")" + run_id + R"(","status":"accepted"})");
  EXPECT_EQ(queue_.queued().size(), 1u);

  // The done hook rewrote the entry: the replay reports the outcome.
  idempotency_.Set("k1", {run_id, "completed", "", nlohmann::json{{"outputText", "hello"}}}, {});
  EXPECT_EQ(ResultText(Call("chat.send", R"({"body":"hi","idempotency_key":"k1"})")),
            R"({"runId":")" + run_id + R"(","status":"completed","result":{"outputText":"hello"}})");
  // With an error text and a null result, only the error appears beside the status; the completed
  // entry above shows the reverse.
  idempotency_.Set("k1", {run_id, "failed", "boom", nullptr}, {});
  EXPECT_EQ(ResultText(Call("chat.send", R"({"body":"hi","idempotency_key":"k1"})")),
            R"({"runId":")" + run_id + R"(","status":"failed","error":"boom"})");
}

// A run that starts, or starts and ends, before chat.send has answered
// keeps the state its hooks gave it in the session index.
TEST_F(IngestTest, ARunQuickerThanItsAcceptanceKeepsItsState) {
  struct Case {
    const char* name;
    bool ends;
  };
  for (const Case c : {Case{"started", false}, Case{"finished", true}}) {
    SCOPED_TRACE(c.name);
    const std::string session = std::string("quick-") + c.name;
    // The worker runs inside Enqueue, so the index already says running, or has already lost the
    // run, when the acceptance goes on. The acceptance must not then write accepted over running,
    // nor bring back a run that was removed.
    queue_.SetWorker([&](const FakeQueue::Queued& q, const std::string& run_id) {
      EXPECT_EQ(q.key, "main:" + session);
      index_.Set(session, run_id, gateway::runstore::kStatusRunning);
      if (c.ends) index_.Remove(run_id);
    });
    const Reply r = Call("chat.send", R"({"body":"hi","session_key":")" + session + R"("})");
    ASSERT_TRUE(r.ok()) << ResultText(r);
    std::optional<gateway::runstore::ActiveRunInfo> active = index_.GetBySession(session);
    if (c.ends) {
      EXPECT_FALSE(active.has_value()) << active->status;
    } else {
      ASSERT_TRUE(active.has_value());
      EXPECT_EQ(active->status, "running");
    }
  }
  // The worker refers to locals of the loop, which are gone by now, so it must not stay set.
  queue_.SetWorker(nullptr);
}

// The run is queued before the session is listed: it need not wait for
// that write, and the call still returns with the session listed.
TEST_F(IngestTest, TheRunIsQueuedBeforeTheSessionIsListed) {
  // Stays unset if the worker never runs, so the check for 0 below also proves that the message
  // reached the queue.
  std::optional<size_t> listed_when_queued;
  queue_.SetWorker([&](const FakeQueue::Queued&, const std::string&) { listed_when_queued = lister_.added.size(); });
  const Reply r = Call("chat.send", R"({"body":"hi","session_key":"s1"})");
  // Cleared before the ASSERT, which may leave the test early, because the worker refers to a
  // local variable.
  queue_.SetWorker(nullptr);
  ASSERT_TRUE(r.ok()) << ResultText(r);
  EXPECT_EQ(listed_when_queued, 0u);
  EXPECT_THAT(lister_.added, ElementsAre(Pair("s1", "web")));
}

// An overload and a shutdown keep their own text and answer kCodeApplication. The other queue
// failure is reported as "enqueue failed" with kCodeInternal, so "disk on fire" does not reach the
// client.
TEST_F(IngestTest, QueueRefusalsLeaveOnlyTheSession) {
  struct Case {
    std::string name;
    Error err;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"overloaded", Error(gateway::queue::kErrQueueOverloaded), kCodeApplication, "queue overloaded"},
      {"closed", Error(gateway::queue::kErrShuttingDown), kCodeApplication, "server shutting down"},
      {"other", Error("disk on fire"), kCodeInternal, "enqueue failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_.FailWith(c.err);
    Reply r = Call("chat.send", R"({"body":"hi","idempotency_key":"k2"})");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  // No record may remain for k2, or a retry under the same key would be answered from it instead
  // of being queued. The session is listed all the same, once for each of the three refusals.
  EXPECT_FALSE(idempotency_.Get("k2").has_value());
  EXPECT_TRUE(runs_.accepted.empty());
  EXPECT_FALSE(index_.GetBySession("agent:default:web:default").has_value());
  EXPECT_FALSE(received_->TryReceive().has_value());
  EXPECT_EQ(lister_.added.size(), 3u);
}

// An overload while the database is away says so, and is an overload all
// the same: a channel's admission keeps offering the message.
TEST_F(IngestTest, AnOverloadWhileTheDatabaseIsAwaySaysSo) {
  queue_.FailWith(Error(gateway::queue::kErrQueueOverloaded));
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "reachable" : "away");
    // A handler of its own, given only the resolver, the queue and the database probe. The
    // acceptance gets as far as the queue without a store, run store, index, bus or lister.
    IngestHandler::Deps deps;
    deps.accept.resolve = &policy_;
    deps.accept.queue = &queue_;
    deps.accept.database = [reachable](const Context&) { return reachable; };
    IngestHandler handler(deps);
    const Reply reply = handler.Call(Context::Background(), "chat.send", R"({"body":"hi"})");
    EXPECT_EQ(reply.code, kCodeApplication);
    EXPECT_EQ(reply.message, reachable ? "queue overloaded" : "database unreachable");

    channel::Envelope e{.channel_name = "telegram:main", .sender_id = "42", .body = "hello"};
    // The changed text does not change the sentinel: the error still matches kErrQueueOverloaded
    // when the database is away.
    const Result<IngestResult> refused = handler.AcceptEnvelope(Context::Background(), e);
    EXPECT_THAT(refused, ::ostrel::testing::ErrorIs(gateway::queue::kErrQueueOverloaded));
  }
}

// A resolved key is joined with colons, so the one in telegram:main is dropped and the sender
// follows: agent:default:telegrammain:42. The session list still gets the channel name as it was.
// The sender and recipient travel on in the metadata as origin ids.
TEST_F(IngestTest, ChannelEnvelopes) {
  channel::Envelope e;
  e.channel_name = "telegram:main";
  e.sender_id = "42";
  e.recipient_id = "bot";
  e.body = "hello";
  Result<IngestResult> out = handler_->AcceptEnvelope(Context::Background(), e);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->session_key, "agent:default:telegrammain:42");
  EXPECT_EQ(queue_.queued()[0].message.metadata,
            (gateway::domain::Metadata{{"origin_recipient_id", "bot"}, {"origin_sender_id", "42"}}));
  EXPECT_THAT(lister_.added, ElementsAre(Pair("agent:default:telegrammain:42", "telegram:main")));

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  Reply cancelled = ToReply(handler_->AcceptEnvelope(ended, e));
  EXPECT_EQ(cancelled.code, kCodeApplication);
  EXPECT_EQ(cancelled.message, "request cancelled");

  // Empty Deps name neither a resolver nor a queue, and the answer is a refusal with
  // kCodeInternal.
  IngestHandler bare(IngestHandler::Deps{});
  Reply unconfigured = ToReply(bare.AcceptEnvelope(Context::Background(), e));
  EXPECT_EQ(unconfigured.code, kCodeInternal);
  EXPECT_EQ(unconfigured.message, "ingest handler not configured");
}

// A channel message from a stored platform update is unanswered whenever it
// arrives: a record under its key, left by a run that died with its server,
// does not keep it from running again. A message without a stored update
// is still answered from the record.
TEST_F(IngestTest, AStoredUpdateRunsAgainOverItsKeysRecord) {
  idempotency_.Set("client-msg-1", {"run-of-a-dead-server", "failed", "server stopped before the run finished", nullptr},
                   {});
  channel::Envelope e;
  e.channel_name = "slack:main";
  e.sender_id = "U1";
  e.body = "hello";
  e.idempotency_key = "client-msg-1";
  const Result<IngestResult> replayed = handler_->AcceptEnvelope(Context::Background(), e);
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_EQ(replayed->run_id, "run-of-a-dead-server");
  EXPECT_TRUE(queue_.queued().empty());

  // The envelope and its key are the same as before; only this entry is new, so it alone makes the
  // acceptance pass over the record and queue a new run.
  e.metadata[std::string(channel::kMetaInboundUpdate)] = "Ev1";
  const Result<IngestResult> run = handler_->AcceptEnvelope(Context::Background(), e);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status, "accepted");
  EXPECT_NE(run->run_id, "run-of-a-dead-server");
  ASSERT_EQ(queue_.queued().size(), 1u);
  EXPECT_EQ(queue_.queued()[0].message.idempotency_key, "client-msg-1");
}

// A caller of the method cannot pose as a channel's stored update: the key
// is dropped, and the message's idempotency key still replays.
TEST_F(IngestTest, TheMethodDropsAStoredUpdateNamedByItsCaller) {
  const std::string params = std::string(R"({"message":"hi","channel":"telegram:main","idempotency_key":"k9",)") +
                             R"("metadata":{")" + std::string(channel::kMetaInboundUpdate) + R"(":"500"}})";
  const Reply first = Call("ingest", params);
  ASSERT_TRUE(first.ok()) << ResultText(first);
  ASSERT_EQ(queue_.queued().size(), 1u);
  EXPECT_FALSE(queue_.queued()[0].message.metadata.contains(std::string(channel::kMetaInboundUpdate)));
  // Had the entry survived, this second call would have queued a new run, as
  // AStoredUpdateRunsAgainOverItsKeysRecord shows. Getting the first run id back proves that it
  // was dropped before the acceptance.
  const Reply again = Call("ingest", params);
  ASSERT_TRUE(again.ok()) << ResultText(again);
  EXPECT_EQ((*again.result)["runId"], (*first.result)["runId"]);
  EXPECT_EQ(queue_.queued().size(), 1u);
}

}  // namespace
}  // namespace ostrel::rpc
