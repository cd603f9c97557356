// Long-term memory in the running server: ostrel-server as a child process
// on the test cluster, the tiny embedding model in its models directory and
// a scripted OpenAI-compatible fake as its provider. A finished turn is
// extracted into redacted memories, the next run recalls them, the loop
// runner's memory tools answer with their texts, and the memory methods
// answer their errors.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/fakes/modelhub/fake_model_hub.h"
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
using ::ostrel::testing::RecordedRequest;
using ::ostrel::testing::RpcClient;
using ::ostrel::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Goes both into the server's environment and to each RpcClient; the two must agree.
constexpr const char* kToken = "q3Vd9x-Lm2PzR8tYw4Kc7JbN1sHfG6aE";
// Must match the beginning of the server's extraction prompt. If that prompt changes, IsExtraction
// sees extraction calls as ordinary runs, and both the responders and Requests sort them wrongly.
constexpr std::string_view kExtractionRole = "You are a memory extraction assistant";

// The text of a chat-completions message ("content" as a string or parts).
std::string ContentOf(const json& message) {
  // Missing content becomes a null value, which is neither string nor array, so the result is
  // empty. Parts are joined without a separator, and a part without "text" adds nothing.
  const json& c = message.value("content", json());
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array()) {
    for (const json& part : c) out += part.value("text", "");
  }
  return out;
}

bool IsExtraction(const json& request) {
  const json& messages = request.value("messages", json::array());
  // The emptiness check has to come first, because indexing a const empty array is undefined.
  return !messages.empty() && ContentOf(messages[0]).starts_with(kExtractionRole);
}

// Waits for the server's background work (extraction) with a bound.
bool Eventually(const std::function<bool()>& done) { return ::ostrel::testing::Eventually(done, 60s); }

// Each test gets its own directory, port and fake provider. The server is a local of the test
// body, so it is destroyed before these members, on which it depends.
class MemoryServerTest : public ::ostrel::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure inside PgTest::SetUp returns only from that function, so its outcome
    // is checked here before more is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The model files are in place before a server starts, so the embedder can load them from
    // disk.
    const fs::path model = dir_.Path("models/BAAI_bge-small-en-v1.5");
    fs::create_directories(model);
    for (const char* f : {"model.onnx", "tokenizer.json", "config.json"}) {
      fs::copy_file(::ostrel::testing::TinyModelDir() / f, model / f);
    }
    ASSERT_THAT(openai_.Start(), IsOk());
  }

  // The static start-up on this test's database, with the fake as provider.
  std::map<std::string, std::string> Env(const std::string& runner, bool coder) {
    // The API key here must equal the one openai_ is built with. base_url() is read after SetUp
    // has started the fake.
    std::map<std::string, std::string> env =
        ::ostrel::testing::StaticServerEnv(params(), dir_.path(), port_, kToken,
                                           {{"OSTREL_IO_MODELS_DIR", dir_.Path("models").string()},
                                            {"OPENAI_API_KEY", "sk-test"},
                                            {"OPENAI_BASE_URL", openai_.base_url()},
                                            {"OPENAI_MODEL", "gpt-test"},
                                            {"OSTREL_IO_CODER", coder ? "true" : "false"}});
    // An empty name leaves the variable out altogether, so the server chooses its own default
    // runner.
    if (!runner.empty()) env["OSTREL_IO_RUNNER"] = runner;
    return env;
  }

  // Starts the server and waits until it serves and the embedder is loaded.
  std::unique_ptr<ServerProcess> StartReady(const std::string& runner = "", bool coder = false) {
    auto p = ServerProcess::Start(
        {.program = OSTREL_SERVER_PATH, .env = Env(runner, coder), .cwd = dir_.path(), .timeout = 90s});
    // ASSERT cannot be used in a function that returns a value, so null is handed back and each
    // caller asserts on it.
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    // Two waits are needed because the embedder loads on its own thread and may arrive after
    // readiness. A turn that finishes before then is not extracted, as the function from
    // ExtractionFn returns early while the embedder is not ready.
    EXPECT_TRUE(p->WaitForEvent("ready")) << p->out_text();
    EXPECT_TRUE(p->WaitForOut("Memory system enabled (store + semantic retriever)")) << p->out_text();
    return p;
  }

  // Sends a chat message and waits for its run to finish.
  json Chat(RpcClient& api, const std::string& body, const std::string& session = "memory-e2e") {
    // chat.send answers with a run id at once, and run.wait then blocks for up to 60000 ms. The
    // whole response is returned, so callers read ["result"]["status"]. A failed send gives an
    // empty id, and the expectation prints the response.
    const json sent = api.Call("chat.send", {{"body", body}, {"session_key", session}});
    const std::string run_id = sent.value("result", json::object()).value("runId", "");
    EXPECT_FALSE(run_id.empty()) << sent.dump();
    return api.Call("run.wait", {{"runId", run_id}, {"timeoutMs", 60000}});
  }

  // Gives the extraction calls for true and the other model calls for false, in the order the fake
  // recorded them. Each call takes a new snapshot, so it can be polled from Eventually.
  std::vector<json> Requests(bool extraction) const {
    std::vector<json> out;
    for (const RecordedRequest& r : openai_.requests()) {
      json j = r.Json();
      if (IsExtraction(j) == extraction) out.push_back(std::move(j));
    }
    return out;
  }

  // A failed call yields an empty object, so callers can read "total" with a default of their
  // choice.
  json Memories(RpcClient& api) {
    const json listed = api.Call("memory.list", {{"limit", 100}});
    EXPECT_TRUE(listed.contains("result")) << listed.dump();
    return listed.value("result", json::object());
  }

  ::ostrel::testing::TempDir dir_;
  // Chosen once per test, since the server's environment and the RPC client must use the same
  // port.
  const int port_ = ::ostrel::testing::FreePort();
  FakeOpenAI openai_{FakeOpenAI::Options{.api_key = "sk-test"}};
};

