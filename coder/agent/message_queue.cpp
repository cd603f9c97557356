/*
 * Each operation holds mu_ for its whole list change, so concurrent Drain calls never take the
 * same message.
 */
#include "coder/agent/message_queue.h"

#include <utility>

namespace ostrel::coder::agent {

std::optional<QueuedMessage> MemQueue::Drain() {
  std::lock_guard lock{mu_};
  if (put_back_) {
    std::optional<QueuedMessage> out = std::move(put_back_);
    // Moving from an optional leaves it engaged with a moved-from message; without this reset
    // every later Drain would return that leftover and never reach the two lists.
    put_back_.reset();
    return out;
  }
  for (std::deque<QueuedMessage>* list : {&steering_, &follow_ups_}) {
    if (!list->empty()) {
      QueuedMessage out = std::move(list->front());
      list->pop_front();
      return out;
    }
  }
  return std::nullopt;
}

void MemQueue::FollowUp(std::string text) {
  std::lock_guard lock{mu_};
  follow_ups_.push_back({std::move(text), std::string(kModeFollowUp)});
}

void MemQueue::PutBack(std::optional<QueuedMessage> message) {
  if (!message) return;
  std::lock_guard lock{mu_};
  put_back_ = std::move(message);
}

void MemQueue::Steer(std::string text) {
  std::lock_guard lock{mu_};
  steering_.push_back({std::move(text), std::string(kModeSteer)});
}

}  // namespace ostrel::coder::agent
