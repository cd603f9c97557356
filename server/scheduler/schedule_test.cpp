/*
 * Pins the exact error texts, times, JSON and SQL that the scheduler's pure functions produce, and
 * drives NLParser against a scripted model. Nothing here opens a database: the update statement is
 * compared as text. Fixed instants go in through At, and results are compared as RFC 3339 strings
 * in UTC, so a wrong zone offset shows as a wrong hour. The parser tests set the provider's answer
 * before each call and read back the request it recorded.
 */
#include "server/scheduler/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/runtime/gotext.h"
#include "server/scheduler/postgres_store.h"
#include "server/scheduler/worker.h"
#include "testing/matchers.h"

namespace ostrel::scheduler {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// Dereferences without a check, so it is meant for literals known to parse.
TimePoint At(std::string_view s) { return *ParseRFC3339(s); }

TEST(ScheduleTest, CronFailuresAreInvalidDefinitions) {
  for (std::string_view expr : {"", "   "}) {
    Result<cron::Schedule> s = ParseCron(expr);
    ASSERT_THAT(s, ErrorIs(kErrInvalidDefinition));
    EXPECT_EQ(s.error().message(), "invalid schedule definition: empty cron expression");
  }
  // Four fields are one too few. Only the start of the message is compared, which leaves the rest
  // of the cron parser's wording free to change.
  Result<cron::Schedule> four = ParseCron("0 9 * *");
  ASSERT_THAT(four, ErrorIs(kErrInvalidDefinition));
  EXPECT_THAT(four.error().message(), ::testing::StartsWith("invalid schedule definition: expected 5 or 6 fields"));
  EXPECT_THAT(ParseCron("  0 9 * * *  "), IsOk());
}

TEST(ScheduleTest, ZonesAndNextRun) {
  EXPECT_THAT(ValidateTimezone(""), IsOk());
  EXPECT_THAT(ValidateTimezone("UTC"), IsOk());
  Status mars = ValidateTimezone("Mars/Olympus");
  ASSERT_THAT(mars, ErrorIs(kErrUnknownTimezone));
  EXPECT_EQ(mars.error().message(), "unknown timezone: unknown time zone Mars/Olympus");

  cron::Schedule nine = *ParseCron("0 9 * * *");
  auto next = NextRun(nine, "Europe/Berlin", At("2026-07-01T08:00:00Z"));  // 10:00 in Berlin
  ASSERT_THAT(next, IsOk());
  // Berlin is two hours ahead of UTC in July. Nine o'clock has already passed at 10:00, so the
  // next run is 09:00 on 2 July, which is 07:00 UTC.
  EXPECT_EQ(FormatRFC3339Nano(**next), "2026-07-02T07:00:00Z");
  EXPECT_THAT(NextRun(nine, "Mars/Olympus", At("2026-07-01T08:00:00Z")), ErrorIs(kErrUnknownTimezone));
  // 30 February does not exist, so the search ends with a success that holds no time, not with an
  // error.
  auto never = NextRun(*ParseCron("0 0 30 2 *"), "UTC", At("2026-07-01T08:00:00Z"));
  ASSERT_THAT(never, IsOk());
  EXPECT_FALSE(never->has_value());

  // New York moves its clocks forward on 8 March 2026. The start is 10:00 local on the 7th, past
  // nine, so the run falls on the 8th at 09:00 with the new four-hour offset, 13:00 UTC; the old
  // offset would give 14:00.
  TzCronSchedule ny(nine, "America/New_York");
  EXPECT_EQ(FormatRFC3339Nano(*ny.Next(At("2026-03-07T15:00:00Z"))), "2026-03-08T13:00:00Z");
}

TEST(ScheduleTest, RunArgsCarryTheDueSecondAndTheKeyBuiltFromIt) {
  Task t;
  t.id = "t1";
  t.user_id = "u1";
  t.payload.prompt = "p";
  t.payload.persona_id = "op";
  t.payload.persona_tier = "operator";
  // The half second is cut off before the key is built, so two instants within one second give the
  // same task and time key.
  ScheduledRunArgs a = NewScheduledRunArgs(t, At("2026-03-21T14:00:00.5Z"));
  EXPECT_EQ(a.scheduled_for, "2026-03-21T14:00:00Z");
  EXPECT_EQ(a.idempotency_key, "t1:2026-03-21T14:00:00Z");
  EXPECT_EQ(ToJson(a).dump(),
            R"({"task_id":"t1","user_id":"u1","prompt":"p","idempotency_key":"t1:2026-03-21T14:00:00Z",)"
            R"("scheduled_for":"2026-03-21T14:00:00Z","persona_id":"op","persona_tier":"operator"})");
  jobqueue::InsertParams p = RunJobParams(a, std::nullopt);
  EXPECT_EQ(p.queue, "scheduler");
  EXPECT_EQ(p.max_attempts, 4);
  // The queue's unique key is the same string as the idempotency key in the arguments.
  EXPECT_EQ(p.unique_key, "t1:2026-03-21T14:00:00Z");
}

TEST(ScheduleTest, PayloadJsonForms) {
  // The context and notification objects are written even when they hold nothing, while other
  // unset fields are left out.
  EXPECT_EQ(PayloadJSON(Payload{.prompt = "hi"}), R"({"prompt":"hi","context":{},"notification":{}})");
  // Sets each optional field to a value other than its default, so a field lost by either the
  // writer or the reader breaks the comparison below.
  Payload full{.prompt = "p", .agent = "a", .tools = {"x"}, .workspace = "/w", .session_id = "s",
               .notify_channel = "slack", .silent_on_empty = true, .origin = "o", .persona_id = "pi",
               .persona_tier = "pt"};
  Result<Payload> back = ParsePayload(PayloadJSON(full));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, full);
  EXPECT_THAT(ParsePayload("{}"), ::ostrel::testing::IsOkAndHolds(Payload{}));
  EXPECT_THAT(ParsePayload(""), ::ostrel::testing::IsOkAndHolds(Payload{}));
  EXPECT_FALSE(ParsePayload("{not json").has_value());
}

