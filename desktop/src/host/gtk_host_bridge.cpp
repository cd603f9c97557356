// The page's side of the GTK host: the application scheme's responses, the
// bridge's messages and their answers, and the plugin commands (the app's
// version, links and the file manager, the file dialog, window drags).

#include <atomic>
#include <filesystem>

#include "desktop/src/host/bridge.h"
#include "desktop/src/host/capabilities.h"
#include "desktop/src/host/gtk_host_impl.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::host {
namespace {

using nlohmann::json;

// Serves the application's pages to WebKit and answers the calls those pages make. A script
// message passes from on_script_message to handle_message, which parses it, checks the page's
// address and sends it to handle_plugin or to the registered command handler. Both routes get the
// same shared GtkResponder, whose first answer travels back to the page through post(). Plugin
// commands use the window and last-press fields of Impl, while the command handler is read under
// its mutex.
log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::host"); }

// Answers one bridge invocation through WebKit's reply, on the main thread,
// exactly once. A responder dropped without an answer rejects, so that the
// page's promise never hangs.
class GtkResponder final : public Responder {
 public:
  // Takes its own references, because an answer may come long after the signal handler has
  // returned, for example when a file dialog closes. The task posted by answer() releases them.
  GtkResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~GtkResponder() override {
    // Runs when the last shared_ptr goes. The posted task holds copies of the pointers and not
    // `this`, so it can run after this object is gone.
    if (!answered_.load()) answer(bridge_reply_rejected(json_string("command gave no answer")));
  }
  void resolve(std::string value_json) override { answer(bridge_reply_resolved(value_json)); }
  void reject(std::string error_json) override { answer(bridge_reply_rejected(error_json)); }

