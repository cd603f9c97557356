// JSON forms of the session records: the message line of the session files,
// the metadata file, and the records handed to API responses.

#include <limits>
#include <string>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/session/session.h"

namespace ostrel::session {
namespace {

using ordered_json = nlohmann::ordered_json;

// Go writes its zero time this way; this clock cannot hold year 1, so the
// text stands for kZeroTime in both directions.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Encodes one text as a quoted JSON string by handing it to json::MarshalOrdered as a document of
// its own, so the strings of a hand-built line get the same escapes as those of a whole document.
std::string OrderedStr(std::string_view s) { return json::MarshalOrdered(ordered_json(s)); }

// Gives the typed readers one wording: key "id" with want "a string" becomes: field "id": want a
// string.
Error FieldError(std::string_view key, std::string_view want) {
  return Error("field \"" + std::string(key) + "\": want " + std::string(want));
}

// Reads an optional text member: absent or null leaves `out` unchanged.
template <typename J>
Status ReadString(const J& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Fail(FieldError(key, "a string"));
  out = it->template get<std::string>();
  return OkStatus();
}

// Absent or null leaves `out` as it was, so a missing count keeps its default of 0. A number with
// a fraction, such as 1.5, is refused rather than rounded.
template <typename J>
Status ReadInt(const J& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_number_integer()) return Fail(FieldError(key, "an integer"));
  // The parser holds non-negative integers as unsigned, so one above the int64_t maximum still
  // passes the integer test. Without this check 9223372036854775808 would turn negative in the
  // conversion below.
  if (it->is_number_unsigned() &&
      it->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(FieldError(key, "a 64-bit integer"));
  }
  out = it->template get<int64_t>();
  return OkStatus();
}

// The optional keeps "not given" apart from "given as the zero time": the zero text sets `out` to
// kZeroTime, while an absent or null member leaves it untouched.
template <typename J>
Status ReadTime(const J& obj, std::string_view key, std::optional<Timestamp>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Fail(FieldError(key, "an RFC 3339 time"));
  Result<Timestamp> t = ParseTimestamp(it->template get<std::string>());
  if (!t) return Fail(Wrap(t.error(), "field \"" + std::string(key) + "\""));
  out = *t;
  return OkStatus();
}

// For fields that are not optional. The local `t` is an optional, so the inner call picks the
// overload above and does not recurse; `out` changes only when a time was read.
template <typename J>
Status ReadTime(const J& obj, std::string_view key, Timestamp& out) {
  std::optional<Timestamp> t;
  if (Status s = ReadTime(obj, key, t); !s) return s;
  if (t) out = *t;
  return OkStatus();
}

// The common entry of the readers that start from text. Parsing into ordered_json keeps the
// members in written order, which matters for message content, since MessageFromJSON turns that
// part back into text.
Result<ordered_json> ParseObject(std::string_view text) {
  Result<ordered_json> j = json::ParseBounded<ordered_json>(text, kStoredJsonBounds);
  // Has to come before the general failure, or a text that is too deep or too long would be
  // reported as invalid JSON.
  if (!j && json::IsOverBounds(j.error())) return Fail(j.error());
  if (!j) return Fail("invalid JSON");
  if (!j->is_object()) return Fail("not a JSON object");
  return j;
}

// Re-indents compact JSON the way Go's json.MarshalIndent lays it out: one
// member or element per line, two spaces per level, "key": value, and empty
// objects and arrays kept as {} and [].
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  // Brackets, commas and colons count as layout only outside strings, so a title like "T: {x},
  // [y]" passes through unchanged.
  bool in_string = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // The byte after a backslash is copied without being looked at; otherwise the quote in \"
      // would end the string early and the rest of the text would be laid out wrongly.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array is written whole, and its closing bracket is consumed here. The
        // depth must stay as it is, because the closing case below will not run for this pair.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// kZeroTime is the clock's epoch, so without the comparison an unset time would be written as a
// date in 1970. It follows that the epoch instant itself counts as unset.
std::string FormatTimestamp(Timestamp t) {
  if (t == kZeroTime) return std::string(kZeroTimeText);
  return FormatRFC3339Nano(t);
}

// Only the exact zero text maps to kZeroTime; any other spelling goes through the RFC 3339 parser.
Result<Timestamp> ParseTimestamp(std::string_view text) {
  if (text == kZeroTimeText) return kZeroTime;
  return ParseRFC3339(text);
}

// Edits the bytes instead of parsing and writing again, so member order and number spellings such
// as 1.50 or 2e3 survive. The loop does no syntax checks of its own and relies on accept() having
// passed the whole text.
Result<std::string> CompactJSON(std::string_view raw) {
  if (!nlohmann::json::accept(raw)) return Fail("invalid JSON");
  std::string out;
  out.reserve(raw.size());
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Valid JSON has no "<", ">" or "&" outside strings, so here only white space needs handling.
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    // Keeps existing escapes as written. In "a\\" the second backslash is consumed here, so the
    // quote after it correctly ends the string.
    if (escaped) {
      escaped = false;
      out.push_back(c);
    } else if (c == '\\') {
      escaped = true;
      out.push_back(c);
    } else if (c == '"') {
      in_string = false;
      out.push_back(c);
    } else if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- Message ----------------------------------------------------------------

Result<std::string> MarshalMessage(const Message& m) {
  std::string content = "null";
  if (!m.content.empty()) {
    Result<std::string> compact = CompactJSON(m.content);
    if (!compact) return Fail(Wrap(compact.error(), "content of message " + Quote(m.id)));
    content = std::move(*compact);
  }
  // Null means no annotations and passes; a text, number or array is refused here rather than
  // silently dropped.
  if (!m.meta.is_null() && !m.meta.is_object()) {
    return Fail("meta of message " + Quote(m.id) + ": not a JSON object");
  }
  // The line is joined by hand so that the compacted content goes in byte for byte; building a
  // JSON value first would respell its numbers.
  std::string out = "{\"id\":" + OrderedStr(m.id);
  if (!m.parent_id.empty()) out += ",\"parent_id\":" + OrderedStr(m.parent_id);
  out += ",\"role\":" + OrderedStr(m.role);
  out += ",\"content\":" + content;
  if (!m.model.empty()) out += ",\"model\":" + OrderedStr(m.model);
  if (!m.provider.empty()) out += ",\"provider\":" + OrderedStr(m.provider);
  // meta is a plain nlohmann::json, which sorts its keys, so they appear in alphabetical order
  // whatever order they were set in.
  if (m.meta.is_object() && !m.meta.empty()) out += ",\"meta\":" + json::MarshalGo(m.meta);
  out += ",\"created_at\":" + OrderedStr(FormatTimestamp(m.created_at));
  out += "}";
  return out;
}

// Starts from a default Message, so an absent key keeps its default, and the first field of a
// wrong type ends the reading.
Result<Message> MessageFromJSON(const ordered_json& j) {
  if (!j.is_object()) return Fail("not a JSON object");
  Message m;
  for (auto [key, field] : {std::pair{"id", &m.id}, std::pair{"parent_id", &m.parent_id},
                            std::pair{"role", &m.role}, std::pair{"model", &m.model},
                            std::pair{"provider", &m.provider}}) {
    if (Status s = ReadString(j, key, *field); !s) return Fail(s.error());
  }
  if (auto it = j.find("content"); it != j.end()) m.content = it->dump();
  if (auto it = j.find("meta"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(FieldError("meta", "an object"));
    m.meta = nlohmann::json(*it);
  }
  if (Status s = ReadTime(j, "created_at", m.created_at); !s) return Fail(s.error());
  return m;
}

Result<Message> UnmarshalMessage(std::string_view line) {
  Result<ordered_json> j = ParseObject(line);
  if (!j) return Fail(j.error());
  return MessageFromJSON(*j);
}

// Unlike MarshalMessage this parses the content into a value, so number spellings are not kept. A
// meta that is not an object is left out here, whereas MarshalMessage fails on it.
Result<ordered_json> ToJSON(const Message& m) {
  ordered_json content = nullptr;
  if (!m.content.empty()) {
    Result<ordered_json> parsed = json::ParseBounded<ordered_json>(m.content, kStoredJsonBounds);
    if (!parsed && json::IsOverBounds(parsed.error())) {
      return Fail(Wrap(parsed.error(), "content of message " + Quote(m.id)));
    }
    if (!parsed) return Fail("content of message " + Quote(m.id) + ": invalid JSON");
    content = std::move(*parsed);
  }
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  if (!m.parent_id.empty()) j["parent_id"] = m.parent_id;
  j["role"] = m.role;
  j["content"] = std::move(content);
  if (!m.model.empty()) j["model"] = m.model;
  if (!m.provider.empty()) j["provider"] = m.provider;
  if (m.meta.is_object() && !m.meta.empty()) j["meta"] = ordered_json(m.meta);
  j["created_at"] = FormatTimestamp(m.created_at);
  return j;
}

// Messages keep their storage order. The first one that cannot be converted fails the whole call,
// so no partial session is returned.
Result<ordered_json> ToJSON(const Session& s) {
  ordered_json messages = ordered_json::array();
  for (const Message& m : s.messages) {
    Result<ordered_json> j = ToJSON(m);
    if (!j) return Fail(j.error());
    messages.push_back(std::move(*j));
  }
  ordered_json j = ordered_json::object();
  j["version"] = s.version;
  j["messages"] = std::move(messages);
  j["active_id"] = s.active_id;
  return j;
}

// ---- Metadata and tree summaries ---------------------------------------------

ordered_json ToJSON(const SessionMetadata& md) {
  ordered_json j = ordered_json::object();
  j["session_key"] = md.session_key;
  if (!md.title.empty()) j["title"] = md.title;
  j["status"] = md.status;
  if (!md.agent_id.empty()) j["agent_id"] = md.agent_id;
  if (!md.channel_id.empty()) j["channel_id"] = md.channel_id;
  j["message_count"] = md.message_count;
  j["branch_count"] = md.branch_count;
  // Both times are written even when unset, then as the zero text; archived_at instead depends on
  // whether the optional holds a value.
  j["created_at"] = FormatTimestamp(md.created_at);
  j["updated_at"] = FormatTimestamp(md.updated_at);
  if (md.archived_at) j["archived_at"] = FormatTimestamp(*md.archived_at);
  return j;
}

// Indent needs input without white space between tokens, so the record is first written compact,
// with its escapes already in place.
std::string MarshalMetadataIndented(const SessionMetadata& md) {
  return Indent(json::MarshalOrdered(ToJSON(md)));
}

// Every key is optional: "{}" gives a default record. The status is taken as any text and is not
// compared with the known ones.
Result<SessionMetadata> UnmarshalMetadata(std::string_view text) {
  Result<ordered_json> parsed = ParseObject(text);
  if (!parsed) return Fail(parsed.error());
  const ordered_json& j = *parsed;
  SessionMetadata md;
  for (auto [key, field] :
       {std::pair{"session_key", &md.session_key}, std::pair{"title", &md.title},
        std::pair{"status", &md.status}, std::pair{"agent_id", &md.agent_id},
        std::pair{"channel_id", &md.channel_id}}) {
    if (Status s = ReadString(j, key, *field); !s) return Fail(s.error());
  }
  if (Status s = ReadInt(j, "message_count", md.message_count); !s) return Fail(s.error());
  if (Status s = ReadInt(j, "branch_count", md.branch_count); !s) return Fail(s.error());
  if (Status s = ReadTime(j, "created_at", md.created_at); !s) return Fail(s.error());
  if (Status s = ReadTime(j, "updated_at", md.updated_at); !s) return Fail(s.error());
  // The optional field selects the other ReadTime overload, so a record without this key stays
  // nullopt.
  if (Status s = ReadTime(j, "archived_at", md.archived_at); !s) return Fail(s.error());
  return md;
}

// Tests presence, not emptiness: a title set to "" is written, so an update that clears the title
// stays distinct from one that leaves it alone.
ordered_json ToJSON(const MetadataUpdate& u) {
  ordered_json j = ordered_json::object();
  if (u.title) j["title"] = *u.title;
  if (u.status) j["status"] = *u.status;
  return j;
}

Result<MetadataUpdate> UnmarshalMetadataUpdate(std::string_view text) {
  Result<ordered_json> parsed = ParseObject(text);
  if (!parsed) return Fail(parsed.error());
  MetadataUpdate u;
  for (auto [key, field] : {std::pair{"title", &u.title}, std::pair{"status", &u.status}}) {
    auto it = parsed->find(key);
    // Skipping leaves the optional unset. ReadString would not do here, as its plain string cannot
    // tell an absent key from an empty text.
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(FieldError(key, "a string"));
    *field = it->get<std::string>();
  }
  return u;
}

ordered_json ToJSON(const LeafInfo& leaf) {
  ordered_json j = ordered_json::object();
  j["id"] = leaf.id;
  j["depth"] = leaf.depth;
  j["last_role"] = leaf.last_role;
  j["is_active"] = leaf.is_active;
  return j;
}

ordered_json ToJSON(const TreeInfo& tree) {
  // Stays null unless there is a leaf, so a consumer has to accept null as well as an array.
  ordered_json leaves = nullptr;
  if (!tree.leaves.empty()) {
    leaves = ordered_json::array();
    for (const LeafInfo& leaf : tree.leaves) leaves.push_back(ToJSON(leaf));
  }
  ordered_json j = ordered_json::object();
  j["session_key"] = tree.session_key;
  j["root_id"] = tree.root_id;
  j["current_leaf"] = tree.current_leaf;
  j["node_count"] = tree.node_count;
  j["branch_count"] = tree.branch_count;
  j["max_depth"] = tree.max_depth;
  j["leaves"] = std::move(leaves);
  return j;
}

}  // namespace ostrel::session
