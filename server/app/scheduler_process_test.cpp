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
#include <thread>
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

  // Stores the loopback model as the provider and boots the services again,
  // so that they are built with it.
  void UseModel(ostrel::testing::ServerProcess& server, const FakeOpenAI& openai) {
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
    ASSERT_TRUE(api.Call("db.unset").contains("result"));
    ASSERT_FALSE(server.NextEvent("db_disconnected").is_null());
    ASSERT_EQ(api.Call("db.set", SetParams())["result"]["state"], "ready");
    ASSERT_FALSE(server.NextEvent("db_connected").is_null());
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
  ASSERT_NO_FATAL_FAILURE(UseModel(*server, openai));
  ostrel::testing::RpcClient api(port_, kToken);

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
  const std::string floor = "invalid schedule definition: schedule runs more often than the minimum interval of 1m0s";
  const std::string negative = "invalid schedule definition: max_runs must be non-negative";
  const Case cases[] = {
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "@every 0s"}}, -32602,
       "invalid schedule definition: @every needs a positive duration, got 0s"},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "@every -5m"}}, -32602,
       "invalid schedule definition: @every needs a positive duration, got -5m"},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "@every 1ns"}}, -32602, floor},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "* * * * * *"}}, -32602, floor},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "@every 59s"}}, -32602, floor},
      {"scheduler.update", {{"id", id}, {"cron_expr", "*/30 * * * * *"}}, -32602, floor},
      {"scheduler.create", {{"prompt", "p"}, {"relative_delay", "2562047h"}}, -32602,
       "invalid schedule definition: relative_delay is too large"},
      // A count beyond 32 bits is not cut (-4294967295 was stored as 1): it
      // gets the answer any negative count gets.
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "0 9 * * *"}, {"max_runs", -4294967295LL}}, -32602,
       negative},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "0 9 * * *"}, {"max_runs", -2147483649LL}}, -32602,
       negative},
      {"scheduler.update", {{"id", id}, {"max_runs", -4294967297LL}}, -32602, negative},
      {"scheduler.create", {{"prompt", "p"}, {"cron_expr", "0 9 * * *"}, {"max_runs", 1.5}}, -32602, "invalid params"},
      {"scheduler.list", {{"limit", "10"}}, -32602, "invalid params"},
      // An id that is no UUID names no task, as any unknown id.
      {"scheduler.get", {{"id", "not-a-uuid"}}, -32000, "scheduled task not found"},
      {"scheduler.update", {{"id", "not-a-uuid"}, {"name", "n"}}, -32000, "scheduled task not found"},
      {"scheduler.update", {{"id", "not-a-uuid"}, {"cron_expr", "0 9 * * *"}}, -32000, "scheduled task not found"},
      {"scheduler.cancel", {{"id", "not-a-uuid"}}, -32000, "scheduled task not found"},
      {"scheduler.pause", {{"id", "'; DROP TABLE scheduled_tasks; --"}}, -32000, "scheduled task not found"},
      {"scheduler.resume", {{"id", "not-a-uuid"}}, -32000, "scheduled task not found"},
      {"scheduler.dlq.replay", {{"id", "not-a-uuid"}}, -32000, "DLQ entry not found: not-a-uuid"},
      {"scheduler.dlq.purge", {{"id", "not-a-uuid"}}, -32000, "DLQ entry not found: not-a-uuid"},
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

  // Limits and offsets beyond 32 bits are answered as the largest or
  // smallest value allowed, as any value that far out.
  struct Answered {
    std::string method;
    json params;
    std::string list;
    size_t size;
  };
  const Answered answered[] = {
      {"scheduler.list", {{"limit", 4294967297LL}}, "tasks", 1},
      {"scheduler.list", {{"limit", 18446744073709551615ULL}}, "tasks", 1},
      {"scheduler.list", {{"offset", -4294967296LL}}, "tasks", 1},
      {"scheduler.list", {{"offset", 4294967296LL}}, "tasks", 0},
      {"scheduler.history", {{"task_id", id}, {"limit", 4294967297LL}}, "executions", 0},
      {"scheduler.history", {{"task_id", "not-a-uuid"}}, "executions", 0},
      {"scheduler.dlq.list", {{"limit", 4294967297LL}}, "entries", 0},
  };
  for (const Answered& a : answered) {
    SCOPED_TRACE(a.method + " " + a.params.dump());
    const json r = api.Call(a.method, a.params);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"][a.list].size(), a.size);
  }
  const json kept = api.Call("scheduler.get", {{"id", id}})["result"]["task"];
  EXPECT_EQ(kept["cron_expr"], "0 9 * * *");
  EXPECT_EQ(kept["max_runs"], 0);
  EXPECT_FALSE(kept.contains("description"));

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
}

