/*
 * Produces no code by itself: it holds lists that an including file walks by passing in a macro of
 * its own. One list gives the event types, one names the payload records, and a record's field
 * list is reached by pasting its name onto OSTREL_PAYLOAD_FIELDS_. The struct member and the JSON
 * output both come from the same field row, so they change together. Row order matters, since it
 * sets the order of AllEventTypes, of the variant's alternatives and of the JSON keys. The words
 * always and omitempty are bare tokens here and need a definition only where the expanding macro
 * uses its last argument, as catalogue.cpp does.
 */
#pragma once

// The two tables the event catalogue is generated from (see catalogue.h).
// Included only by catalogue.h and catalogue.cpp.
//
// OSTREL_EVENT_TYPES(X): X(constant, "dotted.type", payload record), in
// catalogue order; std::monostate where the event carries no payload.
//
// OSTREL_EVENT_PAYLOADS(X): X(record) for every payload record, and for each
// record OSTREL_PAYLOAD_FIELDS_<record>(F): F(C++ type, member, "json key",
// always | omitempty), in the order of the JSON form. `omitempty` leaves the
// key out for "", 0, false and an empty list.

#define OSTREL_EVENT_TYPES(X)                                                   \
  X(kMessageReceived, "message.received", MessageReceivedPayload)               \
  X(kMessageRead, "message.read", MessageReadPayload)                           \
  X(kRunStarted, "run.started", RunStartedPayload)                              \
  X(kRunCompleted, "run.completed", RunCompletedPayload)                        \
  X(kRunFailed, "run.failed", RunFailedPayload)                                 \
  X(kAgentTurnStart, "agent.turn.start", std::monostate)                        \
  X(kAgentTurnEnd, "agent.turn.end", RunCompletedPayload)                       \
  X(kTextDelta, "text.delta", TextDeltaPayload)                                 \
  X(kToolStart, "tool.start", ToolStartPayload)                                 \
  X(kToolEnd, "tool.end", ToolEndPayload)                                       \
  X(kCompactionStart, "compaction.start", CompactionStartPayload)               \
  X(kCompactionEnd, "compaction.end", CompactionEndPayload)                     \
  X(kJudgeDecision, "judge.decision", JudgeDecisionPayload)                     \
  X(kPersonaToolDenied, "persona.tool_denied", PersonaToolDeniedPayload)        \
  X(kPersonaRevokedMidRun, "persona.revoked_mid_run", PersonaRevokedMidRunPayload) \
  X(kAudienceRedaction, "audience.redaction", AudienceRedactionPayload)         \
  X(kPersonaCreated, "persona.created", PersonaChangedPayload)                  \
  X(kPersonaUpdated, "persona.updated", PersonaChangedPayload)                  \
  X(kPersonaSuspended, "persona.suspended", PersonaChangedPayload)              \
  X(kPersonaResumed, "persona.resumed", PersonaChangedPayload)                  \
  X(kPersonaRevoked, "persona.revoked", PersonaChangedPayload)                  \
  X(kIdentityLinked, "identity.linked", IdentityLinkChangedPayload)             \
  X(kIdentityUnlinked, "identity.unlinked", IdentityLinkChangedPayload)         \
  X(kAudienceEnabled, "audience.enabled", AudiencePolicyChangedPayload)         \
  X(kAudienceDisabled, "audience.disabled", AudiencePolicyChangedPayload)       \
  X(kChannelAccountAdded, "channel.account.added", ChannelEventPayload)         \
  X(kChannelAccountRemoved, "channel.account.removed", ChannelEventPayload)     \
  X(kChannelConnected, "channel.connected", ChannelEventPayload)                \
  X(kChannelDisconnected, "channel.disconnected", ChannelEventPayload)          \
  X(kChannelError, "channel.error", ChannelEventPayload)                        \
  X(kDeliveryQueued, "delivery.queued", DeliveryQueuedPayload)                  \
  X(kDeliveryHeld, "delivery.held", DeliveryHeldPayload)                        \
  X(kDeliverySent, "delivery.sent", DeliverySentPayload)                        \
  X(kDeliveryFailed, "delivery.failed", DeliveryFailedPayload)                  \
  X(kDeliveryEscalated, "delivery.escalated", DeliveryEscalatedPayload)         \
  X(kDeliveryRead, "delivery.read", DeliveryReadPayload)                        \
  X(kPresenceChanged, "presence.changed", PresenceChangedPayload)               \
  X(kEscalationCreated, "escalation.created", EscalationCreatedPayload)         \
  X(kEscalationResolved, "escalation.resolved", EscalationResolvedPayload)      \
  X(kEscalationExpired, "escalation.expired", EscalationExpiredPayload)         \
  X(kPluginApproved, "plugin.approved", PluginApprovedPayload)                  \
  X(kPluginRevoked, "plugin.revoked", PluginRevokedPayload)                     \
  X(kPluginStarted, "plugin.started", PluginStartedPayload)                     \
  X(kPluginStopped, "plugin.stopped", PluginStoppedPayload)                     \
  X(kPluginCrashed, "plugin.crashed", PluginCrashedPayload)                     \
  X(kPluginFailed, "plugin.failed", PluginFailedPayload)                        \
  X(kPluginConfigChanged, "plugin.config_changed", PluginConfigChangedPayload)  \
  X(kPluginProgress, "plugin.progress", PluginProgressPayload)                  \
  X(kScheduleCreated, "schedule.created", ScheduleCreatedPayload)               \
  X(kScheduleUpdated, "schedule.updated", ScheduleUpdatedPayload)               \
  X(kSchedulePaused, "schedule.paused", SchedulePausedPayload)                  \
  X(kScheduleResumed, "schedule.resumed", ScheduleResumedPayload)               \
  X(kScheduleCancelled, "schedule.cancelled", ScheduleCancelledPayload)         \
  X(kScheduleExecuted, "schedule.executed", ScheduleExecutedPayload)            \
  X(kScheduleFailed, "schedule.failed", ScheduleFailedPayload)                  \
  X(kDbConnecting, "db.connecting", DBLifecyclePayload)                         \
  X(kDbReady, "db.ready", DBLifecyclePayload)                                   \
  X(kDbError, "db.error", DBLifecyclePayload)                                   \
  X(kDbDisconnecting, "db.disconnecting", DBLifecyclePayload)                   \
  X(kDbDisconnected, "db.disconnected", DBLifecyclePayload)

