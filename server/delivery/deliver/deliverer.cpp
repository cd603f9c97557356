/*
 * Delivers one run's result in a single pass: choose the text, find the channel adapter and
 * recipient, send, then log and publish the outcome. The early exits come before any adapter call,
 * so a task with nothing to send causes no typing indicator and no event. The send result alone
 * decides between the sent and failed events, and a null bus skips publishing without changing the
 * returned status.
 */
#include "server/delivery/deliver/deliverer.h"

#include <memory>
#include <string>
#include <utility>

#include "server/channel/registry.h"
#include "server/events/bus.h"
#include "lib/runtime/gotext.h"
#include "server/gateway/errcategory/errcategory.h"

namespace ostrel::delivery::deliver {

Deliverer::Deliverer(channel::Registry& registry, events::Bus* bus, log::Logger logger, errmsg::Picker pick)
    : registry_(registry), bus_(bus), log_(logger.Component("delivery")), pick_(std::move(pick)) {}

Status Deliverer::Deliver(const Context& ctx, const gateway::domain::Task* task, const std::optional<Error>& err) const {
  if (task == nullptr) return OkStatus();
  // Read before `err` is looked at, because a failed run may have produced partial output, which
  // FormatErrorMessage works into the error text.
  std::string output = task->OutputText();
  std::string body;
  bool retryable = false;
  if (err) {
    const gateway::errcategory::Classification c = gateway::errcategory::Classify(err);
    // Kept outside this block because the button is decided later, once the channel's capabilities
    // are known.
    retryable = c.retryable;
    body = errmsg::FormatErrorMessage(c.category, output, pick_);
    log_.Warn("delivering error message to user", {{"error", *err},
                                                   {"run_id", task->run_id},
                                                   {"category", std::string(c.category)},
                                                   {"retryable", c.retryable}});
  } else {
    // Only a successful run may end here. A failed run with no output goes on, as the user still
    // has to see the error text.
    if (output.empty()) return OkStatus();
    body = std::move(output);
  }

  const std::string& channel_name = task->message.channel;
  if (channel_name.empty()) return OkStatus();
  // The shared_ptr keeps the adapter alive until this method returns, even if the registry lets go
  // of it during the send.
  std::shared_ptr<channel::Channel> ch = registry_.Get(channel_name);
  // Unlike the empty cases around it, this one fails, since there is an answer that cannot go out.
  // It is logged but publishes no event.
  if (ch == nullptr) {
    log_.Warn("delivery skipped: channel not found", {{"channel", channel_name}, {"run_id", task->run_id}});
    return Fail("delivery: channel " + Quote(channel_name) + " not running");
  }
  // A named local, because `recipient` is bound by reference to what AnswerTo returns and that may
  // live inside this object.
  const gateway::domain::ReplyAddress reply = task->message.Reply();
  const std::string& recipient = reply.AnswerTo();
  if (recipient.empty()) {
    log_.Debug("delivery skipped: no origin_sender_id in metadata", {{"channel", channel_name}, {"run_id", task->run_id}});
    return OkStatus();
  }

  const channel::Capabilities caps = ch->Capabilities();
  channel::OutboundMessage message{.body = body, .thread_id = reply.thread_id};
  // All three conditions are needed. For run "run-7" the button id becomes "retry:run-7", which
  // ties a press to the run.
  if (err && retryable && caps.buttons) {
    message.inline_ui =
        channel::InlineUI{.buttons = {channel::InlineButton{.label = "Try again",
                                                            .id = std::string(kRetryPrefix) + task->run_id}}};
  }
  // The indicator is a courtesy: its failure is logged at debug level and the message is sent all
  // the same.
  if (caps.typing) {
    if (Status st = ch->SendTyping(ctx, recipient); !st) {
      log_.Debug("typing indicator failed", {{"channel", channel_name}, {"error", st.error()}});
    }
  }
  Result<std::optional<channel::DeliveryReceipt>> sent = ch->Send(ctx, recipient, message);
  if (!sent) {
    log_.Error("delivery failed",
               {{"channel", channel_name}, {"run_id", task->run_id}, {"recipient", recipient}, {"error", sent.error()}});
    // The event carries the adapter's own error text, while the returned status adds the
    // "delivery: send" context.
    if (bus_ != nullptr) {
      bus_->Publish(ctx, events::Event{.type = events::kDeliveryFailed,
                                       .session_id = task->message.session_key,
                                       .run_id = task->run_id,
                                       .payload = events::DeliveryFailedPayload{.error = sent.error().message(),
                                                                                .channel = channel_name,
                                                                                .recipient = recipient}});
    }
    return Fail(Wrap(sent.error(), "delivery: send"));
  }
  // Send can succeed without a receipt. That still counts as delivered, and the log and event then
  // carry an empty message id.
  const std::string message_id = sent->has_value() ? (*sent)->message_id : std::string();
  log_.Info("message delivered", {{"channel", channel_name},
                                  {"run_id", task->run_id},
                                  {"recipient", recipient},
                                  {"message_id", message_id}});
  if (bus_ != nullptr) {
    bus_->Publish(ctx, events::Event{.type = events::kDeliverySent,
                                     .session_id = task->message.session_key,
                                     .run_id = task->run_id,
                                     .payload = events::DeliverySentPayload{
                                         .channel = channel_name, .recipient = recipient, .message_id = message_id}});
  }
  return OkStatus();
}

}  // namespace ostrel::delivery::deliver
