#include "server/app/channel_admission.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "server/channel/registry.h"
#include "server/rpc/ingest.h"

namespace ostrel::app {

ChannelAdmission::ChannelAdmission(rpc::IngestHandler& ingest, channel::Registry* registry, log::Logger logger,
                                   ChannelAdmissionOptions options)
    : ingest_(&ingest), registry_(registry), log_(std::move(logger)), options_(options) {}

channel::EnvelopeHandler ChannelAdmission::Sink() const {
  return [admission = *this](const Context& ctx, const channel::Envelope& envelope) {
    return admission.Accept(ctx, envelope);
  };
}

Status ChannelAdmission::Accept(const Context& ctx, const channel::Envelope& envelope) const {
  const auto deadline = std::chrono::steady_clock::now() + options_.wait;
  bool waited = false;
  for (;;) {
    const rpc::IngestOutcome out = ingest_->AcceptEnvelope(ctx, &envelope);
    if (out.code == 0) {
      if (waited) log_.Info("channel message admitted after waiting for a slot", {{"channel", envelope.channel_name}});
      return OkStatus();
    }
    if (!out.overloaded) {
      log_.Warn("channel envelope rejected",
                {{"code", out.code}, {"msg", out.message}, {"channel", envelope.channel_name}});
      return OkStatus();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!waited) log_.Info("channel message waiting for a lane slot", {{"channel", envelope.channel_name}});
    waited = true;
    // An adapter that stops ends the wait: the message is answered instead.
    if (!SleepFor(ctx, std::min<std::chrono::nanoseconds>(options_.retry_interval, deadline - now))) break;
  }
  log_.Warn("channel message found no free slot; asking the sender to send it again",
            {{"channel", envelope.channel_name}});
  AnswerBusy(ctx, envelope);
  return OkStatus();
}

void ChannelAdmission::AnswerBusy(const Context& ctx, const channel::Envelope& envelope) const {
  if (registry_ == nullptr) return;
  std::shared_ptr<channel::Channel> ch = registry_->Get(envelope.channel_name);
  if (ch == nullptr) return;
  std::string recipient;
  if (auto it = envelope.metadata.find("origin_chat_id"); it != envelope.metadata.end()) recipient = it->second;
  if (recipient.empty()) recipient = envelope.sender_id;
  if (recipient.empty()) return;
  // The adapter's context may have ended (it is stopping): the answer gets a
  // bound of its own.
  auto [reply_ctx, cancel] = WithTimeout(WithoutCancel(ctx), options_.reply_timeout);
  Result<std::optional<channel::DeliveryReceipt>> sent = ch->Send(
      reply_ctx, recipient, channel::OutboundMessage{.body = std::string(kBusyReply), .thread_id = envelope.thread_id});
  cancel();
  if (!sent) {
    log_.Error("busy answer failed", {{"channel", envelope.channel_name}, {"error", sent.error()}});
  }
}

}  // namespace ostrel::app
