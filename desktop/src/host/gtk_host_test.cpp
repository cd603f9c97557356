// Smoke tests of the GTK host on a virtual display: the window, the scheme
// with its policy, the bridge's invoke and listen, and that no page of
// another origin replaces the app.

#include "desktop/src/host/gtk_host.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/host/virtual_display.h"
#include "testing/http_server.h"

namespace ostrel::desktop::host {

const AssetTable& fixture_asset_table();

namespace {

using nlohmann::json;
using std::chrono::seconds;
namespace ae = error::app_errors;

// One host for the whole program: WebKit's web process is costly to start.
class GtkHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    GtkHostOptions options;
    options.assets = &fixture_asset_table();
    options.open_uri = [](const std::string& uri) -> Status {
      std::lock_guard lock(opened_mu_);
      opened_.push_back(uri);
      return OkStatus();
    };
    host_ = new GtkHost(std::move(options));
    runtime_ = new utils::Runtime();
    dispatcher_ = new commands::Dispatcher(
        commands::CommandContext{*host_, *runtime_, [] { return std::shared_ptr<AppState>(); }});
    commands::install_window_commands(*dispatcher_);
    dispatcher_->set_async_body("get_server_port", [](const commands::CommandContext&, json)
                                                       -> utils::Task<error::AppResult<commands::CommandResult>> { co_return json(8123); });
    dispatcher_->set_async_body("restart_server", [](const commands::CommandContext&, json)
                                                      -> utils::Task<error::AppResult<commands::CommandResult>> {
      co_return error::app_fail(ae::RestartNotAllowed{"shutting down"});
    });
  }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    delete dispatcher_;
    delete host_;
    delete runtime_;
  }

  GtkHost& host() { return *host_; }
  GtkWindow* window() { return GTK_WINDOW(host_->window_for_test()); }

  // Runs `body` in the page and parses its JSON result.
  json js(const std::string& body) {
    Result<std::string> r = host_->run_js_for_test(body, std::chrono::milliseconds(20000));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message()) << "\n" << body;
    return r ? json::parse(*r) : json();
  }

  // The app page, loaded (once) with the dispatcher wired.
  void open_app() {
    if (!window_created_) {
      host_->create_main_window();
      window_created_ = true;
    } else {
      host_->load_uri_for_test("ostrel-ui://localhost/");
    }
    ASSERT_TRUE(host_->wait_loaded_for_test(std::chrono::milliseconds(30000)));
  }

  static inline GtkHost* host_ = nullptr;
  static inline utils::Runtime* runtime_ = nullptr;
  static inline commands::Dispatcher* dispatcher_ = nullptr;
  static inline bool window_created_ = false;
  static inline std::mutex opened_mu_;
  static inline std::vector<std::string> opened_;
};

// How a page invocation came out: {"ok": value} or {"err": error}.
constexpr const char* kInvoke = R"JS(
  const call = async (cmd, args) => {
    try { return { ok: await window.__OSTREL_DESKTOP__.invoke(cmd, args) }; }
    catch (e) { return { err: e }; }
  };
)JS";

TEST_F(GtkHostTest, WindowStartsHiddenAndTheSchemeServesUnderThePolicy) {
  open_app();
  // The entry module ran through the hashed inline start-up script (the
  // page loads it after the document itself).
  EXPECT_EQ(js(R"JS(
    for (let i = 0; i < 800 && !window.__shellStarted; i++) await new Promise((r) => setTimeout(r, 25));
    return window.__shellStarted === true;
  )JS"),
            true);
  // The window opens at the home page, a path the UI's router knows.
  EXPECT_EQ(js("return location.href;"), "ostrel-ui://localhost/");
  // No command handler yet: the page's show request is refused, and the
  // window stays as declared.
  EXPECT_EQ(host().is_main_window_visible(), false);
  EXPECT_STREQ(gtk_window_get_title(window()), "Ostrel I/O");
  EXPECT_FALSE(gtk_window_get_resizable(window()));
  gint w = 0, h = 0;
  gtk_window_get_default_size(window(), &w, &h);
  EXPECT_EQ(w, 1080);
  EXPECT_EQ(h, 720);
  // Neither a StatusNotifier watcher nor an X system tray runs here: closing
  // the window must quit rather than hide it out of reach.
  ASSERT_TRUE(host().create_tray("Ostrel I/O", {}));
  EXPECT_FALSE(host().tray_shown());

  // The inline script the entry module added (one the build never saw) did
  // not run.
  EXPECT_EQ(js("return document.documentElement.dataset.injected === undefined;"), true);
  // Each serve puts a fresh nonce on the inline style element.
  const json served = js(R"JS(
    const r = await fetch("/settings");
    const copy = new DOMParser().parseFromString(await r.text(), "text/html");
    return { type: r.headers.get("content-type"), csp: r.headers.get("content-security-policy"),
             page: document.querySelector("style").nonce, copy: copy.querySelector("style").getAttribute("nonce") };
  )JS");
  EXPECT_EQ(served["type"], "text/html");
  const std::string csp = served["csp"].get<std::string>();
  EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(served["page"].get<std::string>().size(), 32u);
  EXPECT_EQ(served["copy"].get<std::string>().size(), 32u);
  EXPECT_NE(served["page"], served["copy"]);
  // Style attributes and the nonced first-paint style both apply.
  EXPECT_EQ(js(R"JS(
    const p = document.createElement("p");
    p.setAttribute("style", "color: rgb(1, 2, 3)");
    document.body.appendChild(p);
    return [getComputedStyle(p).color, getComputedStyle(document.documentElement).backgroundColor];
  )JS"),
            json({"rgb(1, 2, 3)", "rgb(10, 10, 15)"}));
}

