// The workspace context files and the skills in the running server:
// ostrel-server as a child process on the test cluster, the tool loop on a
// scripted OpenAI-compatible fake that records what it is sent. Files and
// skills wait for the owner in the controlled mode, reach the model's system
// prompt once approved or enabled through the methods, a skill is loaded
// with use_skill, and a new workspace directory brings its own files.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/fakes/openai/fake_openai.h"
#include "testing/matchers.h"
#include "testing/pg.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::RpcClient;
using ::ostrel::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";

class SkillsServerTest : public ::ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(openai_.Start(), IsOk());
    // The default workspace is ~/.ostrel/workspace; HOME is the test's.
    dir_.WriteFile(".ostrel/workspace/SOUL.md", "You are Wren, the owner's careful helper.\n");
    dir_.WriteFile(".ostrel/workspace/AGENTS.md", "Always answer in British English.\n");
    dir_.WriteFile(".ostrel/workspace/.skills/research/deep.md",
                   "---\ndescription: Research a topic in depth\n---\nSearch three sources and compare them.\n");
  }

  std::unique_ptr<ServerProcess> StartReady() {
    auto p = ServerProcess::Start(
        {.program = OSTREL_SERVER_PATH,
         .env = ::ostrel::testing::StaticServerEnv(params(), dir_.path(), port_, kToken,
                                                   {{"OPENAI_API_KEY", "sk-test"},
                                                    {"OPENAI_BASE_URL", openai_.base_url()},
                                                    {"OPENAI_MODEL", "gpt-test"},
                                                    {"OSTREL_IO_RUNNER", "loop"},
                                                    {"OSTREL_IO_CODER", "false"}}),
         .cwd = dir_.path(),
         .timeout = 90s});
    EXPECT_NE(p, nullptr);
    if (p) EXPECT_TRUE(p->WaitForEvent("ready")) << p->out_text();
    return p;
  }

  // The method's result; a refusal fails the test.
  json Rpc(const std::string& method, json params = nullptr) {
    const json r = api_.Call(method, std::move(params));
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", json());
  }

  // Sends `body`, waits for its run and returns the system prompt of the
  // run's first model request.
  std::string ChatPrompt(const std::string& body) {
    const size_t before = openai_.requests().size();
    const json sent = Rpc("chat.send", {{"body", body}});
    const std::string run_id = sent.value("runId", "");
    EXPECT_FALSE(run_id.empty()) << sent.dump();
    const json waited = Rpc("run.wait", {{"runId", run_id}, {"timeoutMs", 60000}});
    EXPECT_EQ(waited.value("status", ""), "completed") << waited.dump();
    const auto requests = openai_.requests();
    if (requests.size() <= before) {
      ADD_FAILURE() << "no model request";
      return "";
    }
    return requests[before].Json()["messages"][0]["content"].get<std::string>();
  }

  std::map<std::string, std::string> Statuses(const json& records) {
    std::map<std::string, std::string> out;
    for (const json& r : records) out[r["name"]] = r["status"];
    return out;
  }

  ::ostrel::testing::TempDir dir_;
  const int port_ = ::ostrel::testing::FreePort();
  RpcClient api_{port_, kToken};
  FakeOpenAI openai_{FakeOpenAI::Options{.api_key = "sk-test", .reasoning_model_rules = false}};
};

