/*
 * Wraps the server and account managers in the interfaces the relay manager reads, then builds the
 * relay manager over them. The wrappers share ownership of their manager and query it on each
 * call, so they hold no copy of its state that could go stale.
 */
#include "desktop/src/relay/sources.h"

namespace ostrel::desktop::relay {
namespace {

class SupervisedServer final : public ServerSource {
 public:
  explicit SupervisedServer(std::shared_ptr<sidecar::ServerManager> server) : server_(std::move(server)) {}
  // A null manager reads as not ready, which lets the factory pass on a failed cast without a
  // check of its own.
  bool is_ready() override { return server_ && server_->get_state().is(sidecar::ServerState::Kind::kReady); }
  std::optional<uint16_t> port() override { return server_ ? server_->get_port() : std::nullopt; }
  std::optional<std::string> auth_token() override { return server_ ? server_->get_auth_token() : std::nullopt; }

 private:
  std::shared_ptr<sidecar::ServerManager> server_;
};

class Account final : public AccountSource {
 public:
  explicit Account(std::shared_ptr<auth::AuthManager> auth) : auth_(std::move(auth)) {}
  auth::AuthState auth_state() override { return auth_ ? auth_->get_state() : auth::AuthState{}; }

 private:
  std::shared_ptr<auth::AuthManager> auth_;
};

}  // namespace

std::shared_ptr<ServerSource> server_source(std::shared_ptr<sidecar::ServerManager> server) {
  return std::make_shared<SupervisedServer>(std::move(server));
}

std::shared_ptr<AccountSource> account_source(std::shared_ptr<auth::AuthManager> auth) {
  return std::make_shared<Account>(std::move(auth));
}

std::shared_ptr<RelayManager> make_relay_manager(host::Host& host, std::shared_ptr<desktop::AuthManager> auth,
                                                 std::shared_ptr<desktop::ServerManager> server, utils::BuildMode mode,
                                                 RelayManagerOptions options) {
  // Overwrites whatever the caller put in this field, and must come before the options are moved
  // away below.
  options.development = utils::is_development(mode);
  // The casts give null when the object is of another type; the wrappers accept that null.
  return std::make_shared<RelayManager>(host, account_source(std::dynamic_pointer_cast<auth::AuthManager>(auth)),
                                        server_source(std::dynamic_pointer_cast<sidecar::ServerManager>(server)),
                                        RelayConfig::from_build_mode(mode), std::move(options));
}

}  // namespace ostrel::desktop::relay
