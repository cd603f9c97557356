// Per-step cost of the coding agent's history handling, for sessions of 100,
// 1,000 and 10,000 messages. Each step of the loop rebuilds the active path
// from the tree, converts it to LLM messages, merges the tool results and
// checks the pairing before the request is built; the compaction triggers
// estimate the path's tokens before and after every turn. Run by hand:
//
//   build/<dir>/bench/coder_history/coder_history_bench --benchmark_counters_tabular=true
//
// The sessions repeat a coding turn: a user request, an assistant reply with
// two tool calls, their two results (one a few KiB of file text) and a final
// text answer, six messages per turn, cut to the wanted size.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "coder/agent/tokens.h"
#include "lib/llm/message.h"
#include "lib/session/content.h"
#include "lib/session/session.h"

namespace {

using namespace ostrel;

session::Session MakeSession(int messages) {
  session::Session s;
  const std::string file_text(3000, 'f');
  int call = 0;
  while (static_cast<int>(s.messages.size()) < messages) {
    session::AddUser(s, "Please change the handler in src/server.go to log the request id.", {});
    const std::string a = "call_" + std::to_string(call++);
    const std::string b = "call_" + std::to_string(call++);
    session::AddAssistant(
        s, llm::Response{.content = {{.type = "text", .text = "Reading the file first."},
                                     {.type = "tool_use", .tool_use_id = a, .name = "read",
                                      .args = R"({"path":"src/server.go"})"},
                                     {.type = "tool_use", .tool_use_id = b, .name = "grep",
                                      .args = R"({"pattern":"requestID","path":"src"})"}},
                         .model = "m"});
    session::AddToolResult(s, a, llm::tools::ToolResult{.output = file_text});
    session::AddToolResult(s, b, llm::tools::ToolResult{.output = "src/server.go:42: requestID := ..."});
    session::AddAssistant(s, llm::Response{.content = {{.type = "text", .text = "Done: the handler logs it now."}},
                                           .model = "m"});
  }
  return s;
}

// The time column is the cost of one step; this adds the messages it ran over
// and their throughput.
void SetCounters(benchmark::State& state) {
  state.counters["messages"] = static_cast<double>(state.range(0));
  state.counters["messages_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)), benchmark::Counter::kIsRate);
}

// The path from the tree, and its conversion to LLM messages.
void BM_RebuildHistory(benchmark::State& state) {
  session::Session s = MakeSession(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<session::Message> path = s.LinearHistory();
    std::vector<llm::Message> messages = session::ToLLMMessages(path, false, true);
    benchmark::DoNotOptimize(messages);
  }
  SetCounters(state);
}

void BM_MergeToolResults(benchmark::State& state) {
  session::Session s = MakeSession(static_cast<int>(state.range(0)));
  const std::vector<llm::Message> messages = session::ToLLMMessages(s.LinearHistory(), false, true);
  for (auto _ : state) benchmark::DoNotOptimize(llm::MergeToolResultMessages(messages));
  SetCounters(state);
}

void BM_ValidatePairing(benchmark::State& state) {
  session::Session s = MakeSession(static_cast<int>(state.range(0)));
  const std::vector<llm::Message> merged =
      llm::MergeToolResultMessages(session::ToLLMMessages(s.LinearHistory(), false, true));
  for (auto _ : state) benchmark::DoNotOptimize(llm::ValidateToolPairing(merged));
  SetCounters(state);
}

// All of one step's history work together, the next call id included.
void BM_FullStep(benchmark::State& state) {
  session::Session s = MakeSession(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<llm::Message> merged =
        llm::MergeToolResultMessages(session::ToLLMMessages(s.LinearHistory(), false, true));
    benchmark::DoNotOptimize(llm::ValidateToolPairing(merged));
    benchmark::DoNotOptimize(llm::NextToolCallIndex(merged));
  }
  SetCounters(state);
}

void BM_EstimateTokens(benchmark::State& state) {
  session::Session s = MakeSession(static_cast<int>(state.range(0)));
  const std::vector<session::Message> path = s.LinearHistory();
  for (auto _ : state) benchmark::DoNotOptimize(coder::agent::EstimateTokens(path));
  SetCounters(state);
}

#define HISTORY_SIZES Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_RebuildHistory)->HISTORY_SIZES;
BENCHMARK(BM_MergeToolResults)->HISTORY_SIZES;
BENCHMARK(BM_ValidatePairing)->HISTORY_SIZES;
BENCHMARK(BM_FullStep)->HISTORY_SIZES;
BENCHMARK(BM_EstimateTokens)->HISTORY_SIZES;

}  // namespace
