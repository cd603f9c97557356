#pragma once

// Whether an X system tray runs on the default display: some program owns
// the _NET_SYSTEM_TRAY_S<screen> selection. False on a display that is not
// X11. GTK thread only. Apart from the host's other files because Xlib's
// macros (Status, None, True) clash with the names the rest use.

namespace ostrel::desktop::host {

bool x11_system_tray_present();

}  // namespace ostrel::desktop::host
