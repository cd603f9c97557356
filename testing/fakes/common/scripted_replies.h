#pragma once

// ScriptedReplies is the traffic book the loopback fakes of the LLM APIs
// keep: every request in the order it arrived, and the replies a test queued
// for the requests to come, each taken once, in order. Safe from any thread:
// handlers record and take on the server's threads while the test enqueues
// and waits on its own.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fakes/common/shaped_reply.h"
#include "testing/secret_scan.h"

namespace ostrel::testing {

template <typename Reply>
class ScriptedReplies {
 public:
  // `fake_name` ("fake openai") opens the messages of WaitForRequests.
  explicit ScriptedReplies(std::string fake_name) : fake_name_(std::move(fake_name)) {}
  ScriptedReplies(const ScriptedReplies&) = delete;
  ScriptedReplies& operator=(const ScriptedReplies&) = delete;

  // Queues the answer to the next request that takes one.
  void Enqueue(Reply reply) {
    std::lock_guard lock{mu_};
    replies_.push_back(std::move(reply));
  }

  // Records a request as it arrived and wakes WaitForRequests.
  void Record(RecordedRequest request) {
    RecordTrace("model requests", request.body);
    {
      std::lock_guard lock{mu_};
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
  }

  // The oldest queued reply, removed from the queue; nullopt when none is.
  std::optional<Reply> Take() {
    std::lock_guard lock{mu_};
    if (replies_.empty()) return std::nullopt;
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  // The requests recorded so far, in order.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock{mu_};
    return requests_;
  }

  // Waits until at least `n` requests have been recorded.
  [[nodiscard]] ::testing::AssertionResult WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock{mu_};
    if (arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fake_name_ << ": " << requests_.size() << " requests after "
                                         << timeout.count() << "ms, want " << n;
  }

 private:
  const std::string fake_name_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::deque<Reply> replies_;              // guarded by mu_
};

}  // namespace ostrel::testing
