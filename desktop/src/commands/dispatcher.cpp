/*
 * Takes a command name and a JSON payload from the UI, checks them against a fixed table and
 * answers through a responder. The table decides which names exist, which arguments each takes and
 * whether it runs at once or as a task on the runtime. Arguments are checked and copied by type
 * before a body sees them, so bodies can rely on keys and types. Bodies are registered separately
 * under the same names, and a command in the table without a body is rejected as not available.
 * Sync errors travel as JSON strings, async body errors as the JSON of an application error.
 */
#include "desktop/src/commands/dispatcher.h"

#include <array>
#include <cassert>
#include <limits>

#include "desktop/src/host/bridge.h"

namespace ostrel::desktop::commands {
namespace {

using host::json_string;
using nlohmann::json;
namespace ae = error::app_errors;

constexpr auto kSync = CommandKind::kSync;
constexpr auto kAsync = CommandKind::kAsync;

// An array cannot have zero elements, so this holds one dummy entry that none() leaves out by
// taking a span of length 0.
constexpr ArgSpec kNoArgs[] = {{"", ArgType::kString}};
constexpr ArgSpec kPid[] = {{"pid", ArgType::kU32}};
constexpr ArgSpec kLogTail[] = {{"filename", ArgType::kString}, {"lines", ArgType::kU64}};
constexpr ArgSpec kPath[] = {{"path", ArgType::kString}};
// Keys are matched exactly as written here, and in this order: if both tokens are missing, the
// error names accessToken.
constexpr ArgSpec kTokens[] = {{"accessToken", ArgType::kString}, {"refreshToken", ArgType::kString}};
constexpr ArgSpec kCreds[] = {{"creds", ArgType::kDbCredentials}};
constexpr ArgSpec kMode[] = {{"mode", ArgType::kString}};
constexpr ArgSpec kSignIn[] = {
    {"codeChallenge", ArgType::kString}, {"authState", ArgType::kString}, {"codeVerifier", ArgType::kString}};
constexpr ArgSpec kCompleteAuth[] = {{"code", ArgType::kString}, {"codeVerifier", ArgType::kString}};

constexpr std::span<const ArgSpec> none() { return std::span<const ArgSpec>(kNoArgs, 0); }

// A new command needs a row here and a body set through the setter that matches its kind. With the
// row alone it is known but answers that it is not available.
const CommandSpec kTable[] = {
    {"get_server_url", kAsync, none()},
    {"get_server_port", kAsync, none()},
    {"get_server_auth_token", kAsync, none()},
    {"get_server_state", kAsync, none()},
    {"is_sidecar_managed", kSync, none()},
    {"get_app_mode", kSync, none()},
    {"stop_server", kAsync, none()},
    {"restart_server", kAsync, none()},
    {"force_quit_instance", kAsync, kPid},
    {"get_conflicting_instance", kSync, none()},
    {"system_reset_cleanup", kAsync, none()},
    {"request_quit", kAsync, none()},
    {"confirm_quit", kAsync, none()},
    {"cancel_quit", kSync, none()},
    {"get_desktop_state", kAsync, none()},
    {"confirm_db_connected", kAsync, none()},
    {"confirm_db_disconnected", kAsync, none()},
    {"hide_to_tray", kSync, none()},
    {"show_main_window", kSync, none()},
    {"get_log_paths", kSync, none()},
    {"read_log_file_tail", kSync, kLogTail},
    {"validate_directory", kSync, kPath},
    {"store_auth_tokens", kAsync, kTokens},
    {"load_auth_tokens", kAsync, none()},
    {"delete_auth_tokens", kAsync, none()},
    {"save_db_credentials_cmd", kAsync, kCreds},
    {"load_saved_db_credentials", kAsync, none()},
    {"delete_saved_db_credentials", kAsync, none()},
    {"read_pg_state", kAsync, none()},
    {"write_pg_state", kAsync, kMode},
    {"sign_in_start", kAsync, kSignIn},
    {"complete_auth", kAsync, kCompleteAuth},
    {"get_auth_state", kAsync, none()},
    {"get_auth_status", kAsync, none()},
    {"refresh_profile", kAsync, none()},
    {"sign_out", kAsync, none()},
    {"connect_relay", kAsync, none()},
    {"disconnect_relay", kAsync, none()},
    {"retry_relay", kAsync, none()},
    {"get_relay_state", kAsync, none()},
    {"get_relay_mode", kAsync, none()},
    {"get_relay_uptime", kAsync, none()},
    {"get_relay_public_url", kAsync, none()},
};

constexpr std::string_view kNotAvailable = "command not available yet";
// Without this handler, dump throws on a string that is not valid UTF-8. With it, the bad bytes
// become replacement characters and the answer still goes out.
constexpr auto kReplace = json::error_handler_t::replace;

// How the JSON reader names what it found, as in "invalid type: <this>".
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // No backticks here, because dump already puts the string in quotes: x is named as string "x",
    // while 5 is named as integer `5`.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, kReplace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A null given for a string argument reads "invalid type: null, expected a string".
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

// An unsigned integer no larger than `max`; the reason otherwise.
std::expected<json, std::string> take_unsigned(const json& v, uint64_t max, std::string_view name) {
  // The parser stores non-negative integers as unsigned, so valid input ends here. A port of 70000
  // exceeds 65535 and gives "invalid value: integer `70000`, expected u16", while 1.0 is a float
  // and is refused as a wrong type further down.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > max) return std::unexpected("invalid value: " + found(v) + ", expected " + std::string(name));
    return v;
  }
  // This test is also true for unsigned values, so the branch above must come first: a number from
  // 2^63 up would turn negative when read as int64_t.
  if (v.is_number_integer()) {
    // Only negative numbers are stored as signed.
    if (v.get<int64_t>() < 0) return std::unexpected("invalid value: " + found(v) + ", expected " + std::string(name));
    return json(v.get<uint64_t>());
  }
  return std::unexpected(invalid_type(v, name));
}

std::expected<json, std::string> take_credentials(const json& given) {
  // The order matters twice. It gives the meaning of each position in the array form, and it
  // decides which error is reported first: without user and password, the answer names user.
  constexpr std::array<std::string_view, 6> kFields = {"host", "port", "database", "user", "password", "sslmode"};
  // The struct reader takes the fields by name from an object or, in their
  // declared order, from an array of exactly six values.
  json v = given;
  if (given.is_array()) {
    if (given.size() != kFields.size()) {
      return std::unexpected("invalid length " + std::to_string(given.size()) +
                             ", expected struct DbCredentials with 6 elements");
    }
    v = json::object();
    // Turns the array form into the object form so that one set of checks serves both. In
    // ["db.local", 5433, ...] the value at index 1 becomes "port".
    for (size_t i = 0; i < kFields.size(); ++i) v[std::string(kFields[i])] = given[i];
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct DbCredentials"));
  // Built afresh from the known fields, so extra keys in the payload are dropped and do not reach
  // the command.
  json out = json::object();
  for (std::string_view field : kFields) {
    auto it = v.find(field);
    if (it == v.end()) return std::unexpected("missing field `" + std::string(field) + "`");
    if (field == "port") {
      auto port = take_unsigned(*it, std::numeric_limits<uint16_t>::max(), "u16");
      if (!port) return port;
      out[field] = *port;
    } else {
      // Only the type is checked here; an empty string passes.
      if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
      out[field] = *it;
    }
  }
  return out;
}

std::expected<json, std::string> take_one(const json& v, ArgType type) {
  switch (type) {
    case ArgType::kString:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return v;
    case ArgType::kU64: return take_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
    case ArgType::kU32: return take_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
    case ArgType::kDbCredentials: return take_credentials(v);
  }
  return std::unexpected(std::string("unknown argument type"));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid and the caller does not own it; an unknown name gives nullptr.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : kTable) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::expected<json, std::string> take_args(const CommandSpec& spec, std::string_view payload_json) {
  json payload = json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  // A payload that is malformed or not an object counts as one without arguments. Commands that
  // take none still run, and the others are refused for their first missing key.
  if (payload.is_discarded() || !payload.is_object()) payload = json::object();
  json args = json::object();
  // Stops at the first bad argument. Keys that the spec does not list are ignored.
  for (const ArgSpec& arg : spec.args) {
    const std::string prefix =
        "invalid args `" + std::string(arg.key) + "` for command `" + std::string(spec.name) + "`: ";
    auto it = payload.find(arg.key);
    if (it == payload.end()) {
      return std::unexpected(prefix + "command " + std::string(spec.name) + " missing required key " +
                             std::string(arg.key));
    }
    auto value = take_one(*it, arg.type);
    if (!value) return std::unexpected(prefix + value.error());
    args[arg.key] = std::move(*value);
  }
  return args;
}

// This dump has no replacement handler, so it can throw on invalid UTF-8. The exception's text is
// then sent as a JSON string, which keeps the rejection valid JSON.
std::string app_error_json(const error::AppError& error) {
  try {
    return error.to_json().dump();
  } catch (const std::exception& e) {
    return json_string(e.what());
  }
}

Dispatcher::Dispatcher(CommandContext ctx) : ctx_(std::move(ctx)) {}

// Setting a name again replaces its body. The maps are read and written here without a lock, so
// bodies should be installed before commands are dispatched.
void Dispatcher::set_sync_body(std::string_view name, SyncBody body) {
  assert(find_command(name) && find_command(name)->kind == kSync);
  sync_.insert_or_assign(std::string(name), std::move(body));
}

void Dispatcher::set_async_body(std::string_view name, AsyncBody body) {
  assert(find_command(name) && find_command(name)->kind == kAsync);
  async_.insert_or_assign(std::string(name), std::move(body));
}

// False means only that the name is unknown, and the responder is then left unanswered for the
// caller to deal with. A rejected command still returns true.
bool Dispatcher::dispatch(const std::string& name, const std::string& payload_json,
                          std::shared_ptr<host::Responder> responder) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  auto args = take_args(*spec, payload_json);
  if (!args) {
    // Bad arguments are reported as a plain JSON string for async commands too, so the UI cannot
    // count on an error object from them.
    responder->reject(json_string(args.error()));
    return true;
  }

  // A sync body runs on the caller's thread and its answer is given before dispatch returns, so a
  // slow body holds up the caller.
  if (spec->kind == kSync) {
    auto body = sync_.find(name);
    if (body == sync_.end()) {
      responder->reject(json_string(kNotAvailable));
      return true;
    }
    std::expected<CommandResult, std::string> result;
    try {
      result = body->second(ctx_, *args);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    if (result) {
      responder->resolve(result->dump(-1, ' ', false, kReplace));
    } else {
      responder->reject(json_string(result.error()));
    }
    return true;
  }

  auto body = async_.find(name);
  if (body == async_.end()) {
    responder->reject(app_error_json(ae::Internal{std::string(kNotAvailable)}));
    return true;
  }
  // The lambda captures nothing and takes what it needs as parameters, because a coroutine keeps
  // its parameters in its frame, while captures would be gone with the temporary lambda. The body
  // is copied, so replacing it later does not disturb a running task. The context is passed by
  // reference, so the dispatcher must outlive its tasks.
  ctx_.runtime.spawn([](const CommandContext& ctx, AsyncBody body, json args,
                        std::shared_ptr<host::Responder> responder) -> utils::Task<void> {
    error::AppResult<CommandResult> result = error::app_fail(ae::Internal{"command failed"});
    try {
      // An exception thrown by the body, before or after it suspends, surfaces at this co_await
      // and becomes a rejection, so the UI is not left waiting.
      result = co_await body(ctx, std::move(args));
    } catch (const std::exception& e) {
      result = error::app_fail(ae::Internal{e.what()});
    }
    if (result) {
      responder->resolve(result->dump(-1, ' ', false, kReplace));
    } else {
      responder->reject(app_error_json(result.error()));
    }
  }(ctx_, body->second, std::move(*args), std::move(responder)));
  return true;
}

// The handler holds a plain pointer to this dispatcher, which must therefore outlive it. It also
// gives the answer that dispatch leaves open for an unknown name.
host::CommandHandler Dispatcher::handler() {
  return [this](std::string name, std::string payload, std::shared_ptr<host::Responder> responder) {
    if (!dispatch(name, payload, responder)) responder->reject(json_string(not_found_text(name)));
  };
}

void install_window_commands(Dispatcher& dispatcher) {
  dispatcher.set_sync_body("show_main_window",
                           [](const CommandContext& ctx, const json&) -> std::expected<CommandResult, std::string> {
                             // Made visible only: no focus or ordering request.
                             if (!ctx.host.show_main_window()) return std::unexpected("main window not found");
                             // Resolves the command with JSON null.
                             return nullptr;
                           });
}

}  // namespace ostrel::desktop::commands
