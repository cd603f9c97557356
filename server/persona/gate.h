#pragma once

// The persona gate decides, before each tool call, whether the run's sender
// may use the tool, in this order: no sender or the owner: allowed; a plugin
// tool is never available to the audience; the audience needs a tool that is
// grantable to it, in its allow list and not in its deny list; other tiers need
// to be among the tool's allowed tiers ("owner" and "operator" when the tool
// names none), and an operator's tool policy must allow the tool. A sender
// with a persona ID that passes is then resolved again: when that fails, or
// gives a lower tier, the persona lost its standing mid-run and the call is
// refused as revoked.
//
// Each refusal other than a revocation is logged and published as
// "persona.tool_denied". The gate never fails: a denial is an answer. It holds
// no mutable state; Check runs from any number of runs at once.

#include <string_view>

#include "lib/llm/tools/platform_tool.h"
#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/events/bus.h"
#include "server/persona/persona.h"
#include "server/persona/resolver.h"

namespace ostrel::persona {

// The tool source of plugin tools.
inline constexpr std::string_view kSourcePlugin = "plugin";

class Gate {
 public:
  // `resolver` and `bus` may be null (then no freshness check, no events);
  // both must outlive the gate. Records carry "component" "persona-gate".
  Gate(Resolver* resolver, events::Bus* bus, log::Logger logger);

  // The answer for one call of `tool_name` from `source` with the tool's
  // platform definition `def` (empty for a tool the toolkit does not know)
  // by `sender` (null: no persona, allowed).
  CheckResult Check(const ostrel::Context& ctx, const Context* sender, std::string_view tool_name,
                    std::string_view source, const llm::tools::PlatformToolDef& def) const;

 private:
  CheckResult Deny(const ostrel::Context& ctx, const Context& sender, std::string_view tool_name,
                   std::string reason) const;

  Resolver* resolver_;
  events::Bus* bus_;
  log::Logger log_;
};

Gate NewGate(Resolver* resolver, events::Bus* bus, log::Logger logger = log::Default());

}  // namespace ostrel::persona
