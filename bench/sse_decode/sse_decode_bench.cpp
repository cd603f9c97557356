// Events per second through the decoding path of a streamed answer: the SSE
// parser fed network-sized pieces of a recorded stream, and each event's data
// through the wire client's chunk decoder into toolkit parts. Run by hand:
//
//   build/<dir>/bench/sse_decode/sse_decode_bench --benchmark_counters_tabular=true
//
// The recordings in testdata/ are streams in the APIs' own formats: an OpenAI
// Chat Completions answer of 600 content deltas and a tool call whose
// arguments arrive in 40 pieces, and a Gemini answer of 340 responses
// (thoughts, text, a function call).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/http/sse.h"
#include "lib/llm/providers/gemini/generate.h"
#include "lib/llm/providers/openai/chat.h"

namespace {

// Bytes per parser call: what one read of a socket typically hands over.
constexpr size_t kReadBytes = 4096;

const std::string& Recording(const char* name) {
  static const auto load = [](const char* file) {
    std::ifstream in(std::string(OSTREL_SSE_RECORDINGS) + "/" + file, std::ios::binary);
    if (!in) {
      std::cerr << "sse_decode_bench: cannot read recording " << file << "\n";
      std::exit(1);
    }
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  };
  static const std::string openai = load("openai_chat_stream.sse");
  static const std::string gemini = load("gemini_stream.sse");
  return std::string_view(name) == "openai" ? openai : gemini;
}

// Feeds `stream` to a parser in pieces and every event's data to `decode`;
// returns the number of events.
template <typename Decode>
int64_t DecodeOnce(const std::string& stream, Decode&& decode) {
  ostrel::http::SseParser parser;
  int64_t events = 0;
  for (size_t at = 0; at < stream.size(); at += kReadBytes) {
    for (ostrel::http::SseEvent& ev : parser.Feed(std::string_view(stream).substr(at, kReadBytes))) {
      decode(ev.data);
      ++events;
    }
  }
  return events;
}

void Report(benchmark::State& state, const std::string& stream, int64_t events) {
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}

void BM_SseParseOnly(benchmark::State& state) {
  const std::string& stream = Recording("openai");
  int64_t events = 0;
  for (auto _ : state) {
    events += DecodeOnce(stream, [](const std::string& data) { benchmark::DoNotOptimize(data.data()); });
  }
  Report(state, stream, events);
}
BENCHMARK(BM_SseParseOnly);

void BM_OpenAIStreamDecode(benchmark::State& state) {
  const std::string& stream = Recording("openai");
  int64_t events = 0;
  for (auto _ : state) {
    ostrel::llm::providers::openai::ChatStreamDecoder decoder;
    events += DecodeOnce(stream, [&](const std::string& data) {
      auto parts = decoder.Feed(data);
      benchmark::DoNotOptimize(parts);
    });
    benchmark::DoNotOptimize(decoder.Response());
  }
  Report(state, stream, events);
}
BENCHMARK(BM_OpenAIStreamDecode);

void BM_GeminiStreamDecode(benchmark::State& state) {
  const std::string& stream = Recording("gemini");
  int64_t events = 0;
  for (auto _ : state) {
    ostrel::llm::providers::gemini::GeminiStreamDecoder decoder;
    events += DecodeOnce(stream, [&](const std::string& data) {
      auto parts = decoder.Feed(data);
      benchmark::DoNotOptimize(parts);
    });
    benchmark::DoNotOptimize(decoder.Response());
  }
  Report(state, stream, events);
}
BENCHMARK(BM_GeminiStreamDecode);

}  // namespace
