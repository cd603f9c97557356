#pragma once

// The Telegram Bot API's records as the server uses them: the request
// parameters it sends (encoded with their members in the API's order,
// optional members left out when empty) and the reply and update objects it
// reads, reduced to the members the server looks at (other members are
// ignored). Plain values; the functions are pure.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::channel::telegram::api {

// ---- Requests ----

struct ReplyParameters {
  int64_t message_id = 0;
  std::optional<int64_t> chat_id;
};

struct InlineKeyboardButton {
  std::string text;
  std::string url;            // optional
  std::string callback_data;  // optional
};

struct InlineKeyboardMarkup {
  std::vector<std::vector<InlineKeyboardButton>> inline_keyboard;
};

struct SendMessageParams {
  int64_t chat_id = 0;
  std::string text;
  // Sent whenever given, 0 included.
  std::optional<int64_t> message_thread_id;
  std::string parse_mode;
  bool disable_notification = false;
  std::optional<ReplyParameters> reply_parameters;
  std::optional<InlineKeyboardMarkup> reply_markup;
};

// The parameters of sendPhoto, sendVideo, sendAudio, sendVoice and
// sendDocument: `media` is an HTTP URL or a file id, sent under the member
// the method names ("photo", "video", ...).
struct SendMediaParams {
  int64_t chat_id = 0;
  std::string media;
  std::string caption;
  std::optional<int64_t> message_thread_id;
  std::string parse_mode;
  bool disable_notification = false;
  std::optional<ReplyParameters> reply_parameters;
  std::optional<InlineKeyboardMarkup> reply_markup;
};

struct EditMessageTextParams {
  std::optional<int64_t> chat_id;
  std::optional<int64_t> message_id;
  std::string text;
  std::string parse_mode;
  std::optional<InlineKeyboardMarkup> reply_markup;
};

struct SetWebhookParams {
  std::string url;
  std::string secret_token;
  int max_connections = 0;
  std::vector<std::string> allowed_updates;
  bool drop_pending_updates = false;
};

struct AnswerCallbackQueryParams {
  std::string callback_query_id;
  std::string text;
  bool show_alert = false;
};

struct BotCommand {
  std::string command;
  std::string description;
};

nlohmann::ordered_json ToJson(const ReplyParameters& p);
nlohmann::ordered_json ToJson(const InlineKeyboardMarkup& m);
nlohmann::ordered_json ToJson(const SendMessageParams& p);
// `member` is the media member's name ("photo", "video", ...).
nlohmann::ordered_json ToJson(const SendMediaParams& p, const char* member);
nlohmann::ordered_json ToJson(const EditMessageTextParams& p);
nlohmann::ordered_json ToJson(const SetWebhookParams& p);
nlohmann::ordered_json ToJson(const AnswerCallbackQueryParams& p);
nlohmann::ordered_json ToJson(const BotCommand& c);

// ---- Replies and updates ----

struct User {
  int64_t id = 0;
  bool is_bot = false;
  std::string first_name;
  std::string last_name;
  std::string username;
  std::string language_code;
};

// True for the two kinds of group chat, "group" and "supergroup".
inline bool IsGroupChat(std::string_view chat_type) { return chat_type == "group" || chat_type == "supergroup"; }

struct Chat {
  int64_t id = 0;
  std::string type;  // "private", "group", "supergroup" or "channel"
  std::string title;
  std::string username;
  bool is_forum = false;
};

struct MessageEntity {
  std::string type;
  int64_t offset = 0;  // UTF-16 code units
  int64_t length = 0;
  std::string url;
  std::optional<User> user;
  std::string language;
};

struct PhotoSize {
  std::string file_id;
  std::string file_unique_id;
  int64_t width = 0;
  int64_t height = 0;
  int64_t file_size = 0;
};

// Document, audio, video, voice, video note and sticker, with the members
// any of them has.
struct FileObject {
  std::string file_id;
  std::string file_unique_id;
  std::string file_name;
  std::string mime_type;
  int64_t file_size = 0;
  int64_t duration = 0;
  int64_t width = 0;
  int64_t height = 0;
};

struct Location {
  double longitude = 0;
  double latitude = 0;
};

struct Message {
  int64_t message_id = 0;
  std::optional<User> from;
  std::optional<Chat> sender_chat;
  int64_t date = 0;  // Unix seconds
  Chat chat;
  int64_t message_thread_id = 0;
  std::shared_ptr<const Message> reply_to_message;
  std::string text;
  std::vector<MessageEntity> entities;
  std::string caption;
  std::vector<MessageEntity> caption_entities;
  std::vector<PhotoSize> photo;
  std::optional<FileObject> document;
  std::optional<FileObject> audio;
  std::optional<FileObject> video;
  std::optional<FileObject> voice;
  std::optional<FileObject> video_note;
  bool has_contact = false;
  std::optional<Location> location;
  std::optional<FileObject> sticker;
  std::vector<User> new_chat_members;
  std::optional<User> left_chat_member;
  int64_t migrate_to_chat_id = 0;
};

struct CallbackQuery {
  std::string id;
  User from;
  std::shared_ptr<const Message> message;
  std::string chat_instance;
  std::string data;
  std::string inline_message_id;
};

struct ChatMember {
  std::string status;
  User user;
};

struct ChatMemberUpdated {
  Chat chat;
  User from;
  int64_t date = 0;
  ChatMember old_chat_member;
  ChatMember new_chat_member;
};

struct Update {
  int64_t update_id = 0;
  std::optional<Message> message;
  std::optional<Message> edited_message;
  std::optional<Message> channel_post;
  std::optional<CallbackQuery> callback_query;
  std::optional<ChatMemberUpdated> my_chat_member;
};

struct WebhookInfo {
  std::string url;
  bool has_custom_certificate = false;
  int64_t pending_update_count = 0;
  int64_t last_error_date = 0;
  std::string last_error_message;
  int64_t max_connections = 0;
  std::vector<std::string> allowed_updates;
  std::string ip_address;
};

// The decoders: a value that is not an object, or a member of the wrong
// type, is an error (the decoder's message); null and absent members stay
// empty.
[[nodiscard]] Result<User> DecodeUser(const nlohmann::json& j);
[[nodiscard]] Result<Message> DecodeMessage(const nlohmann::json& j);
[[nodiscard]] Result<Update> DecodeUpdate(const nlohmann::json& j);
[[nodiscard]] Result<WebhookInfo> DecodeWebhookInfo(const nlohmann::json& j);

// The API's encodings of the two records it hands on: User ("id", "is_bot",
// "first_name", then "last_name", "username", "language_code" left out when
// empty) and WebhookInfo ("url", "has_custom_certificate",
// "pending_update_count", then the last five left out when empty).
nlohmann::ordered_json ToJson(const User& u);
nlohmann::ordered_json ToJson(const WebhookInfo& w);

}  // namespace ostrel::channel::telegram::api
