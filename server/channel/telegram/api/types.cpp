/*
 * Converts between the Bot API's JSON and the plain records, in both directions. Decoding goes
 * through the Decode functions, which run a To... builder that checks for an object, starts from
 * the record's defaults and fills in the members it finds, calling other builders for nested
 * objects. The builders report a bad value by throwing, and Decode is the one place that turns the
 * exception into an error result, so builders must be run through it. Encoding is done by the
 * ToJson overloads, which build an ordered_json because it keeps members in the order they are
 * inserted; the order of statements there is the order on the wire.
 */
#include "server/channel/telegram/api/types.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/runtime/json.h"

namespace ostrel::channel::telegram::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Treats an empty string as "not given", so a caller can't send an empty value through it. A new
// key goes at the end, so the place of the call decides the place of the member.
void PutOptional(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Member readers for the decoders: absent and null leave `out` alone; a
// member of another type throws json's type_error, which the decoder turns
// into its error. An integer member takes only a whole number that fits:
// json would truncate a fraction and convert an out-of-range number with
// undefined results.
template <typename T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // bool counts as an integral type in C++, so it is excluded here and takes the plain path below,
  // where a number given for a flag is a type error.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // True for signed and unsigned integers, false for anything parsed as a float: 1.5 is refused,
    // and so is 1e3.
    if (!it->is_number_integer()) {
      throw std::invalid_argument(std::string("cannot decode ") + key + ": not an integer");
    }
    // Empty when the number doesn't fit T. For an int64_t, 9223372036854775807 passes and
    // 9223372036854775808 throws.
    std::optional<T> n = ostrel::json::WholeNumber<T>(*it);
    if (!n) throw std::out_of_range(std::string("cannot decode ") + key + ": integer out of range");
    out = *n;
  } else {
    // Serves strings, flags, doubles and lists of strings. A double also accepts a JSON integer,
    // so a latitude of 52 reads as 52.0.
    out = it->get<T>();
  }
}

// Gives one answer for absent and null, so callers need a single test. The pointer refers into `j`
// and is valid only while `j` lives unchanged.
const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Has to come before the reads: find() on a value that is not an object reports "not found", so
// without this check a string or a list would decode into an empty record with no error.
void RequireObject(const json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string("cannot decode ") + what + ": not an object");
}

User ToUser(const json& j) {
  RequireObject(j, "User");
  User u;
  Read(j, "id", u.id);
  Read(j, "is_bot", u.is_bot);
  Read(j, "first_name", u.first_name);
  Read(j, "last_name", u.last_name);
  Read(j, "username", u.username);
  Read(j, "language_code", u.language_code);
  return u;
}

Chat ToChat(const json& j) {
  RequireObject(j, "Chat");
  Chat c;
  Read(j, "id", c.id);
  Read(j, "type", c.type);
  Read(j, "title", c.title);
  Read(j, "username", c.username);
  Read(j, "is_forum", c.is_forum);
  return c;
}

// Takes a pointer so that Member's result can be passed straight in; null gives an empty list.
std::vector<MessageEntity> ToEntities(const json* j) {
  std::vector<MessageEntity> out;
  if (j == nullptr) return out;
  if (!j->is_array()) throw std::invalid_argument("cannot decode entities: not a list");
  for (const json& e : *j) {
    // Elements are stricter than members: a null inside the list is an error, while a null member
    // counts as absent.
    RequireObject(e, "MessageEntity");
    MessageEntity m;
    Read(e, "type", m.type);
    Read(e, "offset", m.offset);
    Read(e, "length", m.length);
    Read(e, "url", m.url);
    if (const json* u = Member(e, "user")) m.user = ToUser(*u);
    Read(e, "language", m.language);
    out.push_back(std::move(m));
  }
  return out;
}

// One reader for all the attachment kinds. Members a kind doesn't have stay at their defaults, so
// a voice note has an empty file_name and a width of 0, which can't be told apart from a 0 that
// was sent.
FileObject ToFile(const json& j) {
  RequireObject(j, "file");
  FileObject f;
  Read(j, "file_id", f.file_id);
  Read(j, "file_unique_id", f.file_unique_id);
  Read(j, "file_name", f.file_name);
  Read(j, "mime_type", f.mime_type);
  Read(j, "file_size", f.file_size);
  Read(j, "duration", f.duration);
  Read(j, "width", f.width);
  Read(j, "height", f.height);
  return f;
}

