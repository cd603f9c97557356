#pragma once

// The one entry point of the commands the web UI invokes. The table names
// each command, whether it runs inside the dispatch call (sync) or as a task
// of its own (async), and its data arguments with their JSON keys and types,
// in declaration order. Dispatch finds the command by exact name, takes the
// arguments in that order (the first that cannot be taken ends the call with
// its argument error), runs the body and answers exactly once.
//
// Error forms: an argument error and an unknown name are JSON strings; an
// async body fails with its AppError object; a sync body fails with a plain
// message string. Bodies are installed by the components that own them; a
// command whose body is not installed answers "command not available yet"
// (as an `Internal` AppError when async).
//
// Thread contract: bodies are installed before the first dispatch; dispatch
// is then safe from any thread and takes no lock.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop {
struct AppState;
}

namespace ostrel::desktop::commands {

enum class CommandKind { kSync, kAsync };

enum class ArgType {
  kString,         // a JSON string
  kU64,            // a JSON integer from 0 to 2^64-1
  kU32,            // a JSON integer from 0 to 4294967295
  kDbCredentials,  // an object with the fields of DbCredentials
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
};

// The 43 commands, in declaration order.
std::span<const CommandSpec> command_table();
// The command named exactly `name`, or null.
const CommandSpec* find_command(std::string_view name);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

// The data arguments of `spec` taken from `payload_json`, in declaration
// order: an object holding exactly the declared keys. On failure the
// argument error text ("invalid args `key` for command `name`: reason").
// Members the command does not declare are ignored; a payload that is not an
// object is read as an empty one.
std::expected<nlohmann::json, std::string> take_args(const CommandSpec& spec, std::string_view payload_json);

// What the bodies are given besides their arguments.
struct CommandContext {
  host::Host& host;
  utils::Runtime& runtime;
  // The managed AppState; null before setup placed it.
  std::function<std::shared_ptr<AppState>()> app_state;
};

// A command's JSON result. Objects keep the order their members were
// built in, which is the order of each result's declared fields.
using CommandResult = nlohmann::ordered_json;

// A sync body: the JSON result, or the failure's message text.
using SyncBody =
    std::function<std::expected<CommandResult, std::string>(const CommandContext& ctx, const nlohmann::json& args)>;
// An async body: the JSON result, or the AppError.
using AsyncBody =
    std::function<utils::Task<error::AppResult<CommandResult>>(const CommandContext& ctx, nlohmann::json args)>;

class Dispatcher {
 public:
  // `ctx` (its host and runtime) must outlive the dispatcher and every task
  // it started.
  explicit Dispatcher(CommandContext ctx);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the body of a command. Requires: `name` is in the table with
  // the matching kind.
  void set_sync_body(std::string_view name, SyncBody body);
  void set_async_body(std::string_view name, AsyncBody body);

  // Serves one invocation. False, without answering, only when `name` is not
  // in the table; otherwise the responder is answered once (for an async
  // command later, from its task).
  bool dispatch(const std::string& name, const std::string& payload_json, std::shared_ptr<host::Responder> responder);

  // A host command handler over `dispatch` that rejects an unknown name with
  // not_found_text. The dispatcher must outlive the handler.
  host::CommandHandler handler();

 private:
  CommandContext ctx_;
  std::map<std::string, SyncBody, std::less<>> sync_;
  std::map<std::string, AsyncBody, std::less<>> async_;
};

// The JSON text of `error` for a rejection; when it cannot be written, the
// writer's failure text as a JSON string.
std::string app_error_json(const error::AppError& error);

// Installs the bodies this folder owns: `show_main_window`.
void install_window_commands(Dispatcher& dispatcher);

}  // namespace ostrel::desktop::commands
