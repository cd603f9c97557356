/*
 * Keeps a conversation as a tree: messages sit in one flat vector, each naming its parent by ID,
 * and active_id marks the tip that new messages attach to. Lookups go through an ID-to-position
 * index, which readers refresh with EnsureIndex before calling IndexOf or walking up the parents.
 * Operations that drop messages build a new vector, relink the children and then rebuild the
 * index. Message IDs come from one atomic counter shared by the process, while Session methods
 * take no lock on the messages, index or active_id they share.
 */
#include "lib/session/session.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

namespace ostrel::session {
namespace {

// The process-wide message-ID counter. Never destroyed, so IDs stay valid in
// code that runs during shutdown.
std::atomic<uint64_t>& IDCounter() {
  static auto* counter = new std::atomic<uint64_t>(0);
  return *counter;
}

using StringSet = std::unordered_set<std::string_view>;

}  // namespace

Timestamp Now() { return std::chrono::system_clock::now(); }

bool IsBranchMarker(const Message& message) {
  // The type checks come before the read because get<bool>() throws on a JSON value that isn't
  // boolean. A marker set to false, or to the string "true", doesn't count.
  if (message.role != "system" || !message.meta.is_object()) return false;
  auto it = message.meta.find("branch_marker");
  return it != message.meta.end() && it->is_boolean() && it->get<bool>();
}

std::string NewMessageID() {
  // fetch_add returns the old value, so adding 1 makes the first ID "msg_1". Relaxed order is
  // enough, since uniqueness needs only the atomic increment.
  return "msg_" + std::to_string(IDCounter().fetch_add(1, std::memory_order_relaxed) + 1);
}

// Accepts the prefix followed by decimal digits alone. "msg_42" gives 42 and "msg_007" gives 7,
// while "msg_", "msg_0" and "msg_4x" give nullopt.
std::optional<uint64_t> ParseMessageIDNum(std::string_view id) {
  constexpr std::string_view kPrefix = "msg_";
  if (id.size() <= kPrefix.size() || !id.starts_with(kPrefix)) return std::nullopt;
  uint64_t value = 0;
  for (char c : id.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    // Above this, one more digit could overflow 64 bits.
    if (value > 1844674407370955160ULL) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Raises the counter to at least the number in `id` and never lowers it. With the counter at 5,
// "msg_12" moves it to 12 and the next new ID is "msg_13". IDs in another format are ignored.
void BumpIDCounterSingle(std::string_view id) {
  std::optional<uint64_t> n = ParseMessageIDNum(id);
  if (!n) return;
  std::atomic<uint64_t>& counter = IDCounter();
  uint64_t current = counter.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads `current` on failure.
  while (current < *n && !counter.compare_exchange_weak(current, *n, std::memory_order_relaxed)) {
  }
}

// Finds the highest number first, so the shared counter is raised once per call instead of once
// per message.
void BumpIDCounter(const std::vector<Message>& messages) {
  std::optional<uint64_t> highest;
  for (const Message& m : messages) {
    std::optional<uint64_t> n = ParseMessageIDNum(m.id);
    if (n && (!highest || *n > *highest)) highest = n;
  }
  if (highest) BumpIDCounterSingle("msg_" + std::to_string(*highest));
}

bool ValidStatus(std::string_view status) {
  return status == kStatusIdle || status == kStatusActive || status == kStatusArchived ||
         status == kStatusDeleted;
}

// ---- Index ----------------------------------------------------------------

void Session::EnsureIndex() {
  if (!has_index_) {
    index_.clear();
    has_index_ = true;
  }
  // Comparing sizes catches messages added or removed directly, but not an edit that keeps the
  // count; IndexOf guards against that case.
  if (index_.size() != messages.size()) RebuildIndex();
}

void Session::RebuildIndex() {
  index_.clear();
  index_.reserve(messages.size());
  // When two messages share an ID, the later position wins. The index then stays smaller than
  // `messages`, so EnsureIndex rebuilds it on each call.
  for (size_t i = 0; i < messages.size(); ++i) index_.insert_or_assign(messages[i].id, i);
  has_index_ = true;
}

// Doesn't build or refresh the index, so callers run EnsureIndex first.
std::optional<size_t> Session::IndexOf(std::string_view id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  // The fields are public, so a caller may have edited `messages` in place
  // without changing its size; a stale entry counts as absent.
  if (it->second >= messages.size() || messages[it->second].id != id) return std::nullopt;
  return it->second;
}

// The pointer refers to an element of `messages` and is invalid once that vector reallocates or is
// replaced.
const Message* Session::Find(std::string_view id) {
  EnsureIndex();
  std::optional<size_t> i = IndexOf(id);
  return i ? &messages[*i] : nullptr;
}

// Collects positions from `start` towards the root, child first. The walk ends at an empty or
// unknown parent; max_steps ends it when parent links form a cycle.
std::vector<size_t> Session::WalkUp(size_t start, size_t max_steps) const {
  std::vector<size_t> path;
  std::optional<size_t> cur = start;
  while (cur && path.size() < max_steps) {
    path.push_back(*cur);
    const Message& m = messages[*cur];
    if (m.parent_id.empty()) break;
    cur = IndexOf(m.parent_id);
  }
  return path;
}

// ---- Operations -------------------------------------------------------------

void Session::AddMessage(Message message) {
  if (message.id.empty()) message.id = NewMessageID();
  if (message.created_at == kZeroTime) message.created_at = Now();
  // Must run before active_id is overwritten below, or the message would become its own parent.
  if (message.parent_id.empty() && !active_id.empty()) message.parent_id = active_id;
  // Starting an index here when messages already exist leaves it with too few entries, and the
  // size check in EnsureIndex then triggers a full rebuild.
  if (!has_index_) {
    index_.clear();
    has_index_ = true;
  }
  active_id = message.id;
  messages.push_back(std::move(message));
  index_.insert_or_assign(messages.back().id, messages.size() - 1);
}

std::vector<Message> Session::LinearHistory() {
  const std::vector<const Message*> path = LinearPath();
  std::vector<Message> out;
  out.reserve(path.size());
  for (const Message* m : path) out.push_back(*m);
  return out;
}

// Returns the active conversation root first by reversing the upward walk. The pointers refer to
// elements of `messages`, so use them before changing the session. The result is empty when
// active_id is empty or unknown.
std::vector<const Message*> Session::LinearPath() {
  EnsureIndex();
  if (active_id.empty()) return {};
  std::optional<size_t> active = IndexOf(active_id);
  if (!active) return {};
  std::vector<size_t> path = WalkUp(*active, messages.size() + 1);
  std::vector<const Message*> out;
  out.reserve(path.size());
  for (auto it = path.rbegin(); it != path.rend(); ++it) out.push_back(&messages[*it]);
  return out;
}

bool Session::Navigate(std::string_view id) {
  EnsureIndex();
  if (!IndexOf(id)) return false;
  active_id = std::string(id);
  return true;
}

// Adds a marker message under `id` and makes it active, so the next AddMessage without a parent
// hangs below the marker, beside any existing children of `id`. An unknown `id` returns "" and
// changes nothing.
std::string Session::Branch(std::string_view id) {
  EnsureIndex();
  if (!IndexOf(id)) return "";
  Message marker;
  marker.id = NewMessageID();
  marker.parent_id = std::string(id);
  marker.role = "system";
  marker.content = "[]";
  marker.meta = nlohmann::json::object({{"branch_marker", true}});
  marker.created_at = Now();
  std::string marker_id = marker.id;
  messages.push_back(std::move(marker));
  index_.insert_or_assign(marker_id, messages.size() - 1);
  active_id = marker_id;
  return marker_id;
}

// Swaps the messages in `run` for one replacement, which takes over the parent of the first entry,
// so `run` must start with its topmost message. For a chain A, B, C, D and a run of B and C, the
// result is A, R, D, with D now pointing to R.
void Session::ReplaceRange(const std::vector<Message>& run, Message replacement) {
  if (run.empty()) return;
  EnsureIndex();
  std::unordered_set<std::string> removed;
  for (const Message& m : run) removed.insert(m.id);

  if (replacement.created_at == kZeroTime) replacement.created_at = Now();
  if (replacement.id.empty()) replacement.id = NewMessageID();
  replacement.parent_id = run.front().parent_id;

  std::vector<Message> kept;
  kept.reserve(messages.size() + 1);
  std::optional<size_t> parent_pos;
  for (Message& m : messages) {
    if (removed.contains(m.id)) continue;
    if (removed.contains(m.parent_id)) m.parent_id = replacement.id;
    // Checked before the move below, which would leave m.id unspecified. The position is counted
    // in `kept`, where the replacement will be inserted.
    if (!parent_pos && !replacement.parent_id.empty() && m.id == replacement.parent_id) {
      parent_pos = kept.size();
    }
    kept.push_back(std::move(m));
  }
  const bool was_active_removed = active_id.empty() || removed.contains(active_id);
  const std::string replacement_id = replacement.id;
  // The replacement goes right after its parent, or to the front when it has no parent or the
  // parent isn't among the kept messages.
  auto at = parent_pos ? kept.begin() + static_cast<std::ptrdiff_t>(*parent_pos + 1) : kept.begin();
  kept.insert(at, std::move(replacement));
  messages = std::move(kept);
  RebuildIndex();
  if (was_active_removed) active_id = replacement_id;
}

// Works only when the active message is an assistant reply whose parent is a user message;
// otherwise it returns false and leaves the messages and active_id alone.
bool Session::RemoveLastTurn() {
  EnsureIndex();
  if (active_id.empty()) return false;
  std::optional<size_t> assistant = IndexOf(active_id);
  if (!assistant || messages[*assistant].role != "assistant") return false;
  std::optional<size_t> user = IndexOf(messages[*assistant].parent_id);
  if (!user || messages[*user].role != "user") return false;

  // Copies are needed because the loop below moves messages out of the vector while still
  // comparing against these IDs.
  const std::string assistant_id = messages[*assistant].id;
  const std::string user_id = messages[*user].id;
  const std::string new_parent = messages[*user].parent_id;
  std::vector<Message> kept;
  kept.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i == *assistant || i == *user) continue;
    Message& m = messages[i];
    // Other branches that hung below either removed message are lifted to the user message's
    // parent.
    if (m.parent_id == assistant_id || m.parent_id == user_id) m.parent_id = new_parent;
    kept.push_back(std::move(m));
  }
  messages = std::move(kept);
  RebuildIndex();
  // This is empty when the user message was a root, and the next message added without a parent
  // then starts a new root.
  active_id = new_parent;
  return true;
}

// Returns copies, root first. The visited set stops at the first repeated message, so a parent
// cycle yields each one once.
std::vector<Message> Session::PathTo(std::string_view id) {
  EnsureIndex();
  std::optional<size_t> cur = IndexOf(id);
  if (!cur) return {};
  std::vector<size_t> path;
  std::unordered_set<size_t> visited;
  while (cur && visited.insert(*cur).second) {
    path.push_back(*cur);
    const Message& m = messages[*cur];
    if (m.parent_id.empty()) break;
    cur = IndexOf(m.parent_id);
  }
  std::vector<Message> out;
  out.reserve(path.size());
  for (auto it = path.rbegin(); it != path.rend(); ++it) out.push_back(messages[*it]);
  return out;
}

// Copies the path to `id`, or to the active message when `id` is empty, into a new session;
// siblings off that path are left out. Message IDs are kept. An unknown `id` gives an empty
// session.
Session Session::Fork(std::string_view id) {
  std::vector<Message> path = PathTo(id.empty() ? std::string_view(active_id) : id);
  Session fork;
  if (path.empty()) return fork;
  std::string previous;
  for (Message& m : path) {
    // Relinking along the path gives the first copy an empty parent, even if its original named a
    // message that couldn't be found.
    m.parent_id = previous;
    previous = m.id;
    fork.messages.push_back(std::move(m));
  }
  fork.active_id = previous;
  fork.RebuildIndex();
  return fork;
}

std::vector<Message> Session::Leaves() {
  EnsureIndex();
  // The set holds views into the parent_id strings, so `messages` must not change while it is in
  // use.
  StringSet parents;
  for (const Message& m : messages) {
    if (!m.parent_id.empty()) parents.insert(m.parent_id);
  }
  std::vector<Message> out;
  for (const Message& m : messages) {
    if (!parents.contains(m.id)) out.push_back(m);
  }
  return out;
}

TreeInfo Session::GetTree(std::string_view session_key) {
  EnsureIndex();
  TreeInfo info;
  info.session_key = std::string(session_key);
  info.current_leaf = active_id;
  info.node_count = static_cast<int>(messages.size());
  if (messages.empty()) return info;

  StringSet parents;
  for (const Message& m : messages) {
    if (!m.parent_id.empty()) parents.insert(m.parent_id);
  }
  for (const Message& m : messages) {
    // A message whose parent can't be found also counts as a root; with several roots, the first
    // in storage order is reported.
    if (m.parent_id.empty() || !IndexOf(m.parent_id)) {
      info.root_id = m.id;
      break;
    }
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& leaf = messages[i];
    if (parents.contains(leaf.id)) continue;
    // Count parent links upwards; a visited set cuts cycles.
    int depth = 0;
    std::unordered_set<size_t> visited;
    std::optional<size_t> cur = i;
    // A root has depth 0, so in a chain A, B, C the leaf C gets depth 2.
    while (cur && !messages[*cur].parent_id.empty() && visited.insert(*cur).second) {
      cur = IndexOf(messages[*cur].parent_id);
      ++depth;
    }
    info.leaves.push_back(LeafInfo{leaf.id, depth, leaf.role, leaf.id == active_id});
    info.max_depth = std::max(info.max_depth, depth);
  }
  info.branch_count = static_cast<int>(info.leaves.size());
  return info;
}

// Returns the part of the `from_id` branch that the path to `target_id` doesn't share, oldest
// first. If C and D both hang below B, going from C to D returns just C. With no common ancestor
// the whole path to `from_id` is returned.
std::vector<Message> Session::CollectBranchMessages(std::string_view from_id,
                                                    std::string_view target_id) {
  if (from_id.empty() || target_id.empty()) return {};
  EnsureIndex();
  std::vector<Message> target_path = PathTo(target_id);
  if (target_path.empty()) return {};
  // These views point into target_path, which must stay alive and unmodified until the walk is
  // done.
  StringSet on_target;
  for (const Message& m : target_path) on_target.insert(m.id);

  std::vector<size_t> collected;
  std::optional<size_t> cur = IndexOf(from_id);
  const size_t max_steps = messages.size() + 1;
  while (cur && collected.size() < max_steps) {
    const Message& m = messages[*cur];
    if (on_target.contains(m.id)) break;
    collected.push_back(*cur);
    if (m.parent_id.empty()) break;
    cur = IndexOf(m.parent_id);
  }
  std::vector<Message> out;
  out.reserve(collected.size());
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) out.push_back(messages[*it]);
  return out;
}

}  // namespace ostrel::session
