// The model's answer to a schedule in words, read by the natural-language
// schedule parser. Any reply gives a definition or an error without a
// throw; a definition holds a cron expression that parses, and a zone that
// is the user's or one the zone database knows.

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/scheduler/schedule.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/llm/scripted_completions.h"

namespace scheduler = ostrel::scheduler;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  // The reply, then (after a zero byte) the zone the user's request named.
  auto [reply, user_zone] = ostrel::fuzz::SplitAtNul(data, size);

  ostrel::testing::ScriptedCompletions model;
  model.Enqueue(ostrel::testing::ScriptedCompletions::Text(reply));
  scheduler::NLParser parser(model, "fuzz-model", ostrel::log::Default());
  ostrel::Result<scheduler::ScheduleDef> def =
      parser.Parse(ostrel::Context::Background(), "every weekday at nine", user_zone);
  if (!def) return 0;
  Check(!def->cron_expr.empty());
  Check(scheduler::ParseCron(def->cron_expr).has_value());
  Check(def->timezone == user_zone || scheduler::ValidateTimezone(def->timezone).has_value());
  return 0;
}
