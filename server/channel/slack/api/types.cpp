#include "server/channel/slack/api/types.h"

namespace ostrel::channel::slack::api {
namespace {

using nlohmann::json;

std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Bool(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

int64_t Int(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A fraction is cut toward zero; a number no int64 holds reads as absent,
  // since converting it would be undefined.
  const double d = it->get<double>();
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(d);
}

const json& Member(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::vector<File> Files(const json& j) {
  std::vector<File> out;
  const json& files = Member(j, "files");
  if (files.is_array()) {
    for (const json& f : files) out.push_back(DecodeFile(f));
  }
  return out;
}

CursorMetadata Cursor(const json& j) { return CursorMetadata{Str(Member(j, "response_metadata"), "next_cursor")}; }

Json BlocksJson(const std::vector<BlockElement>& blocks) {
  Json list = Json::array();
  for (const BlockElement& b : blocks) list.push_back(ToJson(b));
  return list;
}

}  // namespace

Json ToJson(const TextObject& v) {
  Json j{{"type", v.type}, {"text", v.text}};
  if (v.emoji) j["emoji"] = true;
  return j;
}

Json ToJson(const BlockElement& v) {
  Json j{{"type", v.type}};
  PutIf(j, "block_id", v.block_id);
  if (v.text) j["text"] = ToJson(*v.text);
  if (!v.fields.empty()) {
    Json fields = Json::array();
    for (const TextObject& t : v.fields) fields.push_back(ToJson(t));
    j["fields"] = std::move(fields);
  }
  if (!v.elements.empty()) j["elements"] = v.elements;
  if (v.accessory) j["accessory"] = *v.accessory;
  return j;
}

Json ToJson(const ButtonElement& v) {
  Json j{{"type", v.type}, {"text", ToJson(v.text)}, {"action_id", v.action_id}};
  PutIf(j, "value", v.value);
  PutIf(j, "url", v.url);
  PutIf(j, "style", v.style);
  return j;
}

Json ToJson(const PostMessageParams& v) {
  Json j{{"channel", v.channel}};
  PutIf(j, "text", v.text);
  if (!v.blocks.empty()) j["blocks"] = BlocksJson(v.blocks);
  PutIf(j, "thread_ts", v.thread_ts);
  if (v.mrkdwn) j["mrkdwn"] = true;
  if (v.unfurl_links) j["unfurl_links"] = true;
  if (v.unfurl_media) j["unfurl_media"] = true;
  return j;
}

Json ToJson(const UpdateMessageParams& v) {
  Json j{{"channel", v.channel}, {"ts", v.ts}};
  PutIf(j, "text", v.text);
  if (!v.blocks.empty()) j["blocks"] = BlocksJson(v.blocks);
  return j;
}

Json ToJson(const DeleteMessageParams& v) { return Json{{"channel", v.channel}, {"ts", v.ts}}; }

Json ToJson(const ReactionParams& v) {
  return Json{{"channel", v.channel}, {"name", v.name}, {"timestamp", v.timestamp}};
}

Json ToJson(const ConversationsListParams& v) {
  Json j = Json::object();
  PutIf(j, "types", v.types);
  PutIf(j, "cursor", v.cursor);
  if (v.limit != 0) j["limit"] = v.limit;
  if (v.exclude_archived) j["exclude_archived"] = true;
  return j;
}

Json ToJson(const UsersListParams& v) {
  Json j = Json::object();
  PutIf(j, "cursor", v.cursor);
  if (v.limit != 0) j["limit"] = v.limit;
  return j;
}

File DecodeFile(const json& j) {
  return File{.id = Str(j, "id"),
              .name = Str(j, "name"),
              .title = Str(j, "title"),
              .mimetype = Str(j, "mimetype"),
              .filetype = Str(j, "filetype"),
              .size = Int(j, "size"),
              .url_private_download = Str(j, "url_private_download"),
              .url_private = Str(j, "url_private"),
              .permalink = Str(j, "permalink")};
}

Message DecodeMessage(const json& j) {
  return Message{.type = Str(j, "type"),
                 .subtype = Str(j, "subtype"),
                 .ts = Str(j, "ts"),
                 .channel = Str(j, "channel"),
                 .user = Str(j, "user"),
                 .bot_id = Str(j, "bot_id"),
                 .text = Str(j, "text"),
                 .thread_ts = Str(j, "thread_ts"),
                 .reply_count = Int(j, "reply_count"),
                 .files = Files(j),
                 .client_msg_id = Str(j, "client_msg_id")};
}

Conversation DecodeConversation(const json& j) {
  return Conversation{.id = Str(j, "id"),
                      .name = Str(j, "name"),
                      .is_channel = Bool(j, "is_channel"),
                      .is_group = Bool(j, "is_group"),
                      .is_im = Bool(j, "is_im"),
                      .is_mpim = Bool(j, "is_mpim"),
                      .is_private = Bool(j, "is_private"),
                      .is_archived = Bool(j, "is_archived"),
                      .is_member = Bool(j, "is_member"),
                      .num_members = Int(j, "num_members"),
                      .topic = {Str(Member(j, "topic"), "value")},
                      .purpose = {Str(Member(j, "purpose"), "value")},
                      .user = Str(j, "user")};
}

User DecodeUser(const json& j) {
  const json& p = Member(j, "profile");
  return User{.id = Str(j, "id"),
              .name = Str(j, "name"),
              .real_name = Str(j, "real_name"),
              .is_bot = Bool(j, "is_bot"),
              .is_admin = Bool(j, "is_admin"),
              .is_owner = Bool(j, "is_owner"),
              .deleted = Bool(j, "deleted"),
              .profile = UserProfile{.display_name = Str(p, "display_name"),
                                     .real_name = Str(p, "real_name"),
                                     .image_48 = Str(p, "image_48"),
                                     .status_text = Str(p, "status_text"),
                                     .status_emoji = Str(p, "status_emoji"),
                                     .status_expiration = Int(p, "status_expiration")}};
}

AuthTestResponse DecodeAuthTest(const json& j) {
  return AuthTestResponse{.team_id = Str(j, "team_id"),
                          .team = Str(j, "team"),
                          .user_id = Str(j, "user_id"),
                          .user = Str(j, "user"),
                          .bot_id = Str(j, "bot_id")};
}

ConversationsListResult DecodeConversationsList(const json& j) {
  ConversationsListResult r{.response_metadata = Cursor(j)};
  const json& list = Member(j, "channels");
  if (list.is_array()) {
    for (const json& c : list) r.channels.push_back(DecodeConversation(c));
  }
  return r;
}

UsersListResult DecodeUsersList(const json& j) {
  UsersListResult r{.response_metadata = Cursor(j)};
  const json& list = Member(j, "members");
  if (list.is_array()) {
    for (const json& u : list) r.members.push_back(DecodeUser(u));
  }
  return r;
}

std::optional<EventCallback> DecodeEventCallback(std::string_view body) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  EventCallback cb{.token = Str(j, "token"),
                   .team_id = Str(j, "team_id"),
                   .type = Str(j, "type"),
                   .challenge = Str(j, "challenge"),
                   .event_id = Str(j, "event_id"),
                   .event_time = Int(j, "event_time")};
  if (auto it = j.find("event"); it != j.end() && !it->is_null()) cb.event = it->dump();
  return cb;
}

std::optional<InnerEvent> DecodeInnerEvent(std::string_view body) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return InnerEvent{.type = Str(j, "type"),
                    .subtype = Str(j, "subtype"),
                    .user = Str(j, "user"),
                    .channel = Str(j, "channel"),
                    .text = Str(j, "text"),
                    .ts = Str(j, "ts"),
                    .thread_ts = Str(j, "thread_ts"),
                    .channel_type = Str(j, "channel_type"),
                    .event_ts = Str(j, "event_ts"),
                    .client_msg_id = Str(j, "client_msg_id"),
                    .bot_id = Str(j, "bot_id"),
                    .files = Files(j)};
}

}  // namespace ostrel::channel::slack::api
