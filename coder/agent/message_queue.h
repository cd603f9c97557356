#pragma once

// The steering and follow-up messages that other threads hand to a running
// loop. A steering message interrupts the step in progress (the remaining
// tool calls are skipped); a follow-up waits until the step is done and then
// continues the run. MessageQueue is the loop's contract; MemQueue is its
// in-memory implementation. Both are safe from any thread: hosts call Steer
// and FollowUp while the loop calls Drain and PutBack.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::coder::agent {

inline constexpr std::string_view kModeSteer = "steer";
inline constexpr std::string_view kModeFollowUp = "follow_up";

struct QueuedMessage {
  std::string text;
  std::string mode;  // kModeSteer or kModeFollowUp

  bool operator==(const QueuedMessage&) const = default;
};

class MessageQueue {
 public:
  virtual ~MessageQueue() = default;
  // The next message, removed from the queue; nullopt when none waits.
  virtual std::optional<QueuedMessage> Drain() = 0;
  // Queues a follow-up text.
  virtual void FollowUp(std::string text) = 0;
  // Returns a drained message so that the next Drain gives it first.
  virtual void PutBack(std::optional<QueuedMessage> message) = 0;
  // Queues a steering text.
  virtual void Steer(std::string text) = 0;
};

// Drain order: the handed-back message, then the oldest steering message,
// then the oldest follow-up. An empty MemQueue is ready for use.
class MemQueue final : public MessageQueue {
 public:
  MemQueue() = default;
  MemQueue(const MemQueue&) = delete;
  MemQueue& operator=(const MemQueue&) = delete;

  // MessageQueue
  std::optional<QueuedMessage> Drain() override;
  void FollowUp(std::string text) override;
  // nullopt is ignored; otherwise `message` replaces whatever was handed back
  // before.
  void PutBack(std::optional<QueuedMessage> message) override;
  void Steer(std::string text) override;

 private:
  std::mutex mu_;
  std::deque<QueuedMessage> steering_;     // guarded by mu_
  std::deque<QueuedMessage> follow_ups_;   // guarded by mu_
  std::optional<QueuedMessage> put_back_;  // guarded by mu_
};

}  // namespace ostrel::coder::agent