 private:
  void answer(std::string text) {
    // The first caller wins, from whichever thread, and later answers are ignored. A command that
    // resolves and then throws therefore stays resolved, and the references are released only
    // once.
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    post([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      // The reply has its value now, so the references taken in the constructor end here. Code
      // that runs after answer() must not touch reply_ or context_.
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

void GtkHost::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // A request must be finished once, so each use of this is followed by a return and never reaches
  // the response code below.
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
  // A new nonce is made for each request, so two loads of the same page carry different ones.
  Result<AssetResponse> served =
      serve_asset(*impl->options.assets, path != nullptr ? path : "", impl->options.production_policy, new_nonce());
  if (!served) {
    log_().Error("Failed to serve " + uri + ": " + served.error().message());
    fail(served.error().message());
    return;
  }
  // g_bytes_new copies the body, so WebKit can go on reading the stream after `served` is
  // destroyed at the end of this function.
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  // The policy is sent only when serve_asset supplied one for this asset.
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit keeps its own references to what it still needs; these calls drop only the local ones.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkHost::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  auto responder = std::make_shared<GtkResponder>(reply, jsc_value_get_context(value));
  // Converts a value of any type to newly allocated text, which is copied before it is freed. A
  // null result becomes an empty message and goes to the parser like any other.
  char* text = jsc_value_to_string(value);
  const std::string message = text != nullptr ? text : "";
  g_free(text);
  impl->handle_message(message, std::move(responder));
  // TRUE marks the message as handled here; the reply itself may follow later.
  return TRUE;
}

void GtkHost::Impl::handle_message(const std::string& text, std::shared_ptr<Responder> responder) {
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // Parsing comes before the page check so that the refusal can name the command.
  Result<BridgeMessage> message = parse_bridge_message(text);
  if (!message) {
    responder->reject(json_string(message.error().message()));
    return;
  }
  // Tests the address the view shows now, before either kind of command is dispatched, so both are
  // covered. The address is null when there is no view or nothing has been loaded.
  if (page == nullptr || !is_app_page(page, options.development)) {
    responder->reject(json_string(message->cmd + " not allowed on this page"));
    return;
  }
  if (is_plugin_command(message->cmd)) {
    // Nothing a page sends may end the process: whatever the checks below
    // missed becomes the call's error.
    try {
      // The responder is passed without being moved, because the catch below still needs it.
      handle_plugin(message->cmd, message->args_json, responder);
    } catch (const std::exception& e) {
      responder->reject(json_string("invalid args for command " + message->cmd + ": " + e.what()));
    }
    return;
  }
  CommandHandler handler;
  {
    std::lock_guard lock(mu);
    // Copied under the lock and called after it is released. The mutex is not recursive, so a
    // handler that called back into a function taking it would otherwise deadlock.
    handler = command_handler;
  }
  if (!handler) {
    responder->reject(json_string("Command " + message->cmd + " not found"));
    return;
  }
  // The handler may keep the responder and answer later; if it drops it unanswered, the destructor
  // rejects the call.
  handler(message->cmd, message->args_json, std::move(responder));
}

void GtkHost::Impl::handle_plugin(const std::string& cmd, const std::string& args_json,
                                  const std::shared_ptr<Responder>& responder) {
  if (!plugin_command_granted(cmd)) {
    responder->reject(json_string(plugin_not_allowed_text(cmd)));
    return;
  }
  // Malformed text gives a discarded value instead of an exception. That, null and arrays such as
  // [1] all become an empty object, so the lookups below see absent arguments.
  json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) args = json::object();
  // A wrong type reads the same as an absent key: {"url": 7} is refused as "missing url".
  auto string_arg = [&args](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  // A granted command that matches no branch returns unanswered and is rejected when the responder
  // is dropped.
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
    // A usable list wins over a single "path": with paths ["/a", "/b"] and path "/c", "/a" is
    // shown. An empty list, or one whose first item is not a string, leaves "path" in force.
    if (auto paths = args.find("paths"); paths != args.end() && paths->is_array() && !paths->empty() &&
                                         paths->front().is_string()) {
      path = paths->front().get<std::string>();
    }
    std::error_code ec;
    // The path must be absolute for g_filename_to_uri to accept it. The error_code form of
    // exists() gives false on failure instead of throwing.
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
      // Blocks until a reply, an error or 5000 ms. Only success matters here, so the error is
      // cleared and a null reply leads to the folder fallback. The array ends in null because
      // "^as" finds its length that way.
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
    // Options may be nested under "options" or stand at the top level of the arguments; both forms
    // reach open_dialog alike.
    open_dialog(nested != args.end() && nested->is_object() ? *nested : args, responder);
  } else if (cmd == kStartDragging) {
    if (window == nullptr || !have_press) return responder->reject(json_string("no pointer press to drag from"));
    // GTK needs the button, position and time of the original press. Each press serves one drag: a
    // second call is refused until another press is recorded.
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
  // Reading goes on after a wrong type, and a later one overwrites `wrong`: {"directory": "yes",
  // "title": 7} is reported as `title`. The dialog is created only after this check, so a refusal
  // has nothing to release.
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
  // Belongs to the signal connection, whose destroy notify deletes it when the dialog goes. Until
  // then it keeps the responder alive, so the page's promise waits for the user.
  auto* pending = new Pending{std::move(responder), multiple};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        json result = nullptr;  // cancelled
        if (response == GTK_RESPONSE_ACCEPT) {
          // The caller owns both the list and its strings. The JSON array copies each name before
          // it is freed.
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          json paths = json::array();
          for (GSList* f = files; f != nullptr; f = f->next) {
            paths.push_back(static_cast<const char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
          // With `multiple`, even one file comes back as an array, ["/a"]; otherwise the result is
          // the plain string "/a".
          if (p->multiple) result = paths;
          else if (!paths.empty()) result = paths[0];
        }
        // File names need not be valid UTF-8, and a plain dump() throws on such bytes. Replacing
        // them keeps an exception from passing through GTK's C code.
        p->responder->resolve(result.dump(-1, ' ', false, json::error_handler_t::replace));
        g_object_unref(d);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  // Returns at once; the response handler answers later and drops the dialog's only local
  // reference.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace ostrel::desktop::host
