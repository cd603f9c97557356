#pragma once

// For test programs that need a display: re-runs the program inside a
// private D-Bus session on a virtual X display (dbus-run-session and
// xvfb-run -a), unless it already runs there. Call first thing in main; it
// returns only in the re-run program (or when the exec fails, with false).
// `lsan_suppressions`, when given, names the leak-report suppressions of the
// toolkit's own caches for a sanitizer build. run_tests_on_virtual_display
// is the whole main of a test program that needs one; exec_self_under is the
// re-run itself, for a program that needs another session around it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ostrel::desktop::host {

// Replaces this program with `command` followed by this program's own path
// (resolved now: /proc/self/exe would name the new program after the exec)
// and its arguments. Returns only when that fails, having said why.
inline void exec_self_under(std::vector<std::string> command, int argc, char** argv) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  command.emplace_back(self, static_cast<size_t>(n));
  for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : command) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execvp(cargs[0], cargs.data());
  std::perror(cargs[0]);
}

inline bool run_on_virtual_display(int argc, char** argv, const char* lsan_suppressions = nullptr) {
  if (std::getenv("OSTREL_VIRTUAL_DISPLAY") != nullptr) return true;
  ::setenv("OSTREL_VIRTUAL_DISPLAY", "1", 1);
  if (lsan_suppressions != nullptr && std::getenv("LSAN_OPTIONS") == nullptr) {
    ::setenv("LSAN_OPTIONS", (std::string("suppressions=") + lsan_suppressions).c_str(), 1);
  }
  exec_self_under({"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"}, argc, argv);
  return false;
}

// The main of a test program whose tests need a display: every test, run on
// the virtual display.
inline int run_tests_on_virtual_display(int argc, char** argv, const char* lsan_suppressions = nullptr) {
  if (!run_on_virtual_display(argc, argv, lsan_suppressions)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace ostrel::desktop::host