// Each name needs a matching OSTREL_PAYLOAD_FIELDS_ macro and becomes a struct, a Payload
// alternative and a ToJson overload. std::monostate takes variant index 0, so
// MessageReceivedPayload is 1, MessageReadPayload is 2, and a row inserted in the middle shifts
// the index of those after it. List a record once even when several events share it, because a
// second row would define the struct twice. The expansions of the type table ignore its payload
// column, so this list, not that column, decides which records exist.
#define OSTREL_EVENT_PAYLOADS(X)      \
  X(MessageReceivedPayload)           \
  X(MessageReadPayload)               \
  X(RunStartedPayload)                \
  X(RunCompletedPayload)              \
  X(RunFailedPayload)                 \
  X(TextDeltaPayload)                 \
  X(ToolStartPayload)                 \
  X(ToolEndPayload)                   \
  X(CompactionStartPayload)           \
  X(CompactionEndPayload)             \
  X(JudgeDecisionPayload)             \
  X(PersonaToolDeniedPayload)         \
  X(PersonaRevokedMidRunPayload)      \
  X(AudienceRedactionPayload)         \
  X(PersonaChangedPayload)            \
  X(IdentityLinkChangedPayload)       \
  X(AudiencePolicyChangedPayload)     \
  X(ChannelEventPayload)              \
  X(DeliveryQueuedPayload)            \
  X(DeliveryHeldPayload)              \
  X(DeliverySentPayload)              \
  X(DeliveryFailedPayload)            \
  X(DeliveryEscalatedPayload)         \
  X(DeliveryReadPayload)              \
  X(PresenceChangedPayload)           \
  X(EscalationCreatedPayload)         \
  X(EscalationResolvedPayload)        \
  X(EscalationExpiredPayload)         \
  X(PluginApprovedPayload)            \
  X(PluginRevokedPayload)             \
  X(PluginStartedPayload)             \
  X(PluginStoppedPayload)             \
  X(PluginCrashedPayload)             \
  X(PluginFailedPayload)              \
  X(PluginConfigChangedPayload)       \
  X(PluginProgressPayload)            \
  X(ScheduleCreatedPayload)           \
  X(ScheduleUpdatedPayload)           \
  X(SchedulePausedPayload)            \
  X(ScheduleResumedPayload)           \
  X(ScheduleCancelledPayload)         \
  X(ScheduleExecutedPayload)          \
  X(ScheduleFailedPayload)            \
  X(DBLifecyclePayload)

