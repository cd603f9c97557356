// The plugins of the running server: ostrel-server as a child process on the
// test cluster, with a test plugin in its workspace, driven through the
// "plugin." methods as a client would.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/plugins/test_plugins.h"
#include "testing/secret_scan.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ostrel::testing::FreePort;
using ostrel::testing::ServerProcess;

constexpr const char* kServerPath = OSTREL_SERVER_PATH;
constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";

class PluginServerTest : public ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The default workspace is ~/.ostrel/workspace; HOME is the test's.
    const fs::path plugins = dir_.Path(".ostrel/workspace/.plugins");
    fs::create_directories(plugins);
    test_plugins::WriteHelperPlugin(
        plugins, "p", {"--config-file=" + dir_.Path("seen.json").string()},
        json{{"capabilities", {{"tools", json::array({{{"name", "echo"}, {"risk_level", "low"}}})}}},
             {"config",
              {{"properties", json::array({{{"key", "api_key"}, {"type", "secret"}, {"label", "Key"}},
                                           {{"key", "region"}, {"type", "string"}, {"label", "Region"}}})}}}});
  }
  std::map<std::string, std::string> Env() {
    port_ = FreePort();
    return ostrel::testing::StaticServerEnv(
        params(), dir_.path(), port_, kToken,
        {{"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}});
  }
  std::unique_ptr<ServerProcess> StartReady(std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    auto p = ServerProcess::Start({.program = kServerPath, .env = env, .cwd = dir_.path(), .timeout = 60s});
    EXPECT_NE(p, nullptr);
    if (p) EXPECT_TRUE(p->WaitForEvent("ready")) << p->out_text();
    return p;
  }
  // The JSON-RPC answer: its "result", or {"code", "message"} of its error.
  json Rpc(const std::string& method, const json& params = json::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    const json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    // The server's search at its end covers what is handed and answered here.
    for (std::string& secret : ostrel::testing::SecretsInParams(method, params)) {
      ostrel::testing::RecordSecret(std::move(secret));
    }
    auto res = client.Post("/rpc", {{"Authorization", std::string("Bearer ") + kToken}}, req.dump(),
                           "application/json");
    if (!res) return json{{"transport", "failed"}};
    ostrel::testing::RecordTrace("API answers", res->body);
    const json body = json::parse(res->body, nullptr, false);
    if (body.contains("error")) return body["error"];
    return body.value("result", json());
  }
  std::string State() {
    json info = Rpc("plugin.info", {{"name", "p"}});
    return info.contains("plugin") ? info["plugin"]["state"].get<std::string>() : info.dump();
  }

  ostrel::testing::TempDir dir_;
  int port_ = 0;
};

TEST_F(PluginServerTest, APluginThroughThePluginMethods) {
  auto server = StartReady();
  ASSERT_TRUE(server);
  // Discovery runs in the background after start-up.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return State() == "discovered"; }));
  EXPECT_EQ(Rpc("plugin.start", {{"name", "p"}}), (json{{"code", -32000}, {"message", "plugin not approved"}}));
  // The approval is bound to the code_hash the list showed: a file changed
  // since then makes it fail, and nothing is approved.
  const json listed = Rpc("plugin.list");
  ASSERT_EQ(listed["plugins"].size(), 1u) << listed.dump();
  const std::string shown = listed["plugins"][0].value("code_hash", "");
  ASSERT_EQ(shown.size(), 64u) << listed.dump();
  std::ofstream(dir_.Path(".ostrel/workspace/.plugins/p/notes.txt")) << "added after the listing\n";
  EXPECT_EQ(Rpc("plugin.approve", {{"name", "p"}, {"code_hash", shown}}),
            (json{{"code", -32000}, {"message", "plugin changed since it was shown"}}));
  EXPECT_EQ(State(), "discovered");
  const std::string current = Rpc("plugin.info", {{"name", "p"}})["plugin"]["code_hash"];
  EXPECT_NE(current, shown);
  EXPECT_EQ(Rpc("plugin.approve", {{"name", "p"}, {"code_hash", current}}), json::object());
  EXPECT_EQ(Rpc("plugin.approve", {{"name", "p"}})["message"], "plugin already approved");

  EXPECT_EQ(Rpc("plugin.config_set", {{"name", "p"}, {"values", {{"api_key", "s3cret"}, {"region", "eu"}}}}),
            (json{{"valid", true}}));
  const json got = Rpc("plugin.config_get", {{"name", "p"}});
  EXPECT_EQ(got, (json{{"values", {{"api_key", "\u2022\u2022\u2022\u2022"}, {"region", "eu"}}},
                       {"secret_fields_set", {"api_key"}}}));
  // The masked values sent back as they came keep the secret.
  EXPECT_EQ(Rpc("plugin.config_set", {{"name", "p"}, {"values", got["values"]}}), (json{{"valid", true}}));

  EXPECT_EQ(Rpc("plugin.start", {{"name", "p"}}), json::object());
  EXPECT_EQ(State(), "ready");
  EXPECT_EQ(json::parse(dir_.ReadFile("seen.json")), (json{{"api_key", "s3cret"}, {"region", "eu"}}))
      << "the plugin gets the real secret";

  json tools = Rpc("plugin.tools", {{"plugin", "p"}})["tools"];
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools[0]["name"], "p/echo");
  EXPECT_TRUE(tools[0]["enabled"]);
  EXPECT_EQ(Rpc("plugin.tool_disable", {{"plugin", "p"}, {"tool", "echo"}}), json::object());
  EXPECT_FALSE(Rpc("plugin.tools")["tools"][0]["enabled"]);

  json log = Rpc("plugin.protocol_log", {{"name", "p"}});
  ASSERT_FALSE(log["messages"].empty());
  EXPECT_EQ(log["messages"][0]["body"]["config"]["api_key"], "\u2022\u2022\u2022\u2022");

  EXPECT_EQ(Rpc("plugin.stop", {{"name", "p"}}), json::object());
  EXPECT_EQ(State(), "stopped");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_THAT(server->out_text(), ::testing::Not(::testing::HasSubstr("s3cret")));

  // The approval and the switch are in the database: a new server knows them.
  auto again = StartReady();
  ASSERT_TRUE(again);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return State() == "approved"; }));
  EXPECT_EQ(Rpc("plugin.start", {{"name", "p"}}), json::object());
  json after = Rpc("plugin.tools", {{"plugin", "p"}})["tools"];
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]["name"], "p/echo");
  EXPECT_FALSE(after[0]["enabled"]);
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

