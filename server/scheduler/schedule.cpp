/*
 * Checks cron expressions and zone names, computes next run times and turns a model's answer into
 * a schedule definition. Failures pass their detail text through Invalid, so a caller can match
 * the sentinel and still read the cause. NLParser::Parse puts the model's cron text and zone back
 * through ParseCron and ValidateTimezone before it returns: a bad cron expression fails the call,
 * while a bad zone is only dropped. NextRun looks its zone up by name on each call, TzCronSchedule
 * once, when it is built.
 */
#include "server/scheduler/schedule.h"

#include <utility>

#include "lib/runtime/text.h"

namespace ostrel::scheduler {

Result<cron::Schedule> ParseCron(std::string_view expression) {
  std::string_view trimmed = TrimAsciiSpace(expression);
  if (trimmed.empty()) return Fail(Invalid(kErrInvalidDefinition, "empty cron expression"));
  Result<cron::Schedule> s = cron::Parse(trimmed);
  // Only the parser's message is kept; its own error is replaced by one whose cause is
  // kErrInvalidDefinition.
  if (!s) return Fail(Invalid(kErrInvalidDefinition, s.error().message()));
  return s;
}

Status ValidateTimezone(std::string_view name) {
  if (name.empty()) return OkStatus();
  Result<const std::chrono::time_zone*> zone = cron::LoadZone(name);
  if (!zone) return Fail(Invalid(kErrUnknownTimezone, zone.error().message()));
  return OkStatus();
}

// Callers have two layers to check: an error means the zone did not load, while a success that
// holds nullopt means the schedule has no later run.
Result<std::optional<TimePoint>> NextRun(const cron::Schedule& schedule, std::string_view zone, TimePoint from) {
  Result<const std::chrono::time_zone*> tz = cron::LoadZone(zone);
  if (!tz) return Fail(Invalid(kErrUnknownTimezone, tz.error().message()));
  return schedule.Next(from, *tz);
}

TzCronSchedule::TzCronSchedule(cron::Schedule schedule, std::string zone) : schedule_(std::move(schedule)) {
  Result<const std::chrono::time_zone*> tz = cron::LoadZone(zone);
  // A failed lookup is not reported here: zone_ stays null and Next hands that null to the cron
  // schedule. A caller that wants the error has to validate the name beforehand.
  if (tz) zone_ = *tz;
}

std::optional<TimePoint> TzCronSchedule::Next(TimePoint t) const { return schedule_.Next(t, zone_); }

// Empty strings, a zero max_runs and a false flag are left out, but prompt is written even when
// empty. The persona fields are not written at all, so they add nothing to the measured size.
nlohmann::ordered_json ToJson(const ScheduleDef& d) {
  nlohmann::ordered_json out;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  text("cron_expr", d.cron_expr);
  text("natural_language", d.natural_language);
  text("run_at", d.run_at);
  text("relative_delay", d.relative_delay);
  text("name", d.name);
  text("description", d.description);
  out["prompt"] = d.prompt;
  text("agent", d.agent);
  text("timezone", d.timezone);
  if (d.max_runs != 0) out["max_runs"] = d.max_runs;
  text("ends_at", d.ends_at);
  text("notify_channel", d.notify_channel);
  if (d.notify_silent_on_empty) out["notify_silent_on_empty"] = true;
  return out;
}

// The three field names must stay the same as the keys that NLParser::Parse looks up. An empty
// timezone is how the model says that none was mentioned, and Parse then keeps the user's zone.
std::string_view NLSystemPrompt() {
  return R"(You are a scheduling assistant. Convert the user's natural-language schedule description into a structured JSON object.

Return ONLY a JSON object with these fields:
- "cron_expr": a standard 5-field cron expression (minute hour day-of-month month day-of-week)
- "name": a short descriptive name for the schedule
- "timezone": the IANA timezone if one is mentioned, otherwise an empty string

Respond with valid JSON only. No markdown, no explanation.

Examples:
"every morning at 9am" -> {"cron_expr": "0 9 * * *", "name": "Daily 9am", "timezone": ""}
"every weekday at 5pm EST" -> {"cron_expr": "0 17 * * 1-5", "name": "Weekday 5pm", "timezone": "America/New_York"}
"every hour" -> {"cron_expr": "0 * * * *", "name": "Hourly", "timezone": ""}
"every Monday at 10am" -> {"cron_expr": "0 10 * * 1", "name": "Monday 10am", "timezone": ""}
"twice a day at 9am and 6pm" -> {"cron_expr": "0 9,18 * * *", "name": "Twice daily", "timezone": ""})";
}

