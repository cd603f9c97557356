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
// The adapter takes no lock: it relies on the lane queue running one task at
// a time per conversation. Two appends to one conversation at once would fork
// the tree, not fail. The store must outlive the adapter.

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
  // Appends `messages` in order as a chain below the conversation's active
  // message, each with a fresh "msg_" ID and the current time, writing only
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
  ostrel::session::Store& store_;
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
