#pragma once

// Test support for tests that need the real system keyring: the test binary
// runs itself again inside a private D-Bus session with gnome-keyring
// unlocked by a test password, so every run starts from an empty keyring
// whose files live in a temporary directory; and a case that must change the
// keyring for good (lock it, lose the bus) runs in a child of the binary
// with a session of its own. Never linked into the application.
//
// Link `ostrel_desktop_keyring_session`: it supplies the test binary's
// main(). Safe from the test's thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::desktop::state {

// Set inside the private session; a child started without it gets a new one.
inline constexpr const char* kKeyringSessionMarker = "OSTREL_KEYRING_SESSION";

// Runs this test binary again with only `test_name`, the child case
// `child_case` and the `env` changes applied (nullopt removes a variable);
// returns its exit code, adding a failure that shows its output when it is
// not 0.
int run_keyring_child(const std::string& test_name, const std::string& child_case,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env);

// Whether this process is the child that runs `child_case`.
bool is_keyring_child(std::string_view child_case);

// Locks the session's login collection: until the session ends, reads and
// writes of the keyring fail as they do behind a locked screen. True when
// the keyring accepted the request.
bool lock_login_keyring();

}  // namespace ostrel::desktop::state
