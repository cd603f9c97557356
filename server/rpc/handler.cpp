/*
 * Turns one HTTP request into one JSON-RPC answer. ServeHTTP copies the current service group
 * under a short lock, reads and parses the body, and hands both to Dispatch. Dispatch applies the
 * database gate, looks the name up in a table built from kRoutes, finds the member for its family
 * and passes it the raw params. SetHandlers can swap the group at any moment, yet a request keeps
 * its one copy from start to end. A new method needs a route; a new family also needs its cases in
 * NotConfigured and MemberOf.
 */
#include "server/rpc/handler.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/runtime/json.h"
#include "server/rpc/run_methods.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

// One value per member that can be missing by itself; session.list has its own because a different
// object serves it than the other session methods. kRunStore has no MethodFamily, so Dispatch
// gives it a separate branch.
enum class Family {
  kIngest,
  kSessionList,
  kSession,
  kRunStore,
  kConfig,
  kLLM,
  kServerInfo,
  kDB,
  kDBLocal,
  kReset,
  kMemory,
  kSkills,
  kWorkspace,
  kChannel,
  kPersona,
  kPlugin,
  kScheduler,
  kDelivery,
  kEscalation,
};

struct Route {
  std::string_view method;
  Family family;
};

// The single source for both the lookup table and MethodNames, which keeps this order. Names must
// be unique: of two equal names RouteTable would keep the first and drop the second, while
// MethodNames would list both.
constexpr std::array kRoutes = {
    Route{"ingest", Family::kIngest},
    Route{"chat.send", Family::kIngest},
    Route{"session.list", Family::kSessionList},
    Route{"session.get", Family::kSession},
    Route{"session.update", Family::kSession},
    Route{"session.delete", Family::kSession},
    Route{"session.navigate", Family::kSession},
    Route{"run.status", Family::kRunStore},
    Route{"run.wait", Family::kRunStore},
    Route{"config.list", Family::kConfig},
    Route{"config.get", Family::kConfig},
    Route{"config.set", Family::kConfig},
    Route{"config.set_many", Family::kConfig},
    Route{"config.reload", Family::kConfig},
    Route{"config.health", Family::kConfig},
    Route{"config.history", Family::kConfig},
    Route{"llm.test", Family::kLLM},
    Route{"server.info", Family::kServerInfo},
    Route{"db.test", Family::kDB},
    Route{"db.set", Family::kDB},
    Route{"db.status", Family::kDB},
    Route{"db.unset", Family::kDB},
    Route{"db.local.status", Family::kDBLocal},
    Route{"db.local.start", Family::kDBLocal},
    Route{"db.local.stop", Family::kDBLocal},
    Route{"db.local.restart", Family::kDBLocal},
    Route{"db.local.repair", Family::kDBLocal},
    Route{"db.local.reset", Family::kDBLocal},
    Route{"db.local.export", Family::kDBLocal},
    Route{"db.local.logs", Family::kDBLocal},
    Route{"system.reset.initiate", Family::kReset},
    Route{"system.reset.confirm", Family::kReset},
    Route{"memory.list", Family::kMemory},
    Route{"memory.get", Family::kMemory},
    Route{"memory.update", Family::kMemory},
    Route{"memory.delete", Family::kMemory},
    Route{"memory.search", Family::kMemory},
    Route{"skills.list", Family::kSkills},
    Route{"skills.enable", Family::kSkills},
    Route{"skills.disable", Family::kSkills},
    Route{"skills.scan", Family::kSkills},
    Route{"workspace.list", Family::kWorkspace},
    Route{"workspace.reload", Family::kWorkspace},
    Route{"workspace.scan", Family::kWorkspace},
    Route{"workspace.enable", Family::kWorkspace},
    Route{"workspace.disable", Family::kWorkspace},
    Route{"workspace.approve", Family::kWorkspace},
    Route{"workspace.history", Family::kWorkspace},
    Route{"channel.list", Family::kChannel},
    Route{"channel.get", Family::kChannel},
    Route{"channel.health", Family::kChannel},
    Route{"channel.enable", Family::kChannel},
    Route{"channel.disable", Family::kChannel},
    Route{"channel.remove", Family::kChannel},
    Route{"channel.test_send", Family::kChannel},
    Route{"channel.telegram.add", Family::kChannel},
    Route{"channel.telegram.probe", Family::kChannel},
    Route{"channel.telegram.webhook_status", Family::kChannel},
    Route{"channel.slack.probe", Family::kChannel},
    Route{"channel.slack.add", Family::kChannel},
    Route{"channel.slack.channels", Family::kChannel},
    Route{"persona.list", Family::kPersona},
    Route{"persona.get", Family::kPersona},
    Route{"persona.add", Family::kPersona},
    Route{"persona.update", Family::kPersona},
    Route{"persona.suspend", Family::kPersona},
    Route{"persona.resume", Family::kPersona},
    Route{"persona.revoke", Family::kPersona},
    Route{"persona.resolve", Family::kPersona},
    Route{"persona.link", Family::kPersona},
    Route{"persona.unlink", Family::kPersona},
    Route{"persona.links", Family::kPersona},
    Route{"persona.audit", Family::kPersona},
    Route{"audience.enable", Family::kPersona},
    Route{"audience.disable", Family::kPersona},
    Route{"audience.get", Family::kPersona},
    Route{"plugin.list", Family::kPlugin},
    Route{"plugin.info", Family::kPlugin},
    Route{"plugin.approve", Family::kPlugin},
    Route{"plugin.revoke", Family::kPlugin},
    Route{"plugin.start", Family::kPlugin},
    Route{"plugin.stop", Family::kPlugin},
    Route{"plugin.tools", Family::kPlugin},
    Route{"plugin.tool_enable", Family::kPlugin},
    Route{"plugin.tool_disable", Family::kPlugin},
    Route{"plugin.config_schema", Family::kPlugin},
    Route{"plugin.config_get", Family::kPlugin},
    Route{"plugin.config_set", Family::kPlugin},
    Route{"plugin.config_validate", Family::kPlugin},
    Route{"plugin.config_reset", Family::kPlugin},
    Route{"plugin.protocol_log", Family::kPlugin},
    Route{"scheduler.create", Family::kScheduler},
    Route{"scheduler.list", Family::kScheduler},
    Route{"scheduler.get", Family::kScheduler},
    Route{"scheduler.update", Family::kScheduler},
    Route{"scheduler.cancel", Family::kScheduler},
    Route{"scheduler.pause", Family::kScheduler},
    Route{"scheduler.resume", Family::kScheduler},
    Route{"scheduler.history", Family::kScheduler},
    Route{"scheduler.dlq.list", Family::kScheduler},
    Route{"scheduler.dlq.replay", Family::kScheduler},
    Route{"scheduler.dlq.purge", Family::kScheduler},
    Route{"delivery.preferences.get", Family::kDelivery},
    Route{"delivery.preferences.set", Family::kDelivery},
    Route{"delivery.preferences.setDefaultChannel", Family::kDelivery},
    Route{"delivery.presence.list", Family::kDelivery},
    Route{"escalation.list", Family::kEscalation},
    Route{"escalation.get", Family::kEscalation},
    Route{"escalation.resolve", Family::kEscalation},
};
// Stops the build when a route is added or removed without changing the count here, so the table
// cannot grow or shrink unnoticed.
static_assert(kRoutes.size() == 109);

