// The sending half of the Telegram adapter: Send with its text, media and
// edit paths.

#include <charconv>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"
#include "server/channel/telegram/adapter.h"
#include "server/channel/telegram/html.h"

namespace ostrel::channel::telegram {
namespace {

// SendMedia applies this in bytes, so a caption of two-byte letters holds at most 512 of them.
constexpr size_t kMaxCaptionBytes = 1024;

// Accepts a string only if all of it is one number in range: "-100" parses, while "", "12a", " 5"
// and "+5" give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "tg:<chat>:<message>" ids of inbound envelopes give their third part;
// anything else is read whole. 0 when it is no number.
int64_t ParseMessageID(std::string_view text) {
  std::string_view number = text;
  if (size_t a = text.find(':'); a != std::string_view::npos) {
    const size_t b = text.find(':', a + 1);
    // Exactly two colons are needed. "tg:5:77" gives "77"; with one colon or three the whole text
    // is tried, which is no number and ends as 0.
    if (b != std::string_view::npos && text.find(':', b + 1) == std::string_view::npos) number = text.substr(b + 1);
  }
  return ParseInt(number).value_or(0);
}

// Puts all buttons in a single row. Without buttons it returns nullopt, so no markup is set on the
// message.
std::optional<api::InlineKeyboardMarkup> Keyboard(const std::optional<InlineUI>& ui) {
  if (!ui || ui->buttons.empty()) return std::nullopt;
  std::vector<api::InlineKeyboardButton> row;
  for (const InlineButton& b : ui->buttons) {
    api::InlineKeyboardButton button{.text = b.label};
    // A button either opens a link or reports its id back, never both; the URL wins when it is
    // set.
    if (!b.url.empty()) {
      button.url = b.url;
    } else {
      button.callback_data = b.id;
    }
    row.push_back(std::move(button));
  }
  return api::InlineKeyboardMarkup{.inline_keyboard = {std::move(row)}};
}

// An HTML body is passed on as it is; a body in another format is read as Markdown.
std::string BodyHTML(const OutboundMessage& m) {
  return m.format == MessageFormat::kHTML ? m.body : MarkdownToHTML(m.body);
}

}  // namespace

// The timestamp is the adapter's clock at the time of the call, not a date taken from Telegram's
// reply.
DeliveryReceipt Adapter::BuildReceipt(int64_t chat_id, int64_t message_id) const {
  return DeliveryReceipt{.message_id = std::to_string(message_id),
                         .timestamp = options_.clock->Now(),
                         .channel = account_id_,
                         .account_id = account_id_,
                         .recipient = std::to_string(chat_id)};
}

// Notes the failure in the health state and, when Telegram names a wait, does two things with it:
// pauses this chat's bucket, so that its refill stops, and returns an error carrying the same
// delay for the caller's retry. Other errors come back unchanged.
Error Adapter::HandleSendError(int64_t chat_id, const Error& err) {
  health_.MarkError(err);
  if (const api::APIError* api = err.As<api::APIError>(); api != nullptr && api->retry_after > 0) {
    limiter_.Backoff(chat_id, std::chrono::seconds(api->retry_after));
    return RetryLater(err, std::chrono::seconds(api->retry_after));
  }
  return err;
}

// Checks the recipient, waits for the rate limiter, then takes the first path that applies: edit,
// attachments, blocks, body. An edit id therefore wins over attachments, and blocks win over the
// body. Success with an empty optional means that there was nothing to send.
Result<std::optional<DeliveryReceipt>> Adapter::Send(const Context& caller, std::string_view recipient,
                                                    const OutboundMessage& message) {
  // A stopping adapter's sends end with its stop's bound.
  const StopGate::Bounded call = stop_.Bound(caller);
  // A reference into `call`, which has to stay alive until the send returns. The steps below use
  // this context and not the caller's, or they would miss the stop's bound.
  const Context& ctx = call.ctx;
  std::optional<int64_t> chat_id = ParseInt(recipient);
  if (!chat_id) {
    return Fail(Error("invalid telegram chat_id " + Quote(recipient) + ": strconv.ParseInt: parsing " +
                      Quote(recipient) + ": invalid syntax"));
  }
  // Telegram gives groups negative chat ids, so the sign is enough to choose the bucket type. One
  // wait covers the whole call, however many parts follow.
  if (Status s = limiter_.Wait(ctx, *chat_id, *chat_id < 0 ? "group" : "private"); !s) {
    return Fail(Wrap(s.error(), "rate limit"));
  }
  const std::optional<api::InlineKeyboardMarkup> keyboard = Keyboard(message.inline_ui);
  std::optional<int64_t> thread;
  // A thread id that is no number leaves this empty, and the message goes out without a thread.
  if (!message.thread_id.empty()) thread = ParseInt(message.thread_id);

  if (!message.edit_id.empty()) return EditMessage(ctx, *chat_id, message, keyboard);
  if (!message.attachments.empty()) return SendMedia(ctx, *chat_id, message, keyboard, thread);
  if (!message.blocks.empty()) return SendText(ctx, *chat_id, RenderBlocks(message.blocks), message, keyboard, thread);
  if (message.body.empty()) return std::optional<DeliveryReceipt>();
  return SendText(ctx, *chat_id, BodyHTML(message), message, keyboard, thread);
}

// Sends the parts in order and can go on where an earlier attempt broke off. The recorded ids are
// matched to parts by count alone, so a retry has to bring the same text and limit: with two ids
// recorded, sending starts at parts[2].
Result<std::optional<DeliveryReceipt>> Adapter::SendText(const Context& ctx, int64_t chat_id, const std::string& html,
                                                        const OutboundMessage& message,
                                                        const std::optional<api::InlineKeyboardMarkup>& keyboard,
                                                        const std::optional<int64_t>& thread) {
  const std::vector<std::string> parts = SplitMessage(html, kMaxMessageBytes);
  if (parts.empty()) return std::optional<DeliveryReceipt>();
  const int64_t reply_to = ParseMessageID(message.reply_to);
  // The parts an earlier attempt delivered are not sent again.
  const std::vector<std::string> done = message.parts != nullptr ? message.parts->Sent() : std::vector<std::string>();
  // Starts from the last recorded id, so that a retry with nothing left to send still returns a
  // receipt for the final part.
  int64_t last_id = done.empty() ? 0 : ParseInt(done.back()).value_or(0);
  for (size_t i = done.size(); i < parts.size(); ++i) {
    api::SendMessageParams p{.chat_id = chat_id,
                             .text = parts[i],
                             .message_thread_id = thread,
                             .parse_mode = "HTML",
                             .disable_notification = message.silent};
    // Only the first part is a reply; the parts after it simply follow.
    if (i == 0 && reply_to > 0) p.reply_parameters = api::ReplyParameters{.message_id = reply_to};
    // The buttons belong under the end of the text, so earlier parts carry none.
    if (i + 1 == parts.size()) p.reply_markup = keyboard;
    Result<api::Message> sent = client_.SendMessage(ctx, p);
    if (!sent) return Fail(HandleSendError(chat_id, sent.error()));
    health_.MarkMessageSent();
    last_id = sent->message_id;
    // Recorded right after each success. Were it done after the loop, a failure at a later part
    // would make the retry repeat those already delivered.
    if (message.parts != nullptr) message.parts->Record(std::to_string(last_id));
  }
  return std::optional<DeliveryReceipt>(BuildReceipt(chat_id, last_id));
}

// Sends one message per attachment that has a URL, with the same resume by count as SendText. The
// caption is the body as written, cut to size but not converted to HTML.
Result<std::optional<DeliveryReceipt>> Adapter::SendMedia(const Context& ctx, int64_t chat_id,
                                                         const OutboundMessage& message,
                                                         const std::optional<api::InlineKeyboardMarkup>& keyboard,
                                                         const std::optional<int64_t>& thread) {
  const std::string caption(utf8::TruncateBytes(message.body, kMaxCaptionBytes));
  // Each attachment is a part; those an earlier attempt delivered are
  // skipped.
  const std::vector<std::string> done = message.parts != nullptr ? message.parts->Sent() : std::vector<std::string>();
  // The keyboard goes with the first attachment sent. If an earlier attempt delivered one, it has
  // carried the keyboard already.
  bool keyboard_sent = !done.empty();
  std::optional<int64_t> last_id;
  if (!done.empty()) last_id = ParseInt(done.back());
  size_t index = 0;
  for (const OutAttachment& a : message.attachments) {
    if (a.url.empty()) continue;  // bytes are never uploaded
    // Counts only attachments with a URL, as those are the ones recorded. For one without a URL,
    // then A and B, with one id recorded, A is skipped and B is sent.
    if (index++ < done.size()) continue;
    api::SendMediaParams p{.chat_id = chat_id,
                           .media = a.url,
                           .caption = caption,
                           .message_thread_id = thread,
                           .disable_notification = message.silent};
    if (!keyboard_sent) {
      p.reply_markup = keyboard;
      keyboard_sent = true;
    }
    const std::string mime = AsciiLower(a.mime_type);
    // The first match wins, so the two voice types stand before the general audio test:
    // "audio/ogg" goes out as voice, "audio/mpeg" as audio. Unknown or empty types go as
    // documents.
    Result<api::Message> sent = mime.starts_with("image/")                    ? client_.SendPhoto(ctx, p)
                                : mime.starts_with("video/")                  ? client_.SendVideo(ctx, p)
                                : mime == "audio/ogg" || mime == "audio/opus" ? client_.SendVoice(ctx, p)
                                : mime.starts_with("audio/")                  ? client_.SendAudio(ctx, p)
                                                                              : client_.SendDocument(ctx, p);
    if (!sent) return Fail(HandleSendError(chat_id, sent.error()));
    health_.MarkMessageSent();
    last_id = sent->message_id;
    if (message.parts != nullptr) message.parts->Record(std::to_string(*last_id));
  }
  // No attachment had a URL: nothing was sent, and that counts as success without a receipt.
  if (!last_id) return std::optional<DeliveryReceipt>();
  return std::optional<DeliveryReceipt>(BuildReceipt(chat_id, *last_id));
}

// Replaces the text and keyboard of one existing message. The new text goes out in a single call
// and isn't split, since an edit can't add messages.
Result<std::optional<DeliveryReceipt>> Adapter::EditMessage(const Context& ctx, int64_t chat_id,
                                                           const OutboundMessage& message,
                                                           const std::optional<api::InlineKeyboardMarkup>& keyboard) {
  const int64_t message_id = ParseMessageID(message.edit_id);
  // ParseMessageID gives 0 for text that is no number, so this one test covers malformed ids as
  // well as zero and negative ones.
  if (message_id <= 0) return Fail(Error("invalid edit message_id " + Quote(message.edit_id)));
  const std::string text = message.blocks.empty() ? BodyHTML(message) : RenderBlocks(message.blocks);
  Result<api::Message> edited = client_.EditMessageText(ctx, {.chat_id = chat_id,
                                                              .message_id = message_id,
                                                              .text = text,
                                                              .parse_mode = "HTML",
                                                              .reply_markup = keyboard});
  if (!edited) return Fail(edited.error());
  return std::optional<DeliveryReceipt>(BuildReceipt(chat_id, edited->message_id));
}

}  // namespace ostrel::channel::telegram
