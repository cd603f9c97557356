/*
 * Stands in for the desktop in memory: tests set its state, trigger what a user or the system
 * would do, and read back what the application asked for. Setters, recorders and readers share one
 * mutex, and handlers are called after it is released so that they can call the host again.
 * Emitted events and the exit code also wake the waiting functions through a condition variable.
 * Sidecars are the exception to pure recording, as their launch is passed on to
 * start_sidecar_process.
 */
#include "desktop/src/host/fake_host.h"

#include "desktop/src/host/sidecar.h"

#include <unistd.h>

namespace ostrel::desktop::host {
namespace {

// Writes a command's outcome into the reply that invoke hands to the test. Ownership is shared, so
// a handler may keep the responder and answer after invoke has returned.
class RecordingResponder final : public Responder {
 public:
  explicit RecordingResponder(std::shared_ptr<FakeHost::Reply> reply) : reply_(std::move(reply)) {}
  void resolve(std::string value_json) override {
    reply_->resolved = true;
    reply_->json = std::move(value_json);
  }
  void reject(std::string error_json) override {
    reply_->rejected = true;
    reply_->json = std::move(error_json);
  }

 private:
  std::shared_ptr<FakeHost::Reply> reply_;
};


}  // namespace

void FakeHost::set_app_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mu_);
  data_dir_ = std::move(dir);
}
// The directory of this path also serves as the resource directory and as the place where sidecar
// programs are looked for.
void FakeHost::set_executable_path(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  exe_ = std::move(path);
}
void FakeHost::set_has_main_window(bool has) {
  std::lock_guard lock(mu_);
  has_window_ = has;
}
void FakeHost::set_monitor(std::optional<MonitorInfo> monitor) {
  std::lock_guard lock(mu_);
  monitor_ = std::move(monitor);
}
// The failure stays in force for later emits of this event, and a second call for the same event
// replaces the message.
void FakeHost::fail_emit(std::string event, std::string message) {
  std::lock_guard lock(mu_);
  emit_failures_[std::move(event)] = std::move(message);
}
// Affects create_tray only; the menu and tooltip of a tray that already exists can still be
// changed.
void FakeHost::fail_tray(std::string message) {
  std::lock_guard lock(mu_);
  tray_failure_ = std::move(message);
}
void FakeHost::set_tray_shown(bool shown) {
  std::lock_guard lock(mu_);
  tray_shown_ = shown;
}
bool FakeHost::tray_shown() {
  std::lock_guard lock(mu_);
  return tray_shown_;
}
void FakeHost::fail_app_menu(std::string message) {
  std::lock_guard lock(mu_);
  app_menu_failure_ = std::move(message);
}
// The callback is used once, by the first exit. One set after that is not called.
void FakeHost::on_exit(std::function<void(int)> callback) {
  std::lock_guard lock(mu_);
  exit_callback_ = std::move(callback);
}

std::vector<FakeHost::EmittedEvent> FakeHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<FakeHost::EmittedEvent> FakeHost::events_named(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}
std::vector<std::string> FakeHost::window_calls() const {
  std::lock_guard lock(mu_);
  return window_calls_;
}
std::optional<std::vector<MenuItem>> FakeHost::tray_menu() const {
  std::lock_guard lock(mu_);
  return tray_menu_;
}
std::optional<std::vector<MenuItem>> FakeHost::app_menu() const {
  std::lock_guard lock(mu_);
  return app_menu_;
}
std::vector<SidecarSpec> FakeHost::sidecars() const {
  std::lock_guard lock(mu_);
  return sidecars_;
}
std::optional<int> FakeHost::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}
size_t FakeHost::listener_count(std::string_view event) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, entry] : listeners_) {
    if (entry.first == event) ++n;
  }
  return n;
}

// Counts the whole history, so events emitted before the call are included and enough of them end
// the wait at once. Returns false when the limit passes first.
bool FakeHost::wait_for_event(std::string_view event, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const auto& e : events_) {
      if (e.event == event) ++n;
    }
    return n >= count;
  });
}

bool FakeHost::wait_for_exit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
}