// Keeps "no such attachment" (empty) apart from an attachment whose members are all missing (a
// record of defaults).
std::optional<FileObject> OptionalFile(const json& j, const char* key) {
  if (const json* m = Member(j, key)) return ToFile(*m);
  return std::nullopt;
}

// No member is required: an empty object gives a message with id 0 and a chat with id 0. A bad
// value anywhere inside, nested replies included, fails the whole message.
Message ToMessage(const json& j) {
  RequireObject(j, "Message");
  Message m;
  Read(j, "message_id", m.message_id);
  if (const json* v = Member(j, "from")) m.from = ToUser(*v);
  if (const json* v = Member(j, "sender_chat")) m.sender_chat = ToChat(*v);
  Read(j, "date", m.date);
  if (const json* v = Member(j, "chat")) m.chat = ToChat(*v);
  Read(j, "message_thread_id", m.message_thread_id);
  // Recurses into the quoted message, as deep as the JSON nests them. A Message can't contain
  // itself by value, which is why the reply is held through a pointer.
  if (const json* v = Member(j, "reply_to_message")) m.reply_to_message = std::make_shared<Message>(ToMessage(*v));
  Read(j, "text", m.text);
  m.entities = ToEntities(Member(j, "entities"));
  Read(j, "caption", m.caption);
  m.caption_entities = ToEntities(Member(j, "caption_entities"));
  if (const json* v = Member(j, "photo")) {
    if (!v->is_array()) throw std::invalid_argument("cannot decode photo: not a list");
    for (const json& p : *v) {
      RequireObject(p, "PhotoSize");
      PhotoSize s;
      Read(p, "file_id", s.file_id);
      Read(p, "file_unique_id", s.file_unique_id);
      Read(p, "width", s.width);
      Read(p, "height", s.height);
      Read(p, "file_size", s.file_size);
      m.photo.push_back(std::move(s));
    }
  }
  m.document = OptionalFile(j, "document");
  m.audio = OptionalFile(j, "audio");
  m.video = OptionalFile(j, "video");
  m.voice = OptionalFile(j, "voice");
  m.video_note = OptionalFile(j, "video_note");
  if (const json* v = Member(j, "contact")) {
    RequireObject(*v, "Contact");
    // Just the presence of a contact is kept; its details are not read.
    m.has_contact = true;
  }
  if (const json* v = Member(j, "location")) {
    RequireObject(*v, "Location");
    // Once the object is there the location counts as set, and a missing coordinate reads as 0.
    Location l;
    Read(*v, "longitude", l.longitude);
    Read(*v, "latitude", l.latitude);
    m.location = l;
  }
  m.sticker = OptionalFile(j, "sticker");
  if (const json* v = Member(j, "new_chat_members")) {
    if (!v->is_array()) throw std::invalid_argument("cannot decode new_chat_members: not a list");
    for (const json& u : *v) m.new_chat_members.push_back(ToUser(u));
  }
  if (const json* v = Member(j, "left_chat_member")) m.left_chat_member = ToUser(*v);
  Read(j, "migrate_to_chat_id", m.migrate_to_chat_id);
  return m;
}

ChatMember ToChatMember(const json& j) {
  RequireObject(j, "ChatMember");
  ChatMember c;
  Read(j, "status", c.status);
  if (const json* u = Member(j, "user")) c.user = ToUser(*u);
  return c;
}