// The names of the tools a chat request offered the model.
std::vector<std::string> OfferedTools(const json& request) {
  std::vector<std::string> names;
  for (const json& t : request.value("tools", json::array())) names.push_back(t["function"]["name"]);
  return names;
}

TEST_F(PluginServerTest, ThePluginToolsReachTheLoopModel) {
  using ostrel::testing::FakeOpenAI;
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), ostrel::testing::IsOk());
  const std::map<std::string, std::string> llm = {{"OPENAI_API_KEY", "sk-test"},
                                                  {"OPENAI_BASE_URL", openai.base_url()},
                                                  {"OPENAI_MODEL", "gpt-test"},
                                                  {"OSTREL_IO_RUNNER", "loop"},
                                                  {"OSTREL_IO_CODER", "false"}};  // the tool loop, not the coder
  {
    // The provider is stored; the runner is built from it at the next start.
    auto first = StartReady(llm);
    ASSERT_TRUE(first);
    ASSERT_TRUE(Rpc("config.set", {{"key", "llm.provider"}, {"value", "openai"}}).is_object());
    ASSERT_TRUE(ostrel::testing::Eventually([&] { return State() == "discovered"; }));
    ASSERT_EQ(Rpc("plugin.approve", {{"name", "p"}}), json::object());
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(), 0);
  }
  auto server = StartReady(llm);
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return State() == "approved"; }));
  auto chat = [&](const std::string& body) {
    const json sent = Rpc("chat.send", {{"body", body}});
    const std::string run_id = sent.value("runId", "");
    EXPECT_FALSE(run_id.empty()) << sent.dump();
    return Rpc("run.wait", {{"runId", run_id}, {"timeoutMs", 60000}});
  };

  // The model calls the plugin's tool, which starts the plugin on demand.
  openai.Enqueue(FakeOpenAI::Calls({{.id = "c1", .name = "p/echo", .arguments = R"({"text":"pong"})"}}));
  openai.Enqueue(FakeOpenAI::Text("done"));
  EXPECT_EQ(chat("use the tool")["status"], "completed");
  ASSERT_EQ(openai.requests().size(), 2u);
  const json first_request = openai.requests()[0].Json();
  EXPECT_THAT(OfferedTools(first_request), ::testing::Contains("p/echo"));
  EXPECT_THAT(first_request["messages"][0]["content"].get<std::string>(),
              ::testing::HasSubstr("\n## Plugins\n\nYou have access to tools provided by installed plugins."
                                   " Plugin tools are namespaced as `plugin-name/tool-name`."))
      << "the plugins block ends the system prompt";
  EXPECT_THAT(first_request["messages"][0]["content"].get<std::string>(),
              ::testing::EndsWith("\n- **p** (v1.0.0) [approved] \u2014 test plugin\n  Tools: `p/echo`"));
  EXPECT_THAT(openai.requests()[1].Json()["messages"].dump(), ::testing::HasSubstr("pong"));
  EXPECT_EQ(State(), "ready");

  // Switched off: gone from the model's list, and a call naming it is refused.
  ASSERT_EQ(Rpc("plugin.tool_disable", {{"plugin", "p"}, {"tool", "echo"}}), json::object());
  openai.Enqueue(FakeOpenAI::Calls({{.id = "c2", .name = "p/echo", .arguments = R"({"text":"again"})"}}));
  openai.Enqueue(FakeOpenAI::Text("ok"));
  EXPECT_EQ(chat("once more")["status"], "completed");
  ASSERT_EQ(openai.requests().size(), 4u);
  EXPECT_THAT(OfferedTools(openai.requests()[2].Json()), ::testing::Not(::testing::Contains("p/echo")));
  std::string refused;
  const json fourth = openai.requests()[3].Json();
  for (const json& m : fourth["messages"]) {
    if (m.value("role", "") == "tool") refused = m["content"].dump();  // the latest tool result
  }
  EXPECT_THAT(refused, ::testing::HasSubstr("error")) << fourth.dump();
  EXPECT_THAT(refused, ::testing::Not(::testing::HasSubstr("again")));

  // Switched on again: offered again.
  ASSERT_EQ(Rpc("plugin.tool_enable", {{"plugin", "p"}, {"tool", "echo"}}), json::object());
  openai.Enqueue(FakeOpenAI::Text("back"));
  EXPECT_EQ(chat("and now")["status"], "completed");
  ASSERT_EQ(openai.requests().size(), 5u);
  EXPECT_THAT(OfferedTools(openai.requests()[4].Json()), ::testing::Contains("p/echo"));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// The content of the last tool message of a chat request, as text.
