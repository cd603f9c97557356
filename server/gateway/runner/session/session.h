#pragma once

// StoreHistoryAdapter is the runners' SessionHistory over a conversation
// store: it reads the active branch of the stored tree in the runners' flat
// message form and appends new messages as a chain under the active message.
// Also here, the conversions between the two message forms.
//
// Stored content is a JSON list of content blocks: a runner message becomes a
// text block, tool_use blocks for an assistant's calls, or one tool_result
// block for a "tool" message (stored with the role "user"). Reading accepts
// the library's block format, an older format naming a result's call
// "tool_result_id", and a bare JSON string; content that cannot be read gives
// a message with its role and no text rather than an error.
//
// The adapter relies on the lane queue running one task at a time per
// conversation: two appends to one conversation at once would fork the tree,
// not fail. Otherwise it is safe from any thread. The store must outlive the
// adapter.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/session/session.h"
#include "lib/session/store.h"
#include "server/gateway/runner/runner.h"

namespace ostrel::gateway::runner::session {

class StoreHistoryAdapter final : public SessionHistory {
 public:
  explicit StoreHistoryAdapter(ostrel::session::Store& store) : store_(store) {}

  // SessionHistory
  //
  // Both fail with session::kErrEmptyKey for an empty key and pass store
  // errors through unchanged.
  // Appends `messages` in order as a chain below the user's message the
  // conversation's LoadAdding stored last (the question the turn answers,
  // wherever the conversation's active message has moved since), else below
  // the active message, each with a fresh "msg_" ID and the current time, writing only
  // what is added (the store's SaveChanges); messages without a role are
  // skipped; an empty list does nothing. A conversation that holds no
  // message is left as it is: its turn stored the user's message as it
  // began (LoadAdding), so it was deleted since, and a delete holds.
  [[nodiscard]] Status Append(const Context& ctx, std::string_view session_key,
                              const Messages& messages) override;
  // The active branch, oldest first, without "system" messages that carry no
  // text and no calls; empty for an unknown or empty conversation.
  [[nodiscard]] Result<Messages> Load(const Context& ctx, std::string_view session_key) override;
  // Load, with `user` stored below the active message in the same step (the
  // store's LoadAdding, which creates the conversation when needed); the
  // branch returned ends before it.
  [[nodiscard]] Result<Messages> LoadAdding(const Context& ctx, std::string_view session_key,
                                            const Message& user) override;

  ostrel::session::Store& UnderlyingStore() const { return store_; }

 private:
  // The ID LoadAdding gave the question of `session_key`'s running turn,
  // taken by the turn's Append; empty when none.
  std::string TakeQuestion(std::string_view session_key);

  ostrel::session::Store& store_;
  std::mutex mu_;
  // Per conversation, the question its running turn stored: at most one
  // entry a conversation, replaced by its next turn.
  std::map<std::string, std::string, std::less<>> questions_;  // guarded by mu_
};

// The stored form of `message` under `parent_id`, with no ID and the current
// time; nullopt for a message without a role.
std::optional<ostrel::session::Message> ToSessionMessage(const Message& message, std::string parent_id);

// The runner form of a stored message (null: an empty message).
Message FromSessionMessage(const ostrel::session::Message* message);

// Tool-call arguments as stored JSON: "{}" for an empty text, valid JSON as
// it is, anything else as {"raw": <the text>}.
std::string NormalizeToolArgs(std::string_view arguments);

}  // namespace ostrel::gateway::runner::session
