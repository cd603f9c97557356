/*
 * Checks a caller's record and fills its empty fields in place before a store writes it. A refused
 * record comes back unchanged, since the only default set ahead of a check is "active", which
 * passes it.
 */
#include "server/persona/store.h"

#include <string>

#include "lib/runtime/gotext.h"

namespace ostrel::persona {

ostrel::Status PrepareNewPersona(Persona& persona) {
  if (!persona.tier.IsStorable()) return Fail(kErrInvalidTier);
  // Runs before the validity check, so an empty status is judged as active, while a made-up one
  // such as "paused" reaches the check as it is and is refused.
  if (persona.status.empty()) persona.status = kStatusActive;
  if (!persona.status.IsValid()) return Fail(kErrInvalidStatus);
  if (persona.created_by.empty()) persona.created_by = kDefaultCreatedBy;
  if (persona.tool_overrides.empty()) persona.tool_overrides = kEmptyJsonObject;
  if (persona.runner_policy.empty()) persona.runner_policy = kEmptyJsonObject;
  return OkStatus();
}

ostrel::Status PrepareAudiencePolicy(AudiencePolicy& policy, std::string_view store_name) {
  const std::string what = std::string(store_name) + ": set audience policy: ";
  if (!policy.memory_access.IsValid()) {
    return Fail(what + "invalid memory_access " + Quote(policy.memory_access.String()));
  }
  if (policy.memory_access == kMemoryReadWrite) {
    return Fail(what + "audience cannot have read_write memory access");
  }
  if (policy.tool_overrides.empty()) policy.tool_overrides = kEmptyJsonObject;
  if (policy.runner_policy.empty()) policy.runner_policy = kEmptyJsonObject;
  if (policy.response_config.empty()) policy.response_config = kEmptyJsonObject;
  if (policy.rate_limit.empty()) policy.rate_limit = kDefaultRateLimit;
  return OkStatus();
}

}  // namespace ostrel::persona
