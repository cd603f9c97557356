#pragma once

// For test programs that need a display: re-runs the program inside a
// private D-Bus session on a virtual X display (dbus-run-session and
// xvfb-run -a), unless it already runs there. Call first thing in main; it
// returns only in the re-run program (or when the exec fails, with false).
// `lsan_suppressions`, when given, names the leak-report suppressions of the
// toolkit's own caches for a sanitizer build.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ostrel::desktop::host {

inline bool run_on_virtual_display(int argc, char** argv, const char* lsan_suppressions = nullptr) {
  if (std::getenv("OSTREL_VIRTUAL_DISPLAY") != nullptr) return true;
  ::setenv("OSTREL_VIRTUAL_DISPLAY", "1", 1);
  if (lsan_suppressions != nullptr && std::getenv("LSAN_OPTIONS") == nullptr) {
    ::setenv("LSAN_OPTIONS", (std::string("suppressions=") + lsan_suppressions).c_str(), 1);
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  std::vector<std::string> args = {"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                                   std::string(self, static_cast<size_t>(n))};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execvp(cargs[0], cargs.data());
  std::perror("dbus-run-session");
  return false;
}

}  // namespace ostrel::desktop::host