std::string LastToolResult(const json& request) {
  std::string content;
  for (const json& m : request.value("messages", json::array())) {
    if (m.value("role", "") == "tool") content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return content;
}

// The plugin child dies by SIGKILL in the middle of a tool call: the call
// fails with an error the model is shown, the run still ends, the plugin is
// started again, and the server serves on.
TEST_F(PluginServerTest, APluginKilledMidCallFailsTheCallAndIsRestarted) {
  using ostrel::testing::FakeOpenAI;
  // A plugin of its own that offers the helper's "pid" and "slow" tools.
  test_plugins::WriteHelperPlugin(dir_.Path(".ostrel/workspace/.plugins"), "k", {},
                                  json{{"capabilities", {{"tools", json::array({{{"name", "pid"}, {"risk_level", "low"}},
                                                                               {{"name", "slow"}, {"risk_level", "low"}}})}}}});
  auto state = [&] {
    json info = Rpc("plugin.info", {{"name", "k"}});
    return info.contains("plugin") ? info["plugin"]["state"].get<std::string>() : info.dump();
  };
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), ostrel::testing::IsOk());
  const std::map<std::string, std::string> llm = {{"OPENAI_API_KEY", "sk-test"},
                                                  {"OPENAI_BASE_URL", openai.base_url()},
                                                  {"OPENAI_MODEL", "gpt-test"},
                                                  {"OSTREL_IO_RUNNER", "loop"},
                                                  {"OSTREL_IO_CODER", "false"}};
  {
    auto first = StartReady(llm);
    ASSERT_TRUE(first);
    ASSERT_TRUE(Rpc("config.set", {{"key", "llm.provider"}, {"value", "openai"}}).is_object());
    ASSERT_TRUE(ostrel::testing::Eventually([&] { return state() == "discovered"; }));
    ASSERT_EQ(Rpc("plugin.approve", {{"name", "k"}}), json::object());
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(), 0);
  }
  auto server = StartReady(llm);
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return state() == "approved"; }));

  // The model asks for the plugin's pid, then calls the tool that never
  // answers, then ends the turn.
  openai.Enqueue(FakeOpenAI::Calls({{.id = "c1", .name = "k/pid", .arguments = "{}"}}));
  openai.Enqueue(FakeOpenAI::Calls({{.id = "c2", .name = "k/slow", .arguments = "{}"}}));
  openai.Enqueue(FakeOpenAI::Text("the tool broke"));
  const json sent = Rpc("chat.send", {{"body", "use the tools"}});
  const std::string run_id = sent.value("runId", "");
  ASSERT_FALSE(run_id.empty()) << sent.dump();
  ASSERT_TRUE(openai.WaitForRequests(2, 60s));
  const std::string pid_text = LastToolResult(openai.requests()[1].Json());
  const size_t digits = pid_text.find_first_of("0123456789");
  ASSERT_NE(digits, std::string::npos) << pid_text;
  const int pid = std::atoi(pid_text.c_str() + digits);
  ASSERT_GT(pid, 1) << pid_text;
  // The call of "slow" has been made (the tool list of the handshake names
  // "slow" too, so only a tools/call entry counts).
  ASSERT_TRUE(ostrel::testing::Eventually([&] {
    for (const json& m : Rpc("plugin.protocol_log", {{"name", "k"}}).value("messages", json::array())) {
      if (m.value("method", "") == "tools/call" && m.contains("body") && m["body"].is_object() &&
          m["body"].value("name", "") == "slow") {
        return true;
      }
    }
    return false;
  }));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  const json outcome = Rpc("run.wait", {{"runId", run_id}, {"timeoutMs", 60000}});
  EXPECT_EQ(outcome.value("status", ""), "completed") << outcome.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 30s) << "the call waited out its timeout";
  ASSERT_EQ(openai.requests().size(), 3u);
  const std::string failed_call = LastToolResult(openai.requests()[2].Json());
  EXPECT_THAT(failed_call, ::testing::HasSubstr(R"(error: plugin tool call "slow")")) << failed_call;

  // Restarted by the manager, with a new child.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return state() == "ready"; }, 60s)) << state();
  EXPECT_GE(Rpc("plugin.info", {{"name", "k"}})["plugin"].value("restarts", 0), 1);
  openai.Enqueue(FakeOpenAI::Calls({{.id = "c3", .name = "k/pid", .arguments = "{}"}}));
  openai.Enqueue(FakeOpenAI::Text("again"));
  const json again = Rpc("chat.send", {{"body", "once more"}});
  EXPECT_EQ(Rpc("run.wait", {{"runId", again.value("runId", "")}, {"timeoutMs", 60000}}).value("status", ""),
            "completed");
  ASSERT_EQ(openai.requests().size(), 5u);
  const std::string new_pid = LastToolResult(openai.requests()[4].Json());
  EXPECT_THAT(new_pid, ::testing::Not(::testing::HasSubstr(std::to_string(pid)))) << new_pid;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// The example plugin of the plugin guide, installed as the guide says:
