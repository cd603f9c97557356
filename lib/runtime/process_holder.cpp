// A program for the process tests: it starts `sleep 60` twice from a thread
// that ends before it goes on, the first child with die_with_parent and the
// second without, prints both process ids on one line and waits to be
// killed.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "lib/runtime/process.h"

int main() {
  std::vector<std::unique_ptr<ostrel::Process>> children;
  bool started = true;
  std::thread([&] {
    for (const bool die_with_parent : {true, false}) {
      auto p = ostrel::Process::Start(ostrel::Context::Background(),
                                      {.argv = {"/bin/sleep", "60"}, .die_with_parent = die_with_parent});
      if (!p) {
        started = false;
        return;
      }
      children.push_back(std::make_unique<ostrel::Process>(std::move(*p)));
    }
  }).join();
  if (!started) return 1;
  std::printf("%d %d\n", children[0]->pid(), children[1]->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
