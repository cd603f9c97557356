/*
 * Turns the text params of a named call into a call on the scheduler manager or the dead-letter
 * store, and the outcome into a Reply of ordered JSON. Call picks the method by name; the method
 * then decodes and checks its params before it touches the manager or the store. Errors of
 * single-task calls go through MapSchedulerError, while a failed list or history is logged and
 * answered with a fixed message that keeps the cause out of the reply. The dead-letter methods
 * look for their optional collaborators before they read the params, so a disabled queue gives the
 * same answer whatever was sent.
 */
#include "server/rpc/scheduler_methods.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "server/rpc/params.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;
namespace sched = ::ostrel::scheduler;

Reply Failure(const std::pair<int, std::string>& e) { return Reply::Failure(e.first, e.second); }

// The "id" of params that must carry one; nullopt when they do not decode or
// it is missing or empty.
std::optional<std::string> RequiredID(std::string_view raw, std::string_view key = "id") {
  // Undecodable params and a missing id give the same nullopt, so callers answer "id is required"
  // even for params such as "[1]".
  Result<Params> p = Params::Decode(raw);
  if (!p) return std::nullopt;
  std::string id;
  if (!p->Get(key, id) || id.empty()) return std::nullopt;
  return id;
}

// Reads an optional whole-number member into `out` (left alone when absent
// or null); false for any other type. A number beyond int's range is taken
// as the nearest int, so that it gets the answer every value that far out
// gets: a count below zero is refused as negative, and a limit above the
// largest one allowed is that largest one.
bool SaturatedInt(const Params& p, std::string_view key, int& out) {
  const nlohmann::json* v = p.Find(key);
  if (v == nullptr || v->is_null()) return true;
  // Unsigned values are handled first because one above the int64 range could not be read through
  // the signed path below. For example, 3000000000 becomes 2147483647.
  if (v->is_number_unsigned()) {
    out = static_cast<int>(std::min<uint64_t>(v->get<uint64_t>(), std::numeric_limits<int>::max()));
    return true;
  }
  // What remains is a negative whole number or a value of another type, which Get has to refuse.
  // -3000000000 is clamped to -2147483648.
  int64_t wide = 0;
  if (!p.Get(key, wide)) return false;
  out = static_cast<int>(
      std::clamp<int64_t>(wide, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  return true;
}

// Keeps "not given" apart from zero: an absent or null member leaves `out` unset, while 0 sets it.
// Update relies on this to change just the fields that were sent.
bool OptionalInt(const Params& p, std::string_view key, std::optional<int>& out) {
  const nlohmann::json* v = p.Find(key);
  if (v == nullptr || v->is_null()) return true;
  int n = 0;
  if (!SaturatedInt(p, key, n)) return false;
  out = n;
  return true;
}

bool OptionalText(const Params& p, std::string_view key, std::optional<std::string>& out) {
  return static_cast<bool>(p.Get(key, out));
}

// Starting from an explicit array makes an empty list encode as [] and not as null.
ordered_json Tasks(const std::vector<sched::Task>& tasks) {
  ordered_json out = ordered_json::array();
  for (const sched::Task& t : tasks) out.push_back(sched::ToJson(t));
  return out;
}

}  // namespace

// Matches with Is, so an error that wraps a sentinel with more detail is recognised too. That
// detail reaches the caller for a bad definition or time zone; the other sentinels get fixed
// texts. An error that matches none of them becomes an internal error carrying its own message.
std::pair<int, std::string> MapSchedulerError(const Error& err) {
  if (Is(err, sched::kErrTaskNotFound)) return {kCodeApplication, "scheduled task not found"};
  if (Is(err, sched::kErrInvalidDefinition) || Is(err, sched::kErrUnknownTimezone)) {
    return {kCodeInvalidParams, err.message()};
  }
  if (Is(err, sched::kErrTerminalState)) return {kCodeApplication, "task is in a terminal state"};
  if (Is(err, sched::kErrMaxActiveExceeded)) return {kCodeApplication, "maximum active schedules exceeded"};
  if (Is(err, sched::kErrRateLimited)) return {kCodeApplication, "rate limit exceeded"};
  if (Is(err, sched::kErrPayloadTooLarge)) return {kCodeInvalidParams, "payload too large"};
  return {kCodeInternal, "scheduler error: " + err.message()};
}

// Names are compared whole and case-sensitively. A new method needs a line here as well as its own
// function, otherwise it answers "method not found".
Reply SchedulerRPCHandler::Call(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "scheduler.create") return Create(ctx, params);
  if (method == "scheduler.list") return List(ctx, params);
  if (method == "scheduler.get") return Get(ctx, params);
  if (method == "scheduler.update") return Update(ctx, params);
  if (method == "scheduler.cancel") return Cancel(ctx, params);
  if (method == "scheduler.pause") return Pause(ctx, params);
  if (method == "scheduler.resume") return Resume(ctx, params);
  if (method == "scheduler.history") return History(ctx, params);
  if (method == "scheduler.dlq.list") return DLQList(ctx, params);
  if (method == "scheduler.dlq.replay") return DLQReplay(ctx, params);
  if (method == "scheduler.dlq.purge") return DLQPurge(ctx, params);
  return Reply::Failure(kCodeMethodNotFound, "method not found");
}

