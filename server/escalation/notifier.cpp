/*
 * Builds the HTML messages that ask for a decision on an escalation and later show its outcome,
 * and sends them through the channel adapter the escalation names. Notify returns the id of the
 * sent message; NotifyResolution needs that id in notify_message_id to edit the same message. Free
 * text is escaped as it enters a message, and cuts are made before escaping so that no HTML entity
 * is split.
 */
#include "server/escalation/notifier.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <format>
#include <memory>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"
#include "server/channel/registry.h"

namespace ostrel::escalation {
namespace {

using namespace std::chrono_literals;

// The first `max` code points and "..." when `s` has more.
std::string Cut(std::string_view s, size_t max) {
  // The limit excludes the dots: a cut result has max + 3 code points.
  if (utf8::CodePointCount(s) <= max) return std::string(s);
  return std::string(utf8::TruncateCodePoints(s, max)) + "...";
}

// The time left until `until`, rounded to the nearest second, never below 0.
std::string Remaining(TimePoint until, TimePoint now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
  if (left <= 0ms) return FormatDuration(0s);
  // Rounds to nearest, so 89.6s shows as 90s and 400ms as 0s.
  return FormatDuration(std::chrono::round<std::chrono::seconds>(left));
}

// "02 Jan 06 15:04 MST" in the server's local zone.
std::string LocalRFC822(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // Fills a local buffer, unlike localtime, whose shared one other threads could overwrite. A time
  // that can't be converted gives an empty string.
  if (localtime_r(&secs, &local) == nullptr) return {};
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%d %b %y %H:%M %Z", &local);
  return std::string(buf, n);
}

}  // namespace

std::string ApprovalText(const Escalation& e, TimePoint now) {
  // Every level other than "critical" is shown as High.
  const std::string risk = e.risk_level == "critical" ? "CRITICAL" : "High";
  std::string sender;
  // The sender line brings its own newline, so leaving it out for the owner or an unknown tier
  // leaves no blank line in the message.
  if (!e.persona_tier.empty() && e.persona_tier != "owner") {
    sender = "<b>Sender:</b> " + EscapeHTMLString(e.persona_tier);
    if (!e.persona_id.empty()) sender += " (" + EscapeHTMLString(Cut(e.persona_id, 12)) + ")";
    sender += "\n";
  }
  // Takes the raw summary and escapes it here, so the size measured below is that of the final
  // text: one "<" counts as the 4 bytes of "&lt;". Rounding before formatting sends halves up:
  // 0.125 gives 12.5 and shows 13%, where the format alone would give 12%.
  const auto text = [&](std::string_view args) {
    return std::format(
        "<b>Approval Required</b> [{} Risk]\n\n<b>Tool:</b> <code>{}</code>\n{}<b>Reason:</b> {}\n"
        "<b>Confidence:</b> {:.0f}%\n<b>Args:</b> {}\n\n<i>Expires in {}</i>",
        EscapeHTMLString(risk), EscapeHTMLString(e.tool_name), sender,
        EscapeHTMLString(Cut(e.reason, kNoticeReasonMax)), std::round(e.confidence * 100), EscapeHTMLString(args),
        Remaining(e.expires_at, now));
  };
  std::string whole = text(e.args_summary);
  if (whole.size() <= kNoticeMaxBytes) return whole;
  // The most code points of the summary that still fit, by bisection.
  size_t lo = 0, hi = utf8::CodePointCount(e.args_summary);
  // The limit is in bytes but cuts count code points, and escaping changes the size, so each
  // candidate is rendered in full. The text at hi is known not to fit; lo is the longest cut found
  // to fit, or 0. If 6 of 10 fit, mid goes 5, 7, 6 and the loop stops at lo = 6, hi = 7.
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (text(Cut(e.args_summary, mid)).size() <= kNoticeMaxBytes) lo = mid;
    else hi = mid;
  }
  return text(Cut(e.args_summary, lo));
}

