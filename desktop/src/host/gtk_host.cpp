/*
 * Carries the host's work onto the GTK main loop and hands events to handlers. Scripts, page
 * deliveries and exit are queued with post(), so those calls return before their work has run,
 * while the test helpers iterate the loop themselves until a result is there. Handlers and
 * listeners sit in the shared Impl under its mu; delivery copies them out under the lock and calls
 * them after releasing it, so they may call back into the host.
 */
#include "desktop/src/host/gtk_host.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "desktop/src/host/bridge.h"
#include "desktop/src/host/capabilities.h"
#include "desktop/src/host/gtk_host_impl.h"
#include "desktop/src/host/sidecar.h"

namespace ostrel::desktop::host {
namespace {

void run_posted(std::function<void()>* fn) { (*fn)(); }

gboolean posted_trampoline(gpointer data) {
  run_posted(static_cast<std::function<void()>*>(data));
  // Removes the source after one run; G_SOURCE_CONTINUE would run the closure again on later
  // iterations.
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, whether or not it ran, so the closure is freed here
// and not in the trampoline.
void posted_destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

Status default_open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // The text is copied out before g_clear_error frees the error that owns it.
    std::string message = error != nullptr ? error->message : "cannot open " + uri;
    g_clear_error(&error);
    return Fail(message);
  }
  return OkStatus();
}

}  // namespace

// Runs `fn` on the main loop's thread, soon: always queued on the default
// context, which only the main thread iterates. g_main_context_invoke would
// run it at once on the calling thread whenever the main thread does not hold
// the context at that moment (between two iterations, or before run()), so
// GTK would be reached from another thread and a quit called before the loop
// starts would be lost.
void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, posted_trampoline, new std::function<void()>(std::move(fn)), posted_destroy);
}

GtkHost::GtkHost(GtkHostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Only an empty open_uri gets the system's opener, so a replacement passed in by a test stays.
  if (!impl_->options.open_uri) impl_->options.open_uri = default_open_uri;
}

GtkHost::~GtkHost() {
  // The window, the accelerators and the tray are created after construction, if at all, hence the
  // null checks.
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  if (impl_->accel != nullptr) g_object_unref(impl_->accel);
  if (impl_->tray != nullptr) g_object_unref(impl_->tray);
  g_main_loop_unref(impl_->loop);
}

int GtkHost::run() {
  // An exit the context already handled (iterated before the loop ran) ends
  // run() at once: the loop's own quit only stops a loop that is running.
  if (!impl_->exited) g_main_loop_run(impl_->loop);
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
          // An undefined result, as from a body without a return, is reported as "null"; a body of
          // "return 1 + 1" gives "2".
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
    // A blocking iteration could sleep past the deadline, so this one does not wait; the pause of
    // one millisecond keeps an idle loop from spinning.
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
  // Cleared before the load starts, so that wait_loaded_for_test waits for the new page instead of
  // returning at once for the previous one.
  impl_->loaded = false;
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

void* GtkHost::window_for_test() const { return impl_->window; }

Status GtkHost::eval_script(std::string_view script) {
  if (!has_main_window()) return Fail("main window not found");
  // The script is copied because the closure runs after the caller's view may have ended. Success
  // means queued: no callback is passed, so an error inside the script is not reported.
  post([this, script = std::string(script)] {
    if (impl_->view == nullptr) return;
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
  return OkStatus();
}

Status GtkHost::emit(std::string_view event, std::string payload_json) {
  // Built first, so a failure here returns before any listener has seen the event.
  Result<std::string> script = event_delivery_script(event, payload_json);
  if (!script) return Fail(script.error());
  std::vector<EventListener> targets;
  {
    // Matching listeners are copied and called without the lock, on the emitting thread. One
    // removed by another thread after the copy can therefore still be called once.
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
    // Checked when the closure runs, not when emit was called, as the view may have moved to
    // another page in between.
    if (page == nullptr || !is_app_page(page, impl_->options.development)) return;
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
  return OkStatus();
}

ListenerId GtkHost::listen(std::string event, EventListener listener) {
  std::lock_guard lock(impl_->mu);
  // The counter only goes up, so an id is not handed out again after unlisten and a stale one
  // cannot remove a newer listener.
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
    // Storing the handler and taking the waiting batches happen under one lock, so a batch is
    // either in pending or goes straight to the handler. The handler is copied because it is still
    // needed below, where it gets one call per batch: two launches that came early give two calls.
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
    // Without a handler a reopen is dropped, unlike URLs, which wait for one.
    handler = impl_->reopen_handler;
  }
  if (handler) handler();
}

Result<std::unique_ptr<Sidecar>> GtkHost::spawn_sidecar(SidecarSpec spec, SidecarEvents events) {
  // The program is looked up beside the executable, so the name must be a single path component: a
  // slash could lead to another directory, and an empty name would leave only the directory.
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
  // On Linux this link names the running binary whatever the working directory or argv[0] is.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("cannot read the executable path: " + ec.message());
  return exe;
}

Result<std::filesystem::path> GtkHost::resource_dir() {
  Result<std::filesystem::path> exe = executable_path();
  if (!exe) return Fail(exe.error());
  // For an executable /opt/app/desktop this gives /opt/app/resources; whether it exists is not
  // checked.
  return exe->parent_path() / "resources";
}

void GtkHost::invoke_on_main(std::function<void()> fn) {
  // On the main thread fn has finished when this returns, and it runs ahead of closures already
  // queued. From another thread the call returns without waiting for fn.
  if (impl_->on_main()) {
    fn();
    return;
  }
  post(std::move(fn));
}

void GtkHost::exit(int code) {
  // Set on the main thread, where run() reads them, and before the quit. If the loop has not
  // started, the exited flag is what makes run() return this code.
  post([this, code] {
    impl_->exit_code = code;
    impl_->exited = true;
    g_main_loop_quit(impl_->loop);
  });
}

}  // namespace ostrel::desktop::host
