#include "desktop/src/host/gtk_host.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "desktop/src/host/bridge.h"
#include "desktop/src/host/capabilities.h"
#include "desktop/src/host/sidecar.h"
#include "desktop/src/host/x11_tray.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::host {
namespace {

using nlohmann::json;

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::host"); }

void run_posted(std::function<void()>* fn) { (*fn)(); }

gboolean posted_trampoline(gpointer data) {
  run_posted(static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void posted_destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs `fn` on the main loop's thread, soon.
void post(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, posted_trampoline, new std::function<void()>(std::move(fn)),
                             posted_destroy);
}

Status default_open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "cannot open " + uri;
    g_clear_error(&error);
    return Fail(message);
  }
  return OkStatus();
}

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

// "Ctrl+Shift+N" as GTK writes it ("<Control><Shift>n").
std::string gtk_accelerator(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t plus = text.find('+', 1);
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    if (!text.empty()) {
      if (part == "Ctrl" || part == "CmdOrCtrl" || part == "Control") out += "<Control>";
      else if (part == "Shift") out += "<Shift>";
      else if (part == "Alt") out += "<Alt>";
      else if (part == "Super" || part == "Cmd") out += "<Super>";
      continue;
    }
    if (part == ",") out += "comma";
    else if (part == ".") out += "period";
    else if (part.size() == 1) out += static_cast<char>(std::tolower(static_cast<unsigned char>(part[0])));
    else out += std::string(part);
  }
  return out;
}

}  // namespace

struct GtkHost::Impl {
  GtkHostOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int exit_code = 0;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  // The last pointer press on the page, which a window drag starts from.
  bool have_press = false;
  guint press_button = 0;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;

  AppIndicator* tray = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkWidget* box = nullptr;       // the menu bar above the web view
  GtkWidget* menu_bar = nullptr;  // null until set_app_menu
  gint last_x = G_MININT, last_y = G_MININT;  // the window's last known position

  std::mutex mu;  // guards what follows
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners;
  ListenerId next_listener = 1;
  CommandHandler command_handler;
  std::function<void(std::string)> menu_handler;
  std::function<void(WindowEvent)> window_event_handler;
  std::function<void(std::vector<std::string>)> open_urls_handler;
  std::vector<std::vector<std::string>> pending_urls;  // delivered before a handler was set
  std::function<void()> reopen_handler;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Runs `f` on the main thread and waits for its value.
  template <typename F>
  auto sync(F f) -> std::invoke_result_t<F> {
    if (on_main()) return f();
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Runs `f(window)` on the main thread: false, with nothing done, when
  // there is no main window.
  template <typename F>
  bool with_window(F f) {
    return sync([this, &f] {
      if (window == nullptr) return false;
      f(window);
      return true;
    });
  }

  void handle_message(const std::string& text, std::shared_ptr<Responder> responder);
  void handle_plugin(const std::string& cmd, const std::string& args_json, const std::shared_ptr<Responder>& responder);
  void open_dialog(const json& options, std::shared_ptr<Responder> responder);
  GtkWidget* build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accel_group = nullptr);
  void perform_role(MenuItem::Role role);
  void window_event(WindowEvent event) {
    std::function<void(WindowEvent)> handler;
    {
      std::lock_guard lock(mu);
      handler = window_event_handler;
    }
    if (handler) handler(event);
  }
  void menu_activated(const std::string& id) {
    std::function<void(std::string)> handler;
    {
      std::lock_guard lock(mu);
      handler = menu_handler;
    }
    if (handler) handler(id);
  }
};

namespace {

// Answers one bridge invocation through WebKit's reply, on the main thread,
// exactly once. A responder dropped without an answer rejects, so that the
// page's promise never hangs.
class GtkResponder final : public Responder {
 public:
  GtkResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~GtkResponder() override {
    if (!answered_.load()) answer(bridge_reply_rejected(json_string("command gave no answer")));
  }
  void resolve(std::string value_json) override { answer(bridge_reply_resolved(value_json)); }
  void reject(std::string error_json) override { answer(bridge_reply_rejected(error_json)); }

