/*
 * Chooses the relay endpoints for a build mode and forms the public address of a subdomain. The
 * environment is read first, then the default of the mode, and only then is the scheme checked, so
 * a value from the environment cannot get round the check. The scheme of the URL that results
 * later decides between https and http.
 */
#include "desktop/src/relay/config.h"

#include <cstdlib>
#include <optional>

#include "desktop/src/utils/logging.h"
#include "desktop/src/utils/text.h"

#ifndef OSTREL_RELAY_RELEASE_URL
#define OSTREL_RELAY_RELEASE_URL "wss://tunnel.relay.ostrel.invalid/tunnel"
#endif
#ifndef OSTREL_RELAY_RELEASE_BASE_DOMAIN
#define OSTREL_RELAY_RELEASE_BASE_DOMAIN "relay.ostrel.invalid"
#endif

namespace ostrel::desktop::relay {

using utils::env_text;

namespace {

log::Logger config_log() { return utils::logging::logger("ostrel_io_desktop_lib::relay::config"); }

}  // namespace

std::string_view release_relay_url() { return OSTREL_RELAY_RELEASE_URL; }
std::string_view release_base_domain() { return OSTREL_RELAY_RELEASE_BASE_DOMAIN; }

RelayConfig RelayConfig::from_build_mode(utils::BuildMode mode) {
  const bool development = utils::is_development(mode);
  RelayConfig c;
  c.relay_url = env_text("OSTREL_RELAY_URL")
                    .value_or(development ? std::string("ws://localhost:9090/tunnel") : std::string(release_relay_url()));
  // Webhook traffic goes through the tunnel: outside development it is
  // encrypted, whatever the environment asks for.
  if (!development && !c.relay_url.starts_with("wss://")) {
    config_log().Error("SECURITY: the relay URL must use wss:// outside development builds, got: " + c.relay_url +
                 ". Falling back to default.");
    // Only the URL falls back. A base domain set in the environment is still used below.
    c.relay_url = std::string(release_relay_url());
  }
  c.base_domain = env_text("OSTREL_RELAY_BASE_DOMAIN")
                      .value_or(development ? std::string("localhost:9090") : std::string(release_base_domain()));
  c.log_level = std::string(utils::log_level_name(mode));
  return c;
}

std::string public_url(const RelayConfig& config, std::string_view subdomain) {
  const std::string scheme = config.relay_url.starts_with("wss://") ? "https" : "http";
  return scheme + "://" + std::string(subdomain) + "." + config.base_domain;
}

}  // namespace ostrel::desktop::relay