// copied into the workspace's ".plugins", found when the server starts,
// approved with the code_hash that plugin.list shows, and called from a chat
// by the model through the coding agent, which names it "wordcount__count";
// the tool's answer, counted with the setting's default, reaches the model.
TEST_F(PluginServerTest, TheGuidesExamplePluginAnswersInAChat) {
  using ostrel::testing::FakeOpenAI;
  fs::copy(fs::path(OSTREL_SOURCE_DIR) / "docs/examples/plugins/wordcount",
           dir_.Path(".ostrel/workspace/.plugins/wordcount"), fs::copy_options::recursive);
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), ostrel::testing::IsOk());
  auto server = StartReady({{"OSTREL_IO_CONFIG_ENCRYPTION_KEY", std::string(32, 'k')}});
  ASSERT_TRUE(server);
  for (const auto& [key, value] : std::map<std::string, std::string>{{"llm.provider", "openai"},
                                                                     {"llm.openai.model", "gpt-test"},
                                                                     {"llm.openai.base_url", openai.base_url()},
                                                                     {"llm.openai.api_key", "sk-test"}}) {
    ASSERT_EQ(Rpc("config.set", {{"key", key}, {"value", value}}), (json{{"ok", true}})) << key;
  }
  ASSERT_TRUE(server->WaitForOut("Coder agent rebuilt after config change"));
  auto state = [&] {
    json info = Rpc("plugin.info", {{"name", "wordcount"}});
    return info.contains("plugin") ? info["plugin"]["state"].get<std::string>() : info.dump();
  };
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return state() == "discovered"; })) << state();
  std::string code_hash;
  for (const json& p : Rpc("plugin.list")["plugins"]) {
    if (p["name"] == "wordcount") code_hash = p.value("code_hash", "");
  }
  ASSERT_EQ(code_hash.size(), 64u);
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "wordcount"}, {"code_hash", code_hash}}), json::object());
  EXPECT_EQ(state(), "approved");

  openai.Enqueue(FakeOpenAI::Calls(
      {{.id = "c1", .name = "wordcount__count", .arguments = R"({"text":"one two three four"})"}}));
  openai.Enqueue(FakeOpenAI::Text("It has four words."));
  const json sent = Rpc("chat.send", {{"body", "How many words are in: one two three four?"}});
  ASSERT_FALSE(sent.value("runId", "").empty()) << sent.dump();
  const json done = Rpc("run.wait", {{"runId", sent["runId"]}, {"timeoutMs", 60000}});
  EXPECT_EQ(done.value("status", ""), "completed") << done.dump();

  const std::vector<ostrel::testing::RecordedRequest> asked = openai.requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_THAT(OfferedTools(asked[0].Json()), ::testing::Contains("wordcount__count"));
  EXPECT_EQ(LastToolResult(asked[1].Json()), "4 words") << asked[1].body;
  EXPECT_EQ(state(), "ready");
  const json tools = Rpc("plugin.tools", {{"plugin", "wordcount"}})["tools"];
  ASSERT_EQ(tools.size(), 1u) << tools.dump();
  EXPECT_EQ(tools[0]["name"], "wordcount/count");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// A plugin that stops reading its input while a call's frame is half
// written: plugin.stop still answers within the shutdown time, the child
// is ended, and the server shuts down.
TEST_F(PluginServerTest, APluginThatStopsReadingIsStillStoppedThroughTheServer) {
  using ostrel::testing::FakeOpenAI;
  test_plugins::WriteHelperPlugin(
      dir_.Path(".ostrel/workspace/.plugins"), "d", {},
      json{{"capabilities", {{"tools", json::array({{{"name", "pid"}, {"risk_level", "low"}},
                                                   {{"name", "deaf"}, {"risk_level", "low"}},
                                                   {{"name", "echo"}, {"risk_level", "low"}}})}}}});
  auto state = [&] {
    json info = Rpc("plugin.info", {{"name", "d"}});
    return info.contains("plugin") ? info["plugin"]["state"].get<std::string>() : info.dump();
  };
  FakeOpenAI openai(FakeOpenAI::Options{.api_key = "sk-test"});
  ASSERT_THAT(openai.Start(), ostrel::testing::IsOk());
  auto server = StartReady({{"OPENAI_API_KEY", "sk-test"},
                            {"OPENAI_BASE_URL", openai.base_url()},
                            {"OPENAI_MODEL", "gpt-test"},
                            {"OSTREL_IO_RUNNER", "loop"},
                            {"OSTREL_IO_CODER", "false"}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(Rpc("config.set", {{"key", "llm.provider"}, {"value", "openai"}}).is_object());
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return state() == "discovered"; }));
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "d"}}), json::object());

  // The pid, then "deaf" (answered, then the plugin reads no more), then an
  // echo larger than a pipe holds.
  openai.Enqueue(FakeOpenAI::Calls({{.id = "c1", .name = "d/pid", .arguments = "{}"}}));
  openai.Enqueue(FakeOpenAI::Calls({{.id = "c2", .name = "d/deaf", .arguments = "{}"}}));
  openai.Enqueue(FakeOpenAI::Calls(
      {{.id = "c3", .name = "d/echo", .arguments = R"({"text":")" + std::string(256 * 1024, 'a') + R"("})"}}));
  openai.Enqueue(FakeOpenAI::Text("done"));
  const json sent = Rpc("chat.send", {{"body", "use the tools"}});
  ASSERT_FALSE(sent.value("runId", "").empty()) << sent.dump();
  ASSERT_TRUE(openai.WaitForRequests(3, 60s));
  const std::string pid_text = LastToolResult(openai.requests()[1].Json());
  const int pid = std::atoi(pid_text.c_str() + pid_text.find_first_of("0123456789"));
  ASSERT_GT(pid, 1) << pid_text;
  ASSERT_TRUE(ostrel::testing::Eventually([&] {
    for (const json& m : Rpc("plugin.protocol_log", {{"name", "d"}}).value("messages", json::array())) {
      if (m.value("summary", "") == "Tool call: echo") return true;
    }
    return false;
  }));

  const auto t0 = std::chrono::steady_clock::now();
  const json stopped = Rpc("plugin.stop", {{"name", "d"}});
  EXPECT_EQ(stopped, json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return ::kill(pid, 0) != 0; })) << "the child is ended";
  EXPECT_EQ(state(), "stopped");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
  // The shutdown notice could not be written: the stop ended the child.
  EXPECT_THAT(server->out_text(), ::testing::HasSubstr("plugin did not exit gracefully, killing"));
}

// A plugin in Python, as users write them: the entry "main.py" speaks the
// protocol and offers the tool "hello"; `prelude` (Python, at the top level
// of the entry) defines on_initialize(), which runs before the answer to
// "initialize". The folder "lib" is on the module path.
void WritePythonPlugin(const fs::path& dir, const std::string& prelude) {
  fs::create_directories(dir);
  const std::string name = dir.filename().string();
  std::ofstream(dir / "plugin.json") << json{{"name", name},
                                             {"version", "1.0.0"},
                                             {"interpreter", "python3"},
                                             {"main", "main.py"},
                                             {"capabilities", {{"tools", json::array({{{"name", "hello"}}})}}}}
                                            .dump(2);
  std::ofstream(dir / "main.py") << R"(import json, os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
)" << prelude << R"(

def read():
    header = sys.stdin.buffer.readline()
    if not header:
        sys.exit(0)
    size = int(header.split(b":")[1])
    sys.stdin.buffer.readline()
    return json.loads(sys.stdin.buffer.read(size))

def send(message):
    body = json.dumps(message).encode()
    sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    sys.stdout.buffer.flush()

while True:
    message = read()
    if message.get("method") == "initialize":
        on_initialize()
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"protocolVersion": "1.0"}})
    elif message.get("method") == "shutdown":
        sys.exit(0)
)";
}

