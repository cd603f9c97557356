#pragma once

// The relay manager's views of the server supervisor and the account
// manager, for the composition root. Safe from any thread.

#include <memory>

#include "desktop/src/auth/manager.h"
#include "desktop/src/relay/manager.h"
#include "desktop/src/sidecar/manager.h"

namespace ostrel::desktop::relay {

// Ready, port and token of `server`.
std::shared_ptr<ServerSource> server_source(std::shared_ptr<sidecar::ServerManager> server);
// The auth state of `auth`.
std::shared_ptr<AccountSource> account_source(std::shared_ptr<auth::AuthManager> auth);

// The relay manager of the composition root: over the account and server
// managers that setup made (a manager of another type reads as signed out /
// not ready), with the relay configuration of `mode` and its environment.
std::shared_ptr<RelayManager> make_relay_manager(host::Host& host, std::shared_ptr<desktop::AuthManager> auth,
                                                 std::shared_ptr<desktop::ServerManager> server, utils::BuildMode mode,
                                                 RelayManagerOptions options = {});

}  // namespace ostrel::desktop::relay