std::string ResolutionText(const Escalation& e) {
  // Stays "?" for any status not matched below.
  std::string mark = "?";
  if (e.status == kStatusApproved) mark = "+";
  if (e.status == kStatusDenied) mark = "-";
  if (e.status == kStatusExpired) mark = "!";
  if (e.status == kStatusCancelled) mark = "x";
  const std::string by = e.resolved_by.empty() ? "" : " by " + EscapeHTMLString(e.resolved_by);
  const std::string at = e.resolved_at ? LocalRFC822(*e.resolved_at) : "";
  return std::format("<b>[{}] {}</b>{}\n\n<b>Tool:</b> <code>{}</code>\n<b>Reason:</b> {}\n<i>{}</i>", mark,
                     StatusLabel(e.status), by, EscapeHTMLString(e.tool_name), EscapeHTMLString(e.reason), at);
}

// Each button id joins a decision prefix to the escalation id, so a press identifies both.
channel::OutboundMessage ApprovalMessage(const Escalation& e, TimePoint now) {
  return channel::OutboundMessage{
      .body = ApprovalText(e, now),
      .format = channel::MessageFormat::kHTML,
      .inline_ui = channel::InlineUI{.buttons = {{.label = "Approve",
                                                  .id = std::string(kApproveButtonPrefix) + e.id,
                                                  .style = "primary"},
                                                 {.label = "Deny",
                                                  .id = std::string(kDenyButtonPrefix) + e.id,
                                                  .style = "danger"}}}};
}

Result<std::string> Notifier::Notify(const Context& ctx, const Escalation& e) {
  if (e.channel_name.empty() || e.recipient_id.empty()) {
    log_.Warn("no channel/recipient for notification, escalation visible in admin UI only",
              {{"escalation_id", e.id}});
    // Success with an empty id: having nowhere to send is not reported as a failure, unlike a
    // missing adapter below.
    return std::string();
  }
  // The shared pointer keeps the adapter alive during Send even if the registry drops it
  // meanwhile.
  std::shared_ptr<channel::Channel> adapter = registry_.Get(e.channel_name);
  if (adapter == nullptr) {
    // No running adapter (its start failed, or it is stopping): the owner
    // was not asked, which the request's notify error and the retries show.
    log_.Warn("channel not found for notification", {{"channel", e.channel_name}, {"escalation_id", e.id}});
    return Fail("channel not found: " + e.channel_name);
  }
  Result<std::optional<channel::DeliveryReceipt>> sent =
      adapter->Send(ctx, e.recipient_id, ApprovalMessage(e, clock_.Now()));
  if (!sent) {
    log_.Error("failed to send escalation notification",
               {{"error", sent.error()}, {"escalation_id", e.id}, {"channel", e.channel_name}});
    return Fail(sent.error());
  }
  // A send may succeed without a receipt; the id is then empty, and with an empty
  // notify_message_id NotifyResolution does nothing.
  return *sent ? (*sent)->message_id : std::string();
}

void Notifier::NotifyResolution(const Context& ctx, const Escalation& e) {
  // Without the id of an earlier message there is nothing to edit, and no new message is sent
  // instead.
  if (e.channel_name.empty() || e.recipient_id.empty() || e.notify_message_id.empty()) return;
  std::shared_ptr<channel::Channel> adapter = registry_.Get(e.channel_name);
  if (adapter == nullptr) return;
  Result<std::optional<channel::DeliveryReceipt>> sent =
      adapter->Send(ctx, e.recipient_id,
                    channel::OutboundMessage{.body = ResolutionText(e),
                                             .format = channel::MessageFormat::kHTML,
                                             .edit_id = e.notify_message_id});
  // A failed edit is only logged; the caller gets no result.
  if (!sent) {
    log_.Warn("failed to edit escalation notification with resolution",
              {{"escalation_id", e.id}, {"error", sent.error()}});
  }
}

}  // namespace ostrel::escalation
