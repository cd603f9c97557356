#pragma once

// Host is everything the desktop logic needs from the platform it runs on:
// the main window, UI events both ways, the dispatch of IPC commands, the
// tray and menus, child programs beside the executable with their output as
// events, the application's paths, and the exit. The GTK/WebKitGTK host
// implements it on the GTK main thread; FakeHost (fake_host.h) records it in
// memory for tests. Nothing here depends on a toolkit.
//
// Thread contract: every member may be called from any thread; an
// implementation bound to a UI thread marshals the call there itself
// (`invoke_on_main`) and returns without waiting unless a result is needed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::desktop::host {

// A monitor the main window can sit on.
struct MonitorInfo {
  std::string name;
  int x = 0, y = 0;
  int width = 0, height = 0;  // physical pixels
  double scale_factor = 1.0;

  bool operator==(const MonitorInfo&) const = default;
};

struct WindowSize {
  int width = 0, height = 0;  // logical pixels

  bool operator==(const WindowSize&) const = default;
};

// One entry of a tray or application menu: an item with an id (menu events
// carry it), a separator, or a sub-menu. An item with a role is one of the
// toolkit's standard items: the host performs it itself (with its standard
// label and shortcut unless the item gives its own) and sends no menu event.
struct MenuItem {
  enum class Kind { kItem, kSeparator, kSubmenu };
  enum class Role { kNone, kAbout, kHide, kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll };
  Kind kind = Kind::kItem;
  std::string id;
  std::string label;
  bool enabled = true;
  std::string accelerator;  // e.g. "Ctrl+Q"; empty for none
  std::vector<MenuItem> children;  // kSubmenu only
  Role role = Role::kNone;

  static MenuItem item(std::string id, std::string label, bool enabled = true, std::string accelerator = {}) {
    MenuItem m;
    m.id = std::move(id);
    m.label = std::move(label);
    m.enabled = enabled;
    m.accelerator = std::move(accelerator);
    return m;
  }
  // A standard item; an empty label keeps the toolkit's own.
  static MenuItem standard(Role role, std::string label = {}) {
    MenuItem m;
    m.role = role;
    m.label = std::move(label);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::kSeparator;
    return m;
  }
  static MenuItem submenu(std::string label, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = Kind::kSubmenu;
    m.label = std::move(label);
    m.children = std::move(children);
    return m;
  }

  bool operator==(const MenuItem&) const = default;
};

// What happens to the main window that the desktop logic handles.
enum class WindowEvent {
  kCloseRequested,  // the user asked to close it; the close itself is prevented
  kMoved,
  kScaleChanged,  // the display scale under it changed
};

// How a command invoked by the page is answered: exactly one of the two, once.
class Responder {
 public:
  virtual ~Responder() = default;
  // Resolves the page's promise with the JSON text `value`.
  virtual void resolve(std::string value_json) = 0;
  // Rejects it with the JSON text `error` (an AppError's JSON form, or a
  // JSON string for synchronous commands).
  virtual void reject(std::string error_json) = 0;
};

// Receives every command the page invokes: its name, its JSON argument
// object, and the responder to answer through (possibly later, from a task).
using CommandHandler =
    std::function<void(std::string name, std::string args_json, std::shared_ptr<Responder> responder)>;

// An in-process event listener: gets the payload's JSON text.
using EventListener = std::function<void(const std::string& payload_json)>;
using ListenerId = uint64_t;

// A child program that lies beside the executable.
struct SidecarSpec {
  std::string program;  // file name beside the executable, e.g. "ostrel-server"
  std::vector<std::string> args;
  // A command that runs the program (e.g. a switch to another user), placed
  // before the program's path; empty runs the program directly.
  std::vector<std::string> prefix;
  std::map<std::string, std::string> env;  // added to the inherited environment
};

// What a running sidecar reports, one call per line or end.
struct SidecarEvents {
  std::function<void(std::string line)> on_stdout;
  std::function<void(std::string line)> on_stderr;
  std::function<void(std::string message)> on_error;  // the runner failed
  std::function<void(std::optional<int> code, std::optional<int> signal)> on_exit;
};