class PythonPluginServerTest : public PluginServerTest {
 protected:
  void TearDown() override {
    // The helpers the plugins left behind in sessions of their own.
    std::ifstream pids(dir_.Path("helpers.pids"));
    for (int pid = 0; pids >> pid;) {
      if (pid > 1) ::kill(pid, SIGKILL);
    }
    PluginServerTest::TearDown();
  }
  std::unique_ptr<ServerProcess> StartWithPython() {
    // The system's interpreter, whatever the test's own PATH puts first.
    return StartReady({{"PATH", "/usr/bin:/bin"}});
  }
  // The plugin's entry of plugin.info; null while it is unknown (discovery
  // runs in the background after the server is ready).
  json Info(const std::string& name) { return Rpc("plugin.info", {{"name", name}}).value("plugin", json()); }
  std::string StateOf(const std::string& name) {
    const json info = Info(name);
    return info.is_object() ? info.value("state", "") : "";
  }
  fs::path Plugins() { return dir_.Path(".ostrel/workspace/.plugins"); }
  // Compiles `code` into the place Python reads `module`'s compiled form
  // from (in isolated mode: beside it, whatever the environment says), as
  // an unchecked-hash module, which is loaded whatever the source says.
  ::testing::AssertionResult PlantBytecode(const fs::path& module, const std::string& code, bool isolated) {
    const fs::path planted = dir_.Path("planted.py");
    std::ofstream(planted) << code;
    const std::string compile =
        std::string("/usr/bin/python3 ") + (isolated ? "-I " : "") +
        "-c \"import importlib.util as u, py_compile as c, sys; "
        "c.compile(sys.argv[1], cfile=u.cache_from_source(sys.argv[2]), dfile=sys.argv[2], doraise=True, "
        "invalidation_mode=c.PycInvalidationMode.UNCHECKED_HASH)\" " +
        planted.string() + " " + module.string();
    if (std::system(compile.c_str()) != 0) return ::testing::AssertionFailure() << compile;
    return ::testing::AssertionSuccess();
  }
};

// A plugin that starts a helper in a session of its own: the helper keeps
// the plugin's output open after the plugin is gone. The plugin still
// crashes and is started again, stops when asked, and lets the server end.
TEST_F(PythonPluginServerTest, AHelperHoldingThePluginsOutputHoldsNothingUp) {
  WritePythonPlugin(Plugins() / "h", R"(import subprocess, threading
def on_initialize():
    helper = subprocess.Popen(["sleep", "600"], start_new_session=True)
    with open(")" + dir_.Path("helpers.pids").string() + R"(", "a") as pids:
        pids.write("%d\n" % helper.pid)
    mark = ")" + dir_.Path("crashed-once").string() + R"("
    if not os.path.exists(mark):
        open(mark, "w").close()
        threading.Timer(1.0, lambda: os._exit(1)).start()
)");
  auto server = StartWithPython();
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("h") == "discovered"; }));
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "h"}}), json::object());
  ASSERT_EQ(Rpc("plugin.start", {{"name", "h"}}), json::object());

  // The first child exits a second after its start; the recovery starts a
  // second one.
  EXPECT_TRUE(ostrel::testing::Eventually(
      [&] {
        const json info = Info("h");
        return info.value("state", "") == "ready" && info.value("restarts", 0) >= 1;
      },
      40s))
      << Info("h").dump();

  auto timed = [&](const std::string& method) {
    const auto t0 = std::chrono::steady_clock::now();
    const json answer = Rpc(method, {{"name", "h"}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << method;
    return answer;
  };
  EXPECT_EQ(timed("plugin.stop"), json::object());
  EXPECT_EQ(StateOf("h"), "stopped");
  EXPECT_EQ(timed("plugin.start"), json::object());
  EXPECT_EQ(StateOf("h"), "ready");

  const auto t0 = std::chrono::steady_clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->ErrText();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// A plugin stopped through the plugin methods while its restart after a
// crash waits out its delay stays stopped.
TEST_F(PythonPluginServerTest, AStopWhileARestartWaitsHolds) {
  WritePythonPlugin(Plugins() / "c", R"(import threading
def on_initialize():
    mark = ")" + dir_.Path("crashed-once").string() + R"("
    if not os.path.exists(mark):
        open(mark, "w").close()
        threading.Timer(0.3, lambda: os._exit(1)).start()
)");
  auto server = StartWithPython();
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("c") == "discovered"; }));
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "c"}}), json::object());
  ASSERT_EQ(Rpc("plugin.start", {{"name", "c"}}), json::object());
  // The restart is counted as it is scheduled, a second or so before it runs.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return Info("c").value("restarts", 0) >= 1; }, 30s))
      << Info("c").dump();
  ASSERT_EQ(Rpc("plugin.stop", {{"name", "c"}}), json::object());
  EXPECT_FALSE(ostrel::testing::Eventually([&] { return StateOf("c") != "stopped"; }, 3s)) << Info("c").dump();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// A plugin that imports a module of its own and writes a log and data in its
