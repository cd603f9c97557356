#pragma once

// What the page may ask of the host itself, besides the desktop's own
// commands: a short list of framework operations, each named
// "plugin:<plugin>|<command>", with the scope its arguments are checked
// against. Every other plugin name is refused, and so is any call whose page
// is not served from the application's own origin (or, in a development
// build, from the development server). The page cannot emit events, start
// programs or open the developer tools: only the desktop emits, and the
// bridge keeps the page's event listeners on the page's side.
//
// Thread contract: constants and pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace ostrel::desktop::host {

// The operations the bridge offers.
inline constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
inline constexpr std::string_view kRevealItemInDir = "plugin:opener|reveal_item_in_dir";
inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";
inline constexpr std::string_view kAppVersion = "plugin:app|version";
inline constexpr std::string_view kStartDragging = "plugin:window|start_dragging";

// Whether `name` is a framework operation (begins with "plugin:").
bool is_plugin_command(std::string_view name);
// Whether the page may call the framework operation `name`.
bool plugin_command_granted(std::string_view name);
// The text a refused framework operation is rejected with.
std::string plugin_not_allowed_text(std::string_view name);

// The opener's scope: mailto:, tel:, http:// and https:// URLs only (the
// scheme compared without regard to case).
bool opener_url_allowed(std::string_view url);
// Whether `url` is an http(s) address, the kind a followed link opens in the
// user's browser.
bool is_web_link(std::string_view url);

// The origin ("scheme://host[:port]") of `url`, lower-cased; empty when it
// has none.
std::string origin_of(std::string_view url);

// Whether a page at `page_url` is one of the application's own: the
// application origin, or in a development build (`development`) the
// development server's origin.
bool is_app_page(std::string_view page_url, bool development);

}  // namespace ostrel::desktop::host
