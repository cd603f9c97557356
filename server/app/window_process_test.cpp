// The coding agent on models whose window the server does not know, through
// the built ostrel-server as a child process on the test cluster: an
// OpenAI-compatible local model (the Ollama provider, model "fake", which no
// registry lists) that refuses every request longer than its window, in the
// forms the compatible servers use. The server is never told the window.

#include <atomic>
#include <chrono>
#include <format>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/channel/channel_server.h"
#include "testing/fakes/openai/fake_openai.h"

#ifndef OSTREL_SERVER_PATH
#error "OSTREL_SERVER_PATH must name the server binary"
#endif

namespace ostrel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::ostrel::testing::FakeOpenAI;
using ::ostrel::testing::RecordedRequest;
using Form = FakeOpenAI::ContextRefusal;

bool IsSummariser(const RecordedRequest& req) {
  return req.body.find("You are a context summarization assistant") != std::string::npos;
}

class WindowServerTest : public ostrel::testing::ChannelServerTest {
 protected:
  WindowServerTest() : ChannelServerTest(OSTREL_SERVER_PATH, {}) {}

  // The coding agent on the Ollama provider's model "fake".
  void Start(std::map<std::string, std::string> env = {}) {
    env.insert({{"OSTREL_IO_CODER", "true"},
                {"OSTREL_IO_RUNNER", "coder"},
                {"OPENAI_API_KEY", ""},
                {"OLLAMA_BASE_URL", openai_.http().Url("")},
                {"OLLAMA_API_KEY", "sk-test"},
                {"OLLAMA_MODEL", "fake"}});
    ASSERT_NO_FATAL_FAILURE(StartStaticServer(env));
    ASSERT_NO_FATAL_FAILURE(OpenPool());
  }
  void WriteWorkspaceFile(const std::string& name, size_t bytes) {
    // Long lines: the read tool stops at a number of lines, not of bytes.
    std::string text;
    for (int line = 0; text.size() < bytes; ++line) {
      text += std::format("line {:06} {}\n", line, std::string(150, static_cast<char>('a' + line % 26)));
    }
    dir_.WriteFile(".ostrel/workspace/" + name, text);
  }
  json Turn(const std::string& key, const std::string& body) {
    const json sent = Ok("chat.send", {{"body", body}, {"session_key", key}});
    return Ok("run.wait", {{"runId", sent.value("runId", "")}, {"timeoutMs", 120000}});
  }
  size_t Summarisations() const {
    size_t n = 0;
    for (const RecordedRequest& r : openai_.requests()) n += IsSummariser(r) ? 1 : 0;
    return n;
  }
};

struct WindowCase {
  std::string name;
  FakeOpenAI::ContextLimit limit;
  size_t file_bytes;
};

class SmallWindowServerTest : public WindowServerTest, public ::testing::WithParamInterface<WindowCase> {};