TEST(ScheduleTest, UpdateStatementNumbersItsParametersInSetOrder) {
  TaskUpdate u;
  u.name = "n";
  u.cron_expr = "0 9 * * *";
  u.max_runs = 3;
  u.next_run_at = At("2026-03-21T14:00:00Z");
  // The merged payload is passed as a separate argument and takes $4, between max_runs and
  // next_run_at. The id comes last as $6, so the count of 6 covers five set values and the id.
  UpdateStatement st = BuildUpdate("id-1", u, std::string(R"({"prompt":"x"})"));
  EXPECT_EQ(st.sql,
            "UPDATE scheduled_tasks SET name = $1, cron_expr = $2, max_runs = $3, payload = $4::jsonb, "
            "next_run_at = (TIMESTAMPTZ 'epoch' + $5::int8 * INTERVAL '1 microsecond'), updated_at = NOW() "
            "WHERE id = $6");
  EXPECT_EQ(st.count, 6);
  // With nothing to set, the statement text is empty rather than an UPDATE that touches only
  // updated_at.
  EXPECT_TRUE(BuildUpdate("id-1", TaskUpdate{}, std::nullopt).sql.empty());
}

// Returns the scripted answer as one text block and keeps the latest request for inspection.
// Stream fails because the parser uses only Complete.
class ScriptedProvider final : public llm::Provider {
 public:
  std::string answer;
  llm::Request seen;
  Result<llm::Response> Complete(const Context&, const llm::Request& request) override {
    seen = request;
    llm::Response r;
    r.content.push_back(llm::ContentBlock{.type = "text", .text = answer});
    return r;
  }
  Result<std::unique_ptr<llm::StreamIterator>> Stream(const Context&, const llm::Request&) override {
    return Fail("not used");
  }
};

TEST(NLParserTest, ReadsTheModelsAnswer) {
  ScriptedProvider provider;
  NLParser parser(provider, "small-model", log::Default());
  const Context ctx = Context::Background();

  provider.answer = "```json\n{\"cron_expr\": \"0 9 * * *\", \"name\": \"Daily 9am\", \"timezone\": \"\"}\n```";
  Result<ScheduleDef> fenced = parser.Parse(ctx, "every morning at 9am", "Europe/Berlin");
  ASSERT_THAT(fenced, IsOk());
  EXPECT_EQ(fenced->cron_expr, "0 9 * * *");
  EXPECT_EQ(fenced->name, "Daily 9am");
  EXPECT_EQ(fenced->timezone, "Europe/Berlin");
  EXPECT_EQ(provider.seen.model, "small-model");
  EXPECT_EQ(provider.seen.options.max_tokens, 256);
  EXPECT_EQ(provider.seen.messages.at(0).content.at(0).text, "every morning at 9am (user timezone: Europe/Berlin)");

  // The cron expression is valid and only the zone is unknown, so the call succeeds with the
  // user's zone.
  provider.answer = R"({"cron_expr": "0 17 * * 1-5", "name": "x", "timezone": "Mars/Olympus"})";
  EXPECT_EQ(parser.Parse(ctx, "weekdays", "UTC")->timezone, "UTC");

  struct Case {
    std::string answer;
    std::string input;
    std::string want;
  };
  // The first two inputs are refused before the provider is called, so their answers do not
  // matter. The third has prose before the object, which makes the text invalid JSON. The last two
  // omit fields, which read as empty, and so get as far as the cron checks.
  const Case failures[] = {
      {"", "   ", "invalid schedule definition: empty natural language input"},
      {"", std::string(1001, 'a'), "invalid schedule definition: input exceeds 1000 characters"},
      {"Sure! {\"cron_expr\": \"0 9 * * *\"}", "x", "invalid schedule definition: failed to parse LLM response"},
      {R"({"cron_expr": "", "name": "n"})", "x", "invalid schedule definition: LLM did not produce a cron expression"},
      {R"({"cron_expr": "0 9 * *"})", "x", "invalid schedule definition: LLM produced invalid cron: "},
  };
  for (const Case& c : failures) {
    provider.answer = c.answer;
    Result<ScheduleDef> r = parser.Parse(ctx, c.input, "");
    ASSERT_THAT(r, ErrorIs(kErrInvalidDefinition)) << c.answer;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
  }
  // Exactly 1000 characters is still accepted, the other side of the 1001 case above.
  provider.answer = R"({"cron_expr": "0 9 * * *", "name": "n", "timezone": ""})";
  EXPECT_THAT(parser.Parse(ctx, std::string(1000, 'a'), ""), IsOk());
}

}  // namespace
}  // namespace ostrel::scheduler
