// The main window: its creation (the web view, the application scheme and
// the bridge's script), the window's and the view's signals, and the window
// operations the desktop asks for from any thread.

#include "desktop/src/host/gtk_host.h"

#include <algorithm>

#include "desktop/src/host/bridge.h"
#include "desktop/src/host/capabilities.h"
#include "desktop/src/host/gtk_host_impl.h"

namespace ostrel::desktop::host {
namespace {

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    impl->have_press = true;
    impl->press_button = event->button;
    impl->press_x = static_cast<gint>(event->x_root);
    impl->press_y = static_cast<gint>(event->y_root);
    impl->press_time = event->time;
  }
  return FALSE;  // the page sees the press as well
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<GtkHost::Impl*>(data)->have_press = false;
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkHost::Impl*>(data)->loaded = true;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  bool handled = false;
  {
    std::lock_guard lock(impl->mu);
    handled = static_cast<bool>(impl->window_event_handler);
  }
  // The desktop's handler decides (it hides the window to the tray).
  // Without one: with a tray the window only hides and comes back through
  // it; without either, closing the window ends the application.
  if (handled) {
    impl->window_event(WindowEvent::kCloseRequested);
  } else if (impl->tray != nullptr) {
    gtk_widget_hide(widget);
  } else {
    impl->exit_code = 0;
    g_main_loop_quit(impl->loop);
  }
  return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  if (event->x != impl->last_x || event->y != impl->last_y) {
    const bool first = impl->last_x == G_MININT;
    impl->last_x = event->x;
    impl->last_y = event->y;
    if (!first) impl->window_event(WindowEvent::kMoved);
  }
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkHost::Impl*>(data)->window_event(WindowEvent::kScaleChanged);
}

// A new-window request (a link with a target) opens in the browser when the
// opener's scope admits it, never in a second web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri != nullptr && opener_url_allowed(uri)) (void)impl->options.open_uri(uri);  // failure: nothing opens
  return nullptr;
}

// Navigations stay within the application: a page of another origin (a
// link followed, a URL or file dropped onto the page) would replace the app
// with a page that has no bridge and no way back. A web link opens in the
// user's browser instead; anything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // new windows: on_create
  auto* impl = static_cast<GtkHost::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri != nullptr && is_app_page(uri, impl->options.development)) return FALSE;  // WebKit goes on
  if (uri != nullptr && is_web_link(uri)) (void)impl->options.open_uri(uri);  // failure: nothing opens
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void GtkHost::create_main_window() {
  Impl& impl = *impl_;
  const WindowConfig& cfg = impl.options.window;

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), Impl::on_scheme_request, &impl,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandlerName).c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kBridgeHandlerName)).c_str(),
                   G_CALLBACK(Impl::on_script_message), &impl);
  // The bridge reaches the application's own pages only.
  const std::string app_pattern = std::string(kAppOrigin) + "/*";
  const std::string dev_pattern = origin_of(impl.options.dev_server_url) + "/*";
  const gchar* allow[] = {app_pattern.c_str(), impl.options.development ? dev_pattern.c_str() : nullptr, nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (impl.options.development) {
    // The development server sends no policy of its own: the page gets the
    // development policy as its first element.
    const std::string policy = render_csp(impl.options.development_policy);
    const std::string script = "(function(){var m=document.createElement('meta');m.httpEquiv="
                               "'Content-Security-Policy';m.content=" +
                               json_string(policy) +
                               ";(document.head||document.documentElement).prepend(m);})();";
    const gchar* dev_allow[] = {dev_pattern.c_str(), nullptr};
    WebKitUserScript* csp = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, dev_allow, nullptr);
    webkit_user_content_manager_add_script(content, csp);
    webkit_user_script_unref(csp);
  }

  impl.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_developer_extras(settings, impl.options.development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The dark first paint: the view never draws white before the page does.
  const GdkRGBA dark = {0x0a / 255.0, 0x0a / 255.0, 0x0f / 255.0, 1.0};
  webkit_web_view_set_background_color(impl.view, &dark);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "button-press-event", G_CALLBACK(on_button_press), &impl);
  g_signal_connect(impl.view, "button-release-event", G_CALLBACK(on_button_release), &impl);
  g_signal_connect(impl.view, "create", G_CALLBACK(on_create), &impl);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(impl.window, cfg.label.c_str());
  gtk_window_set_title(GTK_WINDOW(impl.window), cfg.title.c_str());
  // The application icon the package installs into the icon theme under the
  // desktop entry's name; the window manager and the launcher show it.
  gtk_window_set_icon_name(GTK_WINDOW(impl.window), std::string(kAppIdentifier).c_str());
  gtk_window_set_decorated(GTK_WINDOW(impl.window), cfg.decorations);
  gtk_window_set_default_size(GTK_WINDOW(impl.window), cfg.width, cfg.height);
  gtk_widget_set_size_request(GTK_WIDGET(impl.view), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(impl.window), cfg.resizable);
  if (cfg.centered) gtk_window_set_position(GTK_WINDOW(impl.window), GTK_WIN_POS_CENTER);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0a0a0f; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(on_delete), &impl);
  g_signal_connect(impl.window, "configure-event", G_CALLBACK(on_configure), &impl);
  g_signal_connect(impl.window, "notify::scale-factor", G_CALLBACK(on_scale_factor), &impl);
  impl.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(impl.box), GTK_WIDGET(impl.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(impl.window), impl.box);
  gtk_widget_show(GTK_WIDGET(impl.view));
  gtk_widget_show(impl.box);
  if (cfg.visible) gtk_widget_show(impl.window);

  const std::string start = impl.options.development ? impl.options.dev_server_url
                                                     : std::string(kAppOrigin) + impl.options.start_path;
  webkit_web_view_load_uri(impl.view, start.c_str());
}

