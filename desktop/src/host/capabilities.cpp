/*
 * Decides from a name, a scheme or an origin what a page may ask of the host. Operations are
 * matched against a fixed list, links by their prefix, and pages by comparing whole origins.
 */
#include "desktop/src/host/capabilities.h"

#include "desktop/src/host/app_config.h"
#include "lib/runtime/text.h"

namespace ostrel::desktop::host {

bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

bool plugin_command_granted(std::string_view name) {
  static constexpr std::string_view kGranted[] = {kOpenUrl, kRevealItemInDir, kDialogOpen, kAppVersion,
                                                  kStartDragging};
  for (std::string_view g : kGranted) {
    if (g == name) return true;
  }
  return false;
}

std::string plugin_not_allowed_text(std::string_view name) {
  return std::string(name) + " not allowed. Permissions associated with this command: none";
}

bool is_web_link(std::string_view url) {
  const std::string low = AsciiLower(url.substr(0, 8));
  return low.starts_with("http://") || low.starts_with("https://");
}

bool opener_url_allowed(std::string_view url) {
  const std::string low = AsciiLower(url.substr(0, 8));
  return low.starts_with("mailto:") || low.starts_with("tel:") || is_web_link(url);
}

std::string origin_of(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  const size_t end = url.find_first_of("/?#", sep + 3);
  std::string_view authority = url.substr(sep + 3, end == std::string_view::npos ? url.npos : end - sep - 3);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  return AsciiLower(url.substr(0, sep)) + "://" + AsciiLower(authority);
}

bool is_app_page(std::string_view page_url, bool development) {
  const std::string origin = origin_of(page_url);
  // A URL without "://", such as "about:blank", stops here.
  if (origin.empty()) return false;
  if (origin == kAppOrigin) return true;
  return development && origin == origin_of(kDevServerUrl);
}

}  // namespace ostrel::desktop::host
