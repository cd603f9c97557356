#pragma once

// InboundLog is where a webhook adapter keeps the updates it acknowledges
// to its platform. A platform that got a 200 does not deliver the update
// again, so the update is stored, under the platform's own id, before the
// webhook answers; it is marked answered once its answer is on its way (the
// answer queued for delivery, or the sender told why there is none). The
// stored ids let a redelivery be recognised after a restart, and the
// updates still unanswered when a server went away are taken over by the
// next one that starts the account.
//
// The run carries the update's id in its message metadata under
// kMetaInboundUpdate, so whoever answers the run can mark it answered.
//
// Implementations are safe from any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/db/outage.h"

namespace ostrel::channel {

// The envelope (and so the run's message) metadata key that names the
// stored update the message came from; the channel is the envelope's.
inline constexpr std::string_view kMetaInboundUpdate = "inbound_update";

// One stored update as its platform sent it.
struct InboundUpdate {
  std::string update_id;
  std::string body;
};

class InboundLog {
 public:
  virtual ~InboundLog() = default;

  // Stores update `update_id` of `channel` with its body. True when this
  // server now owns it: it was new, or it was stored unanswered by a server
  // that has gone. False for an update stored before and either answered
  // or in the hands of a live server: a redelivery, to be acknowledged and
  // left alone. Fails with the database's error, and then nothing is stored.
  [[nodiscard]] virtual Result<bool> Record(const Context& ctx, std::string_view channel,
                                            std::string_view update_id, std::string_view body) = 0;
  // Removes the update while it is unanswered: the webhook refused it after
  // all, and the platform delivers it again. Absent is no error.
  [[nodiscard]] virtual Status Forget(const Context& ctx, std::string_view channel, std::string_view update_id) = 0;
  // Gives the unanswered update up: this server will not answer it (it is
  // stopping), and whoever takes the channel's updates over next answers
  // it, this server's next adapter of the channel included. Absent, or
  // answered already, is no error.
  [[nodiscard]] virtual Status Release(const Context& ctx, std::string_view channel, std::string_view update_id) = 0;
  // Marks the update answered. Absent, or answered already, is no error.
  [[nodiscard]] virtual Status Settle(const Context& ctx, std::string_view channel, std::string_view update_id) = 0;
  // Takes over the unanswered updates of `channel` whose server has gone,
  // oldest first, and drops the stored updates older than the log keeps.
  [[nodiscard]] virtual Result<std::vector<InboundUpdate>> TakeOver(const Context& ctx,
                                                                    std::string_view channel) = 0;
};

// Marks update `update_id` of `channel` answered in `inbound`, each attempt
// under a bound of `timeout` of its own (the caller's context may have
// ended, as a stopping adapter's has). While the database is unreachable it
// tries again as `outage` says, until `ctx` ends; a failure is then logged
// to `logger`, since the answer has gone either way. Nothing without a log
// or an id.
void SettleAnswered(InboundLog* inbound, const Context& ctx, std::string_view channel, std::string_view update_id,
                    std::chrono::nanoseconds timeout, const log::Logger& logger, const db::OutageWait& outage = {});

// Gives the unanswered updates `update_ids` of `channel` up in `inbound`,
// all under one bound of `timeout`: this server will not answer them (its
// adapter stops), and whoever takes the channel over next answers them,
// this server's next adapter of the channel included. A failure is logged
// to `logger`; such an update waits for the next start of the server.
// Nothing without a log.
void ReleaseUnanswered(InboundLog* inbound, std::string_view channel, const std::vector<std::string>& update_ids,
                       std::chrono::nanoseconds timeout, const log::Logger& logger);

// Takes over what `inbound` holds unanswered of `channel` from servers that
// have gone, under a bound of `timeout`, and logs the count; `what` names
// the platform's word for them ("updates", "events") in the log. Empty
// without a log, or when the take-over failed (logged to `logger`).
std::vector<InboundUpdate> TakeOverUnanswered(InboundLog* inbound, const Context& ctx, std::string_view channel,
                                              std::chrono::nanoseconds timeout, const log::Logger& logger,
                                              std::string_view what);

}  // namespace ostrel::channel
