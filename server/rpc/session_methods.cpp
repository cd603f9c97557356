/*
 * Answers the session RPC calls by decoding the params, working on the session store and turning
 * the result into JSON. Params are checked before the store is touched, so a bad request changes
 * nothing. Get and Navigate load a whole session and share BuildBranchResponse, which describes
 * the tree and its active branch. Navigate has to move the active message in the loaded copy and
 * store the move before it builds that answer. The list handler works apart from the store: it
 * asks a lister for one page and adds the runs found in the session index.
 */
#include "server/rpc/session_methods.h"

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lib/runtime/gotext.h"
#include "lib/session/content.h"
#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

Reply Internal(std::string message) { return Reply::Failure(kCodeInternal, std::move(message)); }

std::string Second(session::Timestamp t) { return FormatRFC3339(t); }

// Stored content exactly as stored (compacted); null when it is empty or not
// JSON, which no writer of this server produces.
ordered_json ContentJson(const std::string& content) {
  if (content.empty()) return nullptr;
  Result<std::string> compact = session::CompactJSON(content);
  if (!compact) return nullptr;
  return RawJson(*compact);
}

// Place of one message among those with the same parent. The index counts from 0 in stored order,
// so the second of two answers has total 2 and index 1.
struct SiblingInfo {
  size_t total = 0;
  size_t index = 0;
  // Borrowed from the grouping map in BuildBranchResponse, which has to stay alive until
  // MessageToJson has copied the list.
  const std::vector<std::string>* ids = nullptr;
};

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// on the wire. Empty optional fields are left out rather than sent as "": a root message has no
// parent_id key.
ordered_json MessageToJson(const session::Message& m, const std::optional<SiblingInfo>& siblings) {
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  if (!m.parent_id.empty()) j["parent_id"] = m.parent_id;
  j["role"] = m.role;
  j["content"] = ContentJson(m.content);
  j["text_content"] = session::TextContent(m.content);
  if (!m.model.empty()) j["model"] = m.model;
  if (!m.provider.empty()) j["provider"] = m.provider;
  if (m.meta.is_object() && !m.meta.empty()) j["meta"] = ordered_json(m.meta);
  j["created_at"] = Second(m.created_at);
  if (siblings) {
    ordered_json s = ordered_json::object();
    s["total"] = siblings->total;
    s["index"] = siblings->index;
    s["ids"] = *siblings->ids;
    j["sibling_info"] = std::move(s);
  }
  return j;
}

// The latest leaf at or below `id`: the descendant without children created
// last (the later one in storage order on a tie), or `id` itself when it has
// none. Parent links that form a cycle are walked once.
std::string LatestLeafUnder(const session::Session& s, const std::string& id) {
  // The keys are views into the messages' own strings, so s.messages must not change while this
  // map is in use.
  std::multimap<std::string_view, size_t> children;  // parent id -> storage index
  for (size_t i = 0; i < s.messages.size(); ++i) children.emplace(s.messages[i].parent_id, i);
  std::optional<size_t> best;
  std::vector<std::string_view> pending{id};
  std::set<std::string_view> seen{id};
  while (!pending.empty()) {
    const std::string_view at = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(at);
    for (auto it = first; it != last; ++it) {
      const session::Message& m = s.messages[it->second];
      // An id reached before is skipped, which is what ends the walk when parent links loop.
      if (!seen.insert(m.id).second) continue;
      if (children.count(m.id) == 0) {
        // The stack does not reach leaves in storage order, so a tie on created_at is settled by
        // comparing indexes. With E1 made at second 7 (index 3) and D1 at second 4 (index 4), E1
        // wins although D1 is stored later.
        if (!best || m.created_at > s.messages[*best].created_at ||
            (m.created_at == s.messages[*best].created_at && it->second > *best)) {
          best = it->second;
        }
      } else {
        pending.push_back(m.id);
      }
    }
  }
  // Without a best leaf, `id` has no children or the links below it only loop.
  return best ? s.messages[*best].id : id;
}

}  // namespace

