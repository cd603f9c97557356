#pragma once

// RelayConfig: where the relay agent connects and what it is told, chosen
// once at set-up from the build mode and the environment
// (OSTREL_RELAY_URL, OSTREL_RELAY_BASE_DOMAIN). The release endpoints are
// build settings (CMake OSTREL_RELAY_RELEASE_URL and
// OSTREL_RELAY_RELEASE_BASE_DOMAIN). Also the public webhook address formed
// from a subdomain. Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "desktop/src/utils/build_mode.h"

namespace ostrel::desktop::relay {

// The build settings' values.
std::string_view release_relay_url();
std::string_view release_base_domain();

struct RelayConfig {
  std::string relay_url;
  std::string base_domain;
  std::string log_level;

  // A variable that is set (even empty) and valid UTF-8 wins; otherwise the
  // mode's default: development "ws://localhost:9090/tunnel" and
  // "localhost:9090", preview and release the build settings. The log level
  // is "info" in release, "debug" otherwise.
  static RelayConfig from_build_mode(utils::BuildMode mode);
};

// The relay's public address for `subdomain`: https when the relay URL is a
// wss:// URL, http otherwise, then "://" + subdomain + "." + base domain.
std::string public_url(const RelayConfig& config, std::string_view subdomain);

}  // namespace ostrel::desktop::relay
