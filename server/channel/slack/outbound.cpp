// The sending half of the Slack adapter: posts (split when long), uploads,
// edits, deletions and reactions, and the rendering of outbound content as
// mrkdwn.

#include "lib/runtime/gotext.h"
#include "lib/runtime/utf8.h"
#include "server/channel/render.h"
#include "server/channel/slack/adapter.h"
#include "server/channel/slack/mrkdwn/mrkdwn.h"

namespace ostrel::channel::slack {
namespace {

Error InvalidID(std::string_view id) { return Error("invalid slack message_id " + Quote(id)); }

// A refused post; a rate limit the client did not wait out comes back with
// its wait attached (channel::RetryLater), for the caller to try later.
Error PostError(const Error& err) {
  if (const api::APIError* e = err.As<api::APIError>(); e != nullptr && e->retry_after.count() > 0) {
    return RetryLater(err, e->retry_after);
  }
  return err;
}

// The text of a message as Slack shows it. HTML (approval notices) is
// converted too: Slack would show its tags and entities as they are.
std::string FormatOutbound(const OutboundMessage& m) {
  if (!m.blocks.empty()) return RenderBlocks(m.blocks);
  if (m.body.empty()) return {};
  if (m.format == MessageFormat::kPlain) return m.body;
  if (m.format == MessageFormat::kHTML) return mrkdwn::FromHTML(m.body);
  return mrkdwn::Convert(m.body);
}

// An actions block of the link buttons; nullopt when there are none. Other
// buttons would report their presses to an endpoint the server does not
// have, so they are left out.
std::optional<api::BlockElement> ActionsBlock(const std::optional<InlineUI>& ui) {
  if (!ui) return std::nullopt;
  api::BlockElement block{.type = "actions", .block_id = "inline_actions"};
  for (size_t i = 0; i < ui->buttons.size(); ++i) {
    const InlineButton& b = ui->buttons[i];
    if (b.url.empty()) continue;
    block.elements.push_back(ToJson(api::ButtonElement{.text = {.type = "plain_text", .text = b.label, .emoji = true},
                                                       .action_id = "btn_" + std::to_string(i),
                                                       .url = b.url}));
  }
  if (block.elements.empty()) return std::nullopt;
  return block;
}

// The conversation a post went to, as Slack answered it: a post to a user
// id lands in the app's direct message with that user, and edits, deletions
// and reactions must name that conversation ("D…"), not the user.
std::string_view PostedTo(std::string_view requested, const api::Message& posted) {
  return posted.channel.empty() ? requested : std::string_view(posted.channel);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseMessageID(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = id.find(':', start);
    parts.push_back(id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::pair<std::string, std::string> out;
  if (parts.size() == 3) {
    out = {std::string(parts[1]), std::string(parts[2])};
  } else if (parts.size() == 2) {
    out = {std::string(parts[0]), std::string(parts[1])};
  } else {
    return std::nullopt;
  }
  if (out.first.empty() || out.second.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> SplitMessage(std::string_view text, size_t limit) {
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (rest.size() > limit) {
    size_t cut = limit;
    while (cut > 0 && !utf8::IsRuneStart(static_cast<unsigned char>(rest[cut]))) --cut;
    if (cut == 0) cut = limit;
    const std::string_view head = rest.substr(0, cut);
    size_t end = cut;
    for (std::string_view sep : {"\n\n", "\n", ". ", " "}) {
      const size_t at = head.rfind(sep);
      if (at != std::string_view::npos && at > 0) {
        end = at + sep.size();
        break;
      }
    }
    parts.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == ' ')) rest.remove_prefix(1);
  }
  if (!rest.empty()) parts.emplace_back(rest);
  return parts;
}

std::string RenderBlocks(const std::vector<ContentBlock>& blocks) {
  std::string out;
  for (const ContentBlock& b : blocks) {
    std::string r;
    if (b.type == kBlockCode) {
      r = "```" + b.language + "\n" + b.text + "\n```";
    } else if (b.type == kBlockText) {
      r = mrkdwn::Convert(b.text);
    } else if (b.type == kBlockTable) {
      r = "```\n" + RenderBlocksAsText({b}) + "\n```";
    } else if (!b.text.empty()) {
      r = mrkdwn::Convert(b.text);
    }
    if (r.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += r;
  }
  return out;
}

DeliveryReceipt Adapter::BuildReceipt(std::string_view channel, std::string_view ts) const {
  return DeliveryReceipt{.message_id = ts.empty() ? std::string() : "slack:" + std::string(channel) + ":" + std::string(ts),
                         .timestamp = options_.clock->Now(),
                         .channel = account_id_,
                         .account_id = account_id_,
                         .recipient = std::string(channel)};
}

Result<std::optional<DeliveryReceipt>> Adapter::Send(const Context& ctx, std::string_view recipient,
                                                    const OutboundMessage& message) {
  return SendMessage(ctx, recipient, "", message);
}

Result<std::optional<DeliveryReceipt>> Adapter::SendInThread(const Context& ctx, std::string_view recipient,
                                                            std::string_view thread_id,
                                                            const OutboundMessage& message) {
  return SendMessage(ctx, recipient, thread_id, message);
}

Result<std::optional<DeliveryReceipt>> Adapter::SendMessage(const Context& caller, std::string_view channel,
                                                           std::string_view thread, const OutboundMessage& message) {
  // A stopping adapter's sends end with its stop's bound.
  const StopGate::Bounded call = stop_.Bound(caller);
  const Context& ctx = call.ctx;
  if (!message.edit_id.empty()) {
    if (Status s = EditMessage(ctx, message.edit_id, message); !s) return Fail(s.error());
    DeliveryReceipt receipt = BuildReceipt(channel, "");
    receipt.message_id = message.edit_id;
    return std::optional<DeliveryReceipt>(std::move(receipt));
  }
  const std::string thread_ts(thread.empty() ? std::string_view(message.thread_id) : thread);
  const std::string text = FormatOutbound(message);

  if (!message.attachments.empty()) {
    int failures = 0;
    std::optional<Error> first;
    for (const OutAttachment& a : message.attachments) {
      if (a.data.empty()) continue;
      const std::string name = a.name.empty() ? "file" : a.name;
      if (Status s = client_.FilesUploadV2(ctx, channel, name, a.data); !s) {
        health_.MarkError(s.error());
        log_.Warn("Failed to upload file", {{"name", name}, {"error", s.error()}});
        ++failures;
        if (!first) first = s.error();
      }
    }
    if (text.empty()) {
      if (failures > 0) {
        return Fail(Error::WithCause("failed to upload " + std::to_string(failures) + "/" +
                                         std::to_string(message.attachments.size()) + " files: " + first->message(),
                                     *first));
      }
      health_.MarkMessageSent();
      return std::optional<DeliveryReceipt>(BuildReceipt(channel, ""));
    }
  }

  if (text.size() > kMaxMessageBytes) return SendSplit(ctx, channel, thread_ts, text, message);

  api::PostMessageParams params{.channel = std::string(channel), .text = text, .thread_ts = thread_ts, .mrkdwn = true};
  if (std::optional<api::BlockElement> actions = ActionsBlock(message.inline_ui)) params.blocks.push_back(*actions);
  Result<api::Message> posted = client_.PostMessage(ctx, params);
  if (!posted) {
    health_.MarkError(posted.error());
    return Fail(PostError(posted.error()));
  }
  health_.MarkMessageSent();
  return std::optional<DeliveryReceipt>(BuildReceipt(PostedTo(channel, *posted), posted->ts));
}

Result<std::optional<DeliveryReceipt>> Adapter::SendSplit(const Context& ctx, std::string_view channel,
                                                         std::string_view thread, const std::string& text,
                                                         const OutboundMessage& message) {
  std::optional<DeliveryReceipt> last;
  std::string thread_ts(thread);
  const std::vector<std::string> parts = SplitMessage(text);
  // The parts an earlier attempt posted are not posted again; the later
  // ones still reply to the first.
  const std::vector<std::string> done = message.parts != nullptr ? message.parts->Sent() : std::vector<std::string>();
  if (!done.empty()) {
    if (thread_ts.empty()) thread_ts = done.front();
    last = BuildReceipt(channel, done.back());
  }
  for (size_t i = done.size(); i < parts.size(); ++i) {
    Result<api::Message> posted = client_.PostMessage(
        ctx, {.channel = std::string(channel), .text = parts[i], .thread_ts = thread_ts, .mrkdwn = true});
    if (!posted) {
      health_.MarkError(posted.error());
      // The parts already posted stay, recorded in the message's part log:
      // a retry resumes after them.
      return Fail(PostError(posted.error()));
    }
    health_.MarkMessageSent();
    if (thread_ts.empty()) thread_ts = posted->ts;  // later parts reply to the first
    if (message.parts != nullptr) message.parts->Record(posted->ts);
    last = BuildReceipt(PostedTo(channel, *posted), posted->ts);
  }
  return last;
}

Status Adapter::EditMessage(const Context& ctx, std::string_view message_id, const OutboundMessage& message) {
  auto id = ParseMessageID(message_id);
  if (!id) return Fail(InvalidID(message_id));
  return client_.UpdateMessage(ctx, {.channel = id->first, .ts = id->second, .text = FormatOutbound(message)});
}

Status Adapter::DeleteMessage(const Context& ctx, std::string_view message_id) {
  auto id = ParseMessageID(message_id);
  if (!id) return Fail(InvalidID(message_id));
  return client_.DeleteMessage(ctx, {.channel = id->first, .ts = id->second});
}

Status Adapter::React(const Context& ctx, std::string_view message_id, std::string_view emoji) {
  auto id = ParseMessageID(message_id);
  if (!id) return Fail(InvalidID(message_id));
  return client_.AddReaction(ctx, {.channel = id->first, .name = std::string(emoji), .timestamp = id->second});
}

}  // namespace ostrel::channel::slack