// Follows one memory through extraction, redaction, storage and recall. The first run has nothing
// to recall and serves as the contrast for the second.
TEST_F(MemoryServerTest, TurnsAreExtractedRedactedAndRecalledNextTime) {
  openai_.SetResponder([](const RecordedRequest& r) {
    if (IsExtraction(r.Json())) {
      // The reply sits in a code fence, so the memory found below also shows that the extractor
      // reads through one. Its confidence of 0.9 is above the minimum of 0.6 set in ExtractionFn.
      return FakeOpenAI::Text(
          R"(```json
[{"content": "The user prefers tabs over spaces and is reached at dana@example.com", "type": "preference", "tags": ["style"], "confidence": 0.9, "volatile": false}]
```)");
    }
    return FakeOpenAI::Text("Noted.");
  });
  auto server = StartReady();
  ASSERT_TRUE(server);
  RpcClient api(port_, kToken);

  const std::string said = "I prefer tabs over spaces; mail me at dana@example.com";
  EXPECT_EQ(Chat(api, said)["result"]["status"], "completed");
  // Extraction is background work that may begin after run.wait has returned, hence the polling.
  ASSERT_TRUE(Eventually([&] { return !Requests(true).empty(); })) << server->out_text();
  const json extraction = Requests(true)[0];
  EXPECT_DOUBLE_EQ(extraction["temperature"].get<double>(), 0.1);
  // Either name of the token limit is accepted. If the request has neither, the value is 0 and the
  // check fails. 1024 is the limit ExtractionFn sets.
  EXPECT_EQ(extraction.value("max_tokens", extraction.value("max_completion_tokens", 0)), 1024);
  EXPECT_EQ(extraction["model"], "gpt-test");
  ASSERT_GE(extraction["messages"].size(), 2u);
  // The turn reaches the extraction model as it was said, address included; the redaction is
  // visible in the stored memory checked below.
  EXPECT_EQ(ContentOf(extraction["messages"][1]), "User: " + said + "\n\nAssistant: Noted.");

  // The fake records the request before the server has handled the reply, so the stored memory
  // needs a wait of its own.
  ASSERT_TRUE(Eventually([&] { return Memories(api).value("total", 0) == 1; })) << server->out_text();
  const json memory = Memories(api)["memories"][0];
  EXPECT_EQ(memory["content"], "The user prefers tabs over spaces and is reached at [EMAIL_REDACTED]");
  EXPECT_EQ(memory["source"]["origin"], "extraction");
  EXPECT_EQ(memory["source"]["session_id"], "memory-e2e");
  EXPECT_EQ(memory["type"], "preference");

  EXPECT_EQ(Chat(api, "Which indentation do I like?")["result"]["status"], "completed");
  const std::vector<json> runs = Requests(false);
  // Each run takes one model call, as the reply asks for no tool. Index 0 is therefore the first
  // chat and index 1 the second; extraction calls are already filtered out.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[0].dump(), ::testing::Not(HasSubstr("## Recalled Memories")));
  EXPECT_THAT(runs[1].dump(), HasSubstr("## Recalled Memories"));
  EXPECT_THAT(runs[1].dump(), HasSubstr("[Preference] The user prefers tabs over spaces"));

  // An exit status of 0 after SIGTERM also shows that the background threads ended, since Close
  // joins them.
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
}

// The coding agent, the default runner: its finished turn goes to
// extraction, and the next run starts with the recalled memories in front
// of the conversation.
TEST_F(MemoryServerTest, CodingAgentTurnsAreExtractedAndRecalled) {
  openai_.SetResponder([](const RecordedRequest& r) {
    if (IsExtraction(r.Json())) {
      return FakeOpenAI::Text(
          R"([{"content": "The user deploys on Fridays", "type": "fact", "tags": [], "confidence": 0.9, "volatile": false}])");
    }
    return FakeOpenAI::Text("Noted.");
  });
  auto server = StartReady("", /*coder=*/true);
  ASSERT_TRUE(server);
  // StartReady does not tell which runner is in use. Without this check the test could pass on
  // another runner.
  ASSERT_TRUE(server->WaitForOut("Coder agent enabled as default runner")) << server->out_text();
  RpcClient api(port_, kToken);

  // The session key differs from Chat's default, so the session_id check below shows that the key
  // travels with the turn.
  EXPECT_EQ(Chat(api, "We deploy on Fridays", "coder-memory")["result"]["status"], "completed") << server->out_text();
  ASSERT_TRUE(Eventually([&] { return !Requests(true).empty(); })) << server->out_text();
  const json extraction = Requests(true)[0];
  ASSERT_GE(extraction["messages"].size(), 2u);
  EXPECT_EQ(ContentOf(extraction["messages"][1]), "User: We deploy on Fridays\n\nAssistant: Noted.");
  ASSERT_TRUE(Eventually([&] { return Memories(api).value("total", 0) == 1; })) << server->out_text();
  EXPECT_EQ(Memories(api)["memories"][0]["source"]["session_id"], "coder-memory");

  EXPECT_EQ(Chat(api, "When do we deploy?", "coder-memory")["result"]["status"], "completed");
  const std::vector<json> runs = Requests(false);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[0].dump(), ::testing::Not(HasSubstr("## Recalled Memories")));
  EXPECT_THAT(runs[1].dump(), HasSubstr("## Recalled Memories"));
  EXPECT_THAT(runs[1].dump(), HasSubstr("The user deploys on Fridays"));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
}

// The loop runner's model calls remember, then recall, then forget with the
// id recall gave; each tool result reaches the model with its exact text.
TEST_F(MemoryServerTest, LoopRunnerToolsAnswerWithTheirTexts) {
  // The responder writes recalled_id while the test body may read it, so both take mu. These
  // locals are declared before the server, so they outlive the process whose requests reach the
  // responder.
  std::mutex mu;
  std::optional<std::string> recalled_id;
  openai_.SetResponder([&](const RecordedRequest& r) {
    const json j = r.Json();
    if (IsExtraction(j)) return FakeOpenAI::Text("[]");
    const json& messages = j["messages"];
    const json& last = messages.back();
    // The last message selects the step. Anything but a tool result leads to remember, the result
    // of call_1 to recall, that of call_2 to forget, and that of call_3 to the closing text.
    if (last.value("role", "") != "tool") {
      return FakeOpenAI::Calls({{.id = "call_1", .name = "remember",
                                 .arguments = R"({"content":"The user's favourite colour is green","type":"preference"})"}});
    }
    const std::string result = ContentOf(last);
    if (last.value("tool_call_id", "") == "call_1") {
      return FakeOpenAI::Calls({{.id = "call_2", .name = "recall", .arguments = R"({"query":"favourite colour","limit":3})"}});
    }
    if (last.value("tool_call_id", "") == "call_2") {
      // The marker is six characters long and a UUID's text is 36. In "Found 1 relevant
      // memories:\n[{" the marker follows at index 29, so the id covers indexes 35 to 70. Without
      // a marker the id is empty and the checks on the results fail.
      const size_t at = result.find("\"id\":\"");
      std::string id = at == std::string::npos ? "" : result.substr(at + 6, 36);
      {
        std::lock_guard lock(mu);
        recalled_id = id;
      }
      return FakeOpenAI::Calls({{.id = "call_3", .name = "forget", .arguments = json{{"id", id}}.dump()}});
    }
    return FakeOpenAI::Text("Done.");
  });
  auto server = StartReady("loop");
  ASSERT_TRUE(server);
  RpcClient api(port_, kToken);
  EXPECT_EQ(Chat(api, "Remember my colour, look it up, then forget it")["result"]["status"], "completed")
      << server->out_text();

  std::map<std::string, std::string> results;  // tool call id to result text
  // Later requests repeat the conversation so far, so the same tool result turns up several times.
  // The map keeps the text last seen for each call id.
  for (const json& req : Requests(false)) {
    for (const json& m : req["messages"]) {
      if (m.value("role", "") == "tool") results[m.value("tool_call_id", "")] = ContentOf(m);
    }
  }
  std::string id;
  {
    std::lock_guard lock(mu);
    // Checked before the dereference below; if recall was never answered, the server's output and
    // the collected results explain why.
    ASSERT_TRUE(recalled_id.has_value()) << server->out_text() << json(results).dump();
    id = *recalled_id;
  }
  // The call gave no tags, which the answer shows as null, not as an empty list.
  EXPECT_EQ(results["call_1"], "Memory stored successfully.\n{\"content\":\"The user's favourite colour is green\",\"id\":\"" +
                                   id + "\",\"tags\":null,\"type\":\"preference\"}");
  // The number after "score" is left unchecked: this prefix stops right before it, and the suffix
  // checked next begins right after it.
  EXPECT_THAT(results["call_2"], StartsWith("Found 1 relevant memories:\n[{\"id\":\"" + id +
                                            "\",\"content\":\"The user's favourite colour is green\",\"type\":\"preference\",\"score\":"));
  // The remember call gave no confidence, so 0.9 is the value the memory received without one.
  EXPECT_THAT(results["call_2"], ::testing::EndsWith(",\"confidence\":0.9}]"));
  EXPECT_EQ(results["call_3"], "Memory \"" + id + "\" has been deleted.");
  // The default of -1 keeps a failed call or a missing total from passing as an empty list.
  EXPECT_EQ(Memories(api).value("total", -1), 0);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
}

// What memory redaction removes from a remembered text is in neither the
// memory nor the server's log, where the call's arguments are recorded.
TEST_F(MemoryServerTest, WhatRedactionRemovesNeverReachesTheLog) {
  // Extraction finds nothing here, so the one memory counted below can only come from the remember
  // call. Once a tool result is the last message, the reply is plain text and the run ends.
  openai_.SetResponder([](const RecordedRequest& r) {
    const json j = r.Json();
    if (IsExtraction(j)) return FakeOpenAI::Text("[]");
    if (j["messages"].back().value("role", "") == "tool") return FakeOpenAI::Text("Noted.");
    return FakeOpenAI::Calls({{.id = "call_1", .name = "remember",
                               .arguments = R"({"content":"Reports go to dana@example.com","type":"fact"})"}});
  });
  auto server = StartReady("loop");
  ASSERT_TRUE(server);
  RpcClient api(port_, kToken);
  EXPECT_EQ(Chat(api, "Remember where the reports go")["result"]["status"], "completed") << server->out_text();
  // No polling is needed: the tool stores the memory within the run, which has already completed.
  ASSERT_EQ(Memories(api).value("total", 0), 1) << server->out_text();
  EXPECT_EQ(Memories(api)["memories"][0]["content"], "Reports go to [EMAIL_REDACTED]");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
  // The output is examined after the process has exited, so lines logged during shutdown count
  // too. The first two checks show that the call was logged in redacted form; without them, the
  // absence of the address would also hold for a log that never recorded the call.
  EXPECT_THAT(server->out_text(), HasSubstr("tool call completed"));
  EXPECT_THAT(server->out_text(), HasSubstr("[EMAIL_REDACTED]"));
  EXPECT_THAT(server->out_text(), ::testing::Not(HasSubstr("dana@example.com")));
}

// A first start without the model: the hub fails every attempt of the first
// load. The server is ready anyway, recall finds a remembered memory by its
// words, and when the hub serves again the embedder loads without a restart
// and gives that memory its embedding.
TEST_F(MemoryServerTest, OfflineFirstStartRecallsByWordsAndLoadsTheModelLater) {
  ::ostrel::testing::FakeModelHub hub;
  ASSERT_THAT(hub.AddModelFrom(::ostrel::testing::TinyModelDir()), IsOk());
  hub.FailNext(5);  // the five attempts of the first load's listing
  ASSERT_THAT(hub.Start(), IsOk());
  openai_.SetResponder([](const RecordedRequest& r) {
    const json j = r.Json();
    if (IsExtraction(j)) return FakeOpenAI::Text("[]");
    const json& last = j["messages"].back();
    // Only a request that ends with the "Remember that" message calls the tool. The later "green
    // tea" chat gets plain text, so the count of memories stays at one.
    if (last.value("role", "") != "tool" && ContentOf(last).find("Remember that") != std::string::npos) {
      return FakeOpenAI::Calls({{.id = "call_1", .name = "remember",
                                 .arguments = R"({"content":"The user drinks green tea","type":"preference"})"}});
    }
    return FakeOpenAI::Text("Noted.");
  });
  std::map<std::string, std::string> env = Env("loop", false);
  // Overrides the directory SetUp filled with one that holds no model, so the model has to come
  // from the hub.
  env["OSTREL_IO_MODELS_DIR"] = dir_.Path("empty-models").string();
  env["OSTREL_IO_MODEL_HUB_URL"] = hub.base_url();
  // StartReady does not fit here, as it waits for the embedder, which cannot load yet.
  auto server = ServerProcess::Start({.program = OSTREL_SERVER_PATH, .env = env, .cwd = dir_.path(), .timeout = 90s});
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->WaitForEvent("ready")) << server->out_text();
  // Fewer than five requests means that readiness came before the first load had used up its
  // failing attempts.
  EXPECT_LT(hub.requests(), 5) << "readiness waited for the hub's retries";
  RpcClient api(port_, kToken);

  EXPECT_EQ(Chat(api, "Remember that I drink green tea")["result"]["status"], "completed") << server->out_text();
  ASSERT_EQ(Memories(api).value("total", 0), 1) << server->out_text();
  // Asks the database directly whether the single memory has its vector. A failed query counts as
  // not yet, so this can be polled.
  auto embedded = [&] {
    Result<std::optional<std::string>> n =
        db().QueryValue("SELECT count(*) FROM memories WHERE embedding IS NOT NULL");
    return n && *n == "1";
  };
  // The memory was stored while no embedder was loaded, so its embedding is still NULL and the
  // recall below has only words to go by.
  EXPECT_FALSE(embedded());
  // The query repeats words of the stored text, because without an embedding only shared words can
  // match.
  EXPECT_EQ(Chat(api, "green tea")["result"]["status"], "completed");
  const std::vector<json> runs = Requests(false);
  ASSERT_FALSE(runs.empty());
  EXPECT_THAT(runs.back().dump(), HasSubstr("## Recalled Memories")) << server->out_text();
  EXPECT_THAT(runs.back().dump(), HasSubstr("The user drinks green tea"));

  EXPECT_TRUE(server->WaitForOut("Memory system enabled (store + semantic retriever)")) << server->out_text();
  // Load logs the line awaited above before it calls Backfill, so the vector may arrive a little
  // later.
  EXPECT_TRUE(Eventually(embedded)) << server->out_text();
  // A request for the model file shows that the model came from the hub and was not already on
  // disk.
  EXPECT_GE(hub.requests_for("onnx/model.onnx"), 1);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
}

TEST_F(MemoryServerTest, MemoryMethodsAnswerTheirErrors) {
  openai_.SetResponder([](const RecordedRequest&) { return FakeOpenAI::Text("[]"); });
  auto server = StartReady();
  ASSERT_TRUE(server);
  RpcClient api(port_, kToken);
  struct Case {
    const char* name;
    std::string method;
    json params;
    int code;
    std::string message;
  };
  // -32602 is JSON-RPC's code for invalid params, and -32000 lies in the range left to servers.
  // The rows with id "x" expect a parameter error instead of "memory not found", so the type and
  // confidence must be checked before the memory is looked up.
  const Case cases[] = {
      {"malformed id", "memory.get", {{"id", "not-a-uuid"}}, -32000, "memory not found"},
      {"unknown id", "memory.delete", {{"id", "00000000-0000-4000-8000-000000000000"}}, -32000, "memory not found"},
      {"no params", "memory.get", nullptr, -32602, "invalid params"},
      {"empty id", "memory.update", {{"id", ""}}, -32602, "id is required"},
      {"capitalised type", "memory.update", {{"id", "x"}, {"type", "Fact"}}, -32602, "invalid memory type"},
      {"confidence above one", "memory.update", {{"id", "x"}, {"confidence", 1.01}}, -32602,
       "confidence must be between 0.0 and 1.0"},
      {"empty query", "memory.search", {{"query", ""}}, -32602, "query is required"},
      {"list params not an object", "memory.list", json::array({1}), -32602, "invalid params"},
  };
  for (const Case& c : cases) {
    // Names the row in each failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    const json r = api.Call(c.method, c.params);
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
  }
  // A search without a match is a success with an empty list, not an error and not a null.
  const json empty = api.Call("memory.search", {{"query", "zebra"}});
  EXPECT_EQ(empty["result"], json({{"results", json::array()}}));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->out_text();
}

}  // namespace
}  // namespace ostrel::app
