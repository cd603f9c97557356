#pragma once

// `run`: builds and runs the desktop application. One instance runs per user
// session: a launch that finds one running hands it the URLs it was given
// (or, without any, asks it to show its window) and exits with status 0 at
// once. The generated context is
// assembled on a thread of its own with an 8 MiB stack; the GTK host is
// created with it, the command dispatcher becomes the host's command handler,
// the setup procedure runs, and the main loop runs until the application
// exits. The process ends inside `run`:
//   - a context thread that cannot be created, or a context that does not
//     assemble: a line on standard error, exit status 101;
//   - no display (the toolkit does not initialise): "Fatal error: " and the
//     reason on standard error, exit status 1;
//   - otherwise the code the application exits with.
//
// Thread contract: call once, from the program's main thread.

namespace ostrel::desktop {

// `argv` holds the URLs to open (the desktop entry passes one).
[[noreturn]] void run(int argc, char** argv);

}  // namespace ostrel::desktop
