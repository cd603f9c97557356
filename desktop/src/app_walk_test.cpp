// The main road of the desktop program in its own web view (WebKitGTK), as a
// person walks it: the first-run setup (built-in storage, the workspace, a
// local model, no search) ends at the home page, a chat is answered with a
// tool's card before the answer, and the settings open. The test reads and
// works the page through the accessibility tree the web view publishes on
// the session's accessibility bus, what a screen reader sees: roles, names
// and texts.
//
// The program runs with a session bus and an unlocked gnome-keyring of its
// own, its managed PostgreSQL, and a loopback model (the fake OpenAI server,
// which also answers as a local Ollama). PostgreSQL refuses to run as root: as
// root the test runs itself again as an unprivileged user
// (testing::PgRunUser) through setpriv, its directory and a copy of the
// display's cookie handed to that user, and that run walks the road.

#include <atspi/atspi.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/process.h"
#include "testing/eventually.h"
#include "testing/pg_user.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set in the run as the unprivileged user: the test's directory.
constexpr const char* kWalkDirEnv = "OSTREL_DESKTOP_WALK_DIR";

// ---- The accessibility tree ----

// One node of the tree, owned.
class Node {
 public:
  Node() = default;
  explicit Node(AtspiAccessible* a) : a_(a) {}
  Node(const Node& o) : a_(o.a_ ? static_cast<AtspiAccessible*>(g_object_ref(o.a_)) : nullptr) {}
  Node& operator=(Node o) {
    std::swap(a_, o.a_);
    return *this;
  }
  ~Node() {
    if (a_) g_object_unref(a_);
  }
  explicit operator bool() const { return a_ != nullptr; }
  AtspiAccessible* get() const { return a_; }

  std::string role() const { return take(atspi_accessible_get_role_name(a_, nullptr)); }
  std::string name() const { return take(atspi_accessible_get_name(a_, nullptr)); }
  // The node's own text (a paragraph's words, an entry's value).
  std::string text() const {
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (t == nullptr) return "";
    const gint n = atspi_text_get_character_count(t, nullptr);
    std::string out = take(atspi_text_get_text(t, 0, n, nullptr));
    g_object_unref(t);
    return out;
  }
  std::vector<Node> children() const {
    std::vector<Node> out;
    const gint n = atspi_accessible_get_child_count(a_, nullptr);
    for (gint i = 0; i < n; ++i) {
      if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a_, i, nullptr)) out.emplace_back(c);
    }
    return out;
  }

 private:
  static std::string take(gchar* s) {
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
  }
  AtspiAccessible* a_ = nullptr;
};

// The program's web document, or none.
Node document() {
  Node desktop(atspi_get_desktop(0));
  for (const Node& app : desktop.children()) {
    if (app.name() != "ostrel_io_desktop") continue;
    std::function<Node(const Node&, int)> find = [&](const Node& n, int depth) -> Node {
      if (n.role() == "document web") return n;
      if (depth > 12) return Node();
      for (const Node& c : n.children()) {
        if (Node d = find(c, depth + 1)) return d;
      }
      return Node();
    };
    if (Node d = find(app, 0)) return d;
  }
  return Node();
}

// The first node under `root` the predicate takes, depth first.
Node find_in(const Node& root, const std::function<bool(const Node&)>& want, int depth = 0) {
  if (want(root)) return root;
  if (depth > 60) return Node();
  for (const Node& c : root.children()) {
    if (Node n = find_in(c, want, depth + 1)) return n;
  }
  return Node();
}

// Every name and text in the page, one a line, in reading order: a node
// with children gives its name only (its own text repeats theirs, with a
// placeholder for each element in it).
std::string page_text(const Node& root, int depth = 0) {
  std::vector<Node> children = root.children();
  std::string out = root.name() + "\n" + (children.empty() ? root.text() + "\n" : "");
  if (depth > 60) return out;
  for (const Node& c : children) out += page_text(c, depth + 1);
  return out;
}

// The tree under `root`, a node a line with its role, for a failure's message.
std::string outline(const Node& root, int depth = 0) {
  std::string out = std::string(depth * 2, ' ') + root.role() + " '" + root.name() + "' " + root.text().substr(0, 80) + "\n";
  if (depth > 60) return out;
  for (const Node& c : root.children()) out += outline(c, depth + 1);
  return out;
}