// The static is initialised once even if several first requests arrive together. Left on the heap,
// it stays usable for a request still running while the process destroys its statics at exit.
const std::unordered_map<std::string_view, Family>& RouteTable() {
  // Built once and never destroyed.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Family>();
    for (const Route& r : kRoutes) t->emplace(r.method, r.family);
    return t;
  }();
  return *table;
}

// The error a family answers while its member is absent.
Reply NotConfigured(Family f) {
  // Without a default case, a compiler that checks enum switches can point out a family that has
  // no message. The run store alone answers with the application code.
  switch (f) {
    case Family::kIngest: return Reply::Failure(kCodeInternal, "ingest not configured");
    case Family::kSessionList: return Reply::Failure(kCodeInternal, "session.list not configured");
    case Family::kSession: return Reply::Failure(kCodeInternal, "session not configured");
    case Family::kRunStore: return Reply::Failure(kCodeApplication, "run store not configured");
    case Family::kConfig: return Reply::Failure(kCodeInternal, "config not configured");
    case Family::kLLM: return Reply::Failure(kCodeInternal, "LLM handler not configured");
    case Family::kServerInfo: return Reply::Failure(kCodeInternal, "server info not configured");
    case Family::kDB: return Reply::Failure(kCodeInternal, "db handler not configured");
    case Family::kDBLocal: return Reply::Failure(kCodeInternal, "managed database not configured");
    case Family::kReset: return Reply::Failure(kCodeInternal, "reset handler not configured");
    case Family::kMemory: return Reply::Failure(kCodeInternal, "memory not configured");
    case Family::kSkills: return Reply::Failure(kCodeInternal, "skills not configured");
    case Family::kWorkspace: return Reply::Failure(kCodeInternal, "workspace handler not configured");
    case Family::kChannel: return Reply::Failure(kCodeInternal, "channel handler not configured");
    case Family::kPersona: return Reply::Failure(kCodeInternal, "persona handler not configured");
    case Family::kPlugin: return Reply::Failure(kCodeInternal, "plugin handler not configured");
    case Family::kScheduler: return Reply::Failure(kCodeInternal, "scheduler not configured");
    case Family::kDelivery: return Reply::Failure(kCodeInternal, "delivery handler not configured");
    case Family::kEscalation: return Reply::Failure(kCodeInternal, "escalation not configured");
  }
  return Reply::Failure(kCodeInternal, "not configured");
}