// Checks types and the presence of a prompt, and leaves the schedule rules, such as exactly one
// kind of schedule, to the manager, whose error text is passed back. Members that are not sent
// keep the defaults of ScheduleDef.
Reply SchedulerRPCHandler::Create(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  if (!p) return InvalidParams();
  sched::ScheduleDef def;
  if (!p->GetAll(Field("prompt", def.prompt), Field("cron_expr", def.cron_expr),
                 Field("natural_language", def.natural_language), Field("run_at", def.run_at),
                 Field("relative_delay", def.relative_delay), Field("name", def.name),
                 Field("description", def.description), Field("agent", def.agent), Field("timezone", def.timezone),
                 Field("ends_at", def.ends_at), Field("notify_channel", def.notify_channel),
                 Field("silent_on_empty", def.notify_silent_on_empty)) ||
      !SaturatedInt(*p, "max_runs", def.max_runs)) {
    return InvalidParams();
  }
  // This comes after the type checks, so a prompt of 5 is "invalid params" and a missing or empty
  // one is "prompt is required".
  if (def.prompt.empty()) return InvalidParams("prompt is required");
  Result<sched::Task> task = deps_.manager.Create(ctx, sched::kLocalOwnerID, def);
  if (!task) return Failure(MapSchedulerError(task.error()));
  ordered_json out;
  out["task"] = sched::ToJson(*task);
  return Reply::Success(std::move(out));
}

Reply SchedulerRPCHandler::List(const Context& ctx, std::string_view raw) {
  sched::TaskFilter filter;
  // Empty params are allowed here and mean the default filter, whereas Create and Update refuse
  // them as undecodable.
  if (!raw.empty()) {
    Result<Params> p = Params::Decode(raw);
    if (!p) return InvalidParams();
    if (!SaturatedInt(*p, "limit", filter.limit) || !SaturatedInt(*p, "offset", filter.offset)) return InvalidParams();
    // The filter must be an array of strings: ["failed"] is accepted and a bare "active" is
    // refused. Null counts as no filter.
    if (const nlohmann::json* s = p->Find("status"); s != nullptr && !s->is_null()) {
      if (!s->is_array()) return InvalidParams();
      for (const auto& v : *s) {
        if (!v.is_string()) return InvalidParams();
        filter.status.push_back(v.get<std::string>());
      }
    }
  }
  auto listed = deps_.manager.List(ctx, sched::kLocalOwnerID, filter);
  if (!listed) {
    deps_.log.Error("scheduler.list failed", {{"error", listed.error()}});
    return InternalError("failed to list schedules");
  }
  ordered_json out;
  out["tasks"] = Tasks(listed->first);
  // The total is the manager's count and not the size of this page: with 510 tasks and no limit
  // given, the reply holds 50 tasks and a total of 510.
  out["total"] = listed->second;
  return Reply::Success(std::move(out));
}