// All three keys are written even when empty, so a default record gives
// {"channel_name":"","sender_id":"","body_preview":""}. ToJson does not shorten body_preview; any
// cutting has to happen before the field is filled.
#define OSTREL_PAYLOAD_FIELDS_MessageReceivedPayload(F)  \
  F(std::string, channel_name, "channel_name", always) \
  F(std::string, sender_id, "sender_id", always)       \
  F(std::string, body_preview, "body_preview", always)

// read_at is a plain string, so its time format is set by whoever fills it and is not checked
// here.
#define OSTREL_PAYLOAD_FIELDS_MessageReadPayload(F)            \
  F(std::string, provider_msg_id, "provider_msg_id", always) \
  F(std::string, channel_name, "channel_name", always)       \
  F(std::string, read_at, "read_at", always)

// An empty model leaves no key: queue_key "q1" alone gives {"queue_key":"q1"}.
#define OSTREL_PAYLOAD_FIELDS_RunStartedPayload(F)  \
  F(std::string, queue_key, "queue_key", always) \
  F(std::string, model, "model", omitempty)

// Carried by both run.completed and agent.turn.end, so a field added here reaches both events.
// duration_ms stays even at 0, but a zero token count vanishes: 1200 ms, 50 input tokens, 0 output
// tokens and no stop reason give {"duration_ms":1200,"input_tokens":50}.
#define OSTREL_PAYLOAD_FIELDS_RunCompletedPayload(F)      \
  F(int64_t, duration_ms, "duration_ms", always)       \
  F(int, input_tokens, "input_tokens", omitempty)      \
  F(int, output_tokens, "output_tokens", omitempty)    \
  F(std::string, stop_reason, "stop_reason", omitempty)

// retryable is written even when false, so a consumer gets an explicit answer, while an empty
// category, partial_text or suggestions leaves no key. suggestions becomes a JSON array of strings
// in vector order.
#define OSTREL_PAYLOAD_FIELDS_RunFailedPayload(F)             \
  F(int64_t, duration_ms, "duration_ms", always)           \
  F(std::string, error, "error", always)                   \
  F(std::string, category, "category", omitempty)          \
  F(bool, retryable, "retryable", always)                  \
  F(std::string, partial_text, "partial_text", omitempty)  \
  F(std::vector<std::string>, suggestions, "suggestions", omitempty)

// An index of 0 is dropped, so a reader must take a missing key as 0: delta "Hi" gives
// {"delta":"Hi"} at index 0 and {"delta":"Hi","index":1} at index 1.
#define OSTREL_PAYLOAD_FIELDS_TextDeltaPayload(F) \
  F(std::string, delta, "delta", always)       \
  F(int, index, "index", omitempty)

// args is a string, so JSON text placed in it is escaped as one string value and does not become a
// nested object; a consumer has to parse it a second time.
#define OSTREL_PAYLOAD_FIELDS_ToolStartPayload(F)   \
  F(std::string, tool_name, "tool_name", always) \
  F(std::string, call_id, "call_id", omitempty)  \
  F(std::string, args, "args", omitempty)

