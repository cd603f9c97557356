// The tray: the indicator with its glyph, tooltip and menu.

#include <filesystem>

#include "desktop/src/host/gtk_host_impl.h"
#include "desktop/src/host/x11_tray.h"

namespace ostrel::desktop::host {
namespace {

// The tray glyph: the letters I/O in one colour, 72 x 44, drawn as a
// symbolic icon so that the panel tints it for a light or dark bar.
constexpr std::string_view kTrayIconName = "ostrel-io-symbolic";
std::string_view tray_icon_svg() {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="72" height="44" viewBox="0 0 72 44">)"
         R"(<g fill="#bebebe">)"
         R"(<rect x="6" y="6" width="7" height="32" rx="1"/>)"
         R"(<path d="M30 38 L37 38 L48 6 L41 6 Z"/>)"
         R"(<path fill-rule="evenodd" d="M54 22 a9 16 0 1 0 18 0 a9 16 0 1 0 -18 0 Z M60 22 a3 10 0 1 0 6 0 a3 10 0 1 0 -6 0 Z"/>)"
         R"(</g></svg>)";
}

}  // namespace

Status GtkHost::create_tray(std::string tooltip, std::vector<MenuItem> menu) {
  return impl_->sync([this, &tooltip, &menu]() -> Status {
    if (impl_->tray == nullptr) {
      // The monochrome symbolic glyph, written where the indicator can load
      // it by name; without a place for it the theme's generic icon stands in.
      std::string icon_name = "application-x-executable-symbolic";
      std::string theme_path;
      if (Result<std::filesystem::path> dir = tray_icon_dir(); dir) {
        icon_name = std::string(kTrayIconName);
        theme_path = dir->string();
      }
      // Deprecated in favour of a constructor that newer releases only
      // have; this one is in every release we build against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      impl_->tray = app_indicator_new_with_path("main", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                theme_path.empty() ? nullptr : theme_path.c_str());
#pragma GCC diagnostic pop
      if (impl_->tray == nullptr) return Fail("cannot create the tray indicator");
    }
    app_indicator_set_title(impl_->tray, tooltip.c_str());
    GtkWidget* built = impl_->build_menu(menu);
    app_indicator_set_menu(impl_->tray, GTK_MENU(built));
    set_secondary_target(built);
    app_indicator_set_status(impl_->tray, APP_INDICATOR_STATUS_ACTIVE);
    return OkStatus();
  });
}

bool GtkHost::tray_shown() {
  return impl_->sync([this]() -> bool {
    if (impl_->tray == nullptr) return false;
    // Connected means a StatusNotifier watcher took the item; without one the
    // indicator falls back to an icon in an X system tray, if one runs.
    gboolean connected = FALSE;
    g_object_get(impl_->tray, "connected", &connected, nullptr);
    return connected != FALSE || x11_system_tray_present();
  });
}

Status GtkHost::set_tray_menu(std::vector<MenuItem> menu) {
  return impl_->sync([this, &menu]() -> Status {
    if (impl_->tray == nullptr) return Fail("no tray icon");
    GtkWidget* built = impl_->build_menu(menu);
    app_indicator_set_menu(impl_->tray, GTK_MENU(built));
    set_secondary_target(built);
    return OkStatus();
  });
}

Status GtkHost::set_tray_tooltip(std::string tooltip) {
  return impl_->sync([this, &tooltip]() -> Status {
    if (impl_->tray == nullptr) return Fail("no tray icon");
    app_indicator_set_title(impl_->tray, tooltip.c_str());
    return OkStatus();
  });
}

void GtkHost::set_secondary_target(void* menu) {
  // The indicator has no left click of its own; where the desktop offers a
  // middle click, it acts as the menu's first item.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  if (children != nullptr) app_indicator_set_secondary_activate_target(impl_->tray, GTK_WIDGET(children->data));
  g_list_free(children);
}

Result<std::filesystem::path> GtkHost::tray_icon_dir() {
  const char* runtime = g_get_user_runtime_dir();
  Result<std::filesystem::path> base = app_data_dir();
  std::filesystem::path dir = base ? *base / "icons" : std::filesystem::path(runtime) / "io.ostrel.desktop-icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("cannot create " + dir.string() + ": " + ec.message());
  const std::filesystem::path file = dir / (std::string(kTrayIconName) + ".svg");
  GError* error = nullptr;
  const std::string svg(tray_icon_svg());
  if (!g_file_set_contents(file.c_str(), svg.data(), static_cast<gssize>(svg.size()), &error)) {
    std::string why = error != nullptr ? error->message : "write failed";
    g_clear_error(&error);
    return Fail(why);
  }
  return dir;
}

}  // namespace ostrel::desktop::host