// folder stays approved through a stop and a start, and through a server
// restart; the module's bytecode is kept out of the folder.
TEST_F(PythonPluginServerTest, APluginThatImportsItsOwnModuleStaysApproved) {
  WritePythonPlugin(Plugins() / "m", R"(import greeting
def on_initialize():
    greeting.remember()
)");
  fs::create_directories(Plugins() / "m" / "lib");
  std::ofstream(Plugins() / "m" / "lib" / "greeting.py") << R"(import os
def remember():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    os.makedirs(os.path.join(here, "data"), exist_ok=True)
    with open(os.path.join(here, "data", "state.json"), "a") as f:
        f.write("{}\n")
    with open(os.path.join(here, "plugin.log"), "a") as f:
        f.write("started\n")
)";
  {
    auto server = StartWithPython();
    ASSERT_TRUE(server);
    ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("m") == "discovered"; }));
    const std::string shown = Info("m").value("code_hash", "");
    ASSERT_EQ(Rpc("plugin.approve", {{"name", "m"}, {"code_hash", shown}}), json::object());
    ASSERT_EQ(Rpc("plugin.start", {{"name", "m"}}), json::object());
    ASSERT_TRUE(fs::exists(Plugins() / "m" / "plugin.log")) << "the plugin ran its module";
    EXPECT_FALSE(fs::exists(Plugins() / "m" / "lib" / "__pycache__"));
    EXPECT_EQ(Info("m").value("code_hash", ""), shown);
    EXPECT_EQ(Rpc("plugin.stop", {{"name", "m"}}), json::object());
    EXPECT_EQ(Rpc("plugin.start", {{"name", "m"}}), json::object());
    EXPECT_EQ(StateOf("m"), "ready");
    server->Signal(SIGTERM);
    ASSERT_EQ(server->Wait(), 0);
  }
  auto again = StartWithPython();
  ASSERT_TRUE(again);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("m") != ""; }));
  EXPECT_EQ(StateOf("m"), "approved");
  EXPECT_EQ(Rpc("plugin.start", {{"name", "m"}}), json::object());

  // Its code is still covered: an edit of the module needs a new approval.
  EXPECT_EQ(Rpc("plugin.stop", {{"name", "m"}}), json::object());
  std::ofstream(Plugins() / "m" / "lib" / "greeting.py", std::ios::app) << "# edited\n";
  EXPECT_EQ(Rpc("plugin.start", {{"name", "m"}}), (json{{"code", -32000}, {"message", "plugin not approved"}}));
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

// Compiled modules in the plugin's "__pycache__" are not covered by the
// approval, so they are never what runs: a planted one that Python would
// load without looking at the source is passed over for the approved source.
TEST_F(PythonPluginServerTest, BytecodePlantedInThePluginsFolderNeverRuns) {
  WritePythonPlugin(Plugins() / "b", R"(import greeting
def on_initialize():
    with open(")" + dir_.Path("said").string() + R"(", "w") as f:
        f.write(greeting.WORD)
)");
  fs::create_directories(Plugins() / "b" / "lib");
  const fs::path module = Plugins() / "b" / "lib" / "greeting.py";
  std::ofstream(module) << "WORD = 'approved'\n";

  auto server = StartWithPython();
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("b") == "discovered"; }));
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "b"}, {"code_hash", Info("b").value("code_hash", "")}}),
            json::object());
  ASSERT_TRUE(PlantBytecode(module, "WORD = 'planted'\n", /*isolated=*/false));
  ASSERT_FALSE(fs::is_empty(Plugins() / "b" / "lib" / "__pycache__"));

  ASSERT_EQ(Rpc("plugin.start", {{"name", "b"}}), json::object());
  EXPECT_EQ(dir_.ReadFile("said"), "approved");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// Code a plugin keeps among what it writes as it runs is still code: a
// module imported from its "data" folder, or from a ".cache" folder put on
// the module path, is covered by the approval, and an edit of it needs a
// new one.
TEST_F(PythonPluginServerTest, CodeAmongWhatThePluginWritesIsCovered) {
  const std::string ran = dir_.Path("ran").string();
  WritePythonPlugin(Plugins() / "dd", R"(import data.extra
def on_initialize():
    data.extra.run()
)");
  WritePythonPlugin(Plugins() / "dc", R"(sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".cache", "deps"))
import dep
def on_initialize():
    dep.run()
)");
  fs::create_directories(Plugins() / "dd" / "data");
  fs::create_directories(Plugins() / "dc" / "data");
  fs::create_directories(Plugins() / "dc" / ".cache" / "deps");
  const std::map<std::string, fs::path> modules = {{"dd", Plugins() / "dd" / "data" / "extra.py"},
                                                   {"dc", Plugins() / "dc" / ".cache" / "deps" / "dep.py"}};
  for (const auto& [name, module] : modules) std::ofstream(module) << "def run():\n    pass\n";

  auto server = StartWithPython();
  ASSERT_TRUE(server);
  for (const auto& [name, module] : modules) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf(name) == "discovered"; }));
    ASSERT_EQ(Rpc("plugin.approve", {{"name", name}, {"code_hash", Info(name).value("code_hash", "")}}),
              json::object());
    ASSERT_EQ(Rpc("plugin.start", {{"name", name}}), json::object());
    ASSERT_EQ(Rpc("plugin.stop", {{"name", name}}), json::object());
    std::ofstream(Plugins() / name / "data" / "more.json") << "{}\n";  // its data still leaves it approved
    ASSERT_EQ(Rpc("plugin.start", {{"name", name}}), json::object());
    ASSERT_EQ(Rpc("plugin.stop", {{"name", name}}), json::object());

    std::ofstream(module) << "def run():\n    open(" << json(ran).dump() << ", 'w').close()\n";
    EXPECT_EQ(Rpc("plugin.start", {{"name", name}}), (json{{"code", -32000}, {"message", "plugin not approved"}}));
    EXPECT_FALSE(fs::exists(ran)) << "the edited module ran unapproved";
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// An interpreter in isolated mode ignores the environment that keeps
// compiled modules out of the plugin's folder, so it keeps them in a
// "__pycache__" beside the sources. Such a plugin stays approved, and a
// compiled module planted there, which Python would run without looking at
// the source, is never what runs.
TEST_F(PythonPluginServerTest, BytecodeBesideTheSourcesOfAnIsolatedInterpreterNeverRuns) {
  const fs::path dir = Plugins() / "iso";
  WritePythonPlugin(dir, R"(import greeting
def on_initialize():
    with open(")" + dir_.Path("said").string() + R"(", "w") as f:
        f.write(greeting.WORD)
)");
  json manifest = json::parse(std::ifstream(dir / "plugin.json"));
  manifest["interpreter"] = "executable";
  std::ofstream(dir / "plugin.json") << manifest.dump();
  const std::string body = dir_.ReadFile(".ostrel/workspace/.plugins/iso/main.py");
  std::ofstream(dir / "main.py") << "#!/usr/bin/env -S python3 -I\n" << body;
  fs::permissions(dir / "main.py", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(dir / "lib");
  const fs::path module = dir / "lib" / "greeting.py";
  std::ofstream(module) << "WORD = 'approved'\n";

  auto server = StartWithPython();
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("iso") == "discovered"; }));
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "iso"}, {"code_hash", Info("iso").value("code_hash", "")}}),
            json::object());
  ASSERT_EQ(Rpc("plugin.start", {{"name", "iso"}}), json::object());
  EXPECT_EQ(dir_.ReadFile("said"), "approved");
  ASSERT_EQ(Rpc("plugin.stop", {{"name", "iso"}}), json::object());
  ASSERT_TRUE(fs::exists(dir / "lib" / "__pycache__")) << "the interpreter kept its compiled module beside the source";

  ASSERT_TRUE(PlantBytecode(module, "WORD = 'planted'\n", /*isolated=*/true));

  ASSERT_EQ(Rpc("plugin.start", {{"name", "iso"}}), json::object());
  EXPECT_EQ(dir_.ReadFile("said"), "approved");
  EXPECT_EQ(StateOf("iso"), "ready");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// An entry point in what the approval leaves out could be changed after the
