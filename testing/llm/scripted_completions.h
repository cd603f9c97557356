#pragma once

// ScriptedCompletions is an in-process llm::Provider for components that make
// single non-streaming completions (memory extraction, consolidation): each
// Complete records the request and answers with the next queued reply, or,
// with nothing queued, with the responder's answer, or with an error. A
// reply may run a callback first, for tests that need something to happen
// while a request is pending. Stream always fails. Safe from any thread.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/llm/provider.h"

namespace ostrel::testing {

class ScriptedCompletions final : public llm::Provider {
 public:
  struct Reply {
    Result<llm::Response> response = llm::Response{};
    std::function<void()> before;  // runs while the request is pending
  };

  // An answer of one text block.
  static Reply Text(std::string text, std::function<void()> before = {}) {
    llm::Response r;
    r.content.push_back(llm::ContentBlock{.type = std::string(llm::kBlockText), .text = std::move(text)});
    return Reply{.response = std::move(r), .before = std::move(before)};
  }
  static Reply Failure(std::string message) { return Reply{.response = Fail(Error(std::move(message)))}; }

  void Enqueue(Reply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // Answers the requests that find nothing queued.
  void SetResponder(std::function<Reply(const llm::Request&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }

  std::vector<llm::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // llm::Provider
  Result<llm::Response> Complete(const Context&, const llm::Request& request) override {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else if (responder_) {
        reply = responder_(request);
      } else {
        reply = Failure("scripted completions: nothing queued");
      }
    }
    if (reply.before) reply.before();
    return std::move(reply.response);
  }
  Result<std::unique_ptr<llm::StreamIterator>> Stream(const Context&, const llm::Request&) override {
    return Fail("scripted completions: streaming is not scripted");
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> replies_;                              // guarded by mu_
  std::function<Reply(const llm::Request&)> responder_;  // guarded by mu_
  std::vector<llm::Request> requests_;                   // guarded by mu_
};

}  // namespace ostrel::testing
