/*
 * Turns the runners' flat messages into stored block content and back, and serves conversation
 * history from a store in that form. Writing goes from ToSessionMessage through
 * BuildContentBlocks; reading goes from FromSessionMessage through ParseContentBlocks to
 * BuildRunnerMessage. Within a turn LoadAdding runs first and notes the stored question's ID in
 * questions_, and Append takes it out to place the answer below that question. Without a noted ID
 * Append uses the active message. The mutex covers just that map, not the store calls.
 */
#include "server/gateway/runner/session/session.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/session/content.h"

namespace ostrel::gateway::runner::session {
namespace {

namespace store = ostrel::session;

// A stored block as this adapter reads it: the library's block plus the
// "tool_result_id" of the older format.
struct Block {
  std::string type;
  std::string text;
  std::string tool_use_id;
  std::string name;
  std::string args;  // raw JSON
  std::string tool_result_id;
  std::string result;
};

// The role decides the blocks: a tool's message becomes one result, an assistant's calls follow
// its text, and anything else is one text block even when empty, so the list has at least one
// entry. An assistant with no text and two calls gives two tool_use blocks.
std::string BuildContentBlocks(const Message& m) {
  std::vector<store::ContentBlock> blocks;
  if (m.role == kRoleTool) {
    blocks.push_back({.type = "tool_result", .tool_use_id = m.tool_call_id, .result = m.content});
  } else if (m.role == kRoleAssistant && !m.tool_calls.empty()) {
    if (!m.content.empty()) blocks.push_back({.type = "text", .text = m.content});
    for (const ToolCall& call : m.tool_calls) {
      blocks.push_back({.type = "tool_use",
                        .tool_use_id = call.id,
                        .name = call.name,
                        .args = NormalizeToolArgs(call.arguments)});
    }
  } else {
    blocks.push_back({.type = "text", .text = m.content});
  }
  return store::MarshalContent(blocks);
}

// The older format: a JSON list of objects with typed fields. Nullopt when
// the content is not such a list.
std::optional<std::vector<Block>> DecodeLegacyBlocks(const nlohmann::json& json) {
  if (!json.is_array()) return std::nullopt;
  std::vector<Block> out;
  for (const nlohmann::json& item : json) {
    // One element of the wrong kind rejects the whole list, so a message is not read with pieces
    // missing.
    if (!item.is_object()) return std::nullopt;
    Block b;
    for (auto [key, field] : {std::pair<const char*, std::string*>{"type", &b.type},
                              {"text", &b.text},
                              {"tool_use_id", &b.tool_use_id},
                              {"name", &b.name},
                              {"tool_result_id", &b.tool_result_id},
                              {"result", &b.result}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    // Checked for type only; the flag has no place in Block and its value is dropped.
    if (auto it = item.find("is_error"); it != item.end() && !it->is_null() && !it->is_boolean()) {
      return std::nullopt;
    }
    if (auto it = item.find("args"); it != item.end() && !it->is_null()) b.args = it->dump();
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Block> ParseContentBlocks(const std::string& content) {
  if (content.empty()) return {};
  std::vector<store::ContentBlock> parsed = store::ParseContent(content);
  bool complete = !parsed.empty();
  for (const store::ContentBlock& b : parsed) {
    // A result without tool_use_id may be in the older format, whose ID the library's block has no
    // field for. The content is then read again from its JSON, so
    // {"type":"tool_result","tool_result_id":"T9"} keeps T9.
    if (b.type == "tool_result" && b.tool_use_id.empty()) complete = false;
  }
  if (complete) {
    std::vector<Block> out;
    out.reserve(parsed.size());
    for (store::ContentBlock& b : parsed) {
      out.push_back(Block{.type = std::move(b.type),
                          .text = std::move(b.text),
                          .tool_use_id = std::move(b.tool_use_id),
                          .name = std::move(b.name),
                          .args = std::move(b.args),
                          .result = std::move(b.result)});
    }
    return out;
  }
  Result<nlohmann::json> decoded = ostrel::json::ParseBounded(content, store::kStoredJsonBounds);
  // Unreadable or over-limit content gives no blocks, which FromSessionMessage turns into a
  // message with just a role.
  if (!decoded) return {};
  const nlohmann::json& json = *decoded;
  if (std::optional<std::vector<Block>> legacy = DecodeLegacyBlocks(json)) return std::move(*legacy);
  if (json.is_string()) return {Block{.type = "text", .text = json.get<std::string>()}};
  return {};
}

Message BuildRunnerMessage(const std::string& role, const std::vector<Block>& blocks) {
  Message out;
  out.role = role == "custom" ? std::string(kRoleSystem) : role;
  std::string text;
  bool first = true;
  // Skips empty texts so that they add no blank lines: "hmm", "" and "yes" join as "hmm\nyes".
  auto add_text = [&](const std::string& t) {
    if (t.empty()) return;
    if (!first) text += "\n";
    text += t;
    first = false;
  };
  for (const Block& b : blocks) {
    if (b.type == "text") {
      add_text(b.text);
    } else if (b.type == "image") {
      continue;
    } else if (b.type == "tool_use") {
      out.tool_calls.push_back(
          ToolCall{.id = b.tool_use_id, .name = b.name, .arguments = b.args.empty() ? "{}" : b.args});
    } else if (b.type == "tool_result") {
      add_text(b.result);
      const std::string& id = b.tool_use_id.empty() ? b.tool_result_id : b.tool_use_id;
      if (!id.empty()) out.tool_call_id = id;
    } else {
      add_text(b.text);
    }
  }
  out.content = std::move(text);
  // Undoes the mapping in ToSessionMessage, which stores a tool's message under the user role; a
  // result with no ID keeps its stored role.
  if (!out.tool_call_id.empty()) out.role = std::string(kRoleTool);
  return out;
}

}  // namespace

std::string NormalizeToolArgs(std::string_view arguments) {
  if (arguments.empty()) return "{}";
  if (nlohmann::json::accept(arguments)) return std::string(arguments);
  return nlohmann::json{{"raw", std::string(arguments)}}.dump();
}

std::optional<store::Message> ToSessionMessage(const Message& message, std::string parent_id) {
  if (message.role.empty()) return std::nullopt;
  store::Message out;
  out.parent_id = std::move(parent_id);
  out.role = message.role == kRoleTool ? std::string(kRoleUser) : message.role;
  out.content = BuildContentBlocks(message);
  out.created_at = std::chrono::system_clock::now();
  return out;
}

Message FromSessionMessage(const store::Message* message) {
  if (message == nullptr) return {};
  std::vector<Block> blocks = ParseContentBlocks(message->content);
  if (!blocks.empty()) return BuildRunnerMessage(message->role, blocks);
  // No blocks were read, so the role mapping of BuildRunnerMessage is repeated here; ActiveBranch
  // depends on it to drop empty "custom" messages.
  return Message{.role = message->role == "custom" ? std::string(kRoleSystem) : message->role};
}

namespace {

// The runner form of the active branch of `session`, without its last
// `skip` messages.
Messages ActiveBranch(store::Session& session, size_t skip) {
  Messages out;
  if (session.messages.empty()) return out;
  std::vector<store::Message> path = session.LinearHistory();
  // min keeps the unsigned subtraction from wrapping: 3 messages with skip 1 leave 2, and an empty
  // path stays at 0.
  path.resize(path.size() - std::min(skip, path.size()));
  for (const store::Message& m : path) {
    Message converted = FromSessionMessage(&m);
    if (converted.role == kRoleSystem && converted.content.empty() && converted.tool_calls.empty()) continue;
    out.push_back(std::move(converted));
  }
  return out;
}

}  // namespace

Result<Messages> StoreHistoryAdapter::Load(const Context& ctx, std::string_view session_key) {
  if (session_key.empty()) return Fail(store::kErrEmptyKey);
  Result<store::Session> loaded = store_.Load(ctx, session_key);
  if (!loaded) return Fail(loaded.error());
  return ActiveBranch(*loaded, 0);
}

Result<Messages> StoreHistoryAdapter::LoadAdding(const Context& ctx, std::string_view session_key,
                                                 const Message& user) {
  if (session_key.empty()) return Fail(store::kErrEmptyKey);
  std::optional<store::Message> stored = ToSessionMessage(user, "");
  // Without a role there is nothing to store, so no question is noted for this turn.
  if (!stored) return Load(ctx, session_key);
  Result<store::Session> loaded = store_.LoadAdding(ctx, session_key, std::move(*stored));
  if (!loaded) return Fail(loaded.error());
  {
    // The stored question is the active message now; the answer goes under
    // it even when another window moves the active message meanwhile.
    std::lock_guard lock{mu_};
    // Replaces an ID left by a turn that failed before its Append.
    questions_.insert_or_assign(std::string(session_key), loaded->active_id);
  }
  // Leaves off the question just stored, because the runner passes it to the prompt separately and
  // it would appear twice.
  return ActiveBranch(*loaded, 1);
}

std::string StoreHistoryAdapter::TakeQuestion(std::string_view session_key) {
  std::lock_guard lock{mu_};
  auto it = questions_.find(session_key);
  if (it == questions_.end()) return {};
  std::string id = std::move(it->second);
  questions_.erase(it);
  return id;
}

Status StoreHistoryAdapter::Append(const Context& ctx, std::string_view session_key,
                                   const Messages& messages) {
  if (session_key.empty()) return Fail(store::kErrEmptyKey);
  // Taken before the early returns below, so a turn with nothing to add does not leave its
  // question behind for a later one.
  const std::string question = TakeQuestion(session_key);
  if (messages.empty()) return OkStatus();
  // Loading also lifts the process's message-ID counter above the stored IDs.
  Result<store::Session> loaded = store_.Load(ctx, session_key);
  if (!loaded) return Fail(loaded.error());
  if (loaded->messages.empty()) return OkStatus();  // deleted since the turn began
  // Additions go into a copy because SaveChanges is given both states, before and after, to write
  // only what was added.
  store::Session changed = *loaded;
  const size_t before = changed.messages.size();
  // If the question is msg_5 and another window has made msg_9 active, the answer still goes under
  // msg_5; a question no longer in the conversation gives way to the active message.
  std::string parent = !question.empty() && changed.Find(question) != nullptr ? question : changed.active_id;
  for (const Message& m : messages) {
    std::optional<store::Message> stored = ToSessionMessage(m, parent);
    if (stored) {
      changed.AddMessage(std::move(*stored));
      // AddMessage makes the new message active, so the next one chains below it; a skipped
      // message leaves the parent as it was.
      parent = changed.active_id;
    }
  }
  if (changed.messages.size() == before) return OkStatus();
  // Deleted between the load and this write: the store writes nothing.
  return store_.SaveChanges(ctx, session_key, *loaded, changed);
}

}  // namespace ostrel::gateway::runner::session
