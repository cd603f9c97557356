/*
 * Turns a button press into a decision: it checks the presser against the request's account and
 * owner, lets the handler decide, and answers with the resulting status.
 */
#include "server/escalation/resolver.h"

namespace ostrel::escalation {

Result<std::string> TelegramResolver::Resolve(const Context& ctx, std::string_view account_id,
                                              const channel::telegram::EscalationPress& press, int64_t user_id) {
  if (handler_ == nullptr) return Fail(kErrNotInitialized);
  Result<Escalation> e = handler_->store().Get(ctx, press.escalation_id);
  if (!e) return Fail(e.error());
  const std::string presser = std::to_string(user_id);
  const std::string owner = owner_ ? owner_(ctx, account_id) : std::string();
  // Without a look-up, or with one that finds no owner, the owner is empty and every press is
  // refused before the handler is asked to decide.
  if (e->channel_name != account_id || owner.empty() || owner != presser) return std::string(kOnlyOwnerAnswer);

  Result<Escalation> decided = handler_->Resolve(ctx, press.escalation_id, press.decision, "telegram:" + presser, "");
  if (decided) return StatusLabel(decided->status);
  // With these two errors the request was settled otherwise, so the press is answered with the
  // current status if the error carries it.
  if (!Is(decided.error(), kErrAlreadyResolved) && !Is(decided.error(), kErrExpired)) return Fail(decided.error());
  if (const AlreadyResolved* current = decided.error().As<AlreadyResolved>()) return StatusLabel(current->current.status);
  // The stored record could not be read back; the press still changed nothing.
  return Fail(decided.error());
}

}  // namespace ostrel::escalation
