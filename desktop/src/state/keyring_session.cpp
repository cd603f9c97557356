#include "desktop/src/state/keyring_session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "desktop/src/host/virtual_display.h"
#include "lib/runtime/context.h"
#include "lib/runtime/process.h"

namespace ostrel::desktop::state {
namespace {

constexpr const char* kChildCase = "OSTREL_KEYRING_CHILD";

}  // namespace

int run_keyring_child(const std::string& test_name, const std::string& child_case,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  std::vector<std::string> vars = Environ();
  auto drop = [&vars](const std::string& key) {
    std::erase_if(vars, [&](const std::string& kv) { return kv.starts_with(key + "="); });
  };
  for (const auto& [key, value] : env) {
    drop(key);
    if (value) vars.push_back(key + "=" + *value);
  }
  drop(kChildCase);
  vars.push_back(std::string(kChildCase) + "=" + child_case);
  ProcessOptions options;
  options.argv = {"/proc/self/exe", "--gtest_filter=" + test_name};
  options.env = vars;
  auto out = RunProcess(Context::Background(), options);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return -1;
  }
  if (!out->status.success()) ADD_FAILURE() << out->out << out->err;
  return out->status.code;
}

bool is_keyring_child(std::string_view child_case) {
  const char* v = std::getenv(kChildCase);
  return v != nullptr && child_case == v;
}

bool lock_login_keyring() {
  return std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                     "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                     "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null") == 0;
}

}  // namespace ostrel::desktop::state

// Re-runs the binary inside a private D-Bus session with gnome-keyring
// unlocked by a test password, unless it already runs in one.
int main(int argc, char** argv) {
  using ostrel::desktop::state::kKeyringSessionMarker;
  if (std::getenv(kKeyringSessionMarker) == nullptr) {
    ::setenv(kKeyringSessionMarker, "1", 1);
    std::vector<std::string> args = {
        "dbus-run-session", "--", "sh", "-c",
        // The keyring files go to a private data directory, removed after.
        // The daemon returns before it owns its bus name; a call made before
        // that would have the bus start a second, empty keyring, so the
        // tests wait for the name (at most 10 s).
        "d=$(mktemp -d) && export XDG_DATA_HOME=\"$d\" && "
        "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
        "i=0; until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do "
        "i=$((i+1)); [ $i -lt 200 ] || "
        "{ echo 'the keyring did not join the session bus' >&2; rm -rf \"$d\"; exit 1; }; "
        "sleep 0.05; done; "
        "\"$@\"; rc=$?; rm -rf \"$d\"; exit $rc",
        "sh"};
    ostrel::desktop::host::exec_self_under(std::move(args), argc, argv);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