// One read of a file larger than the model's whole window: the refusal
// teaches the server the window, the turn answers with what of the file
// fits, and so do the turns after it. The conversation keeps the file whole.
TEST_P(SmallWindowServerTest, AReadLargerThanTheWindowIsAnsweredAndSoAreTheNextTurns) {
  WriteWorkspaceFile("big.txt", GetParam().file_bytes);
  auto read = std::make_shared<std::atomic<bool>>(false);
  openai_.SetResponder([read](const RecordedRequest& req) {
    if (IsSummariser(req)) return FakeOpenAI::Text("SUMMARY of the conversation so far");
    const std::string word = FakeOpenAI::LastUserWord(req.Json());
    if (word == "read-big" && !read->exchange(true)) {
      return FakeOpenAI::Calls({{.id = "call_big", .name = "read", .arguments = R"({"path":"big.txt"})"}});
    }
    return FakeOpenAI::Text("answer to " + word);
  });
  openai_.SetContextLimit(GetParam().limit);
  ASSERT_NO_FATAL_FAILURE(Start());

  for (const char* body : {"please read-big", "then second", "and third"}) {
    SCOPED_TRACE(body);
    const json outcome = Turn("small-window", body);
    EXPECT_EQ(outcome.value("status", ""), "completed") << outcome.dump().substr(0, 2000);
    if (read->load() && std::string(body) == "please read-big") {
      // What the model was sent of the file was cut; what is stored is not.
      EXPECT_GE(std::stoul(Value("SELECT max(length(content))::text FROM session_messages WHERE session_key = "
                                 "'small-window'")),
                GetParam().file_bytes);
    }
  }
  EXPECT_TRUE(read->load());
  // Each refusal taught the server something: it does not go on sending
  // what the model refuses.
  EXPECT_LE(openai_.context_refusals(), 4u) << server_->out_text();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SmallWindowServerTest,
    ::testing::Values(
        // Refusals that name no size: the size refused teaches the window.
        WindowCase{"unsized", {.max_bytes = 150'000, .form = Form::kUnsized}, 300'000},
        WindowCase{"openai", {.max_tokens = 16'384, .form = Form::kOpenAI}, 120'000},
        // vLLM counts the completion asked for against the window too.
        WindowCase{"vllm", {.max_tokens = 16'384, .form = Form::kVllm}, 120'000},
        WindowCase{"llamacpp", {.max_tokens = 16'384, .form = Form::kLlamaCpp}, 120'000}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// A run of more tool steps than one request may hold messages, on a model
// whose window the server does not know, compacts as it goes and ends; the
// conversation answers the next two messages.
TEST_F(WindowServerTest, ARunOfManyToolStepsEndsAndTheNextTurnsAnswer) {
  constexpr int kSteps = 260;
  auto steps = std::make_shared<std::atomic<int>>(0);
  openai_.SetResponder([steps](const RecordedRequest& req) {
    if (IsSummariser(req)) return FakeOpenAI::Text("SUMMARY of the steps so far");
    const std::string word = FakeOpenAI::LastUserWord(req.Json());
    // Until all steps are made; after a compaction the question may be
    // summarised, so the later messages are told apart instead.
    if (req.body.find("next one") == std::string::npos && req.body.find("and another") == std::string::npos) {
      const int n = steps->fetch_add(1);
      if (n < kSteps) return FakeOpenAI::Calls({{.id = std::format("call_{}", n), .name = "ls", .arguments = "{}"}});
    }
    return FakeOpenAI::Text("answer to " + word);
  });
  openai_.SetContextLimit({.max_bytes = 150'000, .form = Form::kUnsized});
  // A listing of some length: the steps reach the window before the
  // message limit.
  for (int i = 0; i < 40; ++i) dir_.WriteFile(std::format(".ostrel/workspace/notes-of-a-long-name-{:03}.txt", i), "x");
  ASSERT_NO_FATAL_FAILURE(Start());

  const json outcome = Turn("many-steps", "run the steps");
  EXPECT_EQ(outcome.value("status", ""), "completed") << outcome.dump().substr(0, 2000);
  EXPECT_GE(steps->load(), kSteps);
  // No request went out twice: every step and every summary is new work.
  EXPECT_LT(openai_.requests().size(), static_cast<size_t>(kSteps + 60)) << server_->out_text().substr(0, 4000);
  for (const char* body : {"next one", "and another"}) {
    SCOPED_TRACE(body);
    const json next = Turn("many-steps", body);
    EXPECT_EQ(next.value("status", ""), "completed") << next.dump().substr(0, 2000);
  }
}

// A summarising model with a smaller window than the main model's is given
// parts sized for its own window from the first compaction on: none of its
// requests is refused, and every turn answers.
TEST_F(WindowServerTest, TheSummariserIsGivenPartsForItsOwnWindow) {
  openai_.SetResponder([](const RecordedRequest& req) {
    if (IsSummariser(req)) return FakeOpenAI::Text("SUMMARY of the conversation so far");
    return FakeOpenAI::Text("REPLY " + std::string(32'000, 'r'));
  });
  // The summariser's model is a local one the registry knows with a window
  // of 16,384 tokens; the main one is unknown and answers anything.
  openai_.SetContextLimit({.max_tokens = 16'384, .form = Form::kLlamaCpp, .applies = IsSummariser});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ConfigSet("compaction.model", "codellama"));
  ASSERT_NO_FATAL_FAILURE(ConfigSet("compaction.context_window", "60000"));
  ASSERT_TRUE(server_->WaitForOut("Coder agent rebuilt after config change")) << server_->out_text();

  for (int turn = 1; turn <= 9; ++turn) {
    SCOPED_TRACE(turn);
    const json outcome = Turn("own-window", std::format("turn {}", turn));
    EXPECT_EQ(outcome.value("status", ""), "completed") << outcome.dump().substr(0, 2000);
  }
  EXPECT_GE(Summarisations(), 1u) << server_->out_text();
  EXPECT_EQ(openai_.context_refusals(), 0u);
}

}  // namespace
}  // namespace ostrel::app