// An empty title, agent id or channel id is left out, so clearing a title through Update makes its
// key vanish from the answer.
ordered_json MetadataToJson(const session::SessionMetadata& m) {
  ordered_json j = ordered_json::object();
  j["session_key"] = m.session_key;
  if (!m.title.empty()) j["title"] = m.title;
  j["status"] = m.status;
  if (!m.agent_id.empty()) j["agent_id"] = m.agent_id;
  if (!m.channel_id.empty()) j["channel_id"] = m.channel_id;
  j["message_count"] = m.message_count;
  j["branch_count"] = m.branch_count;
  j["created_at"] = Second(m.created_at);
  j["updated_at"] = Second(m.updated_at);
  return j;
}

ordered_json TreeToJson(const session::TreeInfo& tree) {
  ordered_json j = ordered_json::object();
  j["session_key"] = tree.session_key;
  j["root_id"] = tree.root_id;
  j["current_leaf"] = tree.current_leaf;
  j["node_count"] = tree.node_count;
  // An empty array would encode as [], so null is set explicitly. The blank tree that Get builds
  // for a new session takes this path.
  if (tree.leaves.empty()) {
    j["leaves"] = nullptr;
  } else {
    ordered_json leaves = ordered_json::array();
    for (const session::LeafInfo& leaf : tree.leaves) leaves.push_back(session::ToJSON(leaf));
    j["leaves"] = std::move(leaves);
  }
  j["branch_count"] = tree.branch_count;
  j["max_depth"] = tree.max_depth;
  return j;
}

SessionHandler::SessionHandler(Deps deps) : deps_(std::move(deps)) {}

// A name other than the first three is handled as session.navigate, so the caller must route only
// this family's methods here.
Reply SessionHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "session.get") return Get(ctx, params);
  if (method == "session.update") return Update(ctx, params);
  if (method == "session.delete") return Delete(ctx, params);
  return Navigate(ctx, params);
}

// Fills in for metadata the store does not have, and saves nothing. The clock is read once so that
// both times are equal.
session::SessionMetadata SessionHandler::DefaultMetadata(std::string_view key) const {
  session::SessionMetadata m;
  m.session_key = std::string(key);
  m.status = std::string(session::kStatusActive);
  m.created_at = deps_.clock->Now();
  m.updated_at = m.created_at;
  return m;
}

Reply SessionHandler::Get(const Context& ctx, std::string_view params) {
  if (deps_.store == nullptr) return Internal("session store not configured");
  Result<Params> p = Params::Decode(params);
  std::string key;
  // Params that do not decode end here, while a missing key leaves `key` empty and gets the more
  // exact message below.
  if (!p || !p->Get("session_key", key)) return InvalidParams();
  if (key.empty()) return Reply::Failure(kCodeInvalidParams, "session_key is required");
  Result<session::Session> loaded = deps_.store->Load(ctx, key);
  if (!loaded) return Internal("load failed: " + loaded.error().message());

  Reply reply;
  // An unknown key loads as a session without messages, not as an error, so emptiness is the sign
  // of a new session. A deleted session looks the same.
  if (loaded->messages.empty()) {
    session::TreeInfo tree;
    tree.session_key = key;
    ordered_json j = ordered_json::object();
    j["metadata"] = MetadataToJson(DefaultMetadata(key));
    j["tree"] = TreeToJson(tree);
    j["messages"] = ordered_json::array();
    j["active_id"] = "";
    j["is_new"] = true;
    reply = Reply::Success(std::move(j));
  } else {
    reply = BuildBranchResponse(ctx, key, *loaded);
    // A failed reply has to leave here, since the code below writes through reply.result.
    if (!reply.ok()) return reply;
  }
  if (deps_.session_index != nullptr) {
    // Done for both kinds of answer, so a run can be reported even while its session has no stored
    // messages.
    if (std::optional<gateway::runstore::ActiveRunInfo> run = deps_.session_index->GetBySession(key)) {
      (*reply.result)["active_run"] = gateway::runstore::ToJson(*run);
    }
  }
  return reply;
}

