// A scheduled task through the running server: created with the scheduler
// methods, run by the job queue on its due time through the lane queue and a
// loopback OpenAI-compatible model, recorded in its history, and its answer
// handed to delivery, whose undeliverable rows reach the dead-letter queue
// and can be replayed.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::ostrel::testing::Eventually;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;

constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";

class SchedulerServerTest : public ostrel::testing::PgTest {
 protected:
  json SetParams() const {
    const auto p = params();
    return {{"host", p.host}, {"port", p.port}, {"database", p.dbname}, {"user", p.user}, {"password", p.password}};
  }

  // A dynamic server, connected to the test database through db.set.
  void StartConnected(std::unique_ptr<ostrel::testing::ServerProcess>& server) {
    server = ostrel::testing::ServerProcess::Start({.program = OSTREL_SERVER_PATH,
                                                    .env = ostrel::testing::DynamicServerEnv(dir_.path(), port_, kToken),
                                                    .cwd = dir_.path(),
                                                    .timeout = 90s});
    ASSERT_TRUE(server);
    ASSERT_FALSE(server->NextEvent("waiting_for_db").is_null()) << server->ErrText();
    ostrel::testing::RpcClient api(port_, kToken);
    ASSERT_EQ(api.Call("db.set", SetParams())["result"]["state"], "ready");
    ASSERT_FALSE(server->NextEvent("db_connected").is_null());
  }

  ostrel::testing::TempDir dir_;
  const int port_ = ostrel::testing::FreePort();
};

