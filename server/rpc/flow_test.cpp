// The road of one chat message through the endpoint and the streams, in one
// process: chat.send is accepted, the lane queue runs it (a runner that
// writes the exchange into the session store, and run hooks that publish
// the run's events as the server's do), a session stream sees that run's
// events and nothing of another session, run.wait returns the outcome
// without polling, and session.get shows both messages.

#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "server/rpc/handler.h"
#include "server/rpc/http.h"
#include "server/rpc/ui/stream.h"
#include "server/rpc/ui/stream_client_test.h"
#include "lib/session/jsonl_store.h"
#include "server/events/bus.h"
#include "server/gateway/queue/queue.h"
#include "server/gateway/session/session.h"
#include "testing/http_server.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;

// Run states in memory; Wait sleeps until the run is completed or failed.
class MemoryRuns final : public gateway::runstore::Store {
 public:
  std::optional<gateway::runstore::Outcome> Get(std::string_view id) override {
    std::lock_guard lock{mu_};
    auto it = runs_.find(std::string(id));
    if (it == runs_.end()) return std::nullopt;
    return it->second;
  }
  void SetAccepted(std::string_view id) override { Put(id, "accepted", nullptr, ""); }
  void SetRunning(std::string_view id) override { Put(id, "running", nullptr, ""); }
  void SetOutcome(std::string_view id, std::string_view status, const nlohmann::json& result,
                  std::string_view error) override {
    Put(id, status, result, error);
  }
  // Blocks until the run is terminal, the timeout passes or `ctx` ends. In the last two cases it
  // returns the state as it stands, such as "running"; an id never stored gives nullopt at once.
  std::optional<gateway::runstore::Outcome> Wait(const Context& ctx, std::string_view id,
                                                 std::chrono::nanoseconds timeout) override {
    auto [wait_ctx, cancel] = WithTimeout(ctx, timeout);
    // The end of a context does not wake a condition variable, so this callback does. It takes the
    // mutex first: a waiter that has just found the context not done still holds it, and a notify
    // sent before it sleeps would be lost.
    DoneCallback wake = wait_ctx.OnDone([this] {
      std::lock_guard lock{mu_};
      cv_.notify_all();
    });
    std::unique_lock lock{mu_};
    auto it = runs_.find(std::string(id));
    if (it == runs_.end()) return std::nullopt;
    // The entry was found above and entries are never erased, so these [] lookups add nothing to
    // the map.
    cv_.wait(lock, [&] { return runs_[std::string(id)].IsTerminal() || wait_ctx.Done(); });
    gateway::runstore::Outcome out = runs_[std::string(id)];
    // Unlocked before cancel, since ending the context can run the callback above, which takes the
    // same non-recursive mutex.
    lock.unlock();
    cancel();
    return out;
  }