Reply SchedulerRPCHandler::Get(const Context& ctx, std::string_view raw) {
  std::optional<std::string> id = RequiredID(raw);
  if (!id) return InvalidParams("id is required");
  Result<sched::Task> task = deps_.manager.Get(ctx, *id);
  if (!task) return Failure(MapSchedulerError(task.error()));
  ordered_json out;
  out["task"] = sched::ToJson(*task);
  return Reply::Success(std::move(out));
}

// Builds a partial update in which unset fields mean "leave as it is". Members it does not read,
// such as "prompt", are ignored without an error. An empty string is still a value and goes on to
// the manager, which decides whether that field may be cleared.
Reply SchedulerRPCHandler::Update(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  if (!p) return InvalidParams();
  std::string id;
  sched::TaskUpdate u;
  // The chain stops at the first member of the wrong type, and such an error is reported ahead of
  // a missing id.
  bool ok = static_cast<bool>(p->Get("id", id)) && OptionalText(*p, "name", u.name) &&
            OptionalText(*p, "description", u.description) && OptionalText(*p, "cron_expr", u.cron_expr) &&
            OptionalText(*p, "timezone", u.timezone) && OptionalInt(*p, "max_runs", u.max_runs) &&
            OptionalText(*p, "notify_channel", u.notify_channel);
  if (ok) {
    // Read through a plain bool so that an explicit false is stored as a change, while absent or
    // null leaves the field unset.
    if (const nlohmann::json* v = p->Find("silent_on_empty"); v != nullptr && !v->is_null()) {
      bool b = false;
      ok = static_cast<bool>(p->Get("silent_on_empty", b));
      if (ok) u.silent_on_empty = b;
    }
  }
  if (!ok) return InvalidParams();
  if (id.empty()) return InvalidParams("id is required");
  Result<sched::Task> task = deps_.manager.Update(ctx, id, u);
  if (!task) return Failure(MapSchedulerError(task.error()));
  ordered_json out;
  out["task"] = sched::ToJson(*task);
  return Reply::Success(std::move(out));
}

Reply SchedulerRPCHandler::Cancel(const Context& ctx, std::string_view raw) {
  std::optional<std::string> id = RequiredID(raw);
  if (!id) return InvalidParams("id is required");
  // The manager decides whether the task's state allows the change. On success the reply is built
  // from the requested id and a fixed status, without reading the task again; Pause and Resume
  // work the same way.
  if (Status st = deps_.manager.Cancel(ctx, *id); !st) return Failure(MapSchedulerError(st.error()));
  ordered_json out;
  out["id"] = *id;
  out["status"] = "cancelled";
  return Reply::Success(std::move(out));
}

Reply SchedulerRPCHandler::Pause(const Context& ctx, std::string_view raw) {
  std::optional<std::string> id = RequiredID(raw);
  if (!id) return InvalidParams("id is required");
  if (Status st = deps_.manager.Pause(ctx, *id); !st) return Failure(MapSchedulerError(st.error()));
  ordered_json out;
  out["id"] = *id;
  out["status"] = "paused";
  return Reply::Success(std::move(out));
}

Reply SchedulerRPCHandler::Resume(const Context& ctx, std::string_view raw) {
  std::optional<std::string> id = RequiredID(raw);
  if (!id) return InvalidParams("id is required");
  if (Status st = deps_.manager.Resume(ctx, *id); !st) return Failure(MapSchedulerError(st.error()));
  ordered_json out;
  out["id"] = *id;
  out["status"] = "active";
  return Reply::Success(std::move(out));
}

// Unlike Get, an unknown task is no error here: the manager returns no records and the reply is an
// empty list.
Reply SchedulerRPCHandler::History(const Context& ctx, std::string_view raw) {
  Result<Params> p = Params::Decode(raw);
  if (!p) return InvalidParams();
  std::string task_id;
  // Zero stands for "no limit given" and is passed on as it is, leaving the choice of a page size
  // to the manager.
  int limit = 0;
  if (!p->Get("task_id", task_id) || !SaturatedInt(*p, "limit", limit)) return InvalidParams();
  if (task_id.empty()) return InvalidParams("task_id is required");
  auto records = deps_.manager.History(ctx, task_id, limit);
  if (!records) {
    deps_.log.Error("scheduler.history failed", {{"task_id", task_id}, {"error", records.error()}});
    return InternalError("failed to list executions");
  }
  ordered_json list = ordered_json::array();
  for (const sched::ExecutionRecord& r : *records) list.push_back(sched::ToJson(r));
  ordered_json out;
  out["executions"] = std::move(list);
  return Reply::Success(std::move(out));
}