TEST_F(SchedulerServerTest, TaskCreatedThroughTheApiRunsOnScheduleAndShowsInItsHistory) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.SetResponder([](const auto&) { return FakeOpenAI::Text("It is time."); });

  std::unique_ptr<ostrel::testing::ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  ostrel::testing::RpcClient api(port_, kToken);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"llm.provider", "openai"},
           {"llm.openai.api_key", "sk-test"},
           {"llm.openai.base_url", openai.base_url()},
           {"llm.openai.model", "gpt-test"},
           {"coder.runner", "loop"}}) {
    const json r = api.Call("config.set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(r.contains("result")) << key << ": " << r.dump();
  }
  // Boot again so the services are built with the provider.
  ASSERT_TRUE(api.Call("db.unset").contains("result"));
  ASSERT_FALSE(server->NextEvent("db_disconnected").is_null());
  ASSERT_EQ(api.Call("db.set", SetParams())["result"]["state"], "ready");
  ASSERT_FALSE(server->NextEvent("db_connected").is_null());

  const json created = api.Call("scheduler.create", {{"prompt", "Tell me the time"},
                                                     {"relative_delay", "2s"},
                                                     {"notify_channel", "slack"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const json task = created["result"]["task"];
  const std::string id = task["id"];
  EXPECT_EQ(task["status"], "active");
  EXPECT_EQ(task["max_runs"], 1);

  // Due in two seconds; nothing ran yet.
  EXPECT_EQ(api.Call("scheduler.history", {{"task_id", id}})["result"]["executions"].size(), 0u);

  json history;
  ASSERT_TRUE(Eventually(
      [&] {
        history = api.Call("scheduler.history", {{"task_id", id}});
        const json& ex = history["result"]["executions"];
        return ex.size() == 1 && ex[0]["status"] == "completed";
      },
      60s))
      << history.dump();
  ASSERT_TRUE(Eventually([&] { return api.Call("scheduler.get", {{"id", id}})["result"]["task"]["status"] == "completed"; }, 30s));
  const json done = api.Call("scheduler.get", {{"id", id}})["result"]["task"];
  EXPECT_EQ(done["run_count"], 1);
  EXPECT_TRUE(done.contains("last_run_at"));

  // The run reached the model with the task's prompt, on the scheduler's channel.
  ASSERT_TRUE(openai.WaitForRequests(1, 30s));
  const std::string request = openai.requests()[0].Json().dump();
  EXPECT_THAT(request, HasSubstr("Tell me the time"));
  // The runner offers the scheduling tools and their prompt block.
  EXPECT_THAT(request, HasSubstr(R"("name":"schedule")"));
  EXPECT_THAT(request, HasSubstr("## Scheduling"));

  // The answer went to delivery for the task's channel "slack", which no
  // adapter serves: the row fails, is re-queued once on a reachable channel
  // (the built-in ones have no recipient), and that copy ends in the
  // dead-letter queue.
  json dlq;
  ASSERT_TRUE(Eventually(
      [&] {
        dlq = api.Call("scheduler.dlq.list");
        return dlq["result"]["entries"].size() == 1;
      },
      60s))
      << dlq.dump() << server->out_text();
  const json entry = dlq["result"]["entries"][0];
  EXPECT_EQ(entry["category"], "task_complete");
  EXPECT_EQ(entry["error_category"], "no_target");
  EXPECT_EQ(entry["body"], "It is time.");
  EXPECT_THAT(entry["error"].get<std::string>(), ::testing::StartsWith("no recipient_id for channel "));

  // A replay writes a new pending row into the outbox.
  const json replayed = api.Call("scheduler.dlq.replay", {{"id", entry["id"]}});
  ASSERT_TRUE(replayed.contains("result")) << replayed.dump();
  const std::string delivery_id = replayed["result"]["delivery_id"];
  auto replay_row = db().QueryValue("SELECT category FROM notification_outbox WHERE id = '" + delivery_id + "'");
  ASSERT_THAT(replay_row, IsOk());
  EXPECT_EQ(replay_row->value_or("<none>"), "task_complete");
  EXPECT_EQ(api.Call("scheduler.dlq.replay", {{"id", entry["id"]}})["error"]["message"], "DLQ entry already replayed");

  // The scheduler methods answer their errors through the running server.
  EXPECT_EQ(api.Call("scheduler.create", {{"prompt", "p"}})["error"]["code"], -32602);
  EXPECT_EQ(api.Call("scheduler.get", {{"id", "00000000-0000-0000-0000-0000000000ff"}})["error"]["message"],
            "scheduled task not found");
  EXPECT_EQ(api.Call("scheduler.dlq.replay", {{"id", "00000000-0000-0000-0000-0000000000ff"}})["error"]["message"],
            "DLQ entry not found: 00000000-0000-0000-0000-0000000000ff");

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  EXPECT_THAT(server->out_text(), HasSubstr("Scheduler started"));
  EXPECT_THAT(server->out_text(), HasSubstr("Scheduler stopping"));
}

// What the scheduler methods must refuse rather than store, through the
// running server: each row a method, its params and the error it answers.
TEST_F(SchedulerServerTest, MethodsRefuseWhatTheyCannotKeep) {
  std::unique_ptr<ostrel::testing::ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  ostrel::testing::RpcClient api(port_, kToken);

  const json task = api.Call("scheduler.create", {{"prompt", "p"}, {"cron_expr", "0 9 * * *"}})["result"]["task"];
  ASSERT_TRUE(task.contains("id")) << task.dump();
  const std::string id = task["id"];
  struct Case {
    std::string method;
    json params;
    int code;
    std::string message;
  };
  const std::string floor = "invalid schedule definition: schedule runs more often than the minimum interval of 5m0s";
  const Case cases[] = {
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "@every 0s"}}, -32602,
       "invalid schedule definition: @every needs a positive duration, got 0s"},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "@every -5m"}}, -32602,
       "invalid schedule definition: @every needs a positive duration, got -5m"},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "@every 1ns"}}, -32602, floor},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "* * * * * *"}}, -32602, floor},
      {"scheduler.update", {{"id", id}, {"cron_expr", "* * * * *"}}, -32602, floor},
      {"scheduler.create", {{"prompt", "p"}, {"relative_delay", "2562047h"}}, -32602,
       "invalid schedule definition: relative_delay is too large"},
      // Integers that do not fit are refused, not cut to 32 bits (-4294967295
      // was stored as 1, 4294967296 as 0: unlimited).
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "0 9 * * *"}, {"max_runs", -4294967295LL}}, -32602,
       "invalid params"},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "0 9 * * *"}, {"max_runs", 4294967296LL}}, -32602,
       "invalid params"},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "0 9 * * *"}, {"max_runs", 2147483648LL}}, -32602,
       "invalid params"},
      {"scheduler.update", {{"id", id}, {"max_runs", 4294967297LL}}, -32602, "invalid params"},
      {"scheduler.list", {{"limit", 4294967297LL}}, -32602, "invalid params"},
      {"scheduler.list", {{"offset", -4294967296LL}}, -32602, "invalid params"},
      {"scheduler.history", {{"task_id", id}, {"limit", 4294967297LL}}, -32602, "invalid params"},
      {"scheduler.dlq.list", {{"limit", 4294967297LL}}, -32602, "invalid params"},
      // PostgreSQL text cannot hold NUL: the name was answered whole and stored cut.
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "0 9 * * *"}, {"name", std::string("a\0b", 3)}}, -32602,
       "invalid params"},
      {"scheduler.create", {{"prompt", std::string("remind\0me", 9)}, {"relative_delay", "1h"}}, -32602,
       "invalid params"},
      {"scheduler.update", {{"id", id}, {"description", std::string("\0", 1)}}, -32602, "invalid params"},
      {"config.set", {{"key", "scheduler.nl.model"}, {"value", std::string("a\0b", 3)}}, -32602, "invalid params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const json r = api.Call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  // Nothing of it was stored.
  EXPECT_EQ(api.Call("scheduler.list", json::object())["result"]["total"], 1);
  const json kept = api.Call("scheduler.get", {{"id", id}})["result"]["task"];
  EXPECT_EQ(kept["cron_expr"], "0 9 * * *");
  EXPECT_EQ(kept["max_runs"], 0);
  EXPECT_FALSE(kept.contains("description"));

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
}

}  // namespace
}  // namespace ostrel::app