 private:
  void answer(std::string text) {
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    post([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [request](const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (origin_of(uri) != kAppOrigin || impl->options.assets == nullptr) {
    fail("not an application address: " + uri);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<AssetResponse> served =
      serve_asset(*impl->options.assets, path != nullptr ? path : "", impl->options.production_policy, new_nonce());
  if (!served) {
    log_().Error("Failed to serve " + uri + ": " + served.error().message());
    fail(served.error().message());
    return;
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  auto responder = std::make_shared<GtkResponder>(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_string(value);
  const std::string message = text != nullptr ? text : "";
  g_free(text);
  impl->handle_message(message, std::move(responder));
  return TRUE;
}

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

void GtkHost::Impl::handle_message(const std::string& text, std::shared_ptr<Responder> responder) {
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  Result<BridgeMessage> message = parse_bridge_message(text);
  if (!message) {
    responder->reject(json_string(message.error().message()));
    return;
  }
  if (page == nullptr || !is_app_page(page, options.development)) {
    responder->reject(json_string(message->cmd + " not allowed on this page"));
    return;
  }
  if (is_plugin_command(message->cmd)) {
    // Nothing a page sends may end the process: whatever the checks below
    // missed becomes the call's error.
    try {
      handle_plugin(message->cmd, message->args_json, responder);
    } catch (const std::exception& e) {
      responder->reject(json_string("invalid args for command " + message->cmd + ": " + e.what()));
    }
    return;
  }
  CommandHandler handler;
  {
    std::lock_guard lock(mu);
    handler = command_handler;
  }
  if (!handler) {
    responder->reject(json_string("Command " + message->cmd + " not found"));
    return;
  }
  handler(message->cmd, message->args_json, std::move(responder));
}

void GtkHost::Impl::handle_plugin(const std::string& cmd, const std::string& args_json,
                                  const std::shared_ptr<Responder>& responder) {
  if (!plugin_command_granted(cmd)) {
    responder->reject(json_string(plugin_not_allowed_text(cmd)));
    return;
  }
  json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) args = json::object();
  auto string_arg = [&args](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  if (cmd == kAppVersion) {
    responder->resolve(json_string(options.version));
  } else if (cmd == kOpenUrl) {
    std::optional<std::string> url = string_arg("url");
    if (!url) return responder->reject(json_string("missing url"));
    if (!opener_url_allowed(*url)) return responder->reject(json_string("Not allowed to open url " + *url));
    Status opened = options.open_uri(*url);
    if (!opened) return responder->reject(json_string(opened.error().message()));
    responder->resolve("null");
  } else if (cmd == kRevealItemInDir) {
    // The page passes a list of paths (one item in practice); the file
    // manager is asked to show the first.
    std::optional<std::string> path = string_arg("path");
    if (auto paths = args.find("paths"); paths != args.end() && paths->is_array() && !paths->empty() &&
                                         paths->front().is_string()) {
      path = paths->front().get<std::string>();
    }
    std::error_code ec;
    if (!path || path->empty() || (*path)[0] != '/' || !std::filesystem::exists(*path, ec)) {
      return responder->reject(json_string("path does not exist: " + path.value_or("")));
    }
    // The file manager's own call selects the item; the folder alone is the
    // fallback when no file manager answers it.
    GError* error = nullptr;
    gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus != nullptr && file_uri != nullptr) {
      const gchar* uris[] = {file_uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      shown = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
      g_clear_error(&error);
    }
    if (bus != nullptr) g_object_unref(bus);
    g_free(file_uri);
    if (!shown) {
      gchar* dir_uri = g_filename_to_uri(std::filesystem::path(*path).parent_path().c_str(), nullptr, nullptr);
      Status opened = options.open_uri(dir_uri != nullptr ? dir_uri : "");
      g_free(dir_uri);
      if (!opened) return responder->reject(json_string(opened.error().message()));
    }
    responder->resolve("null");
  } else if (cmd == kDialogOpen) {
    auto nested = args.find("options");
    open_dialog(nested != args.end() && nested->is_object() ? *nested : args, responder);
  } else if (cmd == kStartDragging) {
    if (window == nullptr || !have_press) return responder->reject(json_string("no pointer press to drag from"));
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press_button), press_x, press_y, press_time);
    have_press = false;
    responder->resolve("null");
  }
}

void GtkHost::Impl::open_dialog(const json& opts, std::shared_ptr<Responder> responder) {
  // Each option is absent, null or of its type; anything else is refused.
  std::string wrong;
  const auto flag = [&](const char* key) {
    auto it = opts.find(key);
    if (it == opts.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      wrong = key;
      return false;
    }
    return it->get<bool>();
  };
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = opts.find(key);
    if (it == opts.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      wrong = key;
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  const bool directory = flag("directory");
  const bool multiple = flag("multiple");
  const std::optional<std::string> given_title = text("title");
  const std::optional<std::string> default_path = text("defaultPath");
  if (!wrong.empty()) {
    return responder->reject(
        json_string("invalid args `" + wrong + "` for command `" + std::string(kDialogOpen) + "`: wrong type"));
  }
  const std::string title = given_title.value_or(directory ? "Open Folder" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window != nullptr ? GTK_WINDOW(window) : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (default_path) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_path->c_str());
  struct Pending {
    std::shared_ptr<Responder> responder;
    bool multiple;
  };
  auto* pending = new Pending{std::move(responder), multiple};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        json result = nullptr;  // cancelled
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          json paths = json::array();
          for (GSList* f = files; f != nullptr; f = f->next) {
            paths.push_back(static_cast<const char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
          if (p->multiple) result = paths;
          else if (!paths.empty()) result = paths[0];
        }
        p->responder->resolve(result.dump(-1, ' ', false, json::error_handler_t::replace));
        g_object_unref(d);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

struct RoleDefaults {
  const char* label;
  const char* accelerator;  // GTK's form; null for none
};

RoleDefaults role_defaults(MenuItem::Role role) {
  switch (role) {
    case MenuItem::Role::kNone: break;
    case MenuItem::Role::kAbout: return {"About Ostrel I/O", nullptr};
    case MenuItem::Role::kHide: return {"Hide", "<Control>h"};
    case MenuItem::Role::kUndo: return {"Undo", "<Control>z"};
    case MenuItem::Role::kRedo: return {"Redo", "<Control><Shift>z"};
    case MenuItem::Role::kCut: return {"Cut", "<Control>x"};
    case MenuItem::Role::kCopy: return {"Copy", "<Control>c"};
    case MenuItem::Role::kPaste: return {"Paste", "<Control>v"};
    case MenuItem::Role::kSelectAll: return {"Select All", "<Control>a"};
  }
  return {"", nullptr};
}

}  // namespace

void GtkHost::Impl::perform_role(MenuItem::Role role) {
  const char* command = nullptr;
  switch (role) {
    case MenuItem::Role::kNone: return;
    case MenuItem::Role::kAbout:
      gtk_show_about_dialog(window != nullptr ? GTK_WINDOW(window) : nullptr, "program-name", "Ostrel I/O", "version",
                            options.version.c_str(), nullptr);
      return;
    case MenuItem::Role::kHide:
      if (window != nullptr) gtk_widget_hide(window);
      return;
    case MenuItem::Role::kUndo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
    case MenuItem::Role::kRedo: command = WEBKIT_EDITING_COMMAND_REDO; break;
    case MenuItem::Role::kCut: command = WEBKIT_EDITING_COMMAND_CUT; break;
    case MenuItem::Role::kCopy: command = WEBKIT_EDITING_COMMAND_COPY; break;
    case MenuItem::Role::kPaste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
    case MenuItem::Role::kSelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
  }
  if (view != nullptr && command != nullptr) webkit_web_view_execute_editing_command(view, command);
}

GtkWidget* GtkHost::Impl::build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accel_group) {
  GtkWidget* menu = gtk_menu_new();
  if (accel_group != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  for (const MenuItem& item : items) {
    GtkWidget* entry = nullptr;
    if (item.kind == MenuItem::Kind::kSeparator) {
      entry = gtk_separator_menu_item_new();
    } else {
      const RoleDefaults defaults = role_defaults(item.role);
      const std::string label = item.label.empty() && item.role != MenuItem::Role::kNone ? defaults.label : item.label;
      entry = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      if (item.kind == MenuItem::Kind::kSubmenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children, accel_group));
      } else {
        struct Activation {
          Impl* impl;
          std::string id;
          MenuItem::Role role;
        };
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* a = static_cast<Activation*>(data);
              if (a->role != MenuItem::Role::kNone) a->impl->perform_role(a->role);
              else a->impl->menu_activated(a->id);
            }),
            new Activation{this, item.id, item.role},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
        const std::string accelerator = !item.accelerator.empty() ? gtk_accelerator(item.accelerator)
                                        : defaults.accelerator != nullptr ? std::string(defaults.accelerator)
                                                                          : std::string();
        if (accel_group != nullptr && !accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods = GdkModifierType(0);
          gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
          if (key != 0) gtk_widget_add_accelerator(entry, "activate", accel_group, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

GtkHost::GtkHost(GtkHostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.open_uri) impl_->options.open_uri = default_open_uri;
}

GtkHost::~GtkHost() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  if (impl_->accel != nullptr) g_object_unref(impl_->accel);
  if (impl_->tray != nullptr) g_object_unref(impl_->tray);
  g_main_loop_unref(impl_->loop);
}

void GtkHost::create_main_window() {
  Impl& impl = *impl_;
  const WindowConfig& cfg = impl.options.window;

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_scheme_request, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandlerName).c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kBridgeHandlerName)).c_str(),
                   G_CALLBACK(on_script_message), &impl);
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

int GtkHost::run() {
  g_main_loop_run(impl_->loop);
  return impl_->exit_code;
}

Result<std::string> GtkHost::run_js_for_test(const std::string& body, std::chrono::milliseconds limit) {
  struct Outcome {
    bool done = false;
    Result<std::string> value = Fail("timed out");
  } outcome;
  GCancellable* cancel = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, cancel,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          o->value = Fail(error != nullptr ? error->message : "script failed");
          g_clear_error(&error);
        } else {
          gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          o->value = std::string(text != nullptr ? text : "null");
          g_free(text);
          g_object_unref(value);
        }
        o->done = true;
      },
      &outcome);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome.done && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  // The callback holds the outcome's address: cancelled, it still runs, and
  // the loop waits for that.
  g_cancellable_cancel(cancel);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(cancel);
  return outcome.value;
}

bool GtkHost::wait_loaded_for_test(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->loaded && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return impl_->loaded;
}

void GtkHost::load_uri_for_test(const std::string& uri) {
  impl_->loaded = false;
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

void* GtkHost::window_for_test() const { return impl_->window; }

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

Status GtkHost::eval_script(std::string_view script) {
  if (!has_main_window()) return Fail("main window not found");
  post([this, script = std::string(script)] {
    if (impl_->view == nullptr) return;
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
  return OkStatus();
}

Status GtkHost::emit(std::string_view event, std::string payload_json) {
  Result<std::string> script = event_delivery_script(event, payload_json);
  if (!script) return Fail(script.error());
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, entry] : impl_->listeners) {
      if (entry.first == event) targets.push_back(entry.second);
    }
  }
  for (const EventListener& listener : targets) listener(payload_json);
  // Only the application's own pages have listeners; another page gets
  // nothing (the delivery function does not exist there).
  post([this, script = std::move(*script)] {
    if (impl_->view == nullptr) return;
    const char* page = webkit_web_view_get_uri(impl_->view);
    if (page == nullptr || !is_app_page(page, impl_->options.development)) return;
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
  return OkStatus();
}

ListenerId GtkHost::listen(std::string event, EventListener listener) {
  std::lock_guard lock(impl_->mu);
  const ListenerId id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void GtkHost::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->mu);
  impl_->listeners.erase(id);
}

void GtkHost::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->command_handler = std::move(handler);
}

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

Status GtkHost::set_app_menu(std::vector<MenuItem> menu) {
  return impl_->sync([this, &menu]() -> Status {
    if (impl_->window == nullptr) return Fail("main window not found");
    for (const MenuItem& top : menu) {
      if (top.kind != MenuItem::Kind::kSubmenu) return Fail("application menu entries must be menus: " + top.label);
    }
    if (impl_->menu_bar != nullptr) gtk_widget_destroy(impl_->menu_bar);
    if (impl_->accel != nullptr) {
      gtk_window_remove_accel_group(GTK_WINDOW(impl_->window), impl_->accel);
      g_object_unref(impl_->accel);
    }
    impl_->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(impl_->window), impl_->accel);
    impl_->menu_bar = gtk_menu_bar_new();
    for (const MenuItem& top : menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(top.label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), impl_->build_menu(top.children, impl_->accel));
      gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu_bar), entry);
    }
    gtk_box_pack_start(GTK_BOX(impl_->box), impl_->menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(impl_->menu_bar);
    return OkStatus();
  });
}

