#pragma once

// The application's constant configuration: package information, the one
// window, the development-server address and the two content-security
// policies. Nothing here is read from disk at run time; `assemble_context`
// turns the constants into the checked values the host is built with.
//
// Thread contract: constants and pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::desktop::host {

// Package information.
inline constexpr std::string_view kProductName = "Ostrel IO";
inline constexpr std::string_view kVersion = "1.1.2";
inline constexpr std::string_view kPackageName = "ostrel-io-desktop";
// (The identifier itself, kAppIdentifier, is declared in host.h.)

// The custom scheme the embedded UI is served from, and its origin.
inline constexpr std::string_view kAppScheme = "ostrel-ui";
inline constexpr std::string_view kAppOrigin = "ostrel-ui://localhost";

// Development builds load the UI from the development server.
inline constexpr std::string_view kDevServerUrl = "http://localhost:35175/";

// The account service's HTTPS origin and the relay service's staging domain,
// named by the policies' connect-src. The account client's production base
// URL must have this origin.
inline constexpr std::string_view kAccountServiceOrigin = "https://api.plovan.ostrel.io";
inline constexpr std::string_view kRelayStagingDomain = "staging.ostrel.dev";

// The main window as declared.
struct WindowConfig {
  std::string label = "main";
  std::string title = "Ostrel I/O";
  int width = 1080;
  int height = 720;
  bool centered = true;
  bool resizable = false;
  bool visible = false;
  bool decorations = true;
};

// A content-security policy: directives with their source lists, in the
// order they are written out (the order carries no meaning to browsers).
struct CspPolicy {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;

  // The source list of `directive`; null when the policy has none.
  const std::vector<std::string>* find(std::string_view directive) const;
  std::vector<std::string>* find(std::string_view directive);
};

// The policy of the UI served from the embedded assets.
CspPolicy production_csp();
// The policy of development runs: script-src also admits inline scripts,
// connect-src also the development server's live reload socket and every
// subdomain of the relay staging domain.
CspPolicy development_csp();

// A semantic version "MAJOR.MINOR.PATCH" with optional pre-release and build
// parts.
struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

// The configuration the host is built with, checked once at start-up.
struct AppContext {
  SemVer version;
  WindowConfig window;
  std::string dev_server_url;  // "scheme://host:port/" as parsed
  CspPolicy production_policy;
  CspPolicy development_policy;
};

// Parses the version and the development-server address; either failing is
// a defect of the build, reported as the error.
[[nodiscard]] Result<AppContext> assemble_context();

}  // namespace ostrel::desktop::host
