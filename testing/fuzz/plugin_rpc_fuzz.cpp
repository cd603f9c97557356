// The plugin JSON-RPC client over any stream from the plugin. The client
// sends one call, then reads the input as the plugin's output up to its end:
// the call ends either with a result that is JSON or with an error, every
// notification reaches the handler with a method and JSON params, and the
// client closes cleanly.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/plugin/jsonrpc/client.h"
#include "server/plugin/transport/frame.h"
#include "testing/fuzz/fuzz_support.h"

namespace jsonrpc = ostrel::plugin::jsonrpc;
namespace transport = ostrel::plugin::transport;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int to_plugin[2];
  int from_plugin[2];
  if (::pipe2(to_plugin, O_CLOEXEC) != 0) return 0;
  if (::pipe2(from_plugin, O_CLOEXEC) != 0) {
    ::close(to_plugin[0]);
    ::close(to_plugin[1]);
    return 0;
  }

  {
    std::unique_ptr<jsonrpc::Client> client = jsonrpc::Client::New(to_plugin[1], from_plugin[0], 1 << 20);
    client->SetNotificationHandler([](const std::string& method, const std::string& params) {
      Check(!method.empty());
      Check(params.empty() || nlohmann::json::accept(params));
    });

    ostrel::Result<std::string> result = std::string();
    std::thread caller([&] { result = client->Call(ostrel::Context::Background(), "tools/list"); });

    // The request is written once the call is pending; only then does the
    // plugin's answer begin, so that a response with id 1 can settle it.
    transport::FrameReader requests(to_plugin[0], 0);
    ostrel::Result<std::string> request = requests.Read();
    Check(request.has_value() && nlohmann::json::parse(*request)["id"] == 1);

    for (size_t at = 0; at < size;) {
      const ssize_t n = ::write(from_plugin[1], data + at, size - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(from_plugin[1]);  // the plugin's output ends: the read loop ends
    caller.join();
    if (result && !result->empty()) Check(nlohmann::json::accept(*result));
    (void)client->Close();
  }
  ::close(to_plugin[0]);
  ::close(to_plugin[1]);
  ::close(from_plugin[0]);
  return 0;
}
