#pragma once

// The bodies of the account and relay commands: the browser sign-in
// (sign_in_start, complete_auth), the auth state and status, the profile
// refresh and sign-out through the AuthManager of AppState; connect,
// disconnect and retry of the relay and its state, mode, uptime and public
// address through the RelayManager of AppState. Values from the web UI are
// checked before they reach the managers.
//
// Thread contract: install before the first dispatch; the bodies are then
// safe from any thread.

#include <cstddef>
#include <string_view>

#include "desktop/src/commands/dispatcher.h"

namespace ostrel::desktop::commands {

// At most `max_bytes` bytes, none below 0x20 and none 0x7F (bytes of
// non-ASCII characters pass; the empty text passes).
bool is_printable_within(std::string_view text, size_t max_bytes);

void install_account_commands(Dispatcher& dispatcher);
void install_relay_commands(Dispatcher& dispatcher);

}  // namespace ostrel::desktop::commands