// The seven methods whose missing result is an error of its own.
bool ResultRequired(std::string_view method) {
  return method == "ingest" || method == "chat.send" || method == "session.list" ||
         method == "session.get" || method == "session.update" || method == "session.delete" ||
         method == "session.navigate";
}

// Methods that must work without a ready database, among them those that set one up. The prefix
// also covers db.local names and unknown ones: db.foo passes the gate and gets "method not found",
// while foo.bar is refused as not ready when the database is down.
bool GateExempt(std::string_view method) {
  return method.starts_with("db.") || method == "llm.test" || method == "server.info";
}

// Returns a borrowed pointer, valid while the caller holds both groups; null means the member is
// absent. The db, db.local and reset members come from the fixed group, so a swap of the services
// leaves them in place.
MethodFamily* MemberOf(Family f, const ServiceGroup& s, const FixedGroup& fixed) {
  switch (f) {
    case Family::kIngest: return s.ingest.get();
    case Family::kSessionList: return s.session_list.get();
    case Family::kSession: return s.session.get();
    case Family::kRunStore: return nullptr;  // not a family object
    case Family::kConfig: return s.config.get();
    case Family::kLLM: return s.llm.get();
    case Family::kServerInfo: return s.server_info.get();
    case Family::kDB: return fixed.db.get();
    case Family::kDBLocal: return fixed.db_local.get();
    case Family::kReset: return fixed.reset.get();
    case Family::kMemory: return s.memory.get();
    case Family::kSkills: return s.skills.get();
    case Family::kWorkspace: return s.workspace.get();
    case Family::kChannel: return s.channel.get();
    case Family::kPersona: return s.persona.get();
    case Family::kPlugin: return s.plugin.get();
    case Family::kScheduler: return s.scheduler.get();
    case Family::kDelivery: return s.delivery.get();
    case Family::kEscalation: return s.escalation.get();
  }
  return nullptr;
}

HttpReply WriteReply(std::string_view id, const Reply& reply) {
  if (reply.code != 0) return WriteError(id, reply.code, reply.message);
  return WriteResult(id, reply.result);
}

}  // namespace

// Copies the names out of the routes because a span needs them side by side. The array is never
// freed, so the span stays valid for the life of the program.
std::span<const std::string_view> MethodNames() {
  static const auto* names = [] {
    auto* n = new std::array<std::string_view, kRoutes.size()>();
    for (size_t i = 0; i < kRoutes.size(); ++i) (*n)[i] = kRoutes[i].method;
    return n;
  }();
  return *names;
}

// Even without services an empty group is allocated, so services_ is never null and ServeHTTP can
// use it unchecked.
Handler::Handler(FixedGroup fixed, ServiceGroup services)
    : fixed_(std::move(fixed)), services_(std::make_shared<const ServiceGroup>(std::move(services))) {}

// The new group is built before the lock and the old one released after it, so requests wait only
// for a pointer exchange. A group still held by a request is destroyed later, on the thread that
// lets go last.
void Handler::SetHandlers(ServiceGroup services) {
  auto next = std::make_shared<const ServiceGroup>(std::move(services));
  std::shared_ptr<const ServiceGroup> previous;
  {
    std::unique_lock lock{mu_};
    previous = std::exchange(services_, std::move(next));
  }
  // `previous` goes here, outside the lock, when no request holds it.
}

void Handler::ClearHandlers() { SetHandlers(ServiceGroup{}); }