// A failed call that took 0 ms still shows "success":false and "duration_ms":0. call_id may be
// missing here as in ToolStartPayload, so pairing an end with its start by call_id works only when
// both were filled.
#define OSTREL_PAYLOAD_FIELDS_ToolEndPayload(F)      \
  F(std::string, tool_name, "tool_name", always)  \
  F(std::string, call_id, "call_id", omitempty)   \
  F(bool, success, "success", always)             \
  F(int64_t, duration_ms, "duration_ms", always)  \
  F(std::string, output, "output", omitempty)

// tokens_before is written even at 0, unlike the token counts of RunCompletedPayload.
#define OSTREL_PAYLOAD_FIELDS_CompactionStartPayload(F) \
  F(std::string, reason, "reason", always)           \
  F(int, tokens_before, "tokens_before", always)

// Repeats reason and tokens_before from CompactionStartPayload, so the event can be read alone:
// 9000 before and 3000 after show 6000 tokens gone without looking up the start. There is no
// success flag; error is the one field that can report a failure, and it is absent when empty.
#define OSTREL_PAYLOAD_FIELDS_CompactionEndPayload(F)   \
  F(std::string, reason, "reason", always)           \
  F(int, tokens_before, "tokens_before", always)     \
  F(int, tokens_after, "tokens_after", always)       \
  F(int64_t, duration_ms, "duration_ms", always)     \
  F(std::string, error, "error", omitempty)

// confidence, cached and duration_ms vanish at 0, false and 0. {"tool_name":"t","decision":"d"}
// can therefore mean a confidence of exactly 0 as well as one that was not set.
#define OSTREL_PAYLOAD_FIELDS_JudgeDecisionPayload(F)    \
  F(std::string, tool_name, "tool_name", always)      \
  F(std::string, decision, "decision", always)        \
  F(std::string, reason, "reason", omitempty)         \
  F(double, confidence, "confidence", omitempty)      \
  F(bool, cached, "cached", omitempty)                \
  F(int64_t, duration_ms, "duration_ms", omitempty)

// The four strings are always written, so a value the publisher did not know appears as "" and not
// as a missing key.
#define OSTREL_PAYLOAD_FIELDS_PersonaToolDeniedPayload(F) \
  F(std::string, persona_id, "persona_id", always)     \
  F(std::string, tier, "tier", always)                 \
  F(std::string, tool_name, "tool_name", always)       \
  F(std::string, reason, "reason", always)

// session_id here is ordinary payload data. persona.revoked_mid_run is in neither stream list, so
// filling this member does not send the event to a session's stream.
#define OSTREL_PAYLOAD_FIELDS_PersonaRevokedMidRunPayload(F) \
  F(std::string, persona_id, "persona_id", always)        \
  F(std::string, tier, "tier", always)                    \
  F(std::string, session_id, "session_id", always)        \
  F(std::string, run_id, "run_id", always)

// fields_applied is marked always, so an empty list is written as [], whereas an empty suggestions
// or changed_keys in other records leaves no key.
#define OSTREL_PAYLOAD_FIELDS_AudienceRedactionPayload(F) \
  F(std::string, persona_id, "persona_id", omitempty)  \
  F(std::string, tier, "tier", always)                 \
  F(std::string, tool_name, "tool_name", always)       \
  F(std::vector<std::string>, fields_applied, "fields_applied", always)

// Shared by five events: persona created, updated, suspended, resumed and revoked. action is a
// free string that nothing here ties to the event type, so the publisher has to keep the two in
// step.
#define OSTREL_PAYLOAD_FIELDS_PersonaChangedPayload(F)  \
  F(std::string, persona_id, "persona_id", always)     \
  F(std::string, tier, "tier", always)                 \
  F(std::string, sender_id, "sender_id", always)       \
  F(std::string, channel_type, "channel_type", always) \
  F(std::string, account_id, "account_id", always)     \
  F(std::string, action, "action", always)

