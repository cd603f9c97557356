#pragma once

// Routes the messages of GLib, GTK, WebKit and the other libraries that log
// through GLib into the desktop's own logging, so they reach app.log under
// the filter directives instead of only the terminal. Targets are
// "webkit::<domain>" for WebKit's and JavaScriptCore's domains and
// "gtk::<domain>" for every other, the domain lower-cased with '-' read as
// '_' ("GLib-GIO" becomes "gtk::glib_gio"); messages without a domain count
// as "gtk". Before the facility is installed, GLib's default writer runs.
//
// Thread contract: safe from any thread; only the first call installs.

#include <string>
#include <string_view>

namespace ostrel::desktop::host {

void route_glib_logs();

// The log target of a GLib log domain (empty for none).
std::string glib_log_target(std::string_view domain);

}  // namespace ostrel::desktop::host
