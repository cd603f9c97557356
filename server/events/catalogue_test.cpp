/*
 * Pins the exact JSON text of event payloads and of whole events, the texts that name the event
 * types, and the two live-stream subscription lists. Payloads go through Marshal, which chains
 * PayloadToJson and json::MarshalOrdered; whole events go through MarshalEvent, which puts the
 * same payload JSON under its "payload" key. Results are compared as text, so a renamed key, a
 * moved key or a changed rule for leaving out empty values each fails a case. The tests share no
 * mutable state and need no order among themselves. The fixed counts (45, 44 and 60) have to
 * change together with the catalogue.
 */
#include "server/events/catalogue.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/json.h"
#include "server/events/event.h"

namespace ostrel::events {
namespace {

std::string Marshal(const Payload& p) {
  std::optional<nlohmann::ordered_json> j = PayloadToJson(p);
  return j ? json::MarshalOrdered(*j) : "<none>";
}

// Every record, once with every field set and, where it has fields that may
// be left out, once with all of them empty.
TEST(CatalogueTest, EveryPayloadSerialisesToItsExactJson) {
  struct Case {
    std::string name;
    // The records are filled by position. Swapping two fields of the same type in a record still
    // compiles, and only the different values in a row reveal it: with {"p1", "audience", "bash",
    // "tier"} each string must land under its own key.
    Payload payload;
    std::string want;
  };
  // Whether a zero or empty value is left out is decided per field, not by one common rule.
  // RunCompletedPayload{42, 0, 0, ""} keeps only duration_ms, while
  // CompactionStartPayload{"threshold", 0} still writes "tokens_before":0. Confidence 0 vanishes
  // from a judge decision but stays in a created escalation. An empty list drops "suggestions"
  // from a failed run, yet gives "fields_applied":[] in an audience redaction. A new row should
  // therefore take its expected text from the record's own rules.
  const Case cases[] = {
      {"message received", MessageReceivedPayload{"slack", "U1", "hi <b>"},
       R"({"channel_name":"slack","sender_id":"U1","body_preview":"hi \u003cb\u003e"})"},
      {"message received empty", MessageReceivedPayload{},
       R"({"channel_name":"","sender_id":"","body_preview":""})"},
      {"message read", MessageReadPayload{"m1", "telegram", "2025-03-01T12:00:00Z"},
       R"({"provider_msg_id":"m1","channel_name":"telegram","read_at":"2025-03-01T12:00:00Z"})"},
      {"run started", RunStartedPayload{"main:s1", "anthropic/claude"},
       R"({"queue_key":"main:s1","model":"anthropic/claude"})"},
      {"run started no model", RunStartedPayload{"main:s1", ""}, R"({"queue_key":"main:s1"})"},
      {"run completed", RunCompletedPayload{1500, 10, 20, "end_turn"},
       R"({"duration_ms":1500,"input_tokens":10,"output_tokens":20,"stop_reason":"end_turn"})"},
      {"run completed without tokens", RunCompletedPayload{42, 0, 0, ""}, R"({"duration_ms":42})"},
      {"run failed", RunFailedPayload{9, "boom", "rate_limit", true, "par", {"wait", "retry"}},
       R"({"duration_ms":9,"error":"boom","category":"rate_limit","retryable":true,)"
       R"("partial_text":"par","suggestions":["wait","retry"]})"},
      {"run failed minimal", RunFailedPayload{0, "", "", false, "", {}},
       R"({"duration_ms":0,"error":"","retryable":false})"},
      {"text delta", TextDeltaPayload{"Hel", 3}, R"({"delta":"Hel","index":3})"},
      {"text delta first", TextDeltaPayload{"", 0}, R"({"delta":""})"},
      {"tool start", ToolStartPayload{"bash", "c1", R"({"cmd":"ls"})"},
       R"({"tool_name":"bash","call_id":"c1","args":"{\"cmd\":\"ls\"}"})"},
      {"tool start bare", ToolStartPayload{"bash", "", ""}, R"({"tool_name":"bash"})"},
      {"tool end", ToolEndPayload{"bash", "c1", true, 12, "ok"},
       R"({"tool_name":"bash","call_id":"c1","success":true,"duration_ms":12,"output":"ok"})"},
      {"tool end bare", ToolEndPayload{"bash", "", false, 0, ""},
       R"({"tool_name":"bash","success":false,"duration_ms":0})"},
      {"compaction start", CompactionStartPayload{"threshold", 0},
       R"({"reason":"threshold","tokens_before":0})"},
      {"compaction end", CompactionEndPayload{"manual", 900, 300, 55, "x"},
       R"({"reason":"manual","tokens_before":900,"tokens_after":300,"duration_ms":55,"error":"x"})"},
      {"compaction end ok", CompactionEndPayload{"manual", 0, 0, 0, ""},
       R"({"reason":"manual","tokens_before":0,"tokens_after":0,"duration_ms":0})"},
      {"judge cached", JudgeDecisionPayload{"bash", "approve", "safe", 0.85, true, 3},
       R"({"tool_name":"bash","decision":"approve","reason":"safe","confidence":0.85,)"
       R"("cached":true,"duration_ms":3})"},
      {"judge fresh bare", JudgeDecisionPayload{"bash", "deny", "", 0, false, 0},
       R"({"tool_name":"bash","decision":"deny"})"},
      {"persona tool denied", PersonaToolDeniedPayload{"p1", "audience", "bash", "tier"},
       R"({"persona_id":"p1","tier":"audience","tool_name":"bash","reason":"tier"})"},
      {"persona revoked mid run", PersonaRevokedMidRunPayload{"p1", "operator", "s", "r"},
       R"({"persona_id":"p1","tier":"operator","session_id":"s","run_id":"r"})"},
      {"audience redaction", AudienceRedactionPayload{"p1", "audience", "mem", {"email"}},
       R"({"persona_id":"p1","tier":"audience","tool_name":"mem","fields_applied":["email"]})"},
      {"audience redaction no persona", AudienceRedactionPayload{"", "unknown", "mem", {}},
       R"({"tier":"unknown","tool_name":"mem","fields_applied":[]})"},
      {"persona changed", PersonaChangedPayload{"p1", "operator", "U1", "slack", "T1", "created"},
       R"({"persona_id":"p1","tier":"operator","sender_id":"U1","channel_type":"slack",)"
       R"("account_id":"T1","action":"created"})"},
      {"identity link", IdentityLinkChangedPayload{"p1", "telegram", "bot", "42", "linked"},
       R"({"persona_id":"p1","channel_type":"telegram","account_id":"bot","sender_id":"42",)"
       R"("action":"linked"})"},
      {"audience policy", AudiencePolicyChangedPayload{"a1", "slack", "T1", "C9", true},
       R"({"policy_id":"a1","channel_type":"slack","account_id":"T1","chat_id":"C9","enabled":true})"},
      {"audience policy no chat", AudiencePolicyChangedPayload{"a1", "slack", "T1", "", false},
       R"({"policy_id":"a1","channel_type":"slack","account_id":"T1","enabled":false})"},
      {"channel event", ChannelEventPayload{"slack:T1", "slack", "error", "auth failed"},
       R"({"account_id":"slack:T1","channel_type":"slack","state":"error","error":"auth failed"})"},
      {"channel event ok", ChannelEventPayload{"slack:T1", "slack", "connected", ""},
       R"({"account_id":"slack:T1","channel_type":"slack","state":"connected"})"},
      {"delivery queued", DeliveryQueuedPayload{"d1", "alert", "high"},
       R"({"delivery_id":"d1","category":"alert","urgency":"high"})"},
      {"delivery held", DeliveryHeldPayload{"d1", "quiet_hours", "digest"},
       R"({"delivery_id":"d1","reason":"quiet_hours","category":"digest"})"},
      {"delivery sent", DeliverySentPayload{"d1", "slack", 120, "slack", "U1", "m1"},
       R"({"delivery_id":"d1","channel_name":"slack","latency_ms":120,"channel":"slack",)"
       R"("recipient":"U1","message_id":"m1"})"},
      {"delivery sent bare", DeliverySentPayload{"", "", 0, "", "", ""}, R"({"channel_name":""})"},
      {"delivery failed", DeliveryFailedPayload{"d1", "slack", "timeout", 2, "slack", "U1"},
       R"({"delivery_id":"d1","channel_name":"slack","error":"timeout","attempt":2,)"
       R"("channel":"slack","recipient":"U1"})"},
      {"delivery failed bare", DeliveryFailedPayload{"", "", "timeout", 0, "", ""},
       R"({"error":"timeout"})"},
      {"delivery escalated", DeliveryEscalatedPayload{"d1", "slack", "telegram", "e1"},
       R"({"delivery_id":"d1","from_channel":"slack","to_channel":"telegram","escalation_id":"e1"})"},
      {"delivery escalated bare", DeliveryEscalatedPayload{"d1", "slack", "telegram", ""},
       R"({"delivery_id":"d1","from_channel":"slack","to_channel":"telegram"})"},
      {"delivery read", DeliveryReadPayload{"d1", "slack", "t"},
       R"({"delivery_id":"d1","channel":"slack","read_at":"t"})"},
      {"presence", PresenceChangedPayload{"slack", "away", "active"},
       R"({"channel_name":"slack","old_state":"away","new_state":"active"})"},
      {"escalation created",
       EscalationCreatedPayload{"e1", "bash", "rm -rf", "high", "risky", 0.5, "2025-01-01T00:00:00Z",
                                "audience", "p1"},
       R"({"escalation_id":"e1","tool_name":"bash","args_summary":"rm -rf","risk_level":"high",)"
       R"("reason":"risky","confidence":0.5,"expires_at":"2025-01-01T00:00:00Z",)"
       R"("persona_tier":"audience","persona_id":"p1"})"},
      {"escalation created owner",
       EscalationCreatedPayload{"e1", "bash", "ls", "low", "r", 0, "x", "", ""},
       R"({"escalation_id":"e1","tool_name":"bash","args_summary":"ls","risk_level":"low",)"
       R"("reason":"r","confidence":0,"expires_at":"x"})"},
      {"escalation resolved", EscalationResolvedPayload{"e1", "approve", "owner", "bash"},
       R"({"escalation_id":"e1","decision":"approve","resolved_by":"owner","tool_name":"bash"})"},
      {"escalation expired", EscalationExpiredPayload{"e1", "bash"},
       R"({"escalation_id":"e1","tool_name":"bash"})"},
      {"plugin approved", PluginApprovedPayload{"weather", "owner"},
       R"({"name":"weather","approved_by":"owner"})"},
      {"plugin revoked", PluginRevokedPayload{"weather"}, R"({"name":"weather"})"},
      {"plugin started", PluginStartedPayload{"weather", "1.2.0"},
       R"({"name":"weather","version":"1.2.0"})"},
      {"plugin stopped", PluginStoppedPayload{""}, R"({"name":""})"},
      {"plugin crashed", PluginCrashedPayload{"weather", "exit 1", 3},
       R"({"name":"weather","error":"exit 1","restarts":3})"},
      {"plugin failed", PluginFailedPayload{"weather", "too many"},
       R"({"name":"weather","error":"too many"})"},
      {"plugin config changed", PluginConfigChangedPayload{"weather", {"a", "b"}, true},
       R"({"name":"weather","changed_keys":["a","b"],"reload_sent":true})"},
      {"plugin config changed bare", PluginConfigChangedPayload{"weather", {}, false},
       R"({"name":"weather","reload_sent":false})"},
      {"plugin progress", PluginProgressPayload{"weather", "tok", "fetch", 50, "half"},
       R"({"plugin":"weather","request_token":"tok","stage":"fetch","percent":50,"message":"half"})"},
      {"plugin progress bare", PluginProgressPayload{"weather", "tok", "fetch", 0, ""},
       R"({"plugin":"weather","request_token":"tok","stage":"fetch","percent":0})"},
      {"schedule created", ScheduleCreatedPayload{"t1", "daily", "0 9 * * *", "Europe/Berlin"},
       R"({"task_id":"t1","name":"daily","cron_expr":"0 9 * * *","timezone":"Europe/Berlin"})"},
      {"schedule created once", ScheduleCreatedPayload{"t1", "once", "", ""},
       R"({"task_id":"t1","name":"once"})"},
      {"schedule updated", ScheduleUpdatedPayload{"t1", "a"}, R"({"task_id":"t1","name":"a"})"},
      {"schedule paused", SchedulePausedPayload{"t1", "a"}, R"({"task_id":"t1","name":"a"})"},
      {"schedule resumed", ScheduleResumedPayload{"t1", "a"}, R"({"task_id":"t1","name":"a"})"},
      {"schedule cancelled", ScheduleCancelledPayload{"t1", "a"}, R"({"task_id":"t1","name":"a"})"},
      {"schedule executed", ScheduleExecutedPayload{"t1", "x1", "r1", 0},
       R"({"task_id":"t1","exec_id":"x1","run_id":"r1","duration_ms":0})"},
      {"schedule failed", ScheduleFailedPayload{"t1", "x1", "bad"},
       R"({"task_id":"t1","exec_id":"x1","error":"bad"})"},
      {"db lifecycle", DBLifecyclePayload{"ready", "/tmp/io.ostrel.pg", "ostrel_io", "17.2", 26, "e"},
       R"({"state":"ready","host":"/tmp/io.ostrel.pg","database":"ostrel_io",)"
       R"("server_version":"17.2","migrations_run":26,"error":"e"})"},
      {"db lifecycle bare", DBLifecyclePayload{"connecting", "", "", "", 0, ""},
       R"({"state":"connecting"})"},
  };
  // Collects the variant positions seen in the table, so that the checks after the loop can tell
  // whether a record has no row.
  std::set<size_t> covered;
  for (const Case& c : cases) {
    // Adds the case name to any failure reported in this pass. EXPECT_EQ does not stop the test,
    // so one run lists every row that differs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.payload), c.want);
    // A set, because many records have two rows: "run started" and "run started no model" insert
    // the same index and count once.
    covered.insert(c.payload.index());
  }
  // Every alternative but "none" appears in the table.
  EXPECT_EQ(std::variant_size_v<Payload>, 45u);
  // The 45 alternatives have indices 0 to 44. Having 44 distinct ones, with 0 ruled out by the
  // next check, means that exactly 1 to 44 were covered. A new payload record needs a row here as
  // well as both counts raised.
  EXPECT_EQ(covered.size(), 44u);
  // Index 0 is the alternative a default-built Payload holds. A row that forgot its record would
  // insert it and could otherwise make up for a missing one in the count.
  EXPECT_FALSE(covered.contains(0));
  // Checked directly rather than through the table, since Marshal would turn this nullopt into its
  // placeholder text.
  EXPECT_EQ(PayloadToJson(Payload{}), std::nullopt);
}

// Walks the whole list once to show that texts are distinct and that lookup is the inverse of
// value(), then pins the list's size and a few spellings that contain both dots and underscores or
// come from different groups.
TEST(CatalogueTest, TypesAreUniqueAndLookedUpByText) {
  // Holds views, not copies: the text behind value() has to outlive the loop's own copy of each
  // type.
  std::set<std::string_view> seen;
  for (EventType t : AllEventTypes()) {
    // insert reports false in .second when the text is already there, so a duplicate fails at its
    // second occurrence and the message prints which text it is.
    EXPECT_TRUE(seen.insert(t.value()).second) << t.value();
    // The lookup returns an optional. An empty one compares unequal to any type, so a listed type
    // that the lookup does not know fails here too.
    EXPECT_EQ(LookupEventType(t.value()), t);
  }
  // Larger than the number of payload records, because a type need not have a record of its own:
  // JsonForm below builds agent.turn.start with no payload at all.
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(kAgentTurnStart.value(), "agent.turn.start");
  EXPECT_EQ(kPersonaRevokedMidRun.value(), "persona.revoked_mid_run");
  EXPECT_EQ(kPluginConfigChanged.value(), "plugin.config_changed");
  EXPECT_EQ(kDbDisconnected.value(), "db.disconnected");
  // Lookup matches the whole text. "run.start" is only the beginning of the existing "run.started"
  // and must find nothing, as must the empty text below.
  EXPECT_EQ(LookupEventType("run.start"), std::nullopt);
  EXPECT_EQ(LookupEventType(""), std::nullopt);
}

// Keeps the order and any duplicates of the input, so comparing the result checks the exact
// sequence, and a failure prints readable names. The returned views do not own their text.
std::vector<std::string_view> Texts(std::span<const EventType> types) {
  std::vector<std::string_view> out;
  for (EventType t : types) out.push_back(t.value());
  return out;
}

TEST(CatalogueTest, LiveStreamSubscriptionSets) {
  // Sixteen types. The vectors are compared element by element, so reordering the list fails just
  // as adding or dropping a type does.
  EXPECT_EQ(Texts(AllEventsStreamTypes()),
            (std::vector<std::string_view>{
                "message.received", "run.started", "run.completed", "run.failed",
                "agent.turn.start", "agent.turn.end", "text.delta", "tool.start", "tool.end",
                "judge.decision", "channel.connected", "channel.disconnected", "channel.error",
                "escalation.created", "escalation.resolved", "escalation.expired"}));
  // Eleven types, in an order of their own: the sixteen above without message.received,
  // judge.decision and the three channel types.
  EXPECT_EQ(Texts(SessionStreamTypes()),
            (std::vector<std::string_view>{
                "text.delta", "agent.turn.start", "agent.turn.end", "tool.start", "tool.end",
                "run.started", "run.completed", "run.failed", "escalation.created",
                "escalation.resolved", "escalation.expired"}));
}

// Covers what an event adds around its payload: key order, empty ids left out, and the timestamp's
// fraction. The 123400000 ns are printed as ".1234", with trailing zeros dropped, and a whole
// second has no fraction at all.
TEST(EventTest, JsonForm) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // 2025-03-01T13:05:00.1234Z
  const system_clock::time_point t =
      system_clock::time_point{} + std::chrono::seconds{1740834300} + nanoseconds{123400000};
  struct Case {
    std::string name;
    // Also filled by position: type, time, session, run, trace and span id, payload. The four ids
    // are all strings, so "all ids" gives each a different value to expose a swap.
    Event event;
    std::string want;
  };
  // The {} in the first row is a payload holding nothing, for which the "payload" key is absent.
  // The last row shows that the payload's own omissions still apply inside an event: reason,
  // confidence and duration are empty or zero, and only "cached":true remains after the decision.
  const Case cases[] = {
      {"turn start has no payload", Event{kAgentTurnStart, t, "sess", "run", "", "", {}},
       R"({"type":"agent.turn.start","timestamp":"2025-03-01T13:05:00.1234Z",)"
       R"("session_id":"sess","run_id":"run"})"},
      {"all ids", Event{kRunCompleted, t, "s", "r", "tr", "sp", RunCompletedPayload{7, 0, 0, "stop"}},
       R"({"type":"run.completed","timestamp":"2025-03-01T13:05:00.1234Z","session_id":"s",)"
       R"("run_id":"r","trace_id":"tr","span_id":"sp","payload":{"duration_ms":7,"stop_reason":"stop"}})"},
      {"no ids, whole second",
       Event{kChannelConnected, system_clock::time_point{} + std::chrono::seconds{1740834300}, "",
             "", "", "", ChannelEventPayload{"T1", "slack", "connected", ""}},
       R"({"type":"channel.connected","timestamp":"2025-03-01T13:05:00Z",)"
       R"("payload":{"account_id":"T1","channel_type":"slack","state":"connected"}})"},
      {"cached judge decision",
       Event{kJudgeDecision, t, "", "", "", "", JudgeDecisionPayload{"bash", "approve", "", 0, true, 0}},
       R"({"type":"judge.decision","timestamp":"2025-03-01T13:05:00.1234Z",)"
       R"("payload":{"tool_name":"bash","decision":"approve","cached":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalEvent(c.event), c.want);
  }
}

}  // namespace
}  // namespace ostrel::events