TEST_F(SkillsServerTest, ApprovedFilesAndEnabledSkillsReachTheModel) {
  auto server = StartReady();
  ASSERT_TRUE(server);
  Rpc("config.set", {{"key", "llm.provider"}, {"value", "openai"}});
  openai_.SetResponder([](const ::ostrel::testing::RecordedRequest&) { return FakeOpenAI::Text("ok"); });

  // Controlled: both files wait, and the prompt has neither.
  EXPECT_EQ(Statuses(Rpc("workspace.list")["files"]),
            (std::map<std::string, std::string>{{"AGENTS.md", "pending"}, {"SOUL.md", "pending"}}));
  std::string prompt = ChatPrompt("hello");
  EXPECT_THAT(prompt, Not(HasSubstr("Wren")));
  EXPECT_THAT(prompt, Not(HasSubstr("## Project Context")));
  EXPECT_THAT(prompt, Not(HasSubstr("research/deep")));

  // Approved: SOUL.md is the identity, AGENTS.md the project context.
  Rpc("workspace.approve", {{"name", "SOUL.md"}});
  Rpc("workspace.approve", {{"name", "AGENTS.md"}});
  prompt = ChatPrompt("hello again");
  EXPECT_THAT(prompt, StartsWith("You are Wren, the owner's careful helper.\n\n\n## Path Resolution"));
  EXPECT_THAT(prompt, HasSubstr("## Project Context\n\nThe following files provide project-specific instructions "
                                "and context:\n\n### From AGENTS.md\n\nAlways answer in British English.\n"));

  // An edit on disk waits as a new version; the prompt keeps the approved text.
  dir_.WriteFile(".ostrel/workspace/AGENTS.md", "Answer in Klingon.\n");
  EXPECT_EQ(Rpc("workspace.scan")["changed"], json({"AGENTS.md"}));
  EXPECT_EQ(Rpc("workspace.history", {{"name", "AGENTS.md"}})["versions"].size(), 2u);
  EXPECT_EQ(Statuses(Rpc("workspace.list")["files"])["AGENTS.md"], "pending");
  prompt = ChatPrompt("and now");
  EXPECT_THAT(prompt, HasSubstr("Always answer in British English."));
  EXPECT_THAT(prompt, Not(HasSubstr("Klingon")));

  // An enabled skill is offered, and use_skill gives the model its text.
  EXPECT_EQ(Statuses(Rpc("skills.list")["skills"])["research/deep"], "pending");
  Rpc("skills.enable", {{"name", "research/deep"}});
  openai_.Enqueue(FakeOpenAI::Calls({{.id = "c1", .name = "use_skill", .arguments = R"({"name":"research/deep"})"}}));
  openai_.Enqueue(FakeOpenAI::Text("done"));
  const size_t before = openai_.requests().size();
  prompt = ChatPrompt("research tidal power");
  EXPECT_THAT(prompt, HasSubstr("## Available Skills\n"));
  EXPECT_THAT(prompt, HasSubstr("| research/deep | Research a topic in depth |\n"));
  const auto requests = openai_.requests();
  ASSERT_EQ(requests.size(), before + 2);
  std::string tool_result;
  const json second = requests[before + 1].Json();
  for (const json& m : second["messages"]) {
    if (m.value("role", "") == "tool") tool_result = m["content"].dump();
  }
  EXPECT_THAT(tool_result, HasSubstr("# Skill: research/deep\\n\\nSearch three sources and compare them."));

  // Another workspace directory: both managers move there and the server
  // reports it; its own SOUL.md, accepted at once, is the next identity.
  Rpc("config.set", {{"key", "workspace.mode"}, {"value", "auto-accept"}});
  const fs::path other = dir_.WriteFile("other/SOUL.md", "You are Finch.\n").parent_path();
  dir_.WriteFile("other/.skills/tips.md", "Be brief.\n");
  Rpc("config.set", {{"key", "paths.workspace"}, {"value", other.string()}});
  // The change may reach the server's listener after the answer.
  EXPECT_TRUE(::ostrel::testing::Eventually([&] { return Rpc("server.info")["workspace_dir"] == other.string(); }));
  EXPECT_TRUE(::ostrel::testing::Eventually([&] { return ChatPrompt("who are you").starts_with("You are Finch.\n"); }));
  EXPECT_THAT(Statuses(Rpc("skills.list")["skills"]), ::testing::Contains(::testing::Pair("tips", "pending")));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
}

}  // namespace
}  // namespace ostrel::app
