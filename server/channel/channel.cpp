/*
 * Converts the channel values to JSON, reads content blocks back from JSON, and keeps two small
 * conventions: a retry delay carried inside an Error, and the type prefix of an account id. The
 * writers share the Put helpers, which leave out empty, false and zero values, and List, which
 * calls ToJson for each element; nested content blocks recurse through it. The reader stops at the
 * first malformed field and returns an error, not a partial block. Nothing is kept between calls.
 */
#include "server/channel/channel.h"

#include <memory>
#include <utility>

#include "lib/runtime/gotext.h"

namespace ostrel::channel {
namespace {

using nlohmann::ordered_json;

void PutText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutBool(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// Zero is left out, so whoever reads the JSON can't tell it from a key that was never set;
// negative numbers are written.
template <typename N>
void PutNumber(ordered_json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
void PutMap(ordered_json& j, const char* key, const Metadata& m) {
  if (m.empty()) return;
  ordered_json o = ordered_json::object();
  // An entry with an empty value is still written; only a map without entries loses its key.
  for (const auto& [k, v] : m) o[k] = v;
  j[key] = std::move(o);
}
std::string Time(TimePoint t) { return FormatRFC3339Nano(t); }

// The call to ToJson depends on T, so the overload is looked up by argument type at instantiation,
// and the ones defined further down are found. An empty vector gives [], which is why callers test
// for empty first when the key should be left out.
template <typename T>
ordered_json List(const std::vector<T>& items) {
  ordered_json a = ordered_json::array();
  for (const T& item : items) a.push_back(ToJson(item));
  return a;
}

// Field readers of ContentBlockFromJson: absent and null leave `out` alone.
Status ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Fail(std::string("channel: content block: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return OkStatus();
}
// Replaces `out` with the strings of the list, while null leaves it alone. After a failure `out`
// may hold the strings read so far, so the caller must drop it.
Status ReadTexts(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_array()) return Fail(std::string("channel: content block: \"") + key + "\" is not a list");
  out.clear();
  for (const auto& e : j) {
    if (e.is_null()) {
      // A null becomes an empty string so that later entries keep their positions: ["a", null,
      // "c"] gives "a", "" and "c", still three cells.
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return Fail(std::string("channel: content block: \"") + key + "\" holds a non-string");
    }
  }
  return OkStatus();
}

// Actions of a content block and inline buttons have the same JSON form.
template <typename Button>
ordered_json ButtonJson(const Button& v) {
  ordered_json j = ordered_json::object();
  j["label"] = v.label;
  PutText(j, "id", v.id);
  PutText(j, "url", v.url);
  PutText(j, "style", v.style);
  return j;
}

}  // namespace

// The message stays that of the cause, and the delay travels beside it as a typed detail, which
// RetryAfter looks up by that type.
Error RetryLater(const Error& cause, std::chrono::nanoseconds retry_after) {
  return Error::WithDetail(cause.message(), std::make_shared<RetryLaterDetail>(retry_after), &cause);
}

// Zero means that the error carries no delay; a detail that itself holds zero looks the same to
// the caller.
std::chrono::nanoseconds RetryAfter(const Error& err) {
  const RetryLaterDetail* d = err.As<RetryLaterDetail>();
  return d == nullptr ? std::chrono::nanoseconds(0) : d->retry_after;
}

// Cuts at the first colon: "telegram:main" gives "telegram", "a:b:c" gives "a", and an id without
// a colon comes back whole. The result is a view into `account_id`, so it must not outlive that
// text.
std::string_view ChannelType(std::string_view account_id) {
  size_t colon = account_id.find(':');
  return colon == std::string_view::npos ? account_id : account_id.substr(0, colon);
}

ordered_json ToJson(const Attachment& v) {
  ordered_json j = ordered_json::object();
  j["type"] = v.type;
  PutText(j, "url", v.url);
  PutText(j, "mime_type", v.mime_type);
  PutNumber(j, "size", v.size);
  PutText(j, "name", v.name);
  PutMap(j, "metadata", v.metadata);
  return j;
}

ordered_json ToJson(const Envelope& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.id;
  j["timestamp"] = Time(v.timestamp);
  j["channel_name"] = v.channel_name;
  j["sender_id"] = v.sender_id;
  PutText(j, "sender_name", v.sender_name);
  PutText(j, "recipient_id", v.recipient_id);
  j["body"] = v.body;
  PutMap(j, "metadata", v.metadata);
  PutText(j, "idempotency_key", v.idempotency_key);
  PutText(j, "content_type", v.content_type);
  if (!v.attachments.empty()) j["attachments"] = List(v.attachments);
  PutText(j, "reply_to", v.reply_to);
  PutText(j, "thread_id", v.thread_id);
  PutText(j, "chat_type", v.chat_type);
  PutText(j, "account_id", v.account_id);
  // The payload may be arbitrary bytes, and dumping a JSON string that is not valid UTF-8 throws
  // by default, so it is stored as a binary value. Dumped as text, the payload "hi" becomes
  // {"bytes":[104,105],"subtype":null}.
  if (!v.raw_payload.empty()) {
    j["raw_payload"] = ordered_json::binary(
        std::vector<std::uint8_t>(v.raw_payload.begin(), v.raw_payload.end()));
  }
  if (v.persona) j["persona"] = persona::ToJson(*v.persona);
  return j;
}

ordered_json ToJson(const Action& v) { return ButtonJson(v); }

// Writes the keys that ContentBlockFromJson reads, so a field left out here as empty comes back
// empty. Keep the two in step when a field is added.
ordered_json ToJson(const ContentBlock& v) {
  ordered_json j = ordered_json::object();
  j["type"] = v.type;
  PutText(j, "text", v.text);
  PutText(j, "language", v.language);
  PutText(j, "url", v.url);
  PutText(j, "alt", v.alt);
  PutText(j, "mime_type", v.mime_type);
  if (!v.actions.empty()) j["actions"] = List(v.actions);
  // Recurses: each item is a content block with its own items.
  if (!v.items.empty()) j["items"] = List(v.items);
  if (!v.columns.empty()) j["columns"] = v.columns;
  // Only a table with no rows is left out; an empty row among others stays as [], so the row count
  // survives.
  if (!v.rows.empty()) j["rows"] = v.rows;
  return j;
}

ordered_json ToJson(const OutAttachment& v) {
  ordered_json j = ordered_json::object();
  j["type"] = v.type;
  PutText(j, "url", v.url);
  PutText(j, "mime_type", v.mime_type);
  PutText(j, "name", v.name);
  PutNumber(j, "size", v.size);
  return j;
}

ordered_json ToJson(const InlineButton& v) { return ButtonJson(v); }

ordered_json ToJson(const InlineUI& v) {
  ordered_json j = ordered_json::object();
  if (!v.buttons.empty()) j["buttons"] = List(v.buttons);
  return j;
}

ordered_json ToJson(const OutboundMessage& v) {
  ordered_json j = ordered_json::object();
  j["body"] = v.body;
  if (!v.blocks.empty()) j["blocks"] = List(v.blocks);
  if (!v.attachments.empty()) j["attachments"] = List(v.attachments);
  PutText(j, "reply_to", v.reply_to);
  PutText(j, "thread_id", v.thread_id);
  // Written as the enum's number, with the format numbered 0 left out. Renumbering the enum would
  // change the meaning of the JSON.
  PutNumber(j, "format", static_cast<int>(v.format));
  // An inline UI without buttons is written as {}, which keeps it distinct from a message that has
  // no inline UI at all.
  if (v.inline_ui) j["inline_ui"] = ToJson(*v.inline_ui);
  PutText(j, "edit_id", v.edit_id);
  PutBool(j, "silent", v.silent);
  return j;
}

ordered_json ToJson(const DeliveryReceipt& v) {
  ordered_json j = ordered_json::object();
  j["message_id"] = v.message_id;
  j["timestamp"] = Time(v.timestamp);
  j["channel"] = v.channel;
  PutText(j, "account_id", v.account_id);
  j["recipient"] = v.recipient;
  return j;
}

ordered_json ToJson(const Peer& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  PutText(j, "username", v.username);
  PutBool(j, "online", v.online);
  return j;
}

ordered_json ToJson(const Group& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  PutNumber(j, "member_count", v.member_count);
  return j;
}

ordered_json ToJson(const Capabilities& v) {
  ordered_json j = ordered_json::object();
  // Written even when false, whereas for the flags below a missing key means false.
  j["text"] = v.text;
  PutBool(j, "images", v.images);
  PutBool(j, "audio", v.audio);
  PutBool(j, "video", v.video);
  PutBool(j, "files", v.files);
  PutBool(j, "location", v.location);
  PutBool(j, "threads", v.threads);
  PutBool(j, "reactions", v.reactions);
  PutBool(j, "edits", v.edits);
  PutBool(j, "deletes", v.deletes);
  PutBool(j, "buttons", v.buttons);
  PutBool(j, "polls", v.polls);
  PutBool(j, "streaming", v.streaming);
  PutBool(j, "typing", v.typing);
  PutBool(j, "read_receipts", v.read_receipts);
  PutBool(j, "voice_messages", v.voice_messages);
  PutBool(j, "voice_calls", v.voice_calls);
  PutText(j, "rich_text_format", v.rich_text_format);
  PutNumber(j, "max_message_len", v.max_message_len);
  PutNumber(j, "max_file_size", v.max_file_size);
  PutBool(j, "multi_account", v.multi_account);
  return j;
}

// Zeros are written here, so a stats object has the same keys whatever its counts.
ordered_json ToJson(const ChannelStats& v) {
  ordered_json j = ordered_json::object();
  j["messages_received"] = v.messages_received;
  j["messages_sent"] = v.messages_sent;
  j["errors_total"] = v.errors_total;
  j["reconnections"] = v.reconnections;
  j["uptime_seconds"] = v.uptime_seconds;
  return j;
}

ordered_json ToJson(const HealthStatus& v) {
  ordered_json j = ordered_json::object();
  j["connected"] = v.connected;
  if (v.last_connected) j["last_connected"] = Time(*v.last_connected);
  if (v.last_disconnect) j["last_disconnect"] = Time(*v.last_disconnect);
  if (v.last_message) j["last_message"] = Time(*v.last_message);
  PutText(j, "last_error", v.last_error_str);
  PutNumber(j, "reconnect_count", v.reconnect_count);
  if (v.stats) j["stats"] = ToJson(*v.stats);
  return j;
}

// Checks the JSON types of the known fields only: unknown keys are ignored, and a missing or null
// field, "type" included, keeps its default. The block is built locally and returned only once
// everything has been read.
Result<ContentBlock> ContentBlockFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return Fail("channel: content block is not an object");
  ContentBlock b;
  // Pairs each key with the member it fills, checked in this order: {"text":1,"url":2} reports
  // "text". The first pair spells out its type because the element type of the list is deduced
  // from it.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"type", &b.type},
                            {"text", &b.text},
                            {"language", &b.language},
                            {"url", &b.url},
                            {"alt", &b.alt},
                            {"mime_type", &b.mime_type}}) {
    if (Status s = ReadText(json, key, *field); !s) return Fail(s.error());
  }
  if (auto it = json.find("actions"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("channel: content block: \"actions\" is not a list");
    for (const auto& a : *it) {
      // A null action fails here, and a null item fails in the nested call below, while a null row
      // is accepted as an empty one.
      if (!a.is_object()) return Fail("channel: content block: action is not an object");
      Action action;
      for (auto [key, field] : {std::pair<const char*, std::string*>{"label", &action.label},
                                {"id", &action.id},
                                {"url", &action.url},
                                {"style", &action.style}}) {
        if (Status s = ReadText(a, key, *field); !s) return Fail(s.error());
      }
      b.actions.push_back(std::move(action));
    }
  }
  if (auto it = json.find("items"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("channel: content block: \"items\" is not a list");
    for (const auto& item : *it) {
      // One bad block at any depth fails the whole parse, and its error is passed up as it is,
      // without saying which item it came from.
      Result<ContentBlock> nested = ContentBlockFromJson(item);
      if (!nested) return Fail(nested.error());
      b.items.push_back(std::move(*nested));
    }
  }
  if (auto it = json.find("columns"); it != json.end()) {
    if (Status s = ReadTexts(*it, "columns", b.columns); !s) return Fail(s.error());
  }
  if (auto it = json.find("rows"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("channel: content block: \"rows\" is not a list");
    for (const auto& row : *it) {
      std::vector<std::string> cells;
      // A null row leaves `cells` empty, so [["a"], null] gives two rows, the second without
      // cells. A row of another type fails with the same message as a "rows" that is not a list.
      if (Status s = ReadTexts(row, "rows", cells); !s) return Fail(s.error());
      b.rows.push_back(std::move(cells));
    }
  }
  return b;
}

}  // namespace ostrel::channel
