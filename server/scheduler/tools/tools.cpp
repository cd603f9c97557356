/*
 * Turns the model's JSON tool arguments into calls on a scheduler Manager and the results back
 * into JSON text. AllDefs describes the tools to the model and AllFuncs builds the executors under
 * the same names, so a tool or parameter renamed in one has to be renamed in the other. Creating a
 * task sorts the schedule text into one of four request fields and stamps the request with the
 * persona found in the context. Listing and cancelling read that same context to decide whether
 * the caller is limited to tasks bearing its own persona id.
 */
#include "server/scheduler/tools/tools.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text.h"
#include "server/gateway/loop/runctx/runctx.h"

namespace ostrel::scheduler::tools {
namespace {

using llm::tools::PlatformToolDef;

// A string argument, or "" when absent or of another type.
std::string Str(const nlohmann::json& args, const char* key) {
  // A wrong type reads like a missing key: {"id": 5} gives "", so the callers' empty checks refuse
  // both cases.
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json Prop(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

// The parameters are taken by value and moved on, so a schema handed over with std::move is not
// copied.
PlatformToolDef Def(std::string name, std::string risk, std::string description, nlohmann::json schema) {
  PlatformToolDef d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.params_schema = std::move(schema);
  d.risk_level = std::move(risk);
  d.categories = {"scheduler"};
  d.source = "subsystem";
  return d;
}

// The model reads this text, so its wording steers which branch of the "schedule" executor is
// taken. A change to the accepted formats belongs here and in PromptBlock as well.
constexpr const char* kScheduleParamDescription =
    "When to run. Use the most specific format possible:\n"
    "- Relative delay as a duration: '10m', '2h', '1h30m' (in ten minutes -> '10m', half an hour -> '30m', "
    "in 2 hours -> '2h').\n"
    "- A specific date and time as an ISO 8601 timestamp: '2026-03-21T14:00:00Z'; convert dates the user "
    "mentions using the timezone parameter.\n"
    "- Recurring schedules as a cron expression: '0 9 * * *' (daily at 9am), '0 9 * * 1-5' (weekdays at "
    "9am), '*/30 * * * *' (every 30 minutes), or @daily, @hourly, @weekly, '@every 5m'.\n"
    "- Natural language only for complex recurring patterns cron cannot express ('first Monday of every "
    "month at 3pm').\n"
    "Prefer a duration, ISO 8601 or cron over natural language.";

}  // namespace

bool IsCronExpr(std::string_view text) {
  // Descriptors must be accepted before the fields are counted: "@every 5m" has only two.
  if (text.starts_with('@')) return true;
  std::vector<std::string_view> fields = SplitAsciiSpace(text);
  // Past this check there is a first field, which the loop below relies on.
  if (fields.size() != 5 && fields.size() != 6) return false;
  // Five or six words of prose are not a schedule: a cron field begins with
  // digits and "*,-/" only (names are allowed in the later fields).
  for (char c : fields[0]) {
    // "every day at nine please" has five words but stops at its first letter, while "0 9 * * MON"
    // passes because only the first field is examined. Number ranges are not checked. The cast is
    // needed because std::isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != ',' && c != '-' && c != '/') return false;
  }
  return true;
}

// The zone is part of the format: "2030-03-21T14:00:00Z" passes, the same text without the "Z"
// does not.
bool IsRFC3339(std::string_view text) { return ParseRFC3339(text).has_value(); }

bool IsDuration(std::string_view text) { return ParseDuration(text).has_value(); }

std::string FormatTime(const std::optional<TimePoint>& t) { return t ? FormatRFC3339(*t) : std::string(); }

PlatformToolDef ScheduleDef() {
  // nlohmann makes a braced list an object only when each element is a pair led by a string. The
  // two plain strings under "required" therefore become an array, as JSON Schema wants.
  nlohmann::json schema = {
      {"type", "object"},
      {"properties",
       {{"prompt", Prop("string", "The prompt to execute at each scheduled run.")},
        {"schedule", Prop("string", kScheduleParamDescription)},
        {"name", Prop("string", "Optional descriptive name for the schedule.")},
        {"timezone", Prop("string", "Timezone for schedule evaluation (e.g. 'America/New_York'). Defaults to UTC.")},
        {"agent", Prop("string", "Optional agent to route the scheduled run to.")},
        {"max_runs", Prop("integer", "Maximum number of executions. 0 means unlimited (for recurring).")}}},
      {"required", {"prompt", "schedule"}}};
  return Def("schedule", "medium",
             "Create a scheduled task that runs a prompt on a recurring or one-time basis. Convert the user's "
             "timing request to the most specific format: a duration for relative delays (10m, 2h), ISO 8601 for "
             "specific dates, cron for recurring patterns, and natural language only as a last resort for "
             "complex recurrence.",
             std::move(schema));
}

std::vector<PlatformToolDef> AllDefs() {
  // The enum repeats the kStatus names by hand. A status added there stays unknown to the model
  // until it is added here too.
  nlohmann::json list_schema = {
      {"type", "object"},
      {"properties",
       {{"status",
         {{"type", "string"},
          {"description", "Optional status filter."},
          {"enum", {"active", "paused", "completed", "failed", "cancelled"}}}}}}};
  // The id asked for is the "id" that both schedule and list_schedules return.
  nlohmann::json cancel_schema = {{"type", "object"},
                                  {"properties", {{"id", Prop("string", "The ID of the scheduled task to cancel.")}}},
                                  {"required", {"id"}}};
  return {ScheduleDef(),
          Def("list_schedules", "low", "List scheduled tasks. Optionally filter by status.", std::move(list_schema)),
          Def("cancel_schedule", "medium", "Cancel a scheduled task by ID. The task will stop executing.",
              std::move(cancel_schema))};
}

// The persona a listing or cancellation is limited to: a run on behalf of
// anyone but the owner sees and cancels only the schedules that persona
// made, never the owner's. nullopt for the owner (or a run with no persona).
std::optional<std::string> ScopedPersona(const Context& ctx) {
  const persona::Context* who = gateway::loop::runctx::PersonaContextFromContext(ctx);
  if (who == nullptr || who->tier == persona::Tier(persona::kTierOwner)) return std::nullopt;
  // An empty persona id is returned as a set optional holding "", not as nullopt. Callers must
  // keep the two apart: nullopt means no limit, "" means a persona that can own nothing.
  return who->persona_id;
}

// The lambdas capture the Manager by reference, so copies of the map still act on the same one.
// Each executor checks its required arguments before it calls the Manager.
std::map<std::string, llm::tools::ExecutorFunc> AllFuncs(Manager& manager) {
  std::map<std::string, llm::tools::ExecutorFunc> funcs;
  funcs["schedule"] = [&manager](const Context& ctx, const nlohmann::json& args) -> Result<std::string> {
    const std::string prompt = Str(args, "prompt");
    if (prompt.empty()) return Fail("prompt is required");
    // The trimmed text is copied into a string of its own within this statement, while the
    // temporary from Str is still alive. Text of spaces alone becomes empty and is refused below.
    const std::string schedule(TrimAsciiSpace(Str(args, "schedule")));
    if (schedule.empty()) return Fail("schedule is required");
    scheduler::ScheduleDef def;
    def.prompt = prompt;
    def.name = Str(args, "name");
    def.timezone = Str(args, "timezone");
    def.agent = Str(args, "agent");
    // A value that is not a JSON number, such as the string "3", is passed over and leaves
    // max_runs at its default.
    if (auto it = args.find("max_runs"); it != args.end() && it->is_number()) {
      // Models write 3 or 3.0 alike; a fraction or a number beyond int is
      // refused rather than converted.
      std::optional<int> n = ostrel::json::WholeNumber<int>(*it);
      if (!n && it->is_number_float()) {
        const double d = it->get<double>();
        // 3.0 equals its truncation and becomes 3; 2.5 does not, and 3e9 is whole but above the
        // int maximum. The range must be tested before the cast, since converting an out-of-range
        // double to int is undefined. Both int limits are exact as doubles, so the comparison has
        // no rounding error.
        if (d == std::trunc(d) && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) {
          n = static_cast<int>(d);
        }
      }
      if (!n) return Fail("max_runs must be a whole number of runs");
      def.max_runs = *n;
    }
    // The first match wins, so exactly one of the four fields is filled: "0 9 * * *" sets
    // cron_expr, "2030-03-21T14:00:00Z" run_at and "1h30m" relative_delay.
    if (IsCronExpr(schedule)) {
      def.cron_expr = schedule;
    } else if (IsRFC3339(schedule)) {
      def.run_at = schedule;
    } else if (IsDuration(schedule)) {
      def.relative_delay = schedule;
    } else {
      // The catch-all also takes near misses, such as a timestamp without a zone or a cron line
      // with four fields. Accepting or refusing them is left to Create.
      def.natural_language = schedule;
    }
    // The task runs later as whoever scheduled it, not as the owner.
    if (const persona::Context* who = gateway::loop::runctx::PersonaContextFromContext(ctx)) {
      // This id is what list_schedules later filters on and cancel_schedule compares. Without a
      // persona context both fields keep their defaults.
      def.persona_id = who->persona_id;
      def.persona_tier = who->tier.String();
    }
    // A persona's task is stored under the local owner's user id too; only the persona id in its
    // payload tells it apart.
    Result<Task> task = manager.Create(ctx, kLocalOwnerID, def);
    // Wrap puts a prefix on the message, yet Is() still finds the sentinel underneath.
    if (!task) return Fail(Wrap(task.error(), "create schedule"));
    // The reply is built from the task Create returned, not from the arguments, so the model sees
    // values that were filled in or changed, such as a default name.
    nlohmann::json out = {{"cron_expr", task->cron_expr}, {"id", task->id},
                          {"max_runs", task->max_runs},   {"name", task->name},
                          {"next_run_at", FormatTime(task->next_run_at)},
                          {"status", task->status},       {"timezone", task->timezone}};
    return out.dump();
  };
  funcs["list_schedules"] = [&manager](const Context& ctx, const nlohmann::json& args) -> Result<std::string> {
    // For the owner persona_id stays unset, which leaves the listing unrestricted.
    TaskFilter filter{.limit = 50, .persona_id = ScopedPersona(ctx)};
    // A persona without an id made none; an empty id would match the owner's.
    if (filter.persona_id && filter.persona_id->empty()) {
      return nlohmann::json{{"schedules", nlohmann::json::array()}, {"total", 0}}.dump();
    }
    const std::string status = Str(args, "status");
    if (!status.empty()) {
      // A misspelt status gets an error, since an empty list would look like a true answer.
      if (!IsValidStatus(status)) return Fail("invalid status: " + status);
      filter.status = {status};
    }
    auto listed = manager.List(ctx, kLocalOwnerID, filter);
    if (!listed) return Fail(Wrap(listed.error(), "list schedules"));
    nlohmann::json schedules = nlohmann::json::array();
    for (const Task& t : listed->first) {
      // Entries carry neither the prompt nor the persona. A task that has not run yet shows "" as
      // last_run_at, so the key is present either way.
      schedules.push_back({{"cron_expr", t.cron_expr}, {"id", t.id}, {"last_run_at", FormatTime(t.last_run_at)},
                           {"max_runs", t.max_runs},   {"name", t.name},
                           {"next_run_at", FormatTime(t.next_run_at)}, {"run_count", t.run_count},
                           {"status", t.status},       {"timezone", t.timezone}});
    }
    return nlohmann::json{{"schedules", schedules}, {"total", listed->second}}.dump();
  };
  funcs["cancel_schedule"] = [&manager](const Context& ctx, const nlohmann::json& args) -> Result<std::string> {
    const std::string id = Str(args, "id");
    if (id.empty()) return Fail("id is required");
    // Only a limited persona needs this lookup; the owner goes straight to Cancel.
    if (const std::optional<std::string> scope = ScopedPersona(ctx)) {
      // Another's schedule reads as one that does not exist.
      Result<Task> task = manager.Get(ctx, id);
      if (!task) return Fail(Wrap(task.error(), "cancel schedule"));
      // The empty scope needs its own test: tasks the owner made without a persona carry "" as
      // well, and would compare equal to it.
      if (scope->empty() || task->payload.persona_id != *scope) {
        return Fail(Wrap(Error(kErrTaskNotFound), "cancel schedule"));
      }
    }
    if (Status st = manager.Cancel(ctx, id); !st) return Fail(Wrap(st.error(), "cancel schedule"));
    // An ordered_json keeps insertion order, so the keys are added alphabetically to match the
    // sorted output of the other two tools.
    nlohmann::ordered_json out;
    out["id"] = id;
    out["message"] = "Schedule cancelled successfully";
    out["status"] = "cancelled";
    return out.dump();
  };
  return funcs;
}

// The view points at a string literal and stays valid for the whole run. The tool names in the
// text must match the keys in AllFuncs, and the text must not contain a closing parenthesis
// followed directly by a double quote, which would end the raw string.
std::string_view PromptBlock() {
  return R"(## Scheduling

You can schedule work for later with these tools:
- `schedule`: create a one-time or recurring task that runs a prompt.
- `list_schedules`: list the scheduled tasks, optionally by status.
- `cancel_schedule`: cancel a scheduled task by its ID.

When to schedule: whenever the user asks for something to happen at a specific time or repeatedly: reminders, daily briefings, periodic checks, or phrases such as "every day", "at 7am", "in 30 minutes", "tomorrow morning". Always use the `schedule` tool for time-based requests; never simulate scheduling with files, memories or other workarounds.

Format priority (use the first that fits):
1. A duration for relative delays: in 5 minutes -> 5m; in an hour -> 1h; in 2 hours and 30 minutes -> 2h30m; in a day -> 24h; in 90 seconds -> 1m30s. Units are s, m and h, freely combined.
2. An ISO 8601 timestamp for a specific date and time, computed from the context and adjusted to UTC, with the timezone parameter set.
3. A five-field cron expression for recurring schedules: every day at 9am -> 0 9 * * *; every weekday at 9am -> 0 9 * * 1-5; every hour -> 0 * * * *; every Monday at 10am -> 0 10 * * 1; every 30 minutes -> */30 * * * *; twice a day at 9am and 6pm -> 0 9,18 * * *. The descriptors @daily, @hourly, @weekly, @monthly, @yearly and @every 5m work too.
4. Natural language only for patterns too complex for cron: the first Monday of every month at 3pm, every other Tuesday, the last business day of the quarter.

Examples:
- "Remind me in 10 minutes to check the oven": schedule "10m", prompt "Remind the user to check the oven.", name "Oven reminder".
- "Every morning at 9 give me a summary of my day": schedule "0 9 * * *", timezone "Europe/Berlin", prompt "Summarise the user's day ahead.", name "Daily summary".
- "Tomorrow at 3pm remind me to call Anna": schedule "2026-03-22T14:00:00Z", timezone "Europe/Berlin", prompt "Remind the user to call Anna.", name "Call Anna".
- "Check the website every five minutes": schedule "@every 5m", prompt "Check that the website answers and report any failure.", name "Health check".

Tips:
- Pass the timezone when the user names one; otherwise the user's profile zone or UTC applies.
- List the schedules before creating one that may already exist.
- Write the prompt as a clear instruction that makes sense later, without this conversation.)";
}

}  // namespace ostrel::scheduler::tools