Reply SessionHandler::BuildBranchResponse(const Context& ctx, std::string_view key,
                                          session::Session& session) {
  session::TreeInfo tree = session.GetTree(key);
  std::vector<session::Message> branch = session.LinearHistory();
  // Messages exist, yet the active id leads to none of them. An error is returned because an empty
  // list would look like a conversation without messages.
  if (branch.empty() && !session.messages.empty()) {
    return Internal("session has messages but no active branch (corrupted ActiveID)");
  }
  // Siblings share a parent id; roots share the empty one. Stored order.
  std::map<std::string, std::vector<std::string>, std::less<>> groups;
  // The whole session is grouped, not just the branch, because siblings lie on other branches. For
  // A with answers B1 and B2 this gives "" -> [A] and "A" -> [B1, B2].
  for (const session::Message& m : session.messages) groups[m.parent_id].push_back(m.id);

  ordered_json messages = ordered_json::array();
  for (const session::Message& m : branch) {
    // Markers are left out of the list but still count as tree nodes. A message that follows one
    // keeps the marker's id as its parent_id, so that parent is not in the list.
    if (session::IsBranchMarker(m)) continue;
    std::optional<SiblingInfo> siblings;
    const std::vector<std::string>& group = groups[m.parent_id];
    // A message without siblings gets no sibling_info, so the key's presence tells a client that
    // there is a branch to switch to.
    if (group.size() >= 2) {
      size_t index = 0;
      while (index < group.size() && group[index] != m.id) ++index;
      // The pointer stays valid because std::map does not move its elements and the map outlives
      // this use.
      siblings = SiblingInfo{group.size(), index, &group};
    }
    messages.push_back(MessageToJson(m, siblings));
  }

  session::SessionMetadata metadata;
  // Defaults replace metadata that is not found. Another error fails the whole answer, so that
  // defaults are not passed off as the stored state.
  Result<session::SessionMetadata> stored = deps_.store->GetMetadata(ctx, key);
  if (stored) {
    metadata = std::move(*stored);
  } else if (Is(stored.error(), session::kErrNotFound)) {
    metadata = DefaultMetadata(key);
  } else {
    return Internal("get metadata failed: " + stored.error().message());
  }

  ordered_json j = ordered_json::object();
  j["metadata"] = MetadataToJson(metadata);
  j["tree"] = TreeToJson(tree);
  j["messages"] = std::move(messages);
  j["active_id"] = session.active_id;
  j["is_new"] = false;
  return Reply::Success(std::move(j));
}

Reply SessionHandler::Update(const Context& ctx, std::string_view params) {
  if (deps_.store == nullptr) return Internal("session store not configured");
  Result<Params> p = Params::Decode(params);
  std::string key;
  session::MetadataUpdate update;
  // Title and status are optional values: an absent or null field stays unset and is not changed,
  // whereas a title of "" is set and clears the stored one.
  if (!p || !p->GetAll(Field("session_key", key), Field("title", update.title),
                       Field("status", update.status))) {
    return InvalidParams();
  }
  if (key.empty()) return Reply::Failure(kCodeInvalidParams, "session_key is required");
  if (!update.title && !update.status) {
    return Reply::Failure(kCodeInvalidParams, "nothing to update: provide title or status");
  }
  if (update.status && !session::ValidStatus(*update.status)) {
    return Reply::Failure(kCodeInvalidParams, "invalid status: " + *update.status);
  }
  if (Status st = deps_.store->SetMetadata(ctx, key, update); !st) {
    if (Is(st.error(), session::kErrNotFound)) return Reply::Failure(kCodeApplication, "session not found");
    return Internal("update failed: " + st.error().message());
  }
  // Read back rather than built from `update`, so the answer also shows the fields this call did
  // not touch.
  Result<session::SessionMetadata> metadata = deps_.store->GetMetadata(ctx, key);
  if (!metadata) return Internal("get metadata failed: " + metadata.error().message());
  ordered_json j = ordered_json::object();
  j["metadata"] = MetadataToJson(*metadata);
  return Reply::Success(std::move(j));
}

Reply SessionHandler::Delete(const Context& ctx, std::string_view params) {
  if (deps_.store == nullptr) return Internal("session store not configured");
  Result<Params> p = Params::Decode(params);
  std::string key;
  if (!p || !p->Get("session_key", key)) return InvalidParams();
  if (key.empty()) return Reply::Failure(kCodeInvalidParams, "session_key is required");
  // Deleting a session that does not exist counts as success, so a repeated request gets the same
  // answer.
  if (Status st = deps_.store->Delete(ctx, key); !st && !Is(st.error(), session::kErrNotFound)) {
    return Internal("delete failed: " + st.error().message());
  }
  ordered_json j = ordered_json::object();
  j["deleted"] = true;
  return Reply::Success(std::move(j));
}