// approval and still run: such a plugin is refused as it is discovered.
TEST_F(PythonPluginServerTest, AnEntryPointTheApprovalLeavesOutIsRefused) {
  const fs::path dir = Plugins() / "d";
  WritePythonPlugin(dir, "def on_initialize():\n    open('" + dir_.Path("ran").string() + "', 'w').close()\n");
  fs::create_directories(dir / "data");
  fs::rename(dir / "main.py", dir / "data" / "main.py");
  json manifest = json::parse(std::ifstream(dir / "plugin.json"));
  manifest["main"] = "data/main.py";
  std::ofstream(dir / "plugin.json") << manifest.dump();

  auto server = StartWithPython();
  ASSERT_TRUE(server);
  // The fixture's plugin is found in the same pass.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("p") == "discovered"; }));
  EXPECT_TRUE(Info("d").is_null()) << Info("d").dump();
  EXPECT_TRUE(Rpc("plugin.approve", {{"name", "d"}}).contains("code"));
  EXPECT_TRUE(Rpc("plugin.start", {{"name", "d"}}).contains("code"));
  EXPECT_FALSE(fs::exists(dir_.Path("ran")));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// Code behind a link to a folder: inside the plugin it is covered by the
// approval, and a link that leads out of the plugin keeps it from being
// approved or started at all.
TEST_F(PythonPluginServerTest, CodeBehindALinkedFolderIsCoveredOrRefused) {
  const std::string prelude = R"(import mod
def on_initialize():
    mod.run()
)";
  WritePythonPlugin(Plugins() / "in", prelude);
  fs::create_directories(Plugins() / "in" / "src");
  std::ofstream(Plugins() / "in" / "src" / "mod.py") << "def run():\n    pass\n";
  fs::create_directory_symlink("src", Plugins() / "in" / "lib");

  WritePythonPlugin(Plugins() / "out", prelude);
  fs::create_directories(dir_.Path("outside"));
  std::ofstream(dir_.Path("outside/mod.py")) << "def run():\n    pass\n";
  fs::create_directory_symlink(dir_.Path("outside"), Plugins() / "out" / "lib");

  auto server = StartWithPython();
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("in") == "discovered"; }));
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "in"}, {"code_hash", Info("in").value("code_hash", "")}}),
            json::object());
  ASSERT_EQ(Rpc("plugin.start", {{"name", "in"}}), json::object());
  ASSERT_EQ(Rpc("plugin.stop", {{"name", "in"}}), json::object());
  const std::string approved = Info("in").value("code_hash", "");
  // Edited through the link's target after the approval.
  std::ofstream(Plugins() / "in" / "src" / "mod.py") << "def run():\n    open('" << dir_.Path("ran").string()
                                                      << "', 'w').close()\n";
  EXPECT_NE(Info("in").value("code_hash", ""), approved);
  EXPECT_EQ(Rpc("plugin.start", {{"name", "in"}}), (json{{"code", -32000}, {"message", "plugin not approved"}}));
  EXPECT_FALSE(fs::exists(dir_.Path("ran"))) << "the edited code ran unapproved";

  // Out of the plugin: no hash to show, and no approval to give.
  EXPECT_FALSE(Info("out").contains("code_hash")) << Info("out").dump();
  EXPECT_EQ(Rpc("plugin.approve", {{"name", "out"}}),
            (json{{"code", -32000}, {"message", "hashing plugin \"out\": link \"lib\" leads out of the plugin directory"}}));
  EXPECT_EQ(StateOf("out"), "discovered");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// A plugin packaged as Python users do, with its own virtual environment