// The handler is copied under the lock and called without it. A handler that answers later fills
// in the same reply, and with no handler set the reply is returned untouched.
std::shared_ptr<FakeHost::Reply> FakeHost::invoke(std::string name, std::string args_json) {
  auto reply = std::make_shared<Reply>();
  CommandHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = command_handler_;
  }
  if (handler) handler(std::move(name), std::move(args_json), std::make_shared<RecordingResponder>(reply));
  return reply;
}

void FakeHost::click_menu(std::string item_id) {
  std::function<void(std::string)> handler;
  {
    std::lock_guard lock(mu_);
    handler = menu_handler_;
  }
  if (handler) handler(std::move(item_id));
}

void FakeHost::send_window_event(WindowEvent event) {
  std::function<void(WindowEvent)> handler;
  {
    std::lock_guard lock(mu_);
    handler = window_event_handler_;
  }
  if (handler) handler(event);
}

void FakeHost::open_urls(std::vector<std::string> urls) {
  std::function<void(std::vector<std::string>)> handler;
  {
    std::lock_guard lock(mu_);
    handler = open_urls_handler_;
    // The check and the queueing happen under one lock, so a handler being set at the same moment
    // either finds this batch waiting or is called with it directly.
    if (!handler) {
      pending_urls_.push_back(std::move(urls));
      return;
    }
  }
  handler(std::move(urls));
}

// Unlike opened URLs, a reopen that finds no handler is dropped.
void FakeHost::reopen() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = reopen_handler_;
  }
  if (handler) handler();
}

// Changes the state without adding to the recorded window calls, as showing or hiding through the
// host would.
void FakeHost::set_visible(bool visible) {
  std::lock_guard lock(mu_);
  visible_ = visible;
}

std::optional<std::string> FakeHost::tray_tooltip() const {
  std::lock_guard lock(mu_);
  return tray_tooltip_;
}

// The common path of the window operations. Without a window it records nothing and returns false;
// otherwise the call is kept as text in the order made.
bool FakeHost::window_call(std::string call) {
  std::lock_guard lock(mu_);
  if (!has_window_) return false;
  // Both comparisons must come before the push, which moves the string away.
  if (call == "show") visible_ = true;
  if (call == "hide") visible_ = false;
  window_calls_.push_back(std::move(call));
  return true;
}

bool FakeHost::has_main_window() {
  std::lock_guard lock(mu_);
  return has_window_;
}
bool FakeHost::show_main_window() { return window_call("show"); }
bool FakeHost::hide_main_window() { return window_call("hide"); }
bool FakeHost::focus_main_window() { return window_call("focus"); }
bool FakeHost::unminimize_main_window() { return window_call("unminimize"); }
std::optional<bool> FakeHost::is_main_window_visible() {
  std::lock_guard lock(mu_);
  // No value means there is no window, which differs from a hidden one.
  if (!has_window_) return std::nullopt;
  return visible_;
}
bool FakeHost::set_main_window_size(WindowSize size) {
  return window_call("size " + std::to_string(size.width) + "x" + std::to_string(size.height));
}
bool FakeHost::center_main_window() { return window_call("center"); }
std::optional<MonitorInfo> FakeHost::main_window_monitor() {
  std::lock_guard lock(mu_);
  if (!has_window_) return std::nullopt;
  return monitor_;
}
// The script is not run, only recorded behind "eval ".
Status FakeHost::eval_script(std::string_view script) {
  if (!window_call("eval " + std::string(script))) return Fail("main window not found");
  return OkStatus();
}

// An event set to fail returns before it is recorded or delivered. Listeners are collected under
// the lock and called after it, on the emitting thread, so they may listen, unlisten or emit
// themselves.
Status FakeHost::emit(std::string_view event, std::string payload_json) {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(mu_);
    if (auto it = emit_failures_.find(event); it != emit_failures_.end()) return Fail(it->second);
    events_.push_back({std::string(event), payload_json});
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == event) targets.push_back(entry.second);
    }
  }
  // Waiters are woken before the listeners run, so wait_for_event may return while they are still
  // at work.
  changed_.notify_all();
  for (const auto& listener : targets) listener(payload_json);
  return OkStatus();
}

ListenerId FakeHost::listen(std::string event, EventListener listener) {
  std::lock_guard lock(mu_);
  // Ids only count upwards, so an old id cannot remove a later listener.
  const ListenerId id = next_listener_++;
  listeners_[id] = {std::move(event), std::move(listener)};
  return id;
}