class Sidecar {
 public:
  virtual ~Sidecar() = default;
  virtual pid_t pid() const = 0;
  // Writes to the child's standard input.
  [[nodiscard]] virtual Status write_stdin(std::string_view data) = 0;
  // Closes the child's standard input (a child that reads it sees its end);
  // later writes fail. Idempotent.
  virtual void close_stdin() = 0;
  // Sends `sig` to the child; fails with kErrProcessDone once the child has
  // been reaped, so a pid the system has handed on is never signalled.
  [[nodiscard]] virtual Status signal(int sig) = 0;
  // Sends `sig` to the process group the child was given at its start, which
  // reaches what it started too.
  [[nodiscard]] virtual Status signal_group(int sig) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // Main window (labelled "main"). Each returns false / nullopt when the
  // window does not exist.
  virtual bool has_main_window() = 0;
  virtual bool show_main_window() = 0;
  virtual bool hide_main_window() = 0;
  virtual bool focus_main_window() = 0;
  virtual bool unminimize_main_window() = 0;
  virtual std::optional<bool> is_main_window_visible() = 0;
  // Fixes the window's size: minimum and maximum both `size`.
  virtual bool set_main_window_size(WindowSize size) = 0;
  virtual bool center_main_window() = 0;
  virtual std::optional<MonitorInfo> main_window_monitor() = 0;
  // Runs `script` in the main window's page.
  [[nodiscard]] virtual Status eval_script(std::string_view script) = 0;

  // Emits `event` with the JSON text `payload_json` to the page and to every
  // in-process listener of it. Fails when the event cannot be handed on.
  [[nodiscard]] virtual Status emit(std::string_view event, std::string payload_json) = 0;
  // Calls `listener` for every later emission of `event` (from the page or
  // from this process). The listener must not block.
  virtual ListenerId listen(std::string event, EventListener listener) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // The handler of every command the page invokes (one; a later call
  // replaces it).
  virtual void set_command_handler(CommandHandler handler) = 0;

  // Tray icon with its menu, and the application menu. A menu event carries
  // the item's id to the menu handler.
  [[nodiscard]] virtual Status create_tray(std::string tooltip, std::vector<MenuItem> menu) = 0;
  [[nodiscard]] virtual Status set_tray_menu(std::vector<MenuItem> menu) = 0;
  [[nodiscard]] virtual Status set_app_menu(std::vector<MenuItem> menu) = 0;
  virtual void set_menu_handler(std::function<void(std::string item_id)> handler) = 0;
  // The tray's tooltip (shown as the indicator's title where the desktop
  // shows one). Fails without a tray.
  [[nodiscard]] virtual Status set_tray_tooltip(std::string tooltip) = 0;
  // Whether the desktop shows tray icons at all (a status-notifier host or
  // a system tray is there). Without one a tray icon is invisible, however
  // its creation went, and a hidden window could not be brought back.
  virtual bool tray_shown() = 0;

  // The handler of the main window's events (one; a later call replaces
  // it). While one is set, a close request never closes the window: the
  // handler decides what happens.
  virtual void set_window_event_handler(std::function<void(WindowEvent event)> handler) = 0;
  // The handler of the URLs the application is asked to open (its own
  // launch's and those a later launch hands over), one call per delivery.
  // URLs that arrive before a handler is set are kept and delivered to it.
  virtual void set_open_urls_handler(std::function<void(std::vector<std::string> urls)> handler) = 0;
  // The handler of a later launch without URLs: the user activated the
  // running application again.
  virtual void set_reopen_handler(std::function<void()> handler) = 0;

  // Starts a program that lies beside the executable, its output lines
  // reported through `events`.
  [[nodiscard]] virtual Result<std::unique_ptr<Sidecar>> spawn_sidecar(SidecarSpec spec,
                                                                       SidecarEvents events) = 0;

  // $XDG_DATA_HOME/io.ostrel.desktop (or ~/.local/share/...); fails when
  // neither variable gives a directory.
  [[nodiscard]] virtual Result<std::filesystem::path> app_data_dir() = 0;
  [[nodiscard]] virtual Result<std::filesystem::path> executable_path() = 0;
  [[nodiscard]] virtual Result<std::filesystem::path> resource_dir() = 0;

  // Runs `fn` on the UI thread (at once on a host without one).
  virtual void invoke_on_main(std::function<void()> fn) = 0;

  // Ends the process with `code` after the host's own clean-up.
  virtual void exit(int code) = 0;
};

// The application's identifier, which names its data directory.
inline constexpr std::string_view kAppIdentifier = "io.ostrel.desktop";

// $XDG_DATA_HOME/io.ostrel.desktop when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/io.ostrel.desktop; fails when neither is usable.
[[nodiscard]] Result<std::filesystem::path> default_app_data_dir();

}  // namespace ostrel::desktop::host