// A one-time reminder whose task cannot be read for longer than its job's
// attempts last (here the table is away, as in a fault that hits the task
// reads and not the job queue) is still run, once, when the fault ends.
TEST_F(SchedulerServerTest, AOneTimeRunWaitsOutAFaultOfAnyLength) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.SetResponder([](const auto&) { return FakeOpenAI::Text("Reminder."); });
  std::unique_ptr<ostrel::testing::ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  ASSERT_NO_FATAL_FAILURE(UseModel(*server, openai));
  ostrel::testing::RpcClient api(port_, kToken);

  const json created = api.Call("scheduler.create", {{"prompt", "Water the plants"}, {"relative_delay", "2s"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["task"]["id"];
  ASSERT_THAT(db().Exec("ALTER TABLE scheduled_tasks RENAME TO scheduled_tasks_away"), IsOk());
  // Five failed tries: one more than the job has attempts.
  const bool waited = Eventually(
      [&] {
        auto n = db().QueryValue("SELECT jsonb_array_length(errors) FROM jobqueue_jobs WHERE kind = 'scheduler:run'");
        return n && n->value_or("0") == "5";
      },
      60s);
  const auto state = db().QueryValue("SELECT state || ' ' || errors::text FROM jobqueue_jobs WHERE kind = 'scheduler:run'");
  ASSERT_THAT(db().Exec("ALTER TABLE scheduled_tasks_away RENAME TO scheduled_tasks"), IsOk());
  ASSERT_TRUE(waited) << (state ? state->value_or("") : state.error().message());
  EXPECT_EQ(openai.requests().size(), 0u);

  json history;
  EXPECT_TRUE(Eventually(
      [&] {
        history = api.Call("scheduler.history", {{"task_id", id}});
        return history["result"]["executions"].size() == 1;
      },
      60s))
      << history.dump();
  ASSERT_TRUE(openai.WaitForRequests(1, 30s));
  EXPECT_THAT(openai.requests()[0].Json().dump(), HasSubstr("Water the plants"));
  EXPECT_EQ(api.Call("scheduler.get", {{"id", id}})["result"]["task"]["run_count"], 1);

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  EXPECT_EQ(openai.requests().size(), 1u) << "run once";
}

// A one-time run still at the model when the server stops (a quit of the
// desktop is enough) is not lost, and the owner is told nothing of it: its
// execution says the server stopped, and the task runs once after the next
// start, as after a crash.
TEST_F(SchedulerServerTest, ARunCutShortByAStopRunsOnceAfterTheNextStart) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.SetResponder([](const auto&) {
    FakeOpenAI::Reply reply = FakeOpenAI::Text("never sent");
    reply.transport.stall_before_headers = true;
    return reply;
  });
  std::unique_ptr<ostrel::testing::ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  ASSERT_NO_FATAL_FAILURE(UseModel(*server, openai));
  ostrel::testing::RpcClient api(port_, kToken);
  const json created = api.Call("scheduler.create", {{"prompt", "Slow one"}, {"relative_delay", "1s"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["task"]["id"];
  ASSERT_TRUE(openai.WaitForRequests(1, 60s));
  EXPECT_EQ(api.Call("scheduler.history", {{"task_id", id}})["result"]["executions"][0]["status"], "running");

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  auto ended = db().QueryValue("SELECT status || ': ' || error FROM schedule_executions WHERE task_id = '" + id + "'");
  ASSERT_THAT(ended, IsOk());
  EXPECT_EQ(ended->value_or(""), "failed: server stopped before the run finished");
  auto task = db().QueryValue("SELECT status || ' ' || run_count FROM scheduled_tasks WHERE id = '" + id + "'");
  ASSERT_THAT(task, IsOk());
  EXPECT_EQ(task->value_or(""), "active 0") << "owed again";
  auto told = db().QueryValue("SELECT count(*) FROM notification_outbox");
  ASSERT_THAT(told, IsOk());
  EXPECT_EQ(told->value_or(""), "0") << "no \"give it another try\" for a reminder";

  openai.SetResponder([](const auto&) { return FakeOpenAI::Text("Done at last."); });
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  json history;
  ASSERT_TRUE(Eventually(
      [&] {
        history = api.Call("scheduler.history", {{"task_id", id}});
        const json& ex = history["result"]["executions"];
        return ex.size() == 2 && ex[0]["status"] == "completed";
      },
      60s))
      << history.dump() << server->ErrText();
  EXPECT_EQ(history["result"]["executions"][1]["status"], "failed");
  const json done = api.Call("scheduler.get", {{"id", id}})["result"]["task"];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["run_count"], 1);
  ASSERT_TRUE(openai.WaitForRequests(2, 30s));
  EXPECT_THAT(openai.requests()[1].Json().dump(), HasSubstr("Slow one"));

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
  EXPECT_EQ(openai.requests().size(), 2u) << "run once after the start";
}

// Runs that end at once (no model configured: the no-op runner answers at
// once) and runs that fail at once (the model refuses every request): each
// execution ends with its run, and a task that reached max_runs fires no
// more.
TEST_F(SchedulerServerTest, QuickRunsEndTheirExecutionsAndAnEndedTaskFiresNoMore) {
  std::unique_ptr<ostrel::testing::ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  ostrel::testing::RpcClient api(port_, kToken);
  ASSERT_TRUE(api.Call("config.set", {{"key", "scheduler.min_interval"}, {"value", "1s"}}).contains("result"));

  auto run_out = [&](const std::string& prompt, int max_runs, const std::string& want) {
    SCOPED_TRACE(prompt);
    const json created = api.Call("scheduler.create",
                                  {{"prompt", prompt}, {"cron_expr", "*/2 * * * * *"}, {"max_runs", max_runs}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    const std::string id = created["result"]["task"]["id"];
    ASSERT_TRUE(Eventually([&] { return api.Call("scheduler.get", {{"id", id}})["result"]["task"]["status"] == "completed"; },
                           60s));
    json history;
    EXPECT_TRUE(Eventually(
        [&] {
          history = api.Call("scheduler.history", {{"task_id", id}});
          const json& ex = history["result"]["executions"];
          if (ex.size() != static_cast<size_t>(max_runs)) return false;
          for (const json& e : ex) {
            if (e["status"] != want) return false;
          }
          return true;
        },
        30s))
        << history.dump();
    const json task = api.Call("scheduler.get", {{"id", id}})["result"]["task"];
    EXPECT_EQ(task["run_count"], max_runs);
    EXPECT_FALSE(task.contains("next_run_at")) << task.dump();

    // More due times pass: the task's periodic job went with it. (One due
    // time may have fired while the last run was being handed over.)
    const std::string jobs_sql =
        "SELECT count(*) FROM jobqueue_jobs WHERE kind = 'scheduler:run' AND args->>'task_id' = '" + id + "'";
    const auto before = db().QueryValue(jobs_sql);
    ASSERT_THAT(before, IsOk());
    EXPECT_LE(std::stoi(before->value_or("0")), max_runs + 1);
    std::this_thread::sleep_for(5s);
    const auto after = db().QueryValue(jobs_sql);
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->value_or(""), before->value_or("")) << "no job after the last run";
  };
  ASSERT_NO_FATAL_FAILURE(run_out("Quick one", 3, "completed"));

  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.SetResponder([](const auto&) { return FakeOpenAI::Refusal(400, "no such model"); });
  ASSERT_NO_FATAL_FAILURE(UseModel(*server, openai));
  ASSERT_NO_FATAL_FAILURE(run_out("Failing one", 2, "failed"));

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
}

// Each run has a conversation of its own; when the run's history is pruned
// the conversation goes too, rather than staying in the chat list for ever.
TEST_F(SchedulerServerTest, TheConversationOfAPrunedRunGoesWithIt) {
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), IsOk());
  openai.SetResponder([](const auto&) { return FakeOpenAI::Text("Watered."); });
  std::unique_ptr<ostrel::testing::ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  ASSERT_NO_FATAL_FAILURE(UseModel(*server, openai));
  ostrel::testing::RpcClient api(port_, kToken);
  const json created = api.Call("scheduler.create", {{"prompt", "Water the plants"}, {"relative_delay", "1s"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["task"]["id"];
  const std::string sessions = "SELECT count(*) FROM sessions WHERE session_key LIKE 'scheduler:" + id + ":%'";
  ASSERT_TRUE(Eventually([&] { return db().QueryValue(sessions).value_or(std::nullopt) == "1"; }, 60s));
  ASSERT_TRUE(Eventually([&] {
    return api.Call("scheduler.history", {{"task_id", id}})["result"]["executions"][0]["status"] == "completed";
  }));
  const std::string other = "SELECT count(*) FROM sessions WHERE session_key NOT LIKE 'scheduler:%'";
  ASSERT_THAT(db().Exec("INSERT INTO sessions (session_key, updated_at) VALUES ('web-kept', NOW() - INTERVAL '1 day')"),
              IsOk());

  ASSERT_TRUE(api.Call("config.set", {{"key", "scheduler.completed.retention"}, {"value", "1ms"}}).contains("result"));
  EXPECT_TRUE(Eventually([&] { return db().QueryValue(sessions).value_or(std::nullopt) == "0"; }))
      << server->ErrText();
  EXPECT_EQ(db().QueryValue(other).value_or(std::nullopt), "1") << "only the scheduler's own";
  EXPECT_EQ(api.Call("scheduler.get", {{"id", id}})["error"]["message"], "scheduled task not found");
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
}

// A cancelled task runs no more, so it shows no next run.
TEST_F(SchedulerServerTest, ACancelledTaskShowsNoNextRun) {
  std::unique_ptr<ostrel::testing::ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  ostrel::testing::RpcClient api(port_, kToken);
  for (const json& schedule : {json{{"relative_delay", "1h"}}, json{{"cron_expr", "0 9 * * *"}}}) {
    SCOPED_TRACE(schedule.dump());
    json params = schedule;
    params["prompt"] = "p";
    const json created = api.Call("scheduler.create", params);
    ASSERT_TRUE(created["result"]["task"].contains("next_run_at")) << created.dump();
    const std::string id = created["result"]["task"]["id"];
    ASSERT_TRUE(api.Call("scheduler.cancel", {{"id", id}}).contains("result"));
    const json task = api.Call("scheduler.get", {{"id", id}})["result"]["task"];
    EXPECT_EQ(task["status"], "cancelled");
    EXPECT_FALSE(task.contains("next_run_at")) << task.dump();
  }
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
}

// The floor on recurring schedules: once a minute by default, so the usual
// minute crons are taken; a change of it, or of the retention, holds from
// the next call on, without a restart.
TEST_F(SchedulerServerTest, SettingsHoldFromTheNextCall) {
  std::unique_ptr<ostrel::testing::ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server));
  ostrel::testing::RpcClient api(port_, kToken);
  auto create = [&](const std::string& cron) {
    return api.Call("scheduler.create", {{"prompt", "p"}, {"cron_expr", cron}});
  };
  for (const char* cron : {"* * * * *", "*/7 * * * *", "@every 90s", "@every 1m"}) {
    SCOPED_TRACE(cron);
    const json r = create(cron);
    EXPECT_TRUE(r.contains("result")) << r.dump();
  }
  EXPECT_EQ(create("@every 10s")["error"]["message"],
            "invalid schedule definition: schedule runs more often than the minimum interval of 1m0s");

  // A value that is no duration is refused as it is set, not ignored later.
  for (const char* key : {"scheduler.min_interval", "scheduler.completed.retention"}) {
    SCOPED_TRACE(key);
    const json refused = api.Call("config.set", {{"key", key}, {"value", "ten seconds"}});
    EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();
  }

  ASSERT_TRUE(api.Call("config.set", {{"key", "scheduler.min_interval"}, {"value", "10s"}}).contains("result"));
  const json lowered = create("@every 10s");
  EXPECT_TRUE(lowered.contains("result")) << lowered.dump();
  ASSERT_TRUE(api.Call("config.set", {{"key", "scheduler.min_interval"}, {"value", "1h"}}).contains("result"));
  EXPECT_EQ(create("*/7 * * * *")["error"]["message"],
            "invalid schedule definition: schedule runs more often than the minimum interval of 1h0m0s");
  const json raised = api.Call("scheduler.update", {{"id", lowered["result"]["task"]["id"]}, {"cron_expr", "@every 30m"}});
  EXPECT_EQ(raised["error"]["message"],
            "invalid schedule definition: schedule runs more often than the minimum interval of 1h0m0s");

  // A cancelled task older than a shortened retention goes at once, not
  // at the next hourly prune.
  const std::string old_id = lowered["result"]["task"]["id"];
  ASSERT_TRUE(api.Call("scheduler.cancel", {{"id", old_id}}).contains("result"));
  EXPECT_EQ(api.Call("scheduler.list", json::object())["result"]["total"], 5);
  ASSERT_TRUE(api.Call("config.set", {{"key", "scheduler.completed.retention"}, {"value", "1ms"}}).contains("result"));
  EXPECT_TRUE(Eventually([&] { return api.Call("scheduler.get", {{"id", old_id}})["error"]["message"] == "scheduled task not found"; }))
      << api.Call("scheduler.get", {{"id", old_id}}).dump();
  EXPECT_EQ(api.Call("scheduler.list", json::object())["result"]["total"], 4);

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << server->out_text();
}

}  // namespace
}  // namespace ostrel::app
