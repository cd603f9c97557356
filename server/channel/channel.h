#pragma once

// The messaging-channel adapter interface and the records that cross it.
//
// Every channel the server talks through (one adapter per Slack or Telegram
// account, and the "web" and "cli" stubs) implements `Channel`: it declares
// what it can do (`Capabilities`), reports its health, sends
// `OutboundMessage`s to a recipient and, while started, hands every inbound
// message to an `EnvelopeHandler` as an `Envelope`. Adapters are found by
// name in the `Registry` (registry.h); each keeps a `HealthTracker`
// (health.h).
//
// The records are plain values. Their JSON forms (ToJson) use the keys the
// API and the delivery outbox store; ContentBlock's form is a stored format
// and reads back with ContentBlockFromJson. Channel implementations are
// called from many tasks at once and must be safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/persona/persona.h"

namespace ostrel::channel {

using TimePoint = std::chrono::system_clock::time_point;
using Metadata = std::map<std::string, std::string>;

// The kind of conversation an inbound message came from.
using ChatType = std::string;
inline constexpr std::string_view kChatDirect = "direct";
inline constexpr std::string_view kChatGroup = "group";
inline constexpr std::string_view kChatChannel = "channel";

// The kind of content of an inbound message or attachment.
using ContentType = std::string;
inline constexpr std::string_view kContentText = "text";
inline constexpr std::string_view kContentImage = "image";
inline constexpr std::string_view kContentVideo = "video";
inline constexpr std::string_view kContentAudio = "audio";
inline constexpr std::string_view kContentDocument = "document";
inline constexpr std::string_view kContentLocation = "location";

// The kind of a content block; any other value renders as a text block.
using BlockType = std::string;
inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockCode = "code";
inline constexpr std::string_view kBlockImage = "image";
inline constexpr std::string_view kBlockFile = "file";
inline constexpr std::string_view kBlockVideo = "video";
inline constexpr std::string_view kBlockAudio = "audio";
inline constexpr std::string_view kBlockTable = "table";
inline constexpr std::string_view kBlockButtons = "buttons";
inline constexpr std::string_view kBlockCard = "card";

// How the body of an outbound message is written. Unset and kMarkdown are
// Markdown, converted by each adapter to its platform's markup; kHTML is
// HTML. Value 1 is part of the numbering but nothing produces it.
enum class MessageFormat : int {
  kUnset = 0,
  kPlain = 1,
  kMarkdown = 2,
  kHTML = 3,
};

// A file that came with an inbound message.
struct Attachment {
  ContentType type;
  std::string url;
  std::string mime_type;
  int64_t size = 0;
  std::string name;
  std::string data;  // bytes held in memory; never part of the JSON form
  Metadata metadata;  // the Telegram adapter keeps the platform's "file_id" here
  bool operator==(const Attachment&) const = default;
};

// One inbound message in channel-neutral form.
struct Envelope {
  std::string id;
  TimePoint timestamp{};
  // The registry name of the adapter that received it; for Slack and
  // Telegram the account id ("telegram:main").
  std::string channel_name;
  std::string sender_id;
  std::string sender_name;
  std::string recipient_id;  // the platform id of the bot that received it
  std::string body;
  // Adapter-specific keys ("chat_id", "thread_id"); a "session_key" entry
  // names the conversation explicitly.
  Metadata metadata;
  std::string idempotency_key;
  ContentType content_type;
  std::vector<Attachment> attachments;
  std::string reply_to;
  std::string thread_id;
  ChatType chat_type;
  std::string account_id;  // the adapters set it equal to channel_name
  std::string raw_payload;  // bytes; left empty by the adapters of this server
  std::optional<persona::Context> persona;  // left absent by the adapters
  bool operator==(const Envelope&) const = default;
};

// The sink of inbound messages an adapter is given when it starts.
using EnvelopeHandler = std::function<Status(const Context& ctx, const Envelope& envelope)>;

// A button inside a content block.
struct Action {
  std::string label;
  std::string id;
  std::string url;
  std::string style;
  bool operator==(const Action&) const = default;
};

// One block of rich content.
struct ContentBlock {
  BlockType type;
  std::string text;
  std::string language;  // of a code block
  std::string url;
  std::string alt;  // of an image
  std::string mime_type;
  std::vector<Action> actions;
  std::vector<ContentBlock> items;  // nested blocks of a card
  std::vector<std::string> columns;  // table header
  std::vector<std::vector<std::string>> rows;  // table cells
  bool operator==(const ContentBlock&) const = default;
};

// A file to send.
struct OutAttachment {
  ContentType type;
  std::string data;  // bytes; never part of the JSON form
  std::string url;
  std::string mime_type;
  std::string name;
  int64_t size = 0;
  bool operator==(const OutAttachment&) const = default;
};

// A button under an outbound message. `id` is what the platform reports back
// when the button is pressed ("esc:approve:<id>", "retry:<run id>").
struct InlineButton {
  std::string label;
  std::string id;
  std::string url;    // a link button
  std::string style;  // "primary", "danger" or empty
  bool operator==(const InlineButton&) const = default;
};

struct InlineUI {
  std::vector<InlineButton> buttons;
  bool operator==(const InlineUI&) const = default;
};

// The parts of one message that a platform takes in several requests (a
// long text split in parts, one request per attachment). A sender that
// retries a message hands the adapter the record of its earlier attempts:
// the adapter skips the parts in Sent(), which arrived already, and calls
// Record with each part the platform accepts before it sends the next one,
// so that no part arrives twice, even after a crash between two parts.
class PartLog {
 public:
  virtual ~PartLog() = default;
  // The platform ids of the parts already delivered, in order.
  virtual std::vector<std::string> Sent() const = 0;
  virtual void Record(const std::string& part_id) = 0;
};

// One message to send.
struct OutboundMessage {
  std::string body;
  std::vector<ContentBlock> blocks;  // when present, rendered instead of the body
  std::vector<OutAttachment> attachments;
  std::string reply_to;
  std::string thread_id;
  MessageFormat format = MessageFormat::kUnset;
  std::optional<InlineUI> inline_ui;
  std::string edit_id;  // when set, replaces the text of that earlier message
  bool silent = false;
  PartLog* parts = nullptr;  // optional; the caller's, for the send's duration
  bool operator==(const OutboundMessage&) const = default;
};

// The result of a successful send.
struct DeliveryReceipt {
  // The platform's id of the sent message in the adapter's form (Slack
  // "slack:<channel>:<ts>", Telegram the decimal message id).
  std::string message_id;
  TimePoint timestamp{};  // when the adapter finished sending
  std::string channel;    // the adapter's registry name
  std::string account_id;
  std::string recipient;
  bool operator==(const DeliveryReceipt&) const = default;
};

// Records of the optional directory listings an adapter may offer.
struct Peer {
  std::string id;
  std::string name;
  std::string username;
  bool online = false;
  bool operator==(const Peer&) const = default;
};
struct Group {
  std::string id;
  std::string name;
  int member_count = 0;
  bool operator==(const Group&) const = default;
};

// What an adapter can do; fixed for the adapter's life.
struct Capabilities {
  bool text = false;
  bool images = false;
  bool audio = false;
  bool video = false;
  bool files = false;
  bool location = false;
  bool threads = false;
  bool reactions = false;
  bool edits = false;
  bool deletes = false;
  bool buttons = false;
  bool polls = false;
  bool streaming = false;
  bool typing = false;
  bool read_receipts = false;
  bool voice_messages = false;
  bool voice_calls = false;
  std::string rich_text_format;  // the platform markup: "mrkdwn", "html", "markdown" or empty
  int max_message_len = 0;
  int64_t max_file_size = 0;
  bool multi_account = false;