TEST_F(GtkHostTest, InvokeResolvesAndRejectsWithTheDispatcherTexts) {
  host().set_command_handler(dispatcher_->handler());
  open_app();
  const json r = js(std::string(kInvoke) + R"JS(
    return {
      shown: await call("show_main_window", {}),
      port: await call("get_server_port"),
      unknown: await call("no_such_command", {}),
      missing: await call("validate_directory", {}),
      typed: await call("read_log_file_tail", { filename: "app.log", lines: -1 }),
      async_failure: await call("restart_server", {}),
      emit: await call("plugin:event|emit", { event: "core:restart-request" }),
      spawn: await call("plugin:shell|spawn", { program: "sh" }),
      file_url: await call("plugin:opener|open_url", { url: "file:///etc/passwd" }),
      web_url: await call("plugin:opener|open_url", { url: "https://example.com/" }),
      version: await call("plugin:app|version", {}),
    };
  )JS");
  EXPECT_EQ(r["shown"], json({{"ok", nullptr}}));
  EXPECT_EQ(host().is_main_window_visible(), true);
  EXPECT_EQ(r["port"], json({{"ok", 8123}}));
  EXPECT_EQ(r["unknown"], json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(r["missing"], json({{"err", "invalid args `path` for command `validate_directory`: command "
                                        "validate_directory missing required key path"}}));
  EXPECT_EQ(r["typed"], json({{"err", "invalid args `lines` for command `read_log_file_tail`: invalid value: "
                                      "integer `-1`, expected u64"}}));
  EXPECT_EQ(r["async_failure"],
            json({{"err", {{"type", "RestartNotAllowed"}, {"data", {{"reason", "shutting down"}}}}}}));
  EXPECT_TRUE(r["emit"].contains("err"));
  EXPECT_TRUE(r["spawn"].contains("err"));
  EXPECT_EQ(r["file_url"], json({{"err", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_EQ(r["web_url"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["version"], json({{"ok", "1.1.2"}}));
  std::lock_guard lock(opened_mu_);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/"});
}

TEST_F(GtkHostTest, ListenReceivesDesktopEventsAndInProcessListenersToo) {
  open_app();
  std::atomic<int> heard{0};
  const ListenerId id = host().listen("tray:navigate", [&heard](const std::string& payload) {
    if (payload == "\"/settings\"") ++heard;
  });
  EXPECT_EQ(js(R"JS(
    window.__navigated = new Promise((resolve) => {
      window.__OSTREL_DESKTOP__.listen("tray:navigate", (payload) => resolve(payload)).then((unlisten) => {
        window.__unlisten = unlisten;
      });
    });
    return true;
  )JS"),
            true);
  ASSERT_TRUE(host().emit("tray:navigate", "\"/settings\"").has_value());
  EXPECT_EQ(js("return await window.__navigated;"), "/settings");
  EXPECT_EQ(heard.load(), 1);
  host().unlisten(id);
  EXPECT_FALSE(host().emit("tray:navigate", "not json").has_value());
}

TEST_F(GtkHostTest, LoopbackFetchCarriesTheAppOriginAndNoOtherPageReplacesTheApp) {
  open_app();
  testing::HttpServer http;
  std::mutex mu;
  std::string origin;
  http.server().Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      origin = req.get_header_value("Origin");
    }
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("pong", "text/plain");
  });
  http.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>remote</title><p>remote</p>", "text/html");
  });
  ASSERT_TRUE(http.Start().has_value());

  EXPECT_EQ(js("return await (await fetch(" + json(http.Url("/ping")).dump() + ")).text();"), "pong");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(origin, "ostrel-ui://localhost");
  }

  // No page of another origin replaces the app: a web link followed opens
  // in the browser, a dropped file's address goes nowhere, and a load asked
  // for by the host is refused as well. The app page and its bridge stay.
  host().set_command_handler(dispatcher_->handler());
  {
    std::lock_guard lock(opened_mu_);
    opened_.clear();
  }
  const json stayed = js("location.href = " + json(http.Url("/")).dump() + R"JS(;
    await new Promise((r) => setTimeout(r, 300));
    location.href = "file:///etc/hostname";
    await new Promise((r) => setTimeout(r, 300));
    return { origin: location.origin, bridge: typeof window.__OSTREL_DESKTOP__ };
  )JS");
  EXPECT_EQ(stayed, json({{"origin", "ostrel-ui://localhost"}, {"bridge", "object"}}));
  {
    std::lock_guard lock(opened_mu_);
    EXPECT_EQ(opened_, std::vector<std::string>{http.Url("/")});
  }
  host().load_uri_for_test(http.Url("/"));
  EXPECT_EQ(js("await new Promise((r) => setTimeout(r, 300)); return location.origin;"), "ostrel-ui://localhost");
}