// Shared by identity.linked and identity.unlinked. Compared with PersonaChangedPayload there is no
// tier, and sender_id follows account_id instead of preceding channel_type. Since the members are
// all strings, a positional initializer with two values swapped would still compile.
#define OSTREL_PAYLOAD_FIELDS_IdentityLinkChangedPayload(F) \
  F(std::string, persona_id, "persona_id", always)         \
  F(std::string, channel_type, "channel_type", always)     \
  F(std::string, account_id, "account_id", always)         \
  F(std::string, sender_id, "sender_id", always)           \
  F(std::string, action, "action", always)

// Shared by audience.enabled and audience.disabled. enabled is written even when false, so the
// JSON tells the two apart without the event type, provided the publisher sets it to match.
#define OSTREL_PAYLOAD_FIELDS_AudiencePolicyChangedPayload(F) \
  F(std::string, policy_id, "policy_id", always)           \
  F(std::string, channel_type, "channel_type", always)     \
  F(std::string, account_id, "account_id", always)         \
  F(std::string, chat_id, "chat_id", omitempty)            \
  F(bool, enabled, "enabled", always)

// Shared by the five channel events, of which the all-events stream takes connected, disconnected
// and error. Nothing forces error to be filled for channel.error, so a reader has to allow for a
// missing key there too.
#define OSTREL_PAYLOAD_FIELDS_ChannelEventPayload(F)    \
  F(std::string, account_id, "account_id", always)     \
  F(std::string, channel_type, "channel_type", always) \
  F(std::string, state, "state", always)               \
  F(std::string, error, "error", omitempty)

// category and urgency are free strings rather than enums, so an unexpected value reaches
// subscribers unchanged.
#define OSTREL_PAYLOAD_FIELDS_DeliveryQueuedPayload(F) \
  F(std::string, delivery_id, "delivery_id", always) \
  F(std::string, category, "category", always)       \
  F(std::string, urgency, "urgency", always)

// Also three strings, like DeliveryQueuedPayload, but here category comes third and reason second.
// A positional initializer copied from one to the other compiles and puts values under the wrong
// keys.
#define OSTREL_PAYLOAD_FIELDS_DeliveryHeldPayload(F)   \
  F(std::string, delivery_id, "delivery_id", always) \
  F(std::string, reason, "reason", always)           \
  F(std::string, category, "category", always)

// Only channel_name is sure to be present, so a default record gives {"channel_name":""}. channel
// and channel_name are separate members with separate keys, and neither is filled from the other.
// A latency_ms of 0 leaves no key, which makes it look the same as a latency that was not set.
#define OSTREL_PAYLOAD_FIELDS_DeliverySentPayload(F)      \
  F(std::string, delivery_id, "delivery_id", omitempty) \
  F(std::string, channel_name, "channel_name", always)  \
  F(int64_t, latency_ms, "latency_ms", omitempty)       \
  F(std::string, channel, "channel", omitempty)         \
  F(std::string, recipient, "recipient", omitempty)     \
  F(std::string, message_id, "message_id", omitempty)

// Only error is sure to be present. channel_name can be missing here although DeliverySentPayload
// always writes it, so code that reads both events must cope with its absence. An attempt of 0 is
// dropped: a publisher counting from 0 loses the key on the first try, one counting from 1 keeps
// it.
#define OSTREL_PAYLOAD_FIELDS_DeliveryFailedPayload(F)      \
  F(std::string, delivery_id, "delivery_id", omitempty)   \
  F(std::string, channel_name, "channel_name", omitempty) \
  F(std::string, error, "error", always)                  \
  F(int, attempt, "attempt", omitempty)                   \
  F(std::string, channel, "channel", omitempty)           \
  F(std::string, recipient, "recipient", omitempty)

// Both channels are always written, while escalation_id appears only when set: "d1" moved from "a"
// to "b" without one gives {"delivery_id":"d1","from_channel":"a","to_channel":"b"}.
#define OSTREL_PAYLOAD_FIELDS_DeliveryEscalatedPayload(F)    \
  F(std::string, delivery_id, "delivery_id", always)       \
  F(std::string, from_channel, "from_channel", always)     \
  F(std::string, to_channel, "to_channel", always)         \
  F(std::string, escalation_id, "escalation_id", omitempty)