bool GtkHost::has_main_window() {
  return impl_->sync([this] { return impl_->window != nullptr; });
}

bool GtkHost::show_main_window() {
  return impl_->with_window([](GtkWidget* window) { gtk_widget_show(window); });
}

bool GtkHost::hide_main_window() {
  return impl_->with_window([](GtkWidget* window) { gtk_widget_hide(window); });
}

bool GtkHost::focus_main_window() {
  return impl_->with_window([](GtkWidget* window) { gtk_window_present(GTK_WINDOW(window)); });
}

bool GtkHost::unminimize_main_window() {
  return impl_->with_window([](GtkWidget* window) { gtk_window_deiconify(GTK_WINDOW(window)); });
}

std::optional<bool> GtkHost::is_main_window_visible() {
  return impl_->sync([this]() -> std::optional<bool> {
    if (impl_->window == nullptr) return std::nullopt;
    return gtk_widget_get_visible(impl_->window) != FALSE;
  });
}

bool GtkHost::set_main_window_size(WindowSize size) {
  return impl_->with_window([this, size](GtkWidget* window) {
    // The size is the window's; the menu bar takes its height from the view.
    gint bar = 0;
    if (impl_->menu_bar != nullptr) gtk_widget_get_preferred_height(impl_->menu_bar, nullptr, &bar);
    gtk_widget_set_size_request(GTK_WIDGET(impl_->view), size.width, std::max(1, size.height - bar));
    GdkGeometry hints{};
    hints.min_width = hints.max_width = size.width;
    hints.min_height = hints.max_height = size.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(window), size.width, size.height);
  });
}

bool GtkHost::center_main_window() {
  return impl_->with_window([](GtkWidget* window) {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  });
}

std::optional<MonitorInfo> GtkHost::main_window_monitor() {
  return impl_->sync([this]() -> std::optional<MonitorInfo> {
    if (impl_->window == nullptr) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
    GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                                : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    MonitorInfo info;
    const char* model = gdk_monitor_get_model(monitor);
    info.name = model != nullptr ? model : "";
    info.x = geometry.x * scale;
    info.y = geometry.y * scale;
    info.width = geometry.width * scale;
    info.height = geometry.height * scale;
    info.scale_factor = scale;
    return info;
  });
}

}  // namespace ostrel::desktop::host