// Whatever a page passes, a command answers: malformed dialog options are an
// error of the call, not an abort of the process.
TEST_F(GtkHostTest, MalformedDialogOptionsAreRefused) {
  host().set_command_handler(dispatcher_->handler());
  open_app();
  const json r = js(std::string(kInvoke) + R"JS(
    return {
      directory: await call("plugin:dialog|open", { options: { directory: "yes" } }),
      multiple: await call("plugin:dialog|open", { multiple: 1 }),
      title: await call("plugin:dialog|open", { options: { title: 7 } }),
      path: await call("plugin:dialog|open", { options: { defaultPath: ["/"] } }),
    };
  )JS");
  EXPECT_EQ(r["directory"], json({{"err", "invalid args `directory` for command `plugin:dialog|open`: wrong type"}}));
  EXPECT_EQ(r["multiple"], json({{"err", "invalid args `multiple` for command `plugin:dialog|open`: wrong type"}}));
  EXPECT_EQ(r["title"], json({{"err", "invalid args `title` for command `plugin:dialog|open`: wrong type"}}));
  EXPECT_EQ(r["path"], json({{"err", "invalid args `defaultPath` for command `plugin:dialog|open`: wrong type"}}));
}

TEST_F(GtkHostTest, ShownWindowPaintsTheDarkBackground) {
  host().set_command_handler(dispatcher_->handler());
  open_app();
  ASSERT_TRUE(host().show_main_window());
  // Let the window map and the page draw.
  EXPECT_EQ(js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"), true);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
  ASSERT_NE(gdk, nullptr);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, 64, 64);
  ASSERT_NE(shot, nullptr);
  const guchar* px = gdk_pixbuf_get_pixels(shot) + 32 * gdk_pixbuf_get_rowstride(shot) +
                     32 * gdk_pixbuf_get_n_channels(shot);
  EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{0x0a, 0x0a, 0x0f}));
  g_object_unref(shot);
}

// Another thread's calls wait for the main thread even while that thread
// is between two iterations of the loop (here: before run()), and an exit
// made then still ends run() with its code: whether run() itself handles it
// or an iteration before run() already did.
TEST_F(GtkHostTest, CallsFromAnotherThreadRunOnTheMainThreadAndAnExitBeforeRunEndsIt) {
  for (const bool iterate_first : {false, true}) {
    SCOPED_TRACE(iterate_first ? "iterated before run()" : "handled by run()");
    GtkHost host{GtkHostOptions{}};
    const std::thread::id main_thread = std::this_thread::get_id();
    std::optional<std::thread::id> ran_on;
    std::thread([&] {
      host.invoke_on_main([&] { ran_on = std::this_thread::get_id(); });
      host.exit(7);
    }).join();
    if (iterate_first) {
      const auto deadline = std::chrono::steady_clock::now() + seconds(20);
      while (!ran_on && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
      }
      for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
    }
    // A lost exit would leave run() in the loop forever: a later one, with
    // its own code, ends the test instead.
    GSource* guard = g_timeout_source_new_seconds(20);
    g_source_set_callback(guard, +[](gpointer h) -> gboolean {
      static_cast<GtkHost*>(h)->exit(99);
      return G_SOURCE_REMOVE;
    }, &host, nullptr);
    g_source_attach(guard, nullptr);
    EXPECT_EQ(host.run(), 7) << "99: the exit from the other thread was lost";
    g_source_destroy(guard);
    g_source_unref(guard);
    ASSERT_TRUE(ran_on.has_value());
    EXPECT_EQ(*ran_on, main_thread);
  }
}

}  // namespace
}  // namespace ostrel::desktop::host

int main(int argc, char** argv) {
  return ostrel::desktop::host::run_tests_on_virtual_display(argc, argv, OSTREL_GUI_LSAN_SUPPRESSIONS);
}
