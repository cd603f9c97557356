/*
 * Finds out whether the server on a local port is up: one GET yields a HealthResponse, and
 * wait_for_health repeats it until there is a verdict. Fields locates the members of a body and
 * the opt_ and req_ helpers check their types; a single refusal discards the whole body, and
 * check_server_health then judges by the status code alone. ExitSignal carries the end of the
 * process from the thread that notices it to the waiting ones, under its own mutex. Pauses between
 * checks can be cut short by an exit or a stop, but a request already running cannot.
 */
#include "desktop/src/sidecar/health.h"

#include <limits>

#include "desktop/src/utils/logging.h"
#include "desktop/src/utils/strict_json.h"
#include "lib/http/client.h"
#include "lib/runtime/context.h"

namespace ostrel::desktop::sidecar {
namespace {

using nlohmann::json;
namespace ae = error::app_errors;

log::Logger health_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::health"); }

// A member read by name from an object or by position from an array.
class Fields {
 public:
  // Holds a reference, so v must outlive this object. The order of names is also the order of
  // positions in an array: for status, service, config, db, the body ["ok",null] gives status "ok"
  // and nothing else.
  Fields(const json& v, std::initializer_list<std::string_view> names) : v_(v), names_(names) {}
  bool readable() const { return v_.is_object() || v_.is_array(); }
  // The value, or null when absent.
  const json* get(std::string_view name) const {
    if (v_.is_object()) {
      auto it = v_.find(name);
      return it == v_.end() ? nullptr : &*it;
    }
    size_t i = 0;
    for (std::string_view n : names_) {
      // An array shorter than the position counts as an absent member; elements beyond the named
      // ones are never looked at.
      if (n == name) return i < v_.size() ? &v_[i] : nullptr;
      ++i;
    }
    return nullptr;
  }