// Waits for the node the predicate takes, in the document as it is then.
Node wait_for(const std::string& what, const std::function<bool(const Node&)>& want,
              std::chrono::seconds limit = 60s) {
  Node found;
  (void)testing::Eventually(
      [&] {
        Node doc = document();
        if (!doc) return false;
        found = find_in(doc, want);
        return static_cast<bool>(found);
      },
      limit);
  EXPECT_TRUE(found) << "no " << what << " in the page:\n" << (document() ? outline(document()) : "no document");
  return found;
}

// Role names as the accessibility library spells them ("push button" in
// older versions, "button" in newer ones).
bool is_role(const Node& n, const std::string& role) {
  const std::string r = n.role();
  return r == role || (role == "button" && r == "push button");
}
auto role_name(std::string role, std::string name) {
  return [role, name](const Node& n) { return is_role(n, role) && n.name() == name; };
}
auto role_prefix(std::string role, std::string prefix) {
  return [role, prefix](const Node& n) { return is_role(n, role) && n.name().starts_with(prefix); };
}
auto has_text(std::string text) {
  return [text](const Node& n) { return n.name().find(text) != std::string::npos || n.text().find(text) != std::string::npos; };
}

// The node's default action (a button's press, a link's jump, a radio's pick).
bool press(const Node& n) {
  AtspiAction* a = n ? atspi_accessible_get_action_iface(n.get()) : nullptr;
  if (a == nullptr) return false;
  const bool ok = atspi_action_do_action(a, 0, nullptr);
  g_object_unref(a);
  return ok;
}

// Replaces an entry's text by typing: a click in it, End and a BackSpace per
// character there, then the text (keys through the display, so the page
// sees its own key and input events). A page still settling (a step sliding
// in) can lose the keys: the typing is tried again.
bool type_into(const Node& n, const std::string& text) {
  constexpr glong kEnd = 0xff57, kBackSpace = 0xff08;
  std::string seen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    AtspiComponent* c = n ? atspi_accessible_get_component_iface(n.get()) : nullptr;
    if (c == nullptr) return false;
    AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(c);
    if (r == nullptr) return false;
    const gint x = r->x + r->width / 2, y = r->y + r->height / 2;
    g_free(r);
    bool ok = atspi_generate_mouse_event(x, y, "b1c", nullptr);
    std::this_thread::sleep_for(300ms);
    ok = ok && atspi_generate_keyboard_event(kEnd, nullptr, ATSPI_KEY_SYM, nullptr);
    for (size_t i = n.text().size(); ok && i > 0; --i) {
      ok = atspi_generate_keyboard_event(kBackSpace, nullptr, ATSPI_KEY_SYM, nullptr);
    }
    ok = ok && atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, nullptr);
    if (ok && testing::Eventually([&] { return n.text() == text; }, 5s)) return true;
    seen = n.text();
  }
  ADD_FAILURE() << "typing into " << n.name() << " left '" << seen << "'";
  return false;
}

// Presses the button of that name once it is there and can be pressed.
void press_button(const std::string& name, std::chrono::seconds limit = 60s) {
  Node b = wait_for("button " + name, role_name("button", name), limit);
  ASSERT_TRUE(b);
  ASSERT_TRUE(testing::Eventually(
      [&] {
        AtspiStateSet* s = atspi_accessible_get_state_set(b.get());
        const bool enabled = atspi_state_set_contains(s, ATSPI_STATE_ENABLED);
        g_object_unref(s);
        return enabled;
      },
      limit))
      << name << " stays disabled";
  ASSERT_TRUE(press(b)) << name;
}

// ---- The program's session ----

Result<Process> start(std::vector<std::string> argv, const std::vector<std::string>& env, Stdio in = Stdio::kNull,
                      Stdio out = Stdio::kNull) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = env;
  options.stdin_mode = in;
  options.stdout_mode = out;
  return Process::Start(Context::Background(), std::move(options));
}

bool name_owned(const std::vector<std::string>& env, const std::string& name) {
  ProcessOptions options;
  options.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name};
  options.env = env;
  auto ctx = WithTimeout(Context::Background(), 10s);
  Result<RunOutput> out = RunProcess(ctx.first, options);
  return out && out->status.success() && out->out.find("true") != std::string::npos;
}

