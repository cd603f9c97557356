#pragma once

// Schedule arithmetic of the scheduler: cron expressions (see cron/cron.h for
// the grammar), zone names, next run times, the zoned schedule that periodic
// jobs follow, and the parser that asks a model to turn a schedule in words
// into a cron expression. Every failure wraps kErrInvalidDefinition, except
// zone failures, which wrap kErrUnknownTimezone. Safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/scheduler/cron/cron.h"
#include "server/scheduler/jobqueue/jobqueue.h"
#include "server/scheduler/task.h"

namespace ostrel::scheduler {

// "invalid schedule definition: empty cron expression", or the parser's
// message behind the sentinel.
[[nodiscard]] Result<cron::Schedule> ParseCron(std::string_view expression);

// "" passes; "unknown timezone: <lookup message>" for a name the zone
// database does not know.
[[nodiscard]] Status ValidateTimezone(std::string_view name);

// The first due time after `from` on the wall clock of `zone`, in UTC;
// nullopt when the schedule never falls due again.
[[nodiscard]] Result<std::optional<TimePoint>> NextRun(const cron::Schedule& schedule, std::string_view zone,
                                                       TimePoint from);

// A cron schedule evaluated in a zone, as periodic jobs follow it. A zone
// that does not load evaluates in UTC.
class TzCronSchedule final : public jobqueue::Schedule {
 public:
  TzCronSchedule(cron::Schedule schedule, std::string zone);
  std::optional<TimePoint> Next(TimePoint t) const override;

 private:
  cron::Schedule schedule_;
  const std::chrono::time_zone* zone_ = nullptr;
};

// The create request. Its JSON form (ToJson) is what the payload cap
// measures.
struct ScheduleDef {
  std::string cron_expr;
  std::string natural_language;
  std::string run_at;
  std::string relative_delay;
  std::string name;
  std::string description;
  std::string prompt;
  std::string agent;
  std::string timezone;
  int max_runs = 0;
  std::string ends_at;
  std::string notify_channel;
  bool notify_silent_on_empty = false;
  // The persona the creating run acted as; empty means the owner.
  std::string persona_id;
  std::string persona_tier;
};

nlohmann::ordered_json ToJson(const ScheduleDef& def);

// Asks a model to turn a schedule in words into a cron expression, a name
// and a zone.
class NLParser {
 public:
  // `provider` must outlive the parser.
  NLParser(llm::Provider& provider, std::string model, log::Logger logger);
  // The result holds only cron_expr, name and timezone.
  [[nodiscard]] Result<ScheduleDef> Parse(const Context& ctx, std::string_view text, std::string_view user_zone);

  static constexpr size_t kMaxInputLength = 1000;

 private:
  llm::Provider& provider_;
  std::string model_;
  log::Logger log_;
};

// The system prompt of the NLParser.
std::string_view NLSystemPrompt();

}  // namespace ostrel::scheduler
