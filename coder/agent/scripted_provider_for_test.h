#pragma once

// Test support for the coding agent's tests: an in-process llm::Provider
// that answers each call with the next scripted reply (stream events and the
// final response, an error, or a stream that stalls until cancelled) and
// records every request; and a ToolRegistry whose calls run a test's
// function. Not linked into any program. Safe from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "coder/agent/tool_registry.h"
#include "lib/llm/provider.h"
#include "lib/llm/stream.h"

namespace ostrel::coder::agent::testing {

struct ScriptedReply {
  std::vector<llm::StreamEvent> events;
  llm::Response response;
  std::optional<Error> error;       // the stream's outcome
  std::optional<Error> open_error;  // Stream/Complete fail at once
  bool stall = false;               // after the events, wait until cancelled
};

// A text answer streamed in one delta, with a usage report.
inline ScriptedReply TextReply(std::string text, llm::TokenUsage usage = {.input_tokens = 10,
                                                                          .output_tokens = 5}) {
  ScriptedReply r;
  r.events.push_back({.type = "text_delta", .delta = text});
  r.events.push_back({.type = "usage", .usage = usage});
  r.events.push_back({.type = "done"});
  r.response.content.push_back({.type = "text", .text = std::move(text)});
  r.response.usage = usage;
  r.response.stop_reason = "end_turn";
  return r;
}

struct ScriptedCall {
  std::string id;  // as the provider names it
  std::string name;
  std::string args;
};

// A reply of tool calls (and an optional leading text).
inline ScriptedReply ToolReply(std::vector<ScriptedCall> calls, std::string text = {}) {
  ScriptedReply r;
  if (!text.empty()) {
    r.events.push_back({.type = "text_delta", .delta = text});
    r.response.content.push_back({.type = "text", .text = text});
  }
  for (const ScriptedCall& c : calls) {
    r.events.push_back({.type = "tool_call_start", .tool_call_id = c.id, .name = c.name});
    r.events.push_back({.type = "tool_call_delta", .tool_call_id = c.id, .name = c.name, .args = c.args});
    r.events.push_back({.type = "tool_call_end", .tool_call_id = c.id, .name = c.name, .args = c.args});
    r.response.content.push_back({.type = "tool_use", .tool_use_id = c.id, .name = c.name, .args = c.args});
  }
  r.events.push_back({.type = "done"});
  r.response.stop_reason = "tool_use";
  return r;
}

inline ScriptedReply ErrorReply(Error err) {
  ScriptedReply r;
  r.open_error = std::move(err);
  return r;
}

class ScriptedProvider final : public llm::Provider {
 public:
  void Enqueue(ScriptedReply reply) {
    std::lock_guard lock{mu_};
    replies_.push_back(std::move(reply));
  }
  std::vector<llm::Request> requests() const {
    std::lock_guard lock{mu_};
    return requests_;
  }
  // Blocks until `n` requests arrived (or 20 s passed).
  bool WaitForRequests(size_t n) {
    std::unique_lock lock{mu_};
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
  }

  Result<llm::Response> Complete(const Context& ctx, const llm::Request& request) override {
    (void)ctx;
    ScriptedReply r = Take(request);
    if (r.open_error) return std::unexpected(*r.open_error);
    if (r.error) return std::unexpected(*r.error);
    return r.response;
  }

  Result<std::unique_ptr<llm::StreamIterator>> Stream(const Context& ctx,
                                                      const llm::Request& request) override {
    ScriptedReply r = Take(request);
    if (r.open_error) return std::unexpected(*r.open_error);
    return llm::StartStream(ctx, SharedWorkerThreads(), [r = std::move(r)](llm::StreamWriter& out) mutable {
      for (llm::StreamEvent& ev : r.events) {
        if (!out.Emit(ev)) return llm::StreamResult{.error = out.context().Err()};
      }
      if (r.stall) {
        out.context().Wait();
        return llm::StreamResult{.error = out.context().Err()};
      }
      return llm::StreamResult{.response = r.response, .error = r.error};
    });
  }

 private:
  ScriptedReply Take(const llm::Request& request) {
    ScriptedReply r;
    {
      std::lock_guard lock{mu_};
      requests_.push_back(request);
      if (replies_.empty()) {
        r.open_error = Error("scripted provider: no reply queued");
      } else {
        r = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    arrived_.notify_all();
    return r;
  }

  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<ScriptedReply> replies_;   // guarded by mu_
  std::vector<llm::Request> requests_;  // guarded by mu_
};

struct RecordedToolCall {
  std::string id;
  std::string name;
  std::string args;
};

class FuncRegistry final : public ToolRegistry {
 public:
  using Handler = std::function<ToolOutcome(std::string_view id, std::string_view name, std::string_view args)>;

  explicit FuncRegistry(Handler handler = nullptr) : handler_(std::move(handler)) {}

  std::vector<llm::tools::ToolDef> Definitions() const override {
    return {{.name = "read", .description = "Reads a file"}, {.name = "exec", .description = "Runs"}};
  }
  ToolOutcome Execute(const Context&, std::string_view id, std::string_view name,
                      std::string_view args) override {
    {
      std::lock_guard lock{mu_};
      calls_.push_back({std::string(id), std::string(name), std::string(args)});
    }
    if (handler_) return handler_(id, name, args);
    return ToolOutcome{.result = llm::tools::ToolResult{.output = "ok " + std::string(name)}};
  }
  std::vector<RecordedToolCall> calls() const {
    std::lock_guard lock{mu_};
    return calls_;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<RecordedToolCall> calls_;  // guarded by mu_
};

}  // namespace ostrel::coder::agent::testing
