// The relay agent's standard input: the init line, then port changes. Any
// input gives the init message or an error, the reader after it takes every
// line to the end without a throw, and only ports of 1..65535 are offered.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/runtime/channel.h"
#include "relay/agent/stdin/stdin.h"
#include "testing/fuzz/fuzz_support.h"

namespace rstdin = ostrel::relay::stdin;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  const int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);

  ostrel::Result<rstdin::InitResult> init = rstdin::ReadInit(fd, std::chrono::seconds(5));
  if (init) {
    Check(init->message.type == "init");
    // A channel roomy enough that no offer is refused: every line could be
    // a port change.
    ostrel::Channel<int> ports(size + 1);
    rstdin::Reader reader(std::move(init->scanner), ports, ostrel::log::Default());
    auto [ended, cancel] = ostrel::WithCancel(ostrel::Context::Background());
    reader.Run(ostrel::Context::Background(), cancel);
    Check(ended.Done());
    ports.Close();
    for (;;) {
      ostrel::Result<int> port = ports.Recv(ostrel::Context::Background());
      if (!port) break;
      Check(*port >= 1 && *port <= 65535);
    }
  }
  ::close(fd);
  return 0;
}