Reply SessionHandler::Navigate(const Context& ctx, std::string_view params) {
  if (deps_.store == nullptr) return Internal("session store not configured");
  Result<Params> p = Params::Decode(params);
  std::string key, message_id;
  bool to_leaf = false;
  if (!p || !p->GetAll(Field("session_key", key), Field("message_id", message_id), Field("to_leaf", to_leaf))) {
    return InvalidParams();
  }
  if (key.empty()) return Reply::Failure(kCodeInvalidParams, "session_key is required");
  if (message_id.empty()) return Reply::Failure(kCodeInvalidParams, "message_id is required");
  Result<session::Session> loaded = deps_.store->Load(ctx, key);
  if (!loaded) return Internal("load failed: " + loaded.error().message());
  // Doubles as the existence check and moves the active message of the loaded copy, which
  // BuildBranchResponse reads later.
  if (!loaded->Navigate(message_id)) return Reply::Failure(kCodeApplication, "message not found");
  // Opening another branch (the UI's branch switcher) shows it down to its
  // latest message rather than ending it at the chosen alternative.
  if (to_leaf) {
    message_id = LatestLeafUnder(*loaded, message_id);
    (void)loaded->Navigate(message_id);  // a message of the tree, found above
  }

  // The writer gets just the id, and the loaded tree then serves only for the answer. Save writes
  // that whole tree, which is why it must already be moved.
  Status saved = deps_.active_writer != nullptr
                     ? deps_.active_writer->SetActiveMessage(ctx, key, message_id)
                     : deps_.store->Save(ctx, key, *loaded);
  if (!saved) return Internal("save failed: " + saved.error().message());

  Reply reply = BuildBranchResponse(ctx, key, *loaded);
  if (!reply.ok()) return reply;
  ordered_json j = ordered_json::object();
  j["tree"] = std::move((*reply.result)["tree"]);
  j["messages"] = std::move((*reply.result)["messages"]);
  j["active_id"] = std::move((*reply.result)["active_id"]);
  return Reply::Success(std::move(j));
}

SessionListHandler::SessionListHandler(Deps deps) : deps_(std::move(deps)) {}

Reply SessionListHandler::Call(const Context& ctx, std::string_view /*method*/, std::string_view params) {
  if (deps_.lister == nullptr) return Internal("session list not configured");
  int64_t limit = 20, offset = 0;
  if (Result<Params> p = Params::Decode(params); p) {
    // Decoded into spare variables so that both values are taken or neither:
    // {"limit":5,"offset":"x"} keeps 20 and 0.
    int64_t l = 0, o = 0;
    if (p->GetAll(Field("limit", l), Field("offset", o))) {
      limit = l;
      offset = o;
    }
  }
  // A missing limit arrives as 0 and becomes 20 here. A limit that is too large also falls back to
  // 20, not to 100: 101 gives 20.
  if (limit < 1 || limit > 100) limit = 20;
  if (offset < 0) offset = 0;
  // The casts to int lose nothing, since limit is within 1..100 by now and offset is capped at
  // INT32_MAX first.
  Result<gateway::sessionlist::InfoPage> page =
      deps_.lister->ListFull(ctx, static_cast<int>(limit), static_cast<int>(std::min<int64_t>(offset, INT32_MAX)));
  if (!page) return Internal("list sessions: " + page.error().message());

  std::unordered_map<std::string, gateway::runstore::ActiveRunInfo> active;
  // Fetched once for the page and matched by session key below. Without an index the map stays
  // empty and no row gets run fields.
  if (deps_.session_index != nullptr) active = deps_.session_index->ActiveSessions();
  ordered_json sessions = ordered_json::array();
  for (const gateway::sessionlist::SessionInfo& info : page->sessions) {
    ordered_json row = gateway::sessionlist::ToJson(info);
    if (auto it = active.find(info.session_key); it != active.end()) {
      row["active_run_id"] = it->second.run_id;
      row["active_run_status"] = it->second.status;
    }
    sessions.push_back(std::move(row));
  }
  ordered_json j = ordered_json::object();
  j["sessions"] = std::move(sessions);
  // The lister's own total, not the number of rows on this page.
  j["total"] = page->total;
  return Reply::Success(std::move(j));
}

}  // namespace ostrel::rpc
