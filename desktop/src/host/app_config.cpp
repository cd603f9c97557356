/*
 * Turns the header's constants into the values the host is built with: two content-security
 * policies made from one shared list of directives, and a version and development address that are
 * parsed before they are accepted. The policies differ in the two source lists passed to the
 * shared builder, so a change to another directive reaches both. assemble_context stops at the
 * first failed check and returns an error instead of a partly filled context.
 */
#include "desktop/src/host/app_config.h"

#include <charconv>

namespace ostrel::desktop::host {
namespace {

using Sources = std::vector<std::string>;

// Browsers do not apply default-src in place of a missing base-uri, form-action or
// frame-ancestors, so dropping one of these lifts its restriction altogether instead of narrowing
// it to 'self'.
CspPolicy common_policy(Sources script_src, Sources connect_src) {
  CspPolicy p;
  p.directives = {
      // Only the app's own origin: no frame or resource of another origin
      // can be embedded in its pages.
      {"default-src", {"'self'"}},
      {"script-src", std::move(script_src)},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "asset:"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", std::move(connect_src)},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
  };
  return p;
}

Sources production_connect_src() {
  return {"'self'",           "ipc:", "http://ipc.localhost", "http://localhost:*", "http://127.0.0.1:*",
          std::string(kAccountServiceOrigin)};
}

// Strict decimal: "0" passes, "01" and "" do not. from_chars accepts no sign for an unsigned
// target and reports overflow through ec; the end check rejects trailing text.
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

const std::vector<std::string>* CspPolicy::find(std::string_view directive) const {
  for (const auto& [name, sources] : directives) {
    if (name == directive) return &sources;
  }
  return nullptr;
}

std::vector<std::string>* CspPolicy::find(std::string_view directive) {
  return const_cast<std::vector<std::string>*>(std::as_const(*this).find(directive));
}

CspPolicy production_csp() { return common_policy({"'self'"}, production_connect_src()); }

CspPolicy development_csp() {
  Sources connect = production_connect_src();
  // The live-reload socket of the development server, right after the
  // loopback HTTP source it belongs with.
  for (auto it = connect.begin(); it != connect.end(); ++it) {
    if (*it == "http://localhost:*") {
      // insert invalidates the iterator, so the loop has to end right after it. The match sits at
      // index 3, which puts the socket at index 4.
      connect.insert(it + 1, "ws://localhost:*");
      break;
    }
  }
  connect.push_back("https://*." + std::string(kRelayStagingDomain));
  return common_policy({"'self'", "'unsafe-inline'"}, std::move(connect));
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut off first because it may contain a hyphen: "1.0.0+a-b" has build "a-b"
  // and no pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return Fail("invalid version \"" + std::string(text) + "\": empty build metadata");
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return Fail("invalid version \"" + std::string(text) + "\": empty pre-release");
  }
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = core.find('.');
    const std::string_view piece = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(piece, *parts[i])) {
      return Fail("invalid version \"" + std::string(text) + "\"");
    }
    if (i < 2) core.remove_prefix(dot + 1);
  }
  return v;
}

Result<AppContext> assemble_context() {
  AppContext ctx;
  Result<SemVer> version = parse_semver(kVersion);
  if (!version) return Fail(version.error());
  ctx.version = *version;
  // The development address: http or https, a host, a port, a path.
  std::string_view url = kDevServerUrl;
  const size_t scheme_end = url.find("://");
  const std::string_view scheme = url.substr(0, scheme_end);
  if (scheme_end == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    return Fail("invalid development server address \"" + std::string(url) + "\"");
  }
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // For the declared constant the authority is "localhost:35175" and the colon at index 9 splits
  // off the port. An address without a port passes; a colon at index 0 means an empty host. The
  // port is parsed as a range check and then dropped, since the URL is stored as text.
  const size_t colon = authority.rfind(':');
  unsigned port = 0;
  if (authority.empty() || colon == 0 ||
      (colon != std::string_view::npos && (!parse_number(authority.substr(colon + 1), port) || port > 65535))) {
    return Fail("invalid development server address \"" + std::string(url) + "\"");
  }
  ctx.dev_server_url = std::string(url);
  ctx.production_policy = production_csp();
  ctx.development_policy = development_csp();
  return ctx;
}

}  // namespace ostrel::desktop::host