// Which optional is filled tells the kind of update. A kind not read here is no error:
// {"update_id":7,"poll":{}} gives id 7 with every optional empty, so callers must expect that
// case.
Update ToUpdate(const json& j) {
  RequireObject(j, "Update");
  Update u;
  Read(j, "update_id", u.update_id);
  if (const json* v = Member(j, "message")) u.message = ToMessage(*v);
  if (const json* v = Member(j, "edited_message")) u.edited_message = ToMessage(*v);
  if (const json* v = Member(j, "channel_post")) u.channel_post = ToMessage(*v);
  if (const json* v = Member(j, "callback_query")) {
    RequireObject(*v, "CallbackQuery");
    CallbackQuery q;
    Read(*v, "id", q.id);
    if (const json* f = Member(*v, "from")) q.from = ToUser(*f);
    // Stays null when the query carries no message, so check it before use; inline_message_id is
    // read separately below.
    if (const json* m = Member(*v, "message")) q.message = std::make_shared<Message>(ToMessage(*m));
    Read(*v, "chat_instance", q.chat_instance);
    Read(*v, "data", q.data);
    Read(*v, "inline_message_id", q.inline_message_id);
    u.callback_query = std::move(q);
  }
  if (const json* v = Member(j, "my_chat_member")) {
    RequireObject(*v, "ChatMemberUpdated");
    ChatMemberUpdated c;
    if (const json* x = Member(*v, "chat")) c.chat = ToChat(*x);
    if (const json* x = Member(*v, "from")) c.from = ToUser(*x);
    Read(*v, "date", c.date);
    // The old and new states are read independently, and an absent one leaves an empty status
    // rather than failing.
    if (const json* x = Member(*v, "old_chat_member")) c.old_chat_member = ToChatMember(*x);
    if (const json* x = Member(*v, "new_chat_member")) c.new_chat_member = ToChatMember(*x);
    u.my_chat_member = std::move(c);
  }
  return u;
}