NLParser::NLParser(llm::Provider& provider, std::string model, log::Logger logger)
    : provider_(provider), model_(std::move(model)), log_(std::move(logger)) {}

Result<ScheduleDef> NLParser::Parse(const Context& ctx, std::string_view input, std::string_view user_zone) {
  std::string_view text = TrimAsciiSpace(input);
  if (text.empty()) return Fail(Invalid(kErrInvalidDefinition, "empty natural language input"));
  // The limit applies to the trimmed input, before the zone note is appended, so 1000 passes and
  // 1001 fails without a call to the model.
  if (text.size() > kMaxInputLength) {
    return Fail(Invalid(kErrInvalidDefinition, "input exceeds " + std::to_string(kMaxInputLength) + " characters"));
  }
  std::string message(text);
  if (!user_zone.empty()) message += " (user timezone: " + std::string(user_zone) + ")";

  llm::Request req;
  req.model = model_;
  req.system = std::string(NLSystemPrompt());
  req.messages.push_back(llm::Message{std::string(llm::kRoleUser), {llm::ContentBlock{.type = std::string(llm::kBlockText), .text = message}}});
  req.options.max_tokens = 256;
  Result<llm::Response> resp = provider_.Complete(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "NL parse LLM call failed"));

  // Only the first text block counts. With no text block the answer stays empty, which does not
  // parse as JSON and ends in the failure below.
  std::string answer;
  for (const llm::ContentBlock& b : resp->content) {
    if (b.type == llm::kBlockText) {
      answer = b.text;
      break;
    }
  }
  std::string_view cleaned = TrimAsciiSpace(answer);
  // Models may wrap the object in a Markdown fence despite the prompt. The longer opening is tried
  // first, since removing just the backticks would leave "json" in front of the brace; the last
  // trim drops the newlines beside the fences.
  if (cleaned.size() > 6 && cleaned.starts_with("```json")) cleaned.remove_prefix(7);
  if (cleaned.size() > 2 && cleaned.starts_with("```")) cleaned.remove_prefix(3);
  if (cleaned.size() > 2 && cleaned.ends_with("```")) cleaned.remove_suffix(3);
  cleaned = TrimAsciiSpace(cleaned);

  nlohmann::json j = nlohmann::json::parse(cleaned, nullptr, /*allow_exceptions=*/false);
  // Absent and null both read as "", so an answer without a timezone is still accepted. A value of
  // another type gives nullopt, which rejects the whole answer: {"cron_expr": 5} fails as
  // unparsable, not as an empty expression.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> cron_expr, name, zone;
  if (j.is_object()) {
    cron_expr = text_of("cron_expr");
    name = text_of("name");
    zone = text_of("timezone");
  }
  if (!j.is_object() || !cron_expr || !name || !zone) {
    log_.Warn("Failed to parse NL response as JSON",
              {{"response", std::string(cleaned)}, {"error", std::string("not the expected JSON object")}});
    return Fail(Invalid(kErrInvalidDefinition, "failed to parse LLM response"));
  }
  if (cron_expr->empty()) return Fail(Invalid(kErrInvalidDefinition, "LLM did not produce a cron expression"));
  if (Result<cron::Schedule> s = ParseCron(*cron_expr); !s) {
    log_.Warn("LLM produced invalid cron expression", {{"cron", *cron_expr}, {"error", s.error()}});
    return Fail(Invalid(kErrInvalidDefinition, "LLM produced invalid cron: " + s.error().message()));
  }
  ScheduleDef out;
  out.cron_expr = *cron_expr;
  out.name = *name;
  // The user's zone is the default and is replaced only by a model zone that loads. With user zone
  // "UTC", an answer of "Mars/Olympus" logs a warning and keeps "UTC".
  out.timezone = std::string(user_zone);
  if (!zone->empty()) {
    if (ValidateTimezone(*zone)) {
      out.timezone = *zone;
    } else {
      log_.Warn("LLM produced invalid timezone, falling back to user timezone", {{"tz", *zone}});
    }
  }
  return out;
}

}  // namespace ostrel::scheduler
