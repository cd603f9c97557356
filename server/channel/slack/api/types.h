#pragma once

// The Slack Web API's records as the server uses them: the request records
// it posts (members in the API's order, optional members left out when
// empty, zero or false), the answers it reads and the inbound Events API
// payloads the adapter decodes. Decoding is lenient: a missing member, or
// one of the wrong type, leaves the field empty; unknown members are
// ignored. Plain values; the functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::channel::slack::api {

using Json = nlohmann::ordered_json;

// ---- Slack objects ----

struct TextObject {
  std::string type;
  std::string text;
  bool emoji = false;
};

// A Block Kit block. "elements" and "accessory" hold arbitrary elements
// (buttons among them) as JSON.
struct BlockElement {
  std::string type;
  std::string block_id;
  std::optional<TextObject> text;
  std::vector<TextObject> fields;
  std::vector<Json> elements;
  std::optional<Json> accessory;
};

struct ButtonElement {
  std::string type = "button";
  TextObject text;
  std::string action_id;
  std::string value;
  std::string url;
  std::string style;
};

struct File {
  std::string id;
  std::string name;
  std::string title;
  std::string mimetype;
  std::string filetype;
  int64_t size = 0;
  std::string url_private_download;
  std::string url_private;
  std::string permalink;
};

struct Message {
  std::string type;
  std::string subtype;
  std::string ts;
  std::string channel;
  std::string user;
  std::string bot_id;
  std::string text;
  std::string thread_ts;
  int64_t reply_count = 0;
  std::vector<File> files;
  std::string client_msg_id;
};

struct ConversationTopic {
  std::string value;
};

struct Conversation {
  std::string id;
  std::string name;
  bool is_channel = false;
  bool is_group = false;
  bool is_im = false;
  bool is_mpim = false;
  bool is_private = false;
  bool is_archived = false;
  bool is_member = false;
  int64_t num_members = 0;
  ConversationTopic topic;
  ConversationTopic purpose;
  std::string user;
};

struct UserProfile {
  std::string display_name;
  std::string real_name;
  std::string image_48;
  std::string status_text;
  std::string status_emoji;
  int64_t status_expiration = 0;
};

struct User {
  std::string id;
  std::string name;
  std::string real_name;
  bool is_bot = false;
  bool is_admin = false;
  bool is_owner = false;
  bool deleted = false;
  UserProfile profile;
};

struct CursorMetadata {
  std::string next_cursor;
};

// ---- Requests ----

struct PostMessageParams {
  std::string channel;
  std::string text;
  std::vector<BlockElement> blocks;
  std::string thread_ts;
  bool mrkdwn = false;
  bool unfurl_links = false;
  bool unfurl_media = false;
};

struct UpdateMessageParams {
  std::string channel;
  std::string ts;
  std::string text;
  std::vector<BlockElement> blocks;
};

struct DeleteMessageParams {
  std::string channel;
  std::string ts;
};

struct ReactionParams {
  std::string channel;
  std::string name;       // an emoji name such as "eyes"
  std::string timestamp;  // the message ts
};

struct ConversationsListParams {
  std::string types;  // comma-separated conversation types
  std::string cursor;
  int64_t limit = 0;
  bool exclude_archived = false;
};

struct UsersListParams {
  std::string cursor;
  int64_t limit = 0;
};

// ---- Answers ----

struct AuthTestResponse {
  std::string team_id;
  std::string team;
  std::string user_id;
  std::string user;
  std::string bot_id;
};

struct ConversationsListResult {
  std::vector<Conversation> channels;
  CursorMetadata response_metadata;
};

struct UsersListResult {
  std::vector<User> members;
  CursorMetadata response_metadata;
};

// ---- Inbound payloads ----

// An Events API callback. `event` is the inner event's raw JSON text, empty
// when absent.
struct EventCallback {
  std::string token;
  std::string team_id;
  std::string type;
  std::string challenge;
  std::string event_id;
  int64_t event_time = 0;
  std::string event;
};

struct InnerEvent {
  std::string type;
  std::string subtype;
  std::string user;
  std::string channel;
  std::string text;
  std::string ts;
  std::string thread_ts;
  std::string channel_type;
  std::string event_ts;
  std::string client_msg_id;
  std::string bot_id;
  std::vector<File> files;
};

// Encoders: the API's members in order, optional ones left out when empty.
Json ToJson(const TextObject& v);
Json ToJson(const BlockElement& v);
Json ToJson(const ButtonElement& v);
Json ToJson(const PostMessageParams& v);
Json ToJson(const UpdateMessageParams& v);
Json ToJson(const DeleteMessageParams& v);
Json ToJson(const ReactionParams& v);
Json ToJson(const ConversationsListParams& v);
Json ToJson(const UsersListParams& v);

// Decoders of answers and payloads; never fail (see the file comment).
File DecodeFile(const nlohmann::json& j);
Message DecodeMessage(const nlohmann::json& j);
Conversation DecodeConversation(const nlohmann::json& j);
User DecodeUser(const nlohmann::json& j);
AuthTestResponse DecodeAuthTest(const nlohmann::json& j);
ConversationsListResult DecodeConversationsList(const nlohmann::json& j);
UsersListResult DecodeUsersList(const nlohmann::json& j);
// Nullopt when the text is not a JSON object.
std::optional<EventCallback> DecodeEventCallback(std::string_view body);
std::optional<InnerEvent> DecodeInnerEvent(std::string_view body);

}  // namespace ostrel::channel::slack::api
