#include "server/app/channel_admission.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "lib/runtime/text.h"
#include "server/channel/inbound.h"
#include "server/channel/registry.h"
#include "server/gateway/ingestion/ingestion.h"
#include "server/gateway/queue/queue.h"
#include "server/rpc/ingest.h"

namespace ostrel::app {

ChannelAdmission::ChannelAdmission(rpc::IngestHandler& ingest, channel::Registry* registry, log::Logger logger,
                                   ChannelAdmissionOptions options)
    : ingest_(ingest), registry_(registry), log_(std::move(logger)), options_(options) {}

channel::EnvelopeHandler ChannelAdmission::Sink(std::weak_ptr<channel::Channel> own) const {
  return [admission = *this, own = std::move(own)](const Context& ctx, const channel::Envelope& envelope) {
    return admission.AcceptVia(ctx, envelope, own.lock());
  };
}

Status ChannelAdmission::Accept(const Context& ctx, const channel::Envelope& envelope) const {
  return AcceptVia(ctx, envelope, nullptr);
}

Status ChannelAdmission::AcceptVia(const Context& ctx, const channel::Envelope& envelope,
                                   const std::shared_ptr<channel::Channel>& own) const {
  // A run without a prompt could only fail; the sender learns why instead.
  if (TrimSpace(envelope.body).empty()) {
    log_.Info("channel message without text answered as text-only",
              {{"channel", envelope.channel_name},
               {"content_type", envelope.content_type},
               {"attachments", static_cast<int64_t>(envelope.attachments.size())}});
    Answer(ctx, envelope, kTextOnlyReply, own);
    return OkStatus();
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.wait;
  bool waited = false;
  for (;;) {
    const Result<rpc::IngestResult> accepted = ingest_.AcceptEnvelope(ctx, envelope);
    if (accepted) {
      if (waited) log_.Info("channel message admitted after waiting for a slot", {{"channel", envelope.channel_name}});
      return OkStatus();
    }
    const Error& refusal = accepted.error();
    // A stored message refused because the server or its adapter stops is
    // the next start's to answer: it takes over what this one gave up. (A
    // refusal for the ended context comes only once ctx is done.)
    if ((Is(refusal, gateway::queue::kErrShuttingDown) || ctx.Done()) && GiveUp(ctx, envelope)) return OkStatus();
    const bool overloaded = Is(refusal, gateway::queue::kErrQueueOverloaded);
    // An adapter that stops while its message waits for a slot: the refusal
    // of the ended context is the end of that wait.
    if (!overloaded && waited && ctx.Done()) break;
    if (!overloaded) {
      log_.Warn("channel envelope rejected", {{"code", rpc::ReplyCode(refusal)},
                                              {"msg", refusal.message()},
                                              {"channel", envelope.channel_name}});
      Answer(ctx, envelope, kRefusedReply, own);
      return OkStatus();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!waited) log_.Info("channel message waiting for a lane slot", {{"channel", envelope.channel_name}});
    waited = true;
    // An adapter that stops ends the wait: the message is answered instead,
    // or left to the next start when it is stored.
    if (!SleepFor(ctx, std::min<std::chrono::nanoseconds>(options_.retry_interval, deadline - now))) {
      if (GiveUp(ctx, envelope)) return OkStatus();
      break;
    }
  }
  log_.Warn("channel message found no free slot; asking the sender to send it again",
            {{"channel", envelope.channel_name}});
  Answer(ctx, envelope, kBusyReply, own);
  return OkStatus();
}

void ChannelAdmission::Answer(const Context& ctx, const channel::Envelope& envelope, std::string_view text,
                              const std::shared_ptr<channel::Channel>& own) const {
  const gateway::domain::ReplyAddress reply = gateway::ingestion::ReplyAddressOf(envelope);
  const std::string& recipient = reply.AnswerTo();
  // Nobody to tell: the update has had all the answer it can get.
  if (recipient.empty()) {
    Settle(ctx, envelope);
    return;
  }
  std::shared_ptr<channel::Channel> ch = own;
  if (ch == nullptr && registry_ != nullptr) ch = registry_->Get(envelope.channel_name);
  // An answer that was not sent leaves a stored update owed: the next start
  // of the server takes it up again.
  if (ch == nullptr) {
    log_.Error(text == kBusyReply ? "busy answer failed" : "refusal answer failed",
               {{"channel", envelope.channel_name}, {"error", "channel not running"}});
    return;
  }
  // The adapter's context may have ended (it is stopping): the answer gets a
  // bound of its own.
  auto [reply_ctx, cancel] = WithTimeout(WithoutCancel(ctx), options_.reply_timeout);
  Result<std::optional<channel::DeliveryReceipt>> sent = ch->Send(
      reply_ctx, recipient, channel::OutboundMessage{.body = std::string(text), .thread_id = reply.thread_id});
  if (!sent) {
    log_.Error(text == kBusyReply ? "busy answer failed" : "refusal answer failed",
               {{"channel", envelope.channel_name}, {"error", sent.error()}});
    return;
  }
  Settle(ctx, envelope);
}

bool ChannelAdmission::GiveUp(const Context& ctx, const channel::Envelope& envelope) const {
  if (options_.inbound == nullptr) return false;
  auto it = envelope.metadata.find(std::string(channel::kMetaInboundUpdate));
  if (it == envelope.metadata.end() || it->second.empty()) return false;
  auto [release_ctx, cancel] = WithTimeout(WithoutCancel(ctx), options_.reply_timeout);
  if (Status st = options_.inbound->Release(release_ctx, envelope.channel_name, it->second); !st) {
    // Kept as ours: only the next start of the server answers it now.
    log_.Warn("failed to give up the stored update", {{"channel", envelope.channel_name}, {"error", st.error()}});
  }
  log_.Info("channel message left to the next start", {{"channel", envelope.channel_name}});
  return true;
}

void ChannelAdmission::Settle(const Context& ctx, const channel::Envelope& envelope) const {
  auto it = envelope.metadata.find(std::string(channel::kMetaInboundUpdate));
  if (it == envelope.metadata.end()) return;
  channel::SettleAnswered(options_.inbound, ctx, envelope.channel_name, it->second, options_.reply_timeout, log_);
}

}  // namespace ostrel::app