// An unknown id is ignored. An emit that has already collected its listeners may still call this
// one afterwards.
void FakeHost::unlisten(ListenerId id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void FakeHost::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mu_);
  command_handler_ = std::move(handler);
}

Status FakeHost::create_tray(std::string tooltip, std::vector<MenuItem> menu) {
  std::lock_guard lock(mu_);
  if (tray_failure_) return Fail(*tray_failure_);
  tray_menu_ = std::move(menu);
  tray_tooltip_ = std::move(tooltip);
  return OkStatus();
}
Status FakeHost::set_tray_menu(std::vector<MenuItem> menu) {
  std::lock_guard lock(mu_);
  // The stored menu doubles as the sign that a tray exists.
  if (!tray_menu_) return Fail("no tray icon");
  tray_menu_ = std::move(menu);
  return OkStatus();
}
Status FakeHost::set_app_menu(std::vector<MenuItem> menu) {
  std::lock_guard lock(mu_);
  if (app_menu_failure_) return Fail(*app_menu_failure_);
  app_menu_ = std::move(menu);
  return OkStatus();
}
void FakeHost::set_menu_handler(std::function<void(std::string)> handler) {
  std::lock_guard lock(mu_);
  menu_handler_ = std::move(handler);
}

Status FakeHost::set_tray_tooltip(std::string tooltip) {
  std::lock_guard lock(mu_);
  if (!tray_menu_) return Fail("no tray icon");
  tray_tooltip_ = std::move(tooltip);
  return OkStatus();
}
void FakeHost::set_window_event_handler(std::function<void(WindowEvent)> handler) {
  std::lock_guard lock(mu_);
  window_event_handler_ = std::move(handler);
}
// The handler is installed and the waiting batches are taken under one lock, so none is left
// behind or handed over twice. They are then delivered in order, one call for each batch.
void FakeHost::set_open_urls_handler(std::function<void(std::vector<std::string>)> handler) {
  std::vector<std::vector<std::string>> pending;
  {
    std::lock_guard lock(mu_);
    open_urls_handler_ = handler;
    pending.swap(pending_urls_);
  }
  for (auto& urls : pending) handler(std::move(urls));
}
void FakeHost::set_reopen_handler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  reopen_handler_ = std::move(handler);
}

Result<std::unique_ptr<Sidecar>> FakeHost::spawn_sidecar(SidecarSpec spec, SidecarEvents events) {
  std::filesystem::path dir;
  {
    std::lock_guard lock(mu_);
    // Recorded before the name is checked, so a refused launch also appears in sidecars().
    sidecars_.push_back(spec);
    dir = exe_.parent_path();
  }
  // The program must be a bare file name: an empty name or one with a slash, such as "bin/tool",
  // is refused.
  if (spec.program.empty() || spec.program.find('/') != std::string::npos) {
    return Fail("invalid sidecar program name \"" + spec.program + "\"");
  }
  // With the executable at /opt/app/main, the program "server" resolves to /opt/app/server.
  return start_sidecar_process(dir / spec.program, spec, std::move(events));
}

Result<std::filesystem::path> FakeHost::app_data_dir() {
  std::lock_guard lock(mu_);
  if (!data_dir_) return Fail("unknown data directory");
  return *data_dir_;
}
Result<std::filesystem::path> FakeHost::executable_path() {
  std::lock_guard lock(mu_);
  return exe_;
}
Result<std::filesystem::path> FakeHost::resource_dir() {
  std::lock_guard lock(mu_);
  return exe_.parent_path();
}

// Runs the function at once on the calling thread, so it has finished when this returns and any
// lock the caller holds is still held.
void FakeHost::invoke_on_main(std::function<void()> fn) { fn(); }

void FakeHost::exit(int code) {
  std::function<void(int)> callback;
  {
    std::lock_guard lock(mu_);
    // The first exit wins: later calls neither change the code nor run the callback.
    if (exit_code_) return;
    exit_code_ = code;
    callback = std::move(exit_callback_);
  }
  // Waiters may therefore see the exit code before the callback has finished.
  changed_.notify_all();
  if (callback) callback(code);
}

}  // namespace ostrel::desktop::host
