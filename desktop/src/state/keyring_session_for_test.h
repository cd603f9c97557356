#pragma once

// For test binaries that need the system keyring: their main runs the binary
// again inside a private D-Bus session with gnome-keyring unlocked by a test
// password (its files in a temporary data directory, removed after), unless
// it already runs in one; then it runs the tests.
//
//   int main(int argc, char** argv) { return ostrel::desktop::state::run_tests_in_keyring_session(argc, argv); }

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::desktop::state {

inline int run_tests_in_keyring_session(int argc, char** argv) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) {
    ::setenv("OSTREL_KEYRING_SESSION", "1", 1);
    std::vector<std::string> args = {
        "dbus-run-session", "--", "sh", "-c",
        // The keyring files go to a private data directory, removed after.
        "d=$(mktemp -d) && export XDG_DATA_HOME=\"$d\" && "
        "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
        "\"$@\"; rc=$?; rm -rf \"$d\"; exit $rc",
        "sh", "/proc/self/exe"};
    // /proc/self/exe would name dbus-run-session after the exec: resolve it now.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    args.back() = std::string(self, static_cast<size_t>(n));
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execvp(cargs[0], cargs.data());
    std::perror("dbus-run-session");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace ostrel::desktop::state