// The key is channel, not channel_name as in MessageReadPayload, so one look-up does not serve
// both read events.
#define OSTREL_PAYLOAD_FIELDS_DeliveryReadPayload(F)   \
  F(std::string, delivery_id, "delivery_id", always) \
  F(std::string, channel, "channel", always)         \
  F(std::string, read_at, "read_at", always)

// Carrying both states lets a subscriber see the transition without remembering the last one.
// ToJson does not compare them, so equal values are written as they are.
#define OSTREL_PAYLOAD_FIELDS_PresenceChangedPayload(F)  \
  F(std::string, channel_name, "channel_name", always) \
  F(std::string, old_state, "old_state", always)       \
  F(std::string, new_state, "new_state", always)

// confidence is written even at 0, in contrast to JudgeDecisionPayload. expires_at is only text
// for the reader; the expiry itself is announced by a separate escalation.expired event. The two
// persona keys are dropped independently, so one can appear without the other.
#define OSTREL_PAYLOAD_FIELDS_EscalationCreatedPayload(F)     \
  F(std::string, escalation_id, "escalation_id", always)    \
  F(std::string, tool_name, "tool_name", always)            \
  F(std::string, args_summary, "args_summary", always)      \
  F(std::string, risk_level, "risk_level", always)          \
  F(std::string, reason, "reason", always)                  \
  F(double, confidence, "confidence", always)               \
  F(std::string, expires_at, "expires_at", always)          \
  F(std::string, persona_tier, "persona_tier", omitempty)   \
  F(std::string, persona_id, "persona_id", omitempty)

// escalation_id links this to the created event. tool_name is repeated, so a subscriber that
// missed the creation can still name the tool.
#define OSTREL_PAYLOAD_FIELDS_EscalationResolvedPayload(F) \
  F(std::string, escalation_id, "escalation_id", always) \
  F(std::string, decision, "decision", always)           \
  F(std::string, resolved_by, "resolved_by", always)     \
  F(std::string, tool_name, "tool_name", always)

// Has neither decision nor resolved_by. Code that handles both endings of an escalation should
// branch on the event type, not on an empty decision.
#define OSTREL_PAYLOAD_FIELDS_EscalationExpiredPayload(F)  \
  F(std::string, escalation_id, "escalation_id", always) \
  F(std::string, tool_name, "tool_name", always)

// The plugin is identified by the key name here and in the other plugin records, except
// PluginProgressPayload, which uses plugin.
#define OSTREL_PAYLOAD_FIELDS_PluginApprovedPayload(F) \
  F(std::string, name, "name", always)               \
  F(std::string, approved_by, "approved_by", always)

// There is no counterpart to approved_by, so the event tells which plugin was revoked but not by
// whom.
#define OSTREL_PAYLOAD_FIELDS_PluginRevokedPayload(F) F(std::string, name, "name", always)

// An empty version is still written, as "version":"".
#define OSTREL_PAYLOAD_FIELDS_PluginStartedPayload(F) \
  F(std::string, name, "name", always)              \
  F(std::string, version, "version", always)

// Same shape as PluginRevokedPayload but a type of its own, so std::holds_alternative on a Payload
// can tell the two apart.
#define OSTREL_PAYLOAD_FIELDS_PluginStoppedPayload(F) F(std::string, name, "name", always)

// restarts is written even at 0, as in {"name":"p","error":"e","restarts":0}, so a consumer can
// read it without a default.
#define OSTREL_PAYLOAD_FIELDS_PluginCrashedPayload(F) \
  F(std::string, name, "name", always)              \
  F(std::string, error, "error", always)            \
  F(int, restarts, "restarts", always)

// Lacks the restarts of PluginCrashedPayload, so a handler for both events must not expect that
// key.
#define OSTREL_PAYLOAD_FIELDS_PluginFailedPayload(F) \
  F(std::string, name, "name", always)             \
  F(std::string, error, "error", always)

