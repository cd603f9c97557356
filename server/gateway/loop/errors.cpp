/*
 * Wraps the judge's demand in a detail type private to this code, attaches it to an error and
 * finds it again by that type. The retry decision looks for that detail first, then compares the
 * error with a fixed list of sentinels.
 */
#include "server/gateway/loop/errors.h"

#include <memory>
#include <utility>

namespace ostrel::gateway::loop {
namespace {

struct EscalationDetail final : ErrorDetail {
  explicit EscalationDetail(EscalationRequired d) : demand(std::move(d)) {}
  EscalationRequired demand;
};

}  // namespace

std::string EscalationRequired::Error() const { return "escalation required: " + reason; }

ostrel::Error NewEscalationRequired(EscalationRequired demand) {
  // The text must be taken before `demand` is moved into the detail below.
  std::string message = demand.Error();
  return ostrel::Error::WithDetail(std::move(message),
                                   std::make_shared<const EscalationDetail>(std::move(demand)));
}

const EscalationRequired* AsEscalationRequired(const ostrel::Error& err) {
  const EscalationDetail* detail = err.As<EscalationDetail>();
  return detail == nullptr ? nullptr : &detail->demand;
}

bool IsRetriableToolError(const ostrel::Error& err) {
  if (AsEscalationRequired(err) != nullptr) return false;
  // A deny list: an error matching none of these, such as kErrToolTimeout or an unfamiliar one,
  // counts as retriable.
  for (const Sentinel* never :
       {&kErrToolNotFound, &kErrToolNotAllowed, &kErrToolDenied, &kErrInvalidParams, &kErrPolicyBlocked,
        &kErrBudgetExhausted, &kErrToolPanic, &kErrPersonaDenied, &kErrPersonaRevoked}) {
    if (Is(err, *never)) return false;
  }
  return true;
}

}  // namespace ostrel::gateway::loop