// The walk itself, as the program's user, in the test's directory.
void walk(const fs::path& dir) {
  std::vector<std::string> env = Environ();
  SetEnv(env, "HOME", (dir / "home").string());
  SetEnv(env, "XDG_DATA_HOME", (dir / "data").string());
  SetEnv(env, "XDG_CACHE_HOME", (dir / "cache").string());
  SetEnv(env, "XDG_CONFIG_HOME", (dir / "config").string());
  SetEnv(env, "XDG_RUNTIME_DIR", (dir / "runtime").string());
  const std::string bus_address = "unix:path=" + (dir / "bus").string();
  SetEnv(env, "DBUS_SESSION_BUS_ADDRESS", bus_address);
  // This process reads the accessibility tree through the same bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);

  Result<Process> bus = start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address}, env);
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(dir / "bus"); }, 20s)) << "the bus listens";
  std::vector<std::string> keyring_env = env;
  SetEnv(keyring_env, "XDG_DATA_HOME", (dir / "keyring").string());
  Result<Process> keyring =
      start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, keyring_env, Stdio::kPipe);
  ASSERT_TRUE(keyring.has_value()) << keyring.error().message();
  ASSERT_TRUE(WriteAll(keyring->stdin_fd(), "test-password").has_value());
  keyring->CloseStdin();
  ASSERT_TRUE(testing::Eventually([&] { return name_owned(env, "org.freedesktop.secrets"); }, 30s))
      << "the keyring joins the bus";

  // The model: the notes are read with the read tool, then the answer streams.
  const fs::path workspace = dir / "workspace";
  fs::create_directories(workspace);
  const fs::path notes = workspace / "notes.txt";
  std::ofstream(notes) << "hello from the workspace\n";
  const std::string answer = "The notes say hello from the workspace.";
  const nlohmann::json rules = nlohmann::json::array(
      {{{"when", {{"user_contains", "Read my notes"}}},
        {"reply",
         {{"tool_calls", nlohmann::json::array({{{"id", "call_read_1"},
                                                 {"name", "read"},
                                                 {"arguments", nlohmann::json({{"path", notes.string()}}).dump()}}})}}}},
       {{"when", {{"tool_result", true}}}, {"reply", {{"text", answer}}}},
       {{"when", nlohmann::json::object()}, {"reply", {{"text", "ok"}}}}});
  std::ofstream(dir / "rules.json") << rules.dump();
  Result<Process> model = start({OSTREL_FAKE_OPENAI_PATH, (dir / "rules.json").string()}, env, Stdio::kPipe, Stdio::kPipe);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  std::string model_url;
  {
    std::string line;
    char c = 0;
    while (model_url.empty()) {
      ASSERT_EQ(::read(model->stdout_fd(), &c, 1), 1) << "the model printed no address";
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("base_url=")) model_url = line.substr(9);
      line.clear();
    }
  }

  ProcessOptions options;
  options.argv = {OSTREL_DESKTOP_PROGRAM};
  options.env = env;
  options.stderr_mode = Stdio::kInherit;
  Result<Process> program = Process::Start(Context::Background(), std::move(options));
  ASSERT_TRUE(program.has_value()) << program.error().message();
  atspi_init();

  // The setup: built-in storage, the workspace, the local model, no search.
  ASSERT_NO_FATAL_FAILURE(press_button("Get Started", 120s));
  ASSERT_NO_FATAL_FAILURE(press_button("Continue"));
  Node location = wait_for("the workspace field", role_name("entry", "Change location"));
  ASSERT_TRUE(type_into(location, workspace.string()));
  ASSERT_NO_FATAL_FAILURE(press_button("Verify"));
  ASSERT_TRUE(wait_for("the verified workspace", has_text("Workspace verified")));
  ASSERT_NO_FATAL_FAILURE(press_button("Continue"));
  ASSERT_TRUE(press(wait_for("the Ollama choice", role_prefix("radio button", "Ollama"))));
  Node base_url = wait_for("the base URL field", role_name("entry", "Base URL"));
  ASSERT_TRUE(type_into(base_url, model_url));
  ASSERT_NO_FATAL_FAILURE(press_button("Verify"));
  ASSERT_TRUE(wait_for("the connected model", has_text("Connected to Ollama")));
  ASSERT_NO_FATAL_FAILURE(press_button("Continue"));
  ASSERT_NO_FATAL_FAILURE(press_button("Skip for now"));
  // The built-in database starts; then the setup is complete.
  ASSERT_NO_FATAL_FAILURE(press_button("Start Chatting", 180s));

  // The home page, not the not-found page.
  ASSERT_TRUE(wait_for("the home page", has_text("Recent Activity")));
  EXPECT_EQ(page_text(document()).find("Not Found"), std::string::npos) << page_text(document());

  // A chat answered after a tool's card.
  ASSERT_TRUE(press(wait_for("the chat link", role_prefix("link", "Chat"))));
  ASSERT_NO_FATAL_FAILURE(press_button("New Chat"));
  Node box = wait_for("the message box", role_name("entry", "Chat message"));
  ASSERT_TRUE(type_into(box, "Read my notes please"));
  ASSERT_NO_FATAL_FAILURE(press_button("Send message"));
  ASSERT_TRUE(wait_for("the answer", has_text(answer), 120s));
  const std::string chat = page_text(document());
  const size_t card = chat.find(notes.string());
  ASSERT_NE(card, std::string::npos) << "no tool card naming the notes:\n" << chat;
  EXPECT_LT(card, chat.find(answer)) << "the card comes before the answer:\n" << chat;

  // The settings.
  ASSERT_TRUE(press(wait_for("the settings link", role_prefix("link", "Settings"))));
  ASSERT_TRUE(wait_for("the settings categories", role_name("button", "AI Providers")));
  ASSERT_TRUE(wait_for("the settings heading", role_name("heading", "Settings")));

  ASSERT_TRUE(program->Signal(SIGTERM).has_value());
  auto ctx = WithTimeout(Context::Background(), 60s);
  Result<ExitStatus> status = program->Wait(ctx.first);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->code, 0) << status->ToString();
}