// With no changed keys the list is left out but reload_sent stays:
// {"name":"p","reload_sent":false}. A reader should take a missing changed_keys as an empty list.
#define OSTREL_PAYLOAD_FIELDS_PluginConfigChangedPayload(F)                  \
  F(std::string, name, "name", always)                                     \
  F(std::vector<std::string>, changed_keys, "changed_keys", omitempty)     \
  F(bool, reload_sent, "reload_sent", always)

// percent is written even at 0, so the first report of a task still has the key. The int is sent
// as given, without clamping, so keeping it in range is up to the publisher. message is left out
// when empty.
#define OSTREL_PAYLOAD_FIELDS_PluginProgressPayload(F)     \
  F(std::string, plugin, "plugin", always)               \
  F(std::string, request_token, "request_token", always) \
  F(std::string, stage, "stage", always)                 \
  F(int, percent, "percent", always)                     \
  F(std::string, message, "message", omitempty)

// cron_expr and timezone drop out independently, so a reader must accept a schedule with neither:
// {"task_id":"t1","name":"n"}.
#define OSTREL_PAYLOAD_FIELDS_ScheduleCreatedPayload(F)  \
  F(std::string, task_id, "task_id", always)           \
  F(std::string, name, "name", always)                 \
  F(std::string, cron_expr, "cron_expr", omitempty)    \
  F(std::string, timezone, "timezone", omitempty)

// Carries no cron_expr or timezone, so a subscriber that shows them has to get the new values some
// other way after an update.
#define OSTREL_PAYLOAD_FIELDS_ScheduleUpdatedPayload(F) \
  F(std::string, task_id, "task_id", always)          \
  F(std::string, name, "name", always)

// Same fields as ScheduleUpdatedPayload but a separate record, so a field added here changes
// schedule.paused alone.
#define OSTREL_PAYLOAD_FIELDS_SchedulePausedPayload(F) \
  F(std::string, task_id, "task_id", always)         \
  F(std::string, name, "name", always)

// Does not convert to or compare with SchedulePausedPayload, although the members match.
#define OSTREL_PAYLOAD_FIELDS_ScheduleResumedPayload(F) \
  F(std::string, task_id, "task_id", always)          \
  F(std::string, name, "name", always)

// For the same task this gives the same JSON as the updated, paused and resumed records, so a
// consumer needs the event type to know which change took place.
#define OSTREL_PAYLOAD_FIELDS_ScheduleCancelledPayload(F) \
  F(std::string, task_id, "task_id", always)            \
  F(std::string, name, "name", always)

// Has no name, unlike the created, updated, paused, resumed and cancelled records, so a display
// must look it up by task_id. duration_ms is written even at 0.
#define OSTREL_PAYLOAD_FIELDS_ScheduleExecutedPayload(F) \
  F(std::string, task_id, "task_id", always)           \
  F(std::string, exec_id, "exec_id", always)           \
  F(std::string, run_id, "run_id", always)             \
  F(int64_t, duration_ms, "duration_ms", always)

// Shares task_id and exec_id with ScheduleExecutedPayload but has error in place of run_id and
// duration_ms, so a reader of both outcomes can rely only on the first two keys.
#define OSTREL_PAYLOAD_FIELDS_ScheduleFailedPayload(F) \
  F(std::string, task_id, "task_id", always)         \
  F(std::string, exec_id, "exec_id", always)         \
  F(std::string, error, "error", always)

// Shared by the five db events, and only state is sure to be present. A migrations_run of 0 leaves
// no key, so state "x" with nothing else filled gives {"state":"x"}, the same as a run that
// applied no migrations. Nothing here ties state to the event type, so the publisher has to set
// both to agree.
#define OSTREL_PAYLOAD_FIELDS_DBLifecyclePayload(F)            \
  F(std::string, state, "state", always)                     \
  F(std::string, host, "host", omitempty)                    \
  F(std::string, database, "database", omitempty)            \
  F(std::string, server_version, "server_version", omitempty) \
  F(int, migrations_run, "migrations_run", omitempty)        \
  F(std::string, error, "error", omitempty)
