#pragma once

// A conversation kept as a tree of messages. Every message names its parent;
// the active message marks the end of the branch the conversation continues,
// and the linear history (root to active message) is what a model sees. Going
// back to an earlier message (Branch, Navigate), compacting a stretch of
// history into one summary (ReplaceRange), taking back a failed turn
// (RemoveLastTurn) and copying a branch into a session of its own (Fork) all
// keep the other branches.
//
// Also here: the message identifiers ("msg_" plus a number from one counter
// per process), and the descriptive records the stores hand out
// (SessionMetadata, MetadataUpdate, ListOptions, TreeInfo, LeafInfo) with their
// JSON forms.
//
// Threads: a Session has no lock and is used by one thread at a time (even
// the reading operations may rebuild its index). The message-ID counter is the
// only shared state; it is atomic, so IDs may be made from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "lib/runtime/json.h"
#include "lib/runtime/string_map.h"

namespace ostrel::session {

using Timestamp = std::chrono::system_clock::time_point;

// The value of an unset timestamp (Timestamp{}). It is written as
// "0001-01-01T00:00:00Z", the text other writers of these files use for "no
// time", and that text reads back as unset.
inline constexpr Timestamp kZeroTime{};

// The current time, for timestamps made by the tree operations.
Timestamp Now();

// One node of the tree. This is also the record a store writes per line or
// per row. JSON keys, in order: "id", "parent_id" (omitted when empty),
// "role", "content" (always written, embedded as JSON), "model", "provider"
// (omitted when empty), "meta" (omitted when absent or empty), "created_at".
struct Message {
  // "msg_<n>" when made here; meant to be unique within the session, though
  // nothing enforces it.
  std::string id;
  // Empty for a root. The parent need not exist in the session: an orphan is
  // treated as a root by GetTree and ends every upward walk.
  std::string parent_id;
  // "user", "assistant" or "system"; tool results are stored as "user".
  std::string role;
  // The content blocks as raw JSON text (a JSON array, see content.h).
  std::string content;
  std::string model;
  std::string provider;
  // Free annotations: null when absent, otherwise a JSON object.
  nlohmann::json meta;
  Timestamp created_at = kZeroTime;
};

// True for a role "system" message whose meta holds "branch_marker" with the
// boolean value true (a text "true" or a number does not count).
bool IsBranchMarker(const Message& message);

// ---- Message identifiers --------------------------------------------------

// The next identifier of this process: "msg_1", "msg_2", ... Never repeats
// within a process run. Safe from any thread.
std::string NewMessageID();

// The number of an identifier "msg_<digits>", or nullopt when the text is not
// one: the prefix is required, only decimal digits may follow, the value must
// fit in 64 bits, and 0 is no message number.
std::optional<uint64_t> ParseMessageIDNum(std::string_view id);

// Raises the process counter to the number of `id` when it is a message
// number above the counter, so the next new ID is higher. Safe from any
// thread.
void BumpIDCounterSingle(std::string_view id);

// BumpIDCounterSingle with the largest message number among `messages`.
void BumpIDCounter(const std::vector<Message>& messages);

// ---- Descriptive records --------------------------------------------------

// A session's life-cycle status: "idle", "active", "archived", "deleted".
// Kept as text, since stored records may hold any text. (Named so that it
// does not hide ostrel::Status inside this namespace.)
using SessionStatus = std::string;
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusArchived = "archived";
inline constexpr std::string_view kStatusDeleted = "deleted";

// True for exactly the four statuses above (false for the empty text).
bool ValidStatus(std::string_view status);

// The descriptive record of one session as the stores keep it.
struct SessionMetadata {
  std::string session_key;
  std::string title;
  SessionStatus status;
  std::string agent_id;
  std::string channel_id;
  int64_t message_count = 0;  // branch markers included
  int64_t branch_count = 0;   // number of leaves
  Timestamp created_at = kZeroTime;
  Timestamp updated_at = kZeroTime;
  std::optional<Timestamp> archived_at;
};

// A partial change of metadata; an absent field stays as it is.
struct MetadataUpdate {
  std::optional<std::string> title;
  std::optional<SessionStatus> status;
};

// Filter and page of a listing.
struct ListOptions {
  std::string agent_id;    // empty: no filter
  std::string channel_id;  // empty: no filter
  SessionStatus status;    // empty: no filter
  int limit = 0;           // zero or less means 50
  int offset = 0;
  std::string order_by;  // only "created_at" means something, to some stores
};

// The page size of a listing whose limit is zero or less.
inline constexpr int kDefaultListLimit = 50;

struct LeafInfo {
  std::string id;
  int depth = 0;
  std::string last_role;  // the leaf message's own role
  bool is_active = false;
};

// Summary of a session's tree, as GetTree makes it.
struct TreeInfo {
  std::string session_key;
  std::string root_id;       // empty for an empty session
  std::string current_leaf;  // the ActiveID, even when it names no message
  int node_count = 0;
  int branch_count = 0;
  int max_depth = 0;
  std::vector<LeafInfo> leaves;  // storage order; JSON null when empty
};

// ---- The session ----------------------------------------------------------

class Session {
 public:
  // An empty session: version 2, no messages, no active message.
  Session() = default;