// Runs a builder and gives either the whole record or an error, not a half-filled one. The catch
// takes both the exceptions thrown here and the JSON library's own, since they all derive from
// std::exception. An entity offset of 1.5, for example, becomes "cannot decode offset: not an
// integer"; the text names the member but not the path to it.
template <typename T, typename F>
Result<T> Decode(F&& f, const json& j) {
  try {
    return f(j);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

ordered_json ToJson(const ReplyParameters& p) {
  // The double braces matter: the JSON library makes an object of a list whose elements are all
  // pairs starting with a string. The encoders below rely on the same rule.
  ordered_json j{{"message_id", p.message_id}};
  if (p.chat_id) j["chat_id"] = *p.chat_id;
  return j;
}

ordered_json ToJson(const InlineKeyboardMarkup& m) {
  // Made an array explicitly because a default value is null; a keyboard without rows then encodes
  // as [] and so does an empty row.
  ordered_json rows = ordered_json::array();
  for (const auto& row : m.inline_keyboard) {
    ordered_json r = ordered_json::array();
    for (const InlineKeyboardButton& b : row) {
      ordered_json button{{"text", b.text}};
      PutOptional(button, "url", b.url);
      PutOptional(button, "callback_data", b.callback_data);
      r.push_back(std::move(button));
    }
    rows.push_back(std::move(r));
  }
  return ordered_json{{"inline_keyboard", std::move(rows)}};
}

namespace {
// The members every send shares after its content.
void PutSendOptions(ordered_json& j, const std::optional<int64_t>& thread, const std::string& parse_mode,
                    bool silent, const std::optional<ReplyParameters>& reply,
                    const std::optional<InlineKeyboardMarkup>& markup) {
  // Tests whether the id was given, not its value, so 0 is sent. The flag below works the other
  // way: false is the same as leaving it out.
  if (thread) j["message_thread_id"] = *thread;
  PutOptional(j, "parse_mode", parse_mode);
  if (silent) j["disable_notification"] = true;
  if (reply) j["reply_parameters"] = ToJson(*reply);
  if (markup) j["reply_markup"] = ToJson(*markup);
}
}  // namespace

ordered_json ToJson(const SendMessageParams& p) {
  ordered_json j{{"chat_id", p.chat_id}, {"text", p.text}};
  PutSendOptions(j, p.message_thread_id, p.parse_mode, p.disable_notification, p.reply_parameters, p.reply_markup);
  return j;
}

// `member` becomes the key that holds the media, so "photo" gives {"chat_id":5,"photo":"..."}. It
// must differ from the other keys used here, or a later write would replace the media.
ordered_json ToJson(const SendMediaParams& p, const char* member) {
  ordered_json j{{"chat_id", p.chat_id}, {member, p.media}};
  PutOptional(j, "caption", p.caption);
  PutSendOptions(j, p.message_thread_id, p.parse_mode, p.disable_notification, p.reply_parameters, p.reply_markup);
  return j;
}

// Both ids are optional and are left out independently; nothing here checks that the caller gave
// enough to identify a message. The text is written even when empty.
ordered_json ToJson(const EditMessageTextParams& p) {
  ordered_json j = ordered_json::object();
  if (p.chat_id) j["chat_id"] = *p.chat_id;
  if (p.message_id) j["message_id"] = *p.message_id;
  j["text"] = p.text;
  PutOptional(j, "parse_mode", p.parse_mode);
  if (p.reply_markup) j["reply_markup"] = ToJson(*p.reply_markup);
  return j;
}

// The zero values stand for "not given": 0 connections, an empty list and false are all left out.
// An empty allowed_updates therefore can't be sent as an explicit empty list.
ordered_json ToJson(const SetWebhookParams& p) {
  ordered_json j{{"url", p.url}};
  PutOptional(j, "secret_token", p.secret_token);
  if (p.max_connections != 0) j["max_connections"] = p.max_connections;
  if (!p.allowed_updates.empty()) j["allowed_updates"] = p.allowed_updates;
  if (p.drop_pending_updates) j["drop_pending_updates"] = true;
  return j;
}

ordered_json ToJson(const AnswerCallbackQueryParams& p) {
  ordered_json j{{"callback_query_id", p.callback_query_id}};
  PutOptional(j, "text", p.text);
  if (p.show_alert) j["show_alert"] = true;
  return j;
}

ordered_json ToJson(const BotCommand& c) { return ordered_json{{"command", c.command}, {"description", c.description}}; }

// The first three members are written whatever they hold. Those left out read back through ToUser
// as the same empty strings, so nothing is lost.
ordered_json ToJson(const User& u) {
  ordered_json j{{"id", u.id}, {"is_bot", u.is_bot}, {"first_name", u.first_name}};
  PutOptional(j, "last_name", u.last_name);
  PutOptional(j, "username", u.username);
  PutOptional(j, "language_code", u.language_code);
  return j;
}

ordered_json ToJson(const WebhookInfo& w) {
  ordered_json j{{"url", w.url},
                 {"has_custom_certificate", w.has_custom_certificate},
                 {"pending_update_count", w.pending_update_count}};
  // A date of 0 means no error was recorded, matching the default that the decoder leaves when the
  // member is absent.
  if (w.last_error_date != 0) j["last_error_date"] = w.last_error_date;
  PutOptional(j, "last_error_message", w.last_error_message);
  if (w.max_connections != 0) j["max_connections"] = w.max_connections;
  if (!w.allowed_updates.empty()) j["allowed_updates"] = w.allowed_updates;
  PutOptional(j, "ip_address", w.ip_address);
  return j;
}

// The top-level value must be an object: null is an error here, although a null member inside it
// is accepted.
Result<User> DecodeUser(const json& j) { return Decode<User>(ToUser, j); }
Result<Message> DecodeMessage(const json& j) { return Decode<Message>(ToMessage, j); }
Result<Update> DecodeUpdate(const json& j) { return Decode<Update>(ToUpdate, j); }
Result<WebhookInfo> DecodeWebhookInfo(const json& j) {
  return Decode<WebhookInfo>(
      [](const json& v) {
        RequireObject(v, "WebhookInfo");
        WebhookInfo w;
        Read(v, "url", w.url);
        Read(v, "has_custom_certificate", w.has_custom_certificate);
        Read(v, "pending_update_count", w.pending_update_count);
        Read(v, "last_error_date", w.last_error_date);
        Read(v, "last_error_message", w.last_error_message);
        Read(v, "max_connections", w.max_connections);
        // Read as a list of strings in one step; an element of another type throws and fails the
        // whole record.
        Read(v, "allowed_updates", w.allowed_updates);
        Read(v, "ip_address", w.ip_address);
        return w;
      },
      j);
}

}  // namespace ostrel::channel::telegram::api