 private:
  // The first call for an id creates its entry with an empty status. A terminal state is final:
  // after "completed", a late "running" or "failed" is dropped, and the wake-up is skipped because
  // nothing changed.
  void Put(std::string_view id, std::string_view status, const nlohmann::json& result, std::string_view error) {
    {
      std::lock_guard lock{mu_};
      gateway::runstore::Outcome& o = runs_[std::string(id)];
      o.run_id = std::string(id);
      if (o.IsTerminal()) return;
      if (status == "accepted" && !o.status.empty()) return;  // never replaces a later state
      o.status = std::string(status);
      o.result = result;
      o.error = std::string(error);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, gateway::runstore::Outcome> runs_;  // guarded by mu_
};

// Writes the user's message and an answer into the session.
class EchoRunner final : public gateway::queue::TaskRunner {
 public:
  explicit EchoRunner(session::Store& sessions) : sessions_(sessions) {}
  Status Run(const Context& ctx, gateway::domain::Task& task) override {
    Result<session::Session> s = sessions_.Load(ctx, task.message.session_key);
    if (!s) return Fail(s.error());
    session::Message user;
    user.role = "user";
    // Content is the text of a JSON list of blocks: the body "hi" becomes
    // [{"text":"hi","type":"text"}], the shape of the fixed answer below.
    user.content = json::array({{{"text", task.message.body}, {"type", "text"}}}).dump();
    s->AddMessage(user);
    session::Message answer;
    answer.role = "assistant";
    answer.content = R"([{"text":"Hello!","type":"text"}])";
    s->AddMessage(answer);
    // ResultJson turns this into the {"outputText":"Hello!"} the test expects from run.wait.
    task.output = gateway::domain::RunOutput{.output_text = "Hello!"};
    return sessions_.Save(ctx, task.message.session_key, *s);
  }

 private:
  session::Store& sessions_;
};

// Puts the handler, queue, bus and streams behind one local HTTP server. The queue's hooks write
// the run store and session index that the request handlers read.
class FlowTest : public ::testing::Test {
 protected:
  FlowTest() {
    gateway::queue::Config qc;
    qc.on_task_start = [this](const gateway::domain::Task& t) {
      runs_.SetRunning(t.run_id);
      index_.Set(t.message.session_key, t.run_id, "running");
      events::Event e;
      e.type = events::kRunStarted;
      e.session_id = t.message.session_key;
      e.run_id = t.run_id;
      e.payload = events::RunStartedPayload{.queue_key = t.queue_key};
      bus_.Publish(Context::Background(), std::move(e));
    };
    // The order matters: the outcome is stored and the index entry removed before the event goes
    // out. A client that has seen run.completed will not find the run active in session.get;
    // run.wait alone does not promise this, as SetOutcome wakes it before Remove.
    qc.on_task_done = [this](const gateway::domain::Task& t, const std::optional<Error>& err) {
      runs_.SetOutcome(t.run_id, err ? "failed" : "completed", gateway::domain::ResultJson(t), err ? err->message() : "");
      index_.Remove(t.run_id);
      events::Event e;
      e.type = err ? events::kRunFailed : events::kRunCompleted;
      e.session_id = t.message.session_key;
      e.run_id = t.run_id;
      e.payload = events::RunCompletedPayload{.duration_ms = 1};
      bus_.Publish(Context::Background(), std::move(e));
    };
    queue_ = gateway::queue::NewSequentialQueue(runner_, qc);

    IngestHandler::Deps deps;
    deps.accept.resolve = &policy_;
    deps.accept.queue = queue_.get();
    deps.validate = gateway::ingestion::Config{};
    deps.accept.run_store = &runs_;
    deps.accept.session_index = &index_;
    deps.accept.events = &bus_;
    ServiceGroup services;
    services.ingest = std::make_shared<IngestHandler>(deps);
    services.session = std::make_shared<SessionHandler>(SessionHandler::Deps{&sessions_, &index_});
    // The fixture owns the store, so this shared pointer gets a deleter that does nothing; the
    // default one would delete a member object.
    services.run_store = std::shared_ptr<gateway::runstore::Store>(&runs_, [](auto*) {});
    handler_.SetHandlers(std::move(services));

    endpoint_.Register(http_.server());
    ui::Register(http_.server(), all_, one_);
    // Each open stream occupies a worker thread until it closes, and a blocked run.wait takes
    // another, so the pool leaves room for all of them. It must be set before Start, when the
    // server creates its pool.
    http_.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
    EXPECT_THAT(http_.Start(), testing::IsOk());
  }
  // The server stops first, so no request reaches a closed queue. Both steps run before any member
  // is destroyed, while the hooks can still use the stores and the bus.
  ~FlowTest() override {
    http_.Stop();
    queue_->Close();
  }

  // Returns null when no response came; lookups in it then give null, and the test's comparisons
  // fail.
  json Rpc(std::string_view method, const json& params) {
    httplib::Client c("127.0.0.1", http_.port());
    json req = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    httplib::Result r = c.Post("/rpc", req.dump(), "application/json");
    if (!r) return nullptr;
    return json::parse(r->body);
  }

  // Declaration order matters: members are destroyed from last to first, so queue_ goes before
  // runner_, and runner_ before the sessions_ it refers to.
  testing::TempDir dir_;
  session::JSONLStore sessions_{dir_.path().string()};
  events::Bus bus_;
  gateway::session::Policy policy_;
  gateway::runstore::SessionIndex index_;
  MemoryRuns runs_;
  EchoRunner runner_{sessions_};
  std::unique_ptr<gateway::queue::SequentialQueue> queue_;
  Handler handler_{FixedGroup{}};
  HttpEndpoint endpoint_{handler_, HttpEndpoint::Options{}};
  ui::BusEvents source_{bus_};
  ui::SSEHandler all_{&source_, ui::StreamOptions{}};
  ui::SessionSSEHandler one_{&source_, ui::StreamOptions{}};
  testing::HttpServer http_;
};

TEST_F(FlowTest, ChatSendToStreamRunWaitAndSession) {
  ui::StreamClient mine(http_.port(), "/api/stream?session=chat:1");
  ui::StreamClient theirs(http_.port(), "/api/stream?session=chat:2");
  ASSERT_EQ(mine.WaitStatus(), 200);
  ASSERT_EQ(theirs.WaitStatus(), 200);

  json accepted = Rpc("chat.send", {{"body", "hi"}, {"session_key", "chat:1"}});
  ASSERT_EQ(accepted["result"]["status"], "accepted") << accepted.dump();
  EXPECT_EQ(accepted["result"]["sessionKey"], "chat:1");
  const std::string run_id = accepted["result"]["runId"];

  // The timeout is only an upper bound, as the wait ends with the run. Comparing the whole object
  // also shows that no error field is present.
  json waited = Rpc("run.wait", {{"runId", run_id}, {"timeoutMs", 10000}});
  EXPECT_EQ(waited["result"], json::parse(R"({"runId":")" + run_id +
                                          R"(","status":"completed","result":{"outputText":"Hello!"}})"));

  ASSERT_TRUE(mine.WaitFor("event: run.completed\n"));
  EXPECT_NE(mine.text().find("event: run.started\ndata: {\"type\":\"run.started\""), std::string::npos);
  EXPECT_NE(mine.text().find(R"("session_id":"chat:1","run_id":")" + run_id + "\""), std::string::npos);