void GtkHost::set_menu_handler(std::function<void(std::string item_id)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->menu_handler = std::move(handler);
}

void GtkHost::set_window_event_handler(std::function<void(WindowEvent event)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->window_event_handler = std::move(handler);
}

void GtkHost::set_open_urls_handler(std::function<void(std::vector<std::string> urls)> handler) {
  std::vector<std::vector<std::string>> pending;
  {
    std::lock_guard lock(impl_->mu);
    impl_->open_urls_handler = handler;
    pending.swap(impl_->pending_urls);
  }
  for (auto& urls : pending) handler(std::move(urls));
}

void GtkHost::set_reopen_handler(std::function<void()> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->reopen_handler = std::move(handler);
}

void GtkHost::deliver_open_urls(std::vector<std::string> urls) {
  std::function<void(std::vector<std::string>)> handler;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->open_urls_handler) {
      impl_->pending_urls.push_back(std::move(urls));
      return;
    }
    handler = impl_->open_urls_handler;
  }
  handler(std::move(urls));
}

void GtkHost::deliver_reopen() {
  std::function<void()> handler;
  {
    std::lock_guard lock(impl_->mu);
    handler = impl_->reopen_handler;
  }
  if (handler) handler();
}

Result<std::unique_ptr<Sidecar>> GtkHost::spawn_sidecar(SidecarSpec spec, SidecarEvents events) {
  if (spec.program.empty() || spec.program.find('/') != std::string::npos) {
    return Fail("invalid sidecar program name \"" + spec.program + "\"");
  }
  Result<std::filesystem::path> exe = executable_path();
  if (!exe) return Fail(exe.error());
  return start_sidecar_process(exe->parent_path() / spec.program, spec, std::move(events));
}

Result<std::filesystem::path> GtkHost::app_data_dir() { return default_app_data_dir(); }

Result<std::filesystem::path> GtkHost::executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("cannot read the executable path: " + ec.message());
  return exe;
}

Result<std::filesystem::path> GtkHost::resource_dir() {
  Result<std::filesystem::path> exe = executable_path();
  if (!exe) return Fail(exe.error());
  return exe->parent_path() / "resources";
}

void GtkHost::invoke_on_main(std::function<void()> fn) {
  if (impl_->on_main()) {
    fn();
    return;
  }
  post(std::move(fn));
}

void GtkHost::exit(int code) {
  post([this, code] {
    impl_->exit_code = code;
    g_main_loop_quit(impl_->loop);
  });
}

}  // namespace ostrel::desktop::host
