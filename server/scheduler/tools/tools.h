#pragma once

// The agent's scheduling tools: "schedule" creates a task, "list_schedules"
// lists them and "cancel_schedule" cancels one, all for the local owner, and
// the "## Scheduling" block that tells the model when and how to use them.
// The executors are bound to a scheduler Manager, which must outlive them;
// they are safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/tools/platform_tool.h"
#include "lib/llm/tools/tool.h"
#include "server/scheduler/manager.h"

namespace ostrel::scheduler::tools {

// The three definitions: schedule, list_schedules, cancel_schedule.
std::vector<llm::tools::PlatformToolDef> AllDefs();
llm::tools::PlatformToolDef ScheduleDef();

// The executors by tool name.
std::map<std::string, llm::tools::ExecutorFunc> AllFuncs(Manager& manager);

// The system-prompt section about scheduling.
std::string_view PromptBlock();

// How the "schedule" argument is sorted: cron (the text begins with "@", or
// has 5 or 6 fields of which the first is made of digits and "*,-/"),
// else an RFC 3339 date-time, else a duration, else natural language.
bool IsCronExpr(std::string_view text);
bool IsRFC3339(std::string_view text);
bool IsDuration(std::string_view text);
// RFC 3339 to the second, in UTC; "" for none.
std::string FormatTime(const std::optional<TimePoint>& t);

}  // namespace ostrel::scheduler::tools