  // Whether the adapter can show rich blocks: images, buttons or files.
  bool SupportsBlocks() const { return images || buttons || files; }
  bool operator==(const Capabilities&) const = default;
};

struct ChannelStats {
  int64_t messages_received = 0;
  int64_t messages_sent = 0;
  int64_t errors_total = 0;
  int64_t reconnections = 0;
  double uptime_seconds = 0;
  bool operator==(const ChannelStats&) const = default;
};

// A snapshot of an adapter's health.
struct HealthStatus {
  bool connected = false;
  std::optional<TimePoint> last_connected;
  std::optional<TimePoint> last_disconnect;
  std::optional<TimePoint> last_message;
  std::optional<Error> last_error;  // never part of the JSON form
  std::string last_error_str;       // its message
  int64_t reconnect_count = 0;
  std::optional<ChannelStats> stats;
};

// One messaging channel.
class Channel {
 public:
  virtual ~Channel() = default;

  // Fixed for the adapter's life.
  virtual channel::Capabilities Capabilities() const = 0;
  // The adapter's tracker status.
  virtual HealthStatus Health() const = 0;
  // The registry name: the account id for Slack and Telegram adapters, "cli"
  // and "web" for the stubs. Non-empty and fixed for the adapter's life.
  virtual std::string Name() const = 0;
  // Sends one message to `recipient` in the platform's terms (Telegram: the
  // decimal chat id; Slack: a channel or user id). Nullopt without an error
  // when there was nothing to send.
  [[nodiscard]] virtual Result<std::optional<DeliveryReceipt>> Send(const Context& ctx,
                                                                   std::string_view recipient,
                                                                   const OutboundMessage& message) = 0;
  // Shows a typing indicator where the platform has one; otherwise succeeds
  // doing nothing.
  [[nodiscard]] virtual Status SendTyping(const Context& ctx, std::string_view recipient) = 0;
  // Connects and receives, passing every inbound message to `handler`, until
  // `ctx` ends or Stop is called. Fails when the adapter cannot start; after
  // an orderly stop returns success or the context's error.
  [[nodiscard]] virtual Status Start(const Context& ctx, EnvelopeHandler handler) = 0;
  // Ends a running adapter.
  [[nodiscard]] virtual Status Stop(const Context& ctx) = 0;
};

// A channel that can answer inside a platform thread.
class ThreadingChannel : public Channel {
 public:
  [[nodiscard]] virtual Result<std::optional<DeliveryReceipt>> SendInThread(
      const Context& ctx, std::string_view recipient, std::string_view thread_id,
      const OutboundMessage& message) = 0;
};

// A send the platform asked to hold off for a while (a rate limit): the
// adapter fails at once instead of waiting out a long pause, so that the
// caller can send to other destinations and try this one after `retry_after`.
struct RetryLaterDetail final : ErrorDetail {
  explicit RetryLaterDetail(std::chrono::nanoseconds retry_after) : retry_after(retry_after) {}
  std::chrono::nanoseconds retry_after;
};
// `cause` with the detail attached; its text is the cause's.
Error RetryLater(const Error& cause, std::chrono::nanoseconds retry_after);
// The wait `err` asks for; zero when it carries none.
std::chrono::nanoseconds RetryAfter(const Error& err);

// An adapter's Start failed on its own settings (no webhook address, one the
// server does not serve): trying again changes nothing until they change.
inline constexpr Sentinel kErrNotConfigured{"channel not configured"};

// The part of an account id before its first ":" (the whole id without one):
// "telegram" for "telegram:main".
std::string_view ChannelType(std::string_view account_id);

// JSON forms: keys as the records list them ("channel_name", "sender_id",
// ...), every key left out when empty, zero, false or absent, except
// Envelope's "id", "timestamp", "channel_name", "sender_id" and "body",
// ContentBlock's "type", Attachment's and OutAttachment's "type",
// InlineButton's and Action's "label", DeliveryReceipt's "message_id",
// "timestamp", "channel" and "recipient", Peer's and Group's "id" and
// "name", Capabilities' "text", HealthStatus's "connected" and every field
// of ChannelStats. Times are RFC 3339 with nanoseconds in UTC; byte fields
// are base64 (Envelope's raw payload) or left out (attachment data).
nlohmann::ordered_json ToJson(const Attachment& v);
nlohmann::ordered_json ToJson(const Envelope& v);
nlohmann::ordered_json ToJson(const Action& v);
nlohmann::ordered_json ToJson(const ContentBlock& v);
nlohmann::ordered_json ToJson(const OutAttachment& v);
nlohmann::ordered_json ToJson(const InlineButton& v);
nlohmann::ordered_json ToJson(const InlineUI& v);
nlohmann::ordered_json ToJson(const OutboundMessage& v);
nlohmann::ordered_json ToJson(const DeliveryReceipt& v);
nlohmann::ordered_json ToJson(const Peer& v);
nlohmann::ordered_json ToJson(const Group& v);
nlohmann::ordered_json ToJson(const Capabilities& v);
nlohmann::ordered_json ToJson(const ChannelStats& v);
nlohmann::ordered_json ToJson(const HealthStatus& v);

// Reads a stored content block (the form ToJson writes). Unknown keys are
// ignored and null leaves a field empty; a value of the wrong type fails.
[[nodiscard]] Result<ContentBlock> ContentBlockFromJson(const nlohmann::json& json);

}  // namespace ostrel::channel
