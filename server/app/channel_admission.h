#pragma once

// ChannelAdmission is the sink every channel adapter hands its inbound
// messages to. A channel message has already been answered 200 to its
// platform when it gets here, so unlike a web client its sender cannot see a
// refusal and try again: when the lane queue refuses it as overloaded, the
// admission keeps offering it to the ingest handler, every `retry_interval`,
// until a main-lane slot is free or `wait` has passed. A message that still
// finds no slot then, or whose adapter stops meanwhile, is answered on its
// channel with kBusyReply, so that the sender knows to send it again. A
// message without any text is not offered at all: it is logged and answered
// with kTextOnlyReply. Every other refusal (the server shutting down, a
// session that could not be resolved while the database is away) is logged
// ("channel envelope rejected") and answered with kRefusedReply: the sender
// is never left without a word. A message answered here has had its answer
// once the adapter confirmed the send: its stored update is marked answered;
// a send that failed leaves it unanswered, for the next start of the server
// to take up again. A stored message that its adapter
// or the server stops for (the queue shutting down, the adapter's context
// ended) is not answered but given up, for the next start to take over.
//
// Safe from any thread: adapters call it from their dispatch workers, many
// at once. A waiting call blocks its worker, which is what holds the
// adapter's own buffer back under load.

#include <chrono>
#include <memory>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/channel.h"

namespace ostrel::channel {
class InboundLog;
class Registry;
}  // namespace ostrel::channel
namespace ostrel::rpc {
class IngestHandler;
}  // namespace ostrel::rpc

namespace ostrel::app {

// What a sender hears when its message found no free slot in time.
inline constexpr std::string_view kBusyReply =
    "I'm busy with other messages right now and couldn't take this one. Please send it again in a minute.";

// What a sender hears when its message carries no text (a sticker, a photo
// without caption): the assistant reads only text.
inline constexpr std::string_view kTextOnlyReply =
    "I can only read text messages. Please write your message as text.";

// What a sender hears when its message was refused for any other reason.
inline constexpr std::string_view kRefusedReply =
    "I couldn't take this message just now. Please send it again in a minute.";

struct ChannelAdmissionOptions {
  // How long a message refused as overloaded keeps waiting for a slot.
  std::chrono::nanoseconds wait = std::chrono::minutes(2);
  // How often it is offered again meanwhile.
  std::chrono::nanoseconds retry_interval = std::chrono::milliseconds(500);
  // The bound of sending the busy or refused answer.
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(10);
  // Where a stored update answered here is marked answered (one admitted
  // is marked by its run's answer); null: nowhere. Must outlive the sink.
  channel::InboundLog* inbound = nullptr;
};

class ChannelAdmission {
 public:
  // `ingest` and `registry` (where the busy answer finds its adapter; null:
  // no answer) must outlive every use of the admission and of its sink.
  ChannelAdmission(rpc::IngestHandler& ingest, channel::Registry* registry, log::Logger logger,
                   ChannelAdmissionOptions options = {});

  // Offers `envelope` as described above; always succeeds.
  Status Accept(const Context& ctx, const channel::Envelope& envelope) const;

  // Accept as an envelope handler over a copy of this admission. With `own`,
  // the adapter the handler is given to, the answers go through that adapter
  // while it lives (a stopping one is no longer registered), else through
  // the registry.
  channel::EnvelopeHandler Sink(std::weak_ptr<channel::Channel> own = {}) const;

 private:
  // Sends `text` to the envelope's chat (its "origin_chat_id", else its
  // sender), in its thread, and marks the envelope's stored update answered
  // once the send succeeded (or there is no one to send it to).
  void Answer(const Context& ctx, const channel::Envelope& envelope, std::string_view text,
              const std::shared_ptr<channel::Channel>& own) const;
  // Gives the envelope's stored update up for the next adapter or server
  // that takes the channel over; false when it is not stored.
  bool GiveUp(const Context& ctx, const channel::Envelope& envelope) const;
  // Marks the envelope's stored update answered; a failure is logged.
  void Settle(const Context& ctx, const channel::Envelope& envelope) const;
  Status AcceptVia(const Context& ctx, const channel::Envelope& envelope,
                   const std::shared_ptr<channel::Channel>& own) const;

  rpc::IngestHandler& ingest_;
  channel::Registry* registry_;
  log::Logger log_;
  ChannelAdmissionOptions options_;
};

}  // namespace ostrel::app