  // A run of the other session reaches only the other stream.
  json other = Rpc("chat.send", {{"body", "yo"}, {"session_key", "chat:2"}});
  std::string other_run = other["result"]["runId"];
  Rpc("run.wait", {{"runId", other_run}, {"timeoutMs", 10000}});
  // The second run must show up in its own stream first; otherwise the absence checks could pass
  // just because nothing had been delivered yet.
  ASSERT_TRUE(theirs.WaitFor(other_run));
  EXPECT_EQ(theirs.text().find(run_id), std::string::npos);
  EXPECT_EQ(mine.text().find(other_run), std::string::npos);

  // Asked after run.completed was seen, when the index entry is already gone. A count of exactly
  // two also shows that the other session's exchange was not mixed in.
  json got = Rpc("session.get", {{"session_key", "chat:1"}});
  ASSERT_EQ(got["result"]["messages"].size(), 2u) << got.dump();
  EXPECT_EQ(got["result"]["messages"][0]["role"], "user");
  EXPECT_EQ(got["result"]["messages"][0]["text_content"], "hi");
  EXPECT_EQ(got["result"]["messages"][1]["role"], "assistant");
  EXPECT_EQ(got["result"]["messages"][1]["text_content"], "Hello!");
  EXPECT_FALSE(got["result"].contains("active_run"));  // the run is done
}

}  // namespace
}  // namespace ostrel::rpc
