// A model provider's answers, whole and streamed. A loopback server answers
// each request of the provider's client with the input as the body: as a
// whole answer (200), as a server-sent stream (200), and as a refusal
// (429). Built once per provider (OSTREL_FUZZ_OPENAI, OSTREL_FUZZ_GEMINI or
// OSTREL_FUZZ_ANTHROPIC), each linking only its own client.
//
// Every call ends in a response or an error with a text, without a throw;
// a refusal never reads as an answer; and with OpenAI and Gemini a streamed
// answer that succeeds says in its response the text its chunks handed on,
// in order. (Anthropic's stream is folded into content blocks: a text piece
// for a block of another kind, or a message_start that already carries
// content, neither of which the service sends, makes the two differ.)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/multiprovider/toolkit.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/loopback_answer.h"

#if defined(OSTREL_FUZZ_OPENAI)
#include "lib/llm/providers/openai/chat.h"
#elif defined(OSTREL_FUZZ_GEMINI)
#include "lib/llm/providers/gemini/generate.h"
#elif defined(OSTREL_FUZZ_ANTHROPIC)
#include "lib/llm/providers/anthropic/anthropic.h"
#include "lib/llm/providers/anthropic/plugin.h"
#include "lib/llm/stream.h"
#else
#error "define the provider of this target"
#endif

namespace mp = ostrel::llm::multiprovider;
using ostrel::fuzz::Check;
using ostrel::fuzz::LoopbackAnswer;

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

#if defined(OSTREL_FUZZ_ANTHROPIC)
constexpr bool kStreamSaysItsChunks = false;
#else
constexpr bool kStreamSaysItsChunks = true;
#endif

std::unique_ptr<mp::ModelPlugin> MakePlugin() {
  const std::string url = LoopbackAnswer::Get().Url();
#if defined(OSTREL_FUZZ_OPENAI)
  ostrel::llm::providers::openai::ChatOptions options;
  options.base_url = url + "/v1";
  options.api_key = "fuzz-key";
  options.http.timeout = kTimeout;
  return std::make_unique<ostrel::llm::providers::openai::ChatPlugin>(options);
#elif defined(OSTREL_FUZZ_GEMINI)
  ostrel::llm::providers::gemini::GenerateOptions options;
  options.base_url = url;
  options.api_key = "fuzz-key";
  options.http.timeout = kTimeout;
  return std::make_unique<ostrel::llm::providers::gemini::GeneratePlugin>(options);
#else
  ostrel::llm::providers::anthropic::MessagesClient::Options options;
  options.base_url = url;
  options.api_key = "fuzz-key";
  options.http.timeout = kTimeout;
  return std::make_unique<ostrel::llm::providers::anthropic::Plugin>(options);
#endif
}

mp::GenerateRequest Request() {
  mp::GenerateRequest request;
  request.model = "fuzz-model";
  request.messages.push_back(mp::Message{.role = mp::Role::kUser, .content = {mp::Part::Text("hello")}});
  request.tools.push_back(mp::ToolDeclaration{
      .name = "lookup", .description = "Looks a word up.", .input_schema = std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "object"}})});
  return request;
}

// The text parts of a message, joined.
std::string TextOf(const std::optional<mp::Message>& message) {
  std::string text;
  if (!message) return text;
  for (const mp::Part& part : message->content) {
    if (part.kind == mp::PartKind::kText) text += part.text;
  }
  return text;
}

void CheckFailure(const ostrel::Error& error) { Check(!error.message().empty()); }

#if defined(OSTREL_FUZZ_ANTHROPIC)
// The adapter's direct path, taken for a tool result that carries an image.
void DirectPath(const ostrel::Context& ctx, std::string_view body) {
  namespace llm = ostrel::llm;
  static llm::providers::anthropic::Client* client = [] {
    llm::providers::anthropic::MessagesClient::Options options;
    options.base_url = LoopbackAnswer::Get().Url();
    options.api_key = "fuzz-key";
    options.http.timeout = kTimeout;
    return new llm::providers::anthropic::Client(options);
  }();
  llm::Request request;
  request.model = "fuzz-model";
  request.messages.push_back(llm::Message{
      .role = std::string(llm::kRoleAssistant),
      .content = {llm::ContentBlock{.type = std::string(llm::kBlockToolUse), .tool_use_id = "toolu_1",
                                    .name = "shot", .args = "{}"}}});
  request.messages.push_back(llm::Message{
      .role = std::string(llm::kRoleUser),
      .content = {llm::ContentBlock{.type = std::string(llm::kBlockToolResult), .image = "\x89PNG",
                                    .mime_type = "image/png", .tool_use_id = "toolu_1", .result = "done"}}});

  LoopbackAnswer::Get().Set(200, body, "application/json");
  ostrel::Result<llm::Response> whole = client->Complete(ctx, request);
  if (!whole) CheckFailure(whole.error());

  LoopbackAnswer::Get().Set(200, body, "text/event-stream");
  ostrel::Result<std::unique_ptr<llm::StreamIterator>> stream = client->Stream(ctx, request);
  Check(stream.has_value());
  // A stream that runs to its end sends one "done", as its last event.
  size_t dones = 0;
  bool last_done = false;
  for (const llm::StreamEvent& event : (*stream)->Events()) {
    last_done = event.type == llm::kEventDone;
    if (last_done) ++dones;
  }
  Check(dones == 1 && last_done);
  const llm::StreamResult result = (*stream)->Result();
  if (result.error) CheckFailure(*result.error);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  static mp::ModelPlugin* plugin = MakePlugin().release();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const ostrel::Context ctx = ostrel::Context::Background();
  const mp::GenerateRequest request = Request();
  LoopbackAnswer& server = LoopbackAnswer::Get();

  server.Set(200, body, "application/json");
  ostrel::Result<mp::GenerateResponse> whole = plugin->Generate(ctx, request);
  if (!whole) CheckFailure(whole.error());

  server.Set(429, body, "application/json");
  ostrel::Result<mp::GenerateResponse> refused = plugin->Generate(ctx, request);
  Check(!refused.has_value());
  CheckFailure(refused.error());

  server.Set(200, body, "text/event-stream");
  std::string chunks;
  ostrel::Result<mp::GenerateResponse> streamed =
      plugin->GenerateStream(ctx, request, [&](const mp::Chunk& chunk) -> ostrel::Status {
        for (const mp::Part& part : chunk.content) {
          if (part.kind == mp::PartKind::kText) chunks += part.text;
        }
        return ostrel::OkStatus();
      });
  if (!streamed) {
    CheckFailure(streamed.error());
  } else if (kStreamSaysItsChunks) {
    Check(TextOf(streamed->message) == chunks);
  }

#if defined(OSTREL_FUZZ_ANTHROPIC)
  DirectPath(ctx, body);
#endif
  return 0;
}
