// fake_openai_server serves FakeOpenAI on 127.0.0.1 for tests that run the
// real server as a child process (the web UI's browser tests). It prints
// "base_url=<url>" on one line of standard output once it listens, answers
// every completion request by the first matching rule of a JSON file, and
// runs until standard input closes or it gets SIGTERM/SIGINT.
//
//   fake_openai_server rules.json [model...]
//
// The models named after the rules are the ids GET /v1/models lists, in
// order (none: an empty list).
//
// The rules file is a list of {"when": {...}, "reply": {...}}. A rule matches
// on the request's last message, so extra model calls (titles, summaries,
// retries) never shift the script:
//   {"user_contains": "X"}   the last message is the user's and its text holds X
//   {"tool_result": true}    the last message is a tool result
//   {"tool_result_contains": "X"}  ... whose text holds X
//   {}                       any request (a catch-all, put it last)
// A reply is {"text": "...", "tool_calls": [{"id", "name", "arguments"}],
// "text_piece": n (code points per streamed delta), "write_delay_ms": n
// (pause between streamed events), "error_after_deltas": n (the stream
// breaks off after n content deltas with an error event carrying
// "error_message")}. A request no rule matches gets 500.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakes/openai/fake_openai.h"

namespace {

using ostrel::testing::FakeOpenAI;
using ostrel::testing::RecordedRequest;
using nlohmann::json;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The text of a chat message's "content": a string, or the text parts of a list.
std::string ContentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const json& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

bool Matches(const json& when, const json& last) {
  const std::string role = last.value("role", "");
  const std::string text = last.contains("content") ? ContentText(last["content"]) : "";
  if (when.contains("user_contains")) {
    if (role != "user" || text.find(when["user_contains"].get<std::string>()) == std::string::npos) return false;
  }
  if (when.value("tool_result", false) && role != "tool") return false;
  if (when.contains("tool_result_contains")) {
    if (role != "tool" || text.find(when["tool_result_contains"].get<std::string>()) == std::string::npos) return false;
  }
  return true;
}

FakeOpenAI::Reply ToReply(const json& r) {
  std::vector<FakeOpenAI::ToolCall> calls;
  for (const json& c : r.value("tool_calls", json::array())) {
    calls.push_back({.id = c.value("id", ""), .name = c.value("name", ""), .arguments = c.value("arguments", "{}")});
  }
  FakeOpenAI::Reply reply =
      calls.empty() ? FakeOpenAI::Text(r.value("text", "")) : FakeOpenAI::Calls(std::move(calls), r.value("text", ""));
  reply.text_piece = r.value("text_piece", size_t{0});
  reply.transport.write_delay = std::chrono::milliseconds(r.value("write_delay_ms", 0));
  if (r.contains("error_after_deltas")) {
    reply.error_after_deltas = r.value("error_after_deltas", size_t{0});
    reply.error_message = r.value("error_message", std::string("stream failed"));
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fake_openai_server RULES.json [MODEL...]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream raw;
  raw << in.rdbuf();
  const json rules = json::parse(raw.str(), nullptr, /*allow_exceptions=*/false);
  if (!in || rules.is_discarded() || !rules.is_array()) {
    std::cerr << "fake_openai_server: " << argv[1] << ": not a JSON list of rules\n";
    return 2;
  }

  FakeOpenAI fake(FakeOpenAI::Options{.reasoning_model_rules = false, .models = {argv + 2, argv + argc}});
  fake.SetResponder([&rules](const RecordedRequest& request) {
    const json body = request.Json();
    const json messages = body.is_object() ? body.value("messages", json::array()) : json::array();
    const json last = messages.empty() ? json::object() : messages.back();
    for (const json& rule : rules) {
      if (Matches(rule.value("when", json::object()), last)) return ToReply(rule.value("reply", json::object()));
    }
    std::cerr << "fake_openai_server: no rule for the last message " << last.dump() << "\n";
    return FakeOpenAI::Refusal(500, "no rule matches the request", "server_error");
  });
  if (auto started = fake.Start(); !started) {
    std::cerr << "fake_openai_server: start: " << started.error().message() << "\n";
    return 1;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::cout << "base_url=" << fake.base_url() << std::endl;

  // Ends on a signal or when the parent closes our standard input.
  while (!g_stop) {
    pollfd fd{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&fd, 1, 200);
    if (ready > 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  fake.Stop();
  return 0;
}