  // Format version; 2 for every session made here. Kept as read.
  int version = 2;
  // Every message of the tree in storage order (the order they were added,
  // or the order a store returned them); not the tree order.
  std::vector<Message> messages;
  // ID of the active message; empty when there is none.
  std::string active_id;

  // Adds `message` as the new active message: an empty id gets NewMessageID,
  // an unset created_at gets now, an empty parent_id gets the active ID. A
  // given parent_id stays even when it names no message. Duplicate IDs are
  // not refused; the index then points to the newer message.
  void AddMessage(Message message);

  // The path from the root to the active message, oldest first; empty when
  // the active ID is empty or unknown. Stops after messages.size()+1 steps,
  // so parent links that form a cycle cannot loop.
  std::vector<Message> LinearHistory();
  // The same path as pointers into `messages`, for a caller that only reads
  // it: valid until the session changes.
  std::vector<const Message*> LinearPath();

  // Makes the message `id` active. False, and nothing changes, when it is
  // not in the session.
  bool Navigate(std::string_view id);

  // Adds a branch marker (an empty system message flagged "branch_marker")
  // under message `id`, makes it active and returns its ID; the next message
  // added hangs below it. Empty, with nothing changed, for an unknown ID.
  std::string Branch(std::string_view id);

  // Replaces the run `run` (oldest first; only the IDs count) with
  // `replacement`, which takes the parent of the run's first message and the
  // place right after that parent in storage order (first when there is
  // none). Messages whose parent was in the run hang below the replacement.
  // The replacement becomes active when the active message was in the run or
  // none was set. Nothing happens when `run` is empty.
  void ReplaceRange(const std::vector<Message>& run, Message replacement);

  // Takes back the last exchange: when the active message is an "assistant"
  // message whose parent is a "user" message, removes both, re-parents their
  // children onto the user message's parent and makes that parent active.
  // False, with nothing changed, otherwise.
  bool RemoveLastTurn();

  // The path from the root to message `id`, oldest first; empty when unknown.
  // Stops at the first message seen twice.
  std::vector<Message> PathTo(std::string_view id);

  // A linear copy of the path to message `id` (the active one when `id` is
  // empty): same IDs, each message's parent the one before it, the last one
  // active. This session is not changed. An empty session for an unknown ID.
  Session Fork(std::string_view id);

  // The messages that are no other message's parent, in storage order.
  std::vector<Message> Leaves();

  // A summary of the tree, reported under `session_key`.
  TreeInfo GetTree(std::string_view session_key);

