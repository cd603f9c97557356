#pragma once

// The bodies of the commands that reach the supervised server, the desktop's
// life cycle, the window, the logs and the stored secrets: the server's
// address, token and state (answered from the supervisor, or from the
// environment for a server started by hand in a development build); stop,
// restart, force-quit of a conflicting instance, reset clean-up, the quit
// confirmation and the desktop state; hiding and showing the window; the
// log paths and a contained tail of one log file; directory validation; the
// sign-in tokens, saved database credentials and the database-mode file.
//
// Thread contract: install before the first dispatch; the bodies are then
// safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/state/secret_store.h"

namespace ostrel::desktop::commands {

struct ServerCommandOptions {
  // A development build: without a real server program beside the
  // executable, the server is one started by hand (an external server).
  bool development = false;
};

// Installs the bodies named above. `secrets` must outlive the dispatcher.
void install_server_commands(Dispatcher& dispatcher, state::SecretStore& secrets, ServerCommandOptions options = {});

// OSTREL_IO_PORT as a decimal port (one leading "+" allowed, leading zeros
// too); 8080 when unset or not such a number.
uint16_t dev_server_port();

// False for a name holding "/", a backslash or "..".
bool is_valid_log_filename(std::string_view filename);

// The last `lines` lines (at most 10000; 0 for all) of logs/`filename` in
// `data_dir`, escape sequences removed, joined by "\n". The name is checked
// before anything on disk is touched, and the file must resolve inside the
// logs directory. Errors are the command's message texts.
std::expected<std::string, std::string> read_log_file_tail(const std::filesystem::path& data_dir,
                                                           std::string_view filename, uint64_t lines);

// True for an absolute path to a directory that can be listed; otherwise the
// command's message text.
std::expected<bool, std::string> validate_directory(std::string_view path);

}  // namespace ostrel::desktop::commands