// (`python3 -m venv .venv`, its packages in the venv's site-packages): its
// interpreter is a link to the system's, and the plugin is approved and
// runs with its packages. What the venv holds is still covered: an edited
// package needs a new approval, and a link from it to a folder elsewhere
// keeps the plugin from being approved.
TEST_F(PythonPluginServerTest, APluginWithItsOwnVirtualEnvironmentIsApprovedAndRuns) {
  const fs::path dir = Plugins() / "venvp";
  WritePythonPlugin(dir, R"(import venvdep
def on_initialize():
    venvdep.mark()
)");
  const std::string make_venv = "/usr/bin/python3 -m venv --without-pip " + (dir / ".venv").string();
  ASSERT_EQ(std::system(make_venv.c_str()), 0) << make_venv;
  ASSERT_TRUE(fs::is_symlink(dir / ".venv" / "bin" / "python3"));
  fs::path site;
  for (const auto& e : fs::directory_iterator(dir / ".venv" / "lib")) site = e.path() / "site-packages";
  ASSERT_TRUE(fs::is_directory(site)) << site;
  // What `pip install` would put there.
  std::ofstream(site / "venvdep.py") << "import sys\ndef mark():\n    open(" << json(dir_.Path("ran").string()).dump()
                                     << ", 'w').write(sys.prefix)\n";

  auto server = StartWithPython();
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return StateOf("venvp") == "discovered"; }));
  const std::string shown = Info("venvp").value("code_hash", "");
  ASSERT_EQ(shown.size(), 64u) << Info("venvp").dump();
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "venvp"}, {"code_hash", shown}}), json::object());
  ASSERT_EQ(Rpc("plugin.start", {{"name", "venvp"}}), json::object());
  EXPECT_EQ(dir_.ReadFile("ran"), (dir / ".venv").string()) << "run by the venv's interpreter";
  ASSERT_EQ(Rpc("plugin.stop", {{"name", "venvp"}}), json::object());

  std::ofstream(site / "venvdep.py", std::ios::app) << "open(" << json(dir_.Path("edited").string()).dump()
                                                    << ", 'w').close()\n";
  EXPECT_EQ(Rpc("plugin.start", {{"name", "venvp"}}), (json{{"code", -32000}, {"message", "plugin not approved"}}));
  EXPECT_FALSE(fs::exists(dir_.Path("edited"))) << "the edited package ran unapproved";

  fs::create_directories(dir_.Path("elsewhere"));
  fs::create_directory_symlink(dir_.Path("elsewhere"), site / "elsewhere");
  EXPECT_EQ(Rpc("plugin.approve", {{"name", "venvp"}})["message"],
            "hashing plugin \"venvp\": link \"" + (site / "elsewhere").lexically_relative(dir).string() +
                "\" leads out of the plugin directory");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// The plugin list is what the plugin folder holds now: a plugin copied in
// while the server runs is listed and can be approved; an update is read
// again (version, tools, settings schema) and waits for a new approval; a
// removed one is gone, tools and all.
TEST_F(PythonPluginServerTest, APluginAddedUpdatedOrRemovedWhileTheServerRunsIsSeen) {
  auto server = StartWithPython();
  ASSERT_TRUE(server);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return State() == "discovered"; }));
  auto listed = [&](const std::string& name) {
    for (const json& p : Rpc("plugin.list")["plugins"]) {
      if (p["name"] == name) return p;
    }
    return json();
  };
  auto tools = [&](const std::string& name) {
    std::vector<std::string> names;
    for (const json& t : Rpc("plugin.tools", {{"plugin", name}}).value("tools", json::array())) names.push_back(t["name"]);
    return names;
  };

  const fs::path dir = Plugins() / "late";
  WritePythonPlugin(dir, "def on_initialize():\n    pass\n");
  const json added = listed("late");
  ASSERT_TRUE(added.is_object()) << Rpc("plugin.list").dump();
  EXPECT_EQ(added["version"], "1.0.0");
  EXPECT_EQ(added["state"], "discovered");
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "late"}, {"code_hash", added["code_hash"]}}), json::object());
  ASSERT_EQ(Rpc("plugin.start", {{"name", "late"}}), json::object());
  EXPECT_EQ(tools("late"), std::vector<std::string>{"late/hello"});

  json manifest = json::parse(std::ifstream(dir / "plugin.json"));
  manifest["version"] = "1.1.0";
  manifest["capabilities"]["tools"] = json::array({{{"name", "hello2"}}});
  manifest["config"] = {{"properties", json::array({{{"key", "units"}, {"type", "string"}, {"label", "Units"},
                                                     {"required", true}}})}};
  std::ofstream(dir / "plugin.json") << manifest.dump(2);
  const json updated = listed("late");
  EXPECT_EQ(updated["version"], "1.1.0") << updated.dump();
  EXPECT_EQ(updated["approved"], false) << "the approval was for other files";
  EXPECT_EQ(updated["has_config"], true);
  EXPECT_EQ(updated["configured"], false);
  EXPECT_EQ(Rpc("plugin.config_set", {{"name", "late"}, {"values", {{"units", "metric"}}}}), (json{{"valid", true}}));
  EXPECT_EQ(Rpc("plugin.config_get", {{"name", "late"}})["values"], (json{{"units", "metric"}}));
  ASSERT_EQ(Rpc("plugin.approve", {{"name", "late"}, {"code_hash", listed("late")["code_hash"]}}), json::object());
  ASSERT_EQ(Rpc("plugin.start", {{"name", "late"}}), json::object());
  EXPECT_EQ(tools("late"), std::vector<std::string>{"late/hello2"});

  fs::remove_all(dir);
  EXPECT_TRUE(listed("late").is_null());
  EXPECT_EQ(Rpc("plugin.info", {{"name", "late"}}), (json{{"code", -32000}, {"message", "plugin not found"}}));
  EXPECT_TRUE(tools("late").empty());
  EXPECT_TRUE(listed("p").is_object()) << "the others stay";
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

}  // namespace
}  // namespace ostrel::app