  // The part of the branch ending at `from_id` that is not on the path to
  // `target_id`, oldest first: for two leaves, the branch of `from_id` below
  // their lowest common ancestor. Empty when either ID is empty or unknown,
  // or when `from_id` lies on the target's path.
  std::vector<Message> CollectBranchMessages(std::string_view from_id,
                                             std::string_view target_id);

  // The message with `id`, or nullptr. The pointer is valid until the
  // session changes.
  const Message* Find(std::string_view id);

 private:
  // Makes the index agree with `messages`: rebuilt when its size differs,
  // so with duplicate IDs it is rebuilt on every call.
  void EnsureIndex();
  void RebuildIndex();
  // The position of message `id` through the index, or nullopt.
  std::optional<size_t> IndexOf(std::string_view id) const;
  // Positions from `start` upwards along parent links, at most `max_steps`.
  std::vector<size_t> WalkUp(size_t start, size_t max_steps) const;

  // Message ID to position in `messages`; for duplicate IDs the later wins.
  StringMap<size_t> index_;
  bool has_index_ = false;
};

// ---- JSON forms -----------------------------------------------------------

// One message as a single compact JSON line (no line feed), keys in record
// order, Go-style HTML-safe escapes; the content is embedded compacted.
// Fails when the content is not valid JSON. Empty content is written as null.
[[nodiscard]] Result<std::string> MarshalMessage(const Message& message);

// Reads a JSON object in the form MarshalMessage writes. Fails on invalid
// JSON, a value that is not an object, or a field of the wrong type. Unknown
// keys are ignored; a missing or null created_at stays unset.
[[nodiscard]] Result<Message> UnmarshalMessage(std::string_view line);
// The same from an already parsed JSON object.
[[nodiscard]] Result<Message> MessageFromJSON(const nlohmann::ordered_json& object);

// The JSON forms of the records, keys in record order, for embedding into
// larger documents.
[[nodiscard]] Result<nlohmann::ordered_json> ToJSON(const Message& message);
[[nodiscard]] Result<nlohmann::ordered_json> ToJSON(const Session& session);
nlohmann::ordered_json ToJSON(const SessionMetadata& metadata);
nlohmann::ordered_json ToJSON(const MetadataUpdate& update);
nlohmann::ordered_json ToJSON(const LeafInfo& leaf);
nlohmann::ordered_json ToJSON(const TreeInfo& tree);

// The metadata file form: indented two spaces per level, optional keys
// omitted when empty, no line feed at the end.
std::string MarshalMetadataIndented(const SessionMetadata& metadata);

// Reads metadata JSON (indented or not). Fails on invalid JSON or wrong types.
[[nodiscard]] Result<SessionMetadata> UnmarshalMetadata(std::string_view text);

// Reads {"title": ..., "status": ...}; absent or null keys stay absent.
[[nodiscard]] Result<MetadataUpdate> UnmarshalMetadataUpdate(std::string_view text);

// Timestamps as the JSON forms write them: RFC 3339 with up to nine
// fractional digits (trailing zeros dropped), "Z" for UTC; kZeroTime as
// "0001-01-01T00:00:00Z".
std::string FormatTimestamp(Timestamp t);
[[nodiscard]] Result<Timestamp> ParseTimestamp(std::string_view text);

// Raw JSON text compacted the way the file writers need it: insignificant
// white space removed, "<", ">", "&", U+2028 and U+2029 escaped as \u003c,
// \u003e, \u0026, \u2028, \u2029; every other byte kept. Fails when `raw` is
// not one valid JSON value.
[[nodiscard]] Result<std::string> CompactJSON(std::string_view raw);

// The bounds of a stored message and of its content when they are read back:
// what a model, a tool or a file wrote, so the depth of any outside JSON, and
// far more bytes than a message holds (a session file's line is at most 1 MiB).
inline constexpr json::Bounds kStoredJsonBounds{json::kMaxOutsideDepth, size_t{64} << 20};

}  // namespace ostrel::session