Reply SchedulerRPCHandler::DLQList(const Context& ctx, std::string_view raw) {
  // Tested before decoding, so even malformed params get "DLQ not enabled" when there is no store.
  if (deps_.dlq == nullptr) return ApplicationError("DLQ not enabled");
  sched::DLQFilter filter;
  if (!raw.empty()) {
    Result<Params> p = Params::Decode(raw);
    if (!p) return InvalidParams();
    if (!p->GetAll(Field("task_id", filter.task_id), Field("error_category", filter.error_category)) ||
        !SaturatedInt(*p, "limit", filter.limit) || !SaturatedInt(*p, "offset", filter.offset)) {
      return InvalidParams();
    }
  }
  auto listed = deps_.dlq->List(ctx, filter);
  if (!listed) {
    deps_.log.Error("scheduler.dlq.list failed", {{"error", listed.error()}});
    return InternalError("failed to list DLQ entries");
  }
  ordered_json entries = ordered_json::array();
  for (const sched::DLQEntry& e : listed->first) entries.push_back(sched::ToJson(e));
  ordered_json out;
  out["entries"] = std::move(entries);
  out["total"] = listed->second;
  return Reply::Success(std::move(out));
}

// Needs both the store and the outbox, since a replay claims the entry in one and writes the
// delivery to the other.
Reply SchedulerRPCHandler::DLQReplay(const Context& ctx, std::string_view raw) {
  if (deps_.dlq == nullptr || deps_.outbox == nullptr) return ApplicationError("DLQ replay not available");
  std::optional<std::string> id = RequiredID(raw);
  if (!id) return InvalidParams("id is required");
  // The id is made before the replay so that the new delivery and the reply carry the same one. A
  // repeated call makes a fresh id, so what stops a second delivery is the claim on the entry, not
  // this value.
  const std::string delivery_id = sched::NewUUID();
  std::optional<sched::DLQStore::ReplayError> err = deps_.dlq->Replay(ctx, *id, delivery_id, *deps_.outbox);
  if (err) {
    // A failed insert is a server fault, so it is logged and its cause withheld. The other kinds,
    // such as an entry not found or already replayed, are returned to the caller in their own
    // words.
    if (err->kind == sched::DLQStore::ReplayFailure::kInsert) {
      deps_.log.Error("DLQ replay insert failed", {{"dlq_id", *id}, {"error", err->error}});
      return InternalError("failed to create replay delivery");
    }
    return ApplicationError(err->error.message());
  }
  ordered_json out;
  out["dlq_id"] = *id;
  out["delivery_id"] = delivery_id;
  return Reply::Success(std::move(out));
}

// Has two modes: a given id removes that one entry, and an absent or empty id removes entries by
// age.
Reply SchedulerRPCHandler::DLQPurge(const Context& ctx, std::string_view raw) {
  if (deps_.dlq == nullptr) return ApplicationError("DLQ not enabled");
  std::string id;
  if (!raw.empty()) {
    Result<Params> p = Params::Decode(raw);
    if (!p || !p->Get("id", id)) return InvalidParams();
  }
  ordered_json out;
  if (!id.empty()) {
    // An unknown id comes back as an error, which is why the count below can be a fixed 1.
    if (Status st = deps_.dlq->PurgeByID(ctx, id); !st) return ApplicationError(st.error().message());
    out["purged"] = 1;
    return Reply::Success(std::move(out));
  }
  // 720 hours is 30 days (720 / 24), so an entry moved to the queue 31 days ago is removed.
  Result<int64_t> n = deps_.dlq->Purge(ctx, std::chrono::hours(720));
  if (!n) {
    deps_.log.Error("DLQ purge failed", {{"error", n.error()}});
    return InternalError("failed to purge DLQ");
  }
  out["purged"] = *n;
  return Reply::Success(std::move(out));
}

}  // namespace ostrel::rpc
