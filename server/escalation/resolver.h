#pragma once

// TelegramResolver settles the approval-button presses that the Telegram
// adapters receive, through the escalation handler. Only the owner decides:
// a press counts when it comes through the adapter of the request's own
// channel account from that account's owner (whose user id is also the
// owner's chat, where the notice went); any other press is answered
// "Only the owner can decide this request" and changes nothing.
//
// A press is answered with the outcome the request has after it: the label
// of its stored status ("Approved", "Denied", "Expired"), also when it was
// decided before the press (a second press, a decision in the UI, expiry).
//
// Safe from any thread; the handler and the owner look-up must outlive it.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/channel/telegram/adapter.h"
#include "server/escalation/adapter.h"
#include "server/escalation/handler.h"

namespace ostrel::escalation {

// The answer to a press by anybody but the request's owner.
inline constexpr std::string_view kOnlyOwnerAnswer = "Only the owner can decide this request";

class TelegramResolver final : public channel::telegram::EscalationResolver {
 public:
  // `handler` null: every press fails with kErrNotInitialized.
  TelegramResolver(Handler* handler, OwnerLookup owner) : handler_(handler), owner_(std::move(owner)) {}

  // channel::telegram::EscalationResolver
  // The answer text; errors: kErrNotInitialized, kErrNotFound, an invalid
  // decision, a database failure.
  Result<std::string> Resolve(const Context& ctx, std::string_view account_id,
                              const channel::telegram::EscalationPress& press, int64_t user_id) override;

 private:
  Handler* const handler_;
  const OwnerLookup owner_;
};

}  // namespace ostrel::escalation