 private:
  const json& v_;
  std::vector<std::string_view> names_;
};

// An optional text member: absent or null gives none; any other non-string
// makes the body unreadable (false).
bool opt_text(const Fields& f, std::string_view name, std::optional<std::string>& out) {
  const json* v = f.get(name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The unsigned test comes first because is_number_integer is true for unsigned values too, and
// reading a huge one as int64_t could turn it negative. 4294967295 is accepted, while 4294967296,
// -1 and floating-point numbers are refused.
bool opt_u32(const Fields& f, std::string_view name, std::optional<uint32_t>& out) {
  const json* v = f.get(name);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(n);
    return true;
  }
  if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    if (n < 0 || n > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(n);
    return true;
  }
  return false;
}

// Null is refused here, whereas opt_text takes it as absent. On failure out keeps its old value.
bool req_text(const Fields& f, std::string_view name, std::string& out) {
  const json* v = f.get(name);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Only the types and ranges of the counts are checked, not whether they add up to total_keys.
std::optional<ConfigHealth> read_config(const json& v) {
  Fields f(v, {"status", "total_keys", "configured", "missing", "invalid"});
  if (!f.readable()) return std::nullopt;
  ConfigHealth c;
  if (!req_text(f, "status", c.status) || !opt_u32(f, "total_keys", c.total_keys) ||
      !opt_u32(f, "configured", c.configured) || !opt_u32(f, "missing", c.missing) ||
      !opt_u32(f, "invalid", c.invalid)) {
    return std::nullopt;
  }
  return c;
}

// No member is required, so an empty object gives a DbHealthInfo with nothing set, which is
// different from having no db at all.
std::optional<DbHealthInfo> read_db(const json& v) {
  Fields f(v, {"state", "error", "error_category", "error_action"});
  if (!f.readable()) return std::nullopt;
  DbHealthInfo d;
  if (!opt_text(f, "state", d.state) || !opt_text(f, "error", d.error) ||
      !opt_text(f, "error_category", d.error_category) || !opt_text(f, "error_action", d.error_action)) {
    return std::nullopt;
  }
  return d;
}

// Proxies from the environment are ignored because the target is loopback, which a proxy would
// resolve to its own machine. Initialization of the local static is thread-safe, so simultaneous
// first calls still build one client.
http::Client& health_client() {
  // One client for the process, never destroyed: requests may still run
  // while the program exits.
  static http::Client* client = new http::Client(http::Client::Options{
      .timeout = std::chrono::seconds(2), .connect_timeout = std::chrono::seconds(2),
      .use_environment_proxy = false});
  return *client;
}

}  // namespace

nlohmann::ordered_json HealthResponse::to_json() const {
  nlohmann::ordered_json out;
  out["status"] = status;
  if (service) out["service"] = *service;
  if (config) {
    nlohmann::ordered_json c;
    c["status"] = config->status;
    if (config->total_keys) c["total_keys"] = *config->total_keys;
    if (config->configured) c["configured"] = *config->configured;
    if (config->missing) c["missing"] = *config->missing;
    if (config->invalid) c["invalid"] = *config->invalid;
    out["config"] = std::move(c);
  }
  if (db) {
    // Made an object explicitly: a default value is null, so a db with no member set would
    // otherwise be written as null instead of {}.
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    if (db->state) d["state"] = *db->state;
    if (db->error) d["error"] = *db->error;
    if (db->error_category) d["error_category"] = *db->error_category;
    if (db->error_action) d["error_action"] = *db->error_action;
    out["db"] = std::move(d);
  }
  return out;
}

std::optional<HealthResponse> parse_health_response(std::string_view body) {
  std::optional<utils::NotedJson> noted = utils::parse_json_noting_duplicates(body);
  // Repeated keys are refused before any member is read, so no choice between two values has to be
  // made.
  if (!noted || noted->any_duplicates()) return std::nullopt;
  Fields f(noted->value, {"status", "service", "config", "db"});
  if (!f.readable()) return std::nullopt;
  HealthResponse r;
  if (!req_text(f, "status", r.status) || !opt_text(f, "service", r.service)) return std::nullopt;
  // Absent and null leave config empty, but a present value that cannot be read rejects
  // everything: {"status":"ok","config":5} gives nullopt despite its good status.
  if (const json* c = f.get("config"); c != nullptr && !c->is_null()) {
    r.config = read_config(*c);
    if (!r.config) return std::nullopt;
  }
  if (const json* d = f.get("db"); d != nullptr && !d->is_null()) {
    r.db = read_db(*d);
    if (!r.db) return std::nullopt;
  }
  return r;
}

// Wider than the test in wait_for_health: "db_error" is accepted here but does not end that wait.
bool is_accepted_status(std::string_view status) {
  return status == "ok" || status == "db_error" || status == "waiting_for_db";
}

std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// The body outranks the status code: a 503 holding {"status":"db_error"} is returned as
// "db_error", not as "unhealthy". A 200 with an HTML page becomes a bare "ok", and a 503 with one
// gets the service text "HTTP 503 Service Unavailable".
error::AppResult<HealthResponse> check_server_health(uint16_t port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // The background context is never cancelled, so only the client's timeouts bound this call.
  Result<http::Response> r = health_client().Do(Context::Background(), http::Request{.method = "GET", .url = url});
  if (!r) return error::app_fail(ae::NetworkError{"Health check failed: " + r.error().message()});
  if (std::optional<HealthResponse> parsed = parse_health_response(r->body)) return *parsed;
  HealthResponse fallback;
  if (r->status >= 200 && r->status <= 299) {
    fallback.status = "ok";
  } else {
    fallback.status = "unhealthy";
    fallback.service = "HTTP " + std::to_string(r->status) + " " + std::string(reason_phrase(r->status));
  }
  return fallback;
}

void ExitSignal::notify_exit() {
  {
    // The flag changes under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the notification. Nothing resets it: waits begun later return at once, and each
    // launch needs its own object.
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

bool ExitSignal::wait_for(std::chrono::steady_clock::duration d, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // The overload with a stop token is why the member is a condition_variable_any. False means that
  // time ran out or a stop came; the caller must look at its token to tell which.
  return cv_.wait_for(lock, stop, d, [this] { return exited_; });
}

// Nobody can notify the local condition variable and the predicate is constantly false, so only
// the time or the stop token ends the wait.
bool sleep_unless_stopped(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

HealthWaitResult wait_for_health(uint16_t port, std::chrono::milliseconds interval, std::chrono::milliseconds limit,
                                 const ExitSignal* exit, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  // Keeps the latest unhealthy answer even if later requests fail: "db_error" followed by refused
  // connections still ends as unhealthy with "db_error".
  std::optional<HealthResponse> last;
  const HealthWaitResult exited{HealthWaitResult::Kind::kTimeout, std::nullopt,
                                "Server process exited before becoming healthy"};
  for (uint32_t k = 0;; ++k) {
    // Tested only between checks, so the call can outlast limit by one request and one pause. A
    // stop takes the same exit, giving unhealthy if an answer had come and otherwise the timeout
    // text, even when the limit was not reached.
    if (std::chrono::steady_clock::now() - start > limit || stop.stop_requested()) {
      if (last) return {HealthWaitResult::Kind::kUnhealthy, last, {}};
      // The cast drops fractions: a limit of 1500 ms is reported as "1s".
      return {HealthWaitResult::Kind::kTimeout, std::nullopt,
              "Health check timed out after " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s"};
    }
    // Looked at before the request so that a process already known to be gone is not asked for its
    // health. This result carries no response, even if an earlier answer is in last.
    if (exit != nullptr && exit->exited()) return exited;
    error::AppResult<HealthResponse> r = check_server_health(port);
    if (r) {
      if (r->status == "ok" || r->status == "waiting_for_db") return {HealthWaitResult::Kind::kHealthy, *r, {}};
      // Only attempts 0 to 4 are logged, which keeps a long wait from filling the log.
      if (k < 5) health_log().Debug("Health check returned '" + r->status + "' (attempt " + std::to_string(k) + ")");
      last = *r;
    } else if (k < 5) {
      health_log().Debug("Health check error (attempt " + std::to_string(k) + "): " + r.error().message());
    }
    if (exit != nullptr) {
      // The pause doubles as the watch on the process, so an exit is answered without waiting out
      // the interval. A stop returns false here and is handled at the head of the loop.
      if (exit->wait_for(interval, stop)) return exited;
    } else {
      (void)sleep_unless_stopped(interval, stop);  // a stop ends the next cycle
    }
  }
}

}  // namespace ostrel::desktop::sidecar
