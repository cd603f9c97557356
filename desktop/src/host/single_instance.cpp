/*
 * Wraps a GApplication so that one process per session owns the application id and later launches
 * pass it their URLs. claim connects the signals and registers the id; claim_or_hand_over then
 * either keeps the instance as the primary or has hand_over send the URLs and sets an exit status.
 * In the primary, the signal callbacks pass URLs and activations to whatever set_handlers stored;
 * with no handler set they are dropped.
 */
#include "desktop/src/host/single_instance.h"

#include <cstdio>

#include <gio/gio.h>

namespace ostrel::desktop::host {

struct SingleInstance::Impl {
  GApplication* app = nullptr;
  Handlers handlers;

  ~Impl() {
    if (app == nullptr) return;
    if (!g_application_get_is_remote(app)) g_application_release(app);
    g_object_unref(app);
  }
};

namespace {

void on_open(GApplication*, GFile** files, gint n_files, gchar*, gpointer data) {
  auto* impl = static_cast<SingleInstance::Impl*>(data);
  std::vector<std::string> urls;
  for (gint i = 0; i < n_files; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) urls.emplace_back(uri);
    g_free(uri);
  }
  if (impl->handlers.open) impl->handlers.open(std::move(urls));
}

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<SingleInstance::Impl*>(data);
  if (impl->handlers.activate) impl->handlers.activate();
}

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& app_id) {
  if (!g_application_id_is_valid(app_id.c_str())) return Fail("invalid application id \"" + app_id + "\"");
  auto impl = std::make_unique<Impl>();
  impl->app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  // The signals carry Impl's bare address: the unique_ptr later moves into the SingleInstance, but
  // the object stays where it is. Connecting before registering leaves no moment in which a
  // message finds no receiver.
  g_signal_connect(impl->app, "open", G_CALLBACK(on_open), impl.get());
  g_signal_connect(impl->app, "activate", G_CALLBACK(on_activate), impl.get());
  GError* error = nullptr;
  if (!g_application_register(impl->app, nullptr, &error)) {
    std::string why = error != nullptr ? error->message : "cannot register on the session bus";
    g_clear_error(&error);
    return Fail("single instance: " + why);
  }
  // The primary never ends by itself: only the application's exit ends it.
  if (!g_application_get_is_remote(impl->app)) g_application_hold(impl->app);
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

bool SingleInstance::is_remote() const { return g_application_get_is_remote(impl_->app) != FALSE; }

Status SingleInstance::hand_over(const std::vector<std::string>& urls) {
  // On the primary, the calls below would raise its own signals instead of sending anything.
  if (!is_remote()) return Fail("single instance: this is the primary instance");
  if (urls.empty()) {
    g_application_activate(impl_->app);
  } else {
    std::vector<GFile*> files;
    for (const std::string& url : urls) files.push_back(g_file_new_for_uri(url.c_str()));
    g_application_open(impl_->app, files.data(), static_cast<gint>(files.size()), "");
    for (GFile* f : files) g_object_unref(f);
  }
  GDBusConnection* bus = g_application_get_dbus_connection(impl_->app);
  if (bus == nullptr) return Fail("single instance: no session bus connection");
  GError* error = nullptr;
  // GDBus sends from a queue, and the caller means to exit next, so an unflushed message could be
  // lost. Success means the message was sent, not that the primary has acted on it.
  if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
    std::string why = error != nullptr ? error->message : "flush failed";
    g_clear_error(&error);
    return Fail("single instance: " + why);
  }
  return OkStatus();
}

void SingleInstance::set_handlers(Handlers handlers) { impl_->handlers = std::move(handlers); }

Launch claim_or_hand_over(const std::string& app_id, const std::vector<std::string>& urls) {
  Launch launch;
  Result<std::unique_ptr<SingleInstance>> claimed = SingleInstance::claim(app_id);
  if (!claimed) {
    launch.unavailable = claimed.error().message();
    return launch;
  }
  if (!(*claimed)->is_remote()) {
    launch.instance = std::move(*claimed);
    return launch;
  }
  // The remote instance is not kept: it ends with this function, and launch carries only the
  // status.
  Status handed = (*claimed)->hand_over(urls);
  if (!handed) std::fprintf(stderr, "Failed to reach the running instance: %s\n", handed.error().message().c_str());
  launch.exit_now = handed ? 0 : 1;
  return launch;
}

std::vector<std::string> launch_urls(int argc, char** argv) {
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    // Keeps an argument that begins with a URI scheme: "foo:bar" stays, "--flag" and "dir/file"
    // are left out.
    gchar* scheme = g_uri_parse_scheme(arg.c_str());
    if (scheme != nullptr) urls.push_back(arg);
    g_free(scheme);
  }
  return urls;
}

}  // namespace ostrel::desktop::host
