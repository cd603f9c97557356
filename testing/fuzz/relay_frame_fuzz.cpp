// The relay's tunnel frames. Any message decodes to a frame, to nothing or
// to an error without a throw; a decoded frame re-encodes to JSON that
// decodes to the same frame (its encoding is stable after one round). The
// answer to a refused upgrade is read the same way from any body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "relay/protocol/protocol.h"
#include "testing/fuzz/fuzz_support.h"

namespace protocol = ostrel::relay::protocol;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText input(data, size);
  const std::string_view message = input;

  ostrel::Result<std::optional<protocol::Frame>> frame = protocol::ParseFrameType(message);
  if (frame && *frame) {
    const std::string encoded = std::visit([](const auto& f) { return protocol::Marshal(f); }, **frame);
    Check(nlohmann::json::accept(encoded));
    ostrel::Result<std::optional<protocol::Frame>> again = protocol::ParseFrameType(encoded);
    Check(again.has_value() && again->has_value());
    Check((*again)->index() == (*frame)->index());
    const std::string reencoded = std::visit([](const auto& f) { return protocol::Marshal(f); }, **again);
    Check(reencoded == encoded);
    if (const auto* welcome = std::get_if<protocol::WelcomeFrame>(&**frame)) {
      (void)protocol::ValidateWelcome(*welcome);
    }
    (void)protocol::FrameTypeName(**frame);
  }

  const int status = size > 0 && data[0] % 2 == 0 ? 429 : 403;
  if (std::optional<ostrel::Error> refusal = protocol::UpgradeRefusal(status, message)) {
    std::string code;
    (void)protocol::IsNonRetryable(*refusal, &code);
    Check(!refusal->message().empty());
  }
  return 0;
}