TEST(DesktopWalkTest, SetupEndsAtHomeAChatShowsItsToolCardAndTheSettingsOpen) {
  if (const char* walk_dir = std::getenv(kWalkDirEnv)) {
    walk(walk_dir);
    return;
  }
  const fs::path program_dir = fs::path(OSTREL_DESKTOP_PROGRAM).parent_path();
  if (!fs::exists(program_dir / "resources/postgres")) {
    if (const char* req = std::getenv("OSTREL_TEST_PG_REQUIRED"); req != nullptr && std::string(req) == "1") {
      FAIL() << "no PostgreSQL programs in " << program_dir / "resources/postgres";
    }
    GTEST_SKIP() << "no PostgreSQL programs in " << program_dir / "resources/postgres";
  }
  std::vector<std::string> prefix;
  std::optional<passwd> user = testing::PgRunUser();
  if (user) {
    prefix = testing::RunAsPrefix(*user);
  } else if (::geteuid() == 0) {
    GTEST_SKIP() << "no unprivileged user to run PostgreSQL as";
  }

  ostrel::testing::TempDir dir;
  for (const char* sub : {"data", "home", "cache", "config", "keyring", "runtime"}) fs::create_directories(dir.Path(sub));
  fs::permissions(dir.Path("runtime"), fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = Environ();
  SetEnv(env, kWalkDirEnv, dir.path().string());
  if (const char* cookie = std::getenv("XAUTHORITY"); cookie != nullptr && fs::exists(cookie)) {
    fs::copy_file(cookie, dir.Path("Xauthority"));
    SetEnv(env, "XAUTHORITY", dir.Path("Xauthority").string());
  }
  if (user) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(dir.path().c_str(), user->pw_uid, user->pw_gid), 0);
  }

  // This test again, as the program's user; its processes end with it.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  ProcessOptions options;
  options.argv = prefix;
  options.argv.insert(options.argv.end(), {std::string(self, static_cast<size_t>(n)),
                                           "--gtest_filter=DesktopWalkTest.SetupEndsAtHomeAChatShowsItsToolCardAndTheSettingsOpen"});
  options.env = env;
  auto ctx = WithTimeout(Context::Background(), 600s);
  Result<RunOutput> run = RunProcess(ctx.first, options, {.max_output = 1 << 20});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->status.code, 0) << run->status.ToString() << "\n" << run->out << run->err;
}

}  // namespace
}  // namespace ostrel::desktop