// Wraps the text in a reader that gives at most `max` bytes. With a limit of 10 and a body of 20
// bytes, it is asked for 11 and gives 11, enough to show that the body is too long.
HttpReply Handler::ServeHTTP(const Context& ctx, std::string_view http_method, std::string_view body) const {
  return ServeHTTP(ctx, http_method, [body](std::string& out, size_t max) {
    out.append(body.substr(0, max));
    return true;
  });
}

HttpReply Handler::ServeHTTP(const Context& ctx, std::string_view http_method,
                             const BodyReader& read_body) const {
  // Refused before the body is read, and without an id, because the id is inside the body.
  if (http_method != "POST") return WriteError(std::nullopt, kCodeInvalidRequest, "method must be POST");
  std::shared_ptr<const ServiceGroup> services;
  {
    // A shared lock lets requests copy the pointer side by side; the copy keeps the group alive
    // until this call returns, whatever SetHandlers does meanwhile.
    std::shared_lock lock{mu_};
    services = services_;
  }
  // The ingest member's limit holds for every method, since the method name is known only after
  // the body is read. Without that member, or when it gives no limit, the default applies.
  int64_t limit = kDefaultMaxBodyBytes;
  if (services->ingest) {
    if (std::optional<int64_t> max = services->ingest->MaxBodyBytes()) limit = *max;
  }
  BodyRead body = ReadBodyWithLimit(read_body, limit);
  if (body.code != 0) return WriteError(std::nullopt, body.code, body.message);
  Result<Request> request = ParseRequest(body.body);
  if (!request) return WriteError(std::nullopt, kCodeParseError, "invalid JSON-RPC request");
  return Dispatch(ctx, *services, *request);
}

HttpReply Handler::Dispatch(const Context& ctx, const ServiceGroup& services, const Request& request) const {
  const std::string& method = request.method;
  const std::string_view id = request.id;

  if (!GateExempt(method) && fixed_.db_life) {
    // One snapshot is taken, so the state and the error texts used below belong together even if
    // the life cycle moves on.
    DBStatus status = fixed_.db_life->Status();
    if (status.state != kDBReady) {
      // Empty fields are left out. With the action "Start it" and nothing else, the client gets
      // that text as the message and {"action":"Start it"} as data; with all three empty it gets
      // the fixed message and {}.
      ordered_json data = ordered_json::object();
      if (!status.error_category.empty()) data["category"] = status.error_category;
      if (!status.error.empty()) data["detail"] = status.error;
      if (!status.error_action.empty()) data["action"] = status.error_action;
      std::string_view message = status.error_action.empty() ? kDatabaseNotConnected : status.error_action;
      return WriteErrorWithData(id, kCodeDatabaseNotReady, message, data);
    }
  }

  const auto& table = RouteTable();
  auto route = table.find(method);
  if (route == table.end()) return WriteError(id, kCodeMethodNotFound, "method not found");
  const Family family = route->second;

  // Measured on the raw text, before a family decodes it; a depth equal to the limit is accepted.
  // The refusal waits until the member is known to exist, so a missing member is reported ahead of
  // deep params.
  const bool too_deep = ostrel::json::NestingDepth(request.params) > kMaxParamsDepth;
  Reply reply;
  if (family == Family::kRunStore) {
    if (!services.run_store) return WriteReply(id, NotConfigured(family));
    if (too_deep) return WriteError(id, kCodeInvalidParams, "params nested too deeply");
    // The table gives this family two names, so anything but run.status is run.wait; a third name
    // would end up in HandleRunWait unless it got its own branch.
    reply = method == "run.status"
                ? HandleRunStatus(ctx, fixed_.log, services.run_store.get(), request.params, services.database)
                : HandleRunWait(ctx, fixed_.log, services.run_store.get(), request.params, services.database);
  } else {
    MethodFamily* member = MemberOf(family, services, fixed_);
    if (member == nullptr) return WriteReply(id, NotConfigured(family));
    if (too_deep) return WriteError(id, kCodeInvalidParams, "params nested too deeply");
    reply = member->Call(ctx, method, request.params);
  }
  // For these methods, success without a result becomes an internal error, such as "session.get
  // result missing"; for the rest the empty result goes on to WriteResult.
  if (reply.ok() && !reply.result && ResultRequired(method)) {
    return WriteError(id, kCodeInternal, method + " result missing");
  }
  return WriteReply(id, reply);
}

}  // namespace ostrel::rpc
