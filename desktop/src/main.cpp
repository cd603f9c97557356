// ostrel_io_desktop: the desktop application. Everything happens in `run`,
// which ends the process itself.

#include "desktop/src/lib/run.h"

int main(int argc, char** argv) { ostrel::desktop::run(argc, argv); }
