#pragma once

// Adapter is the command-line stub "cli": a stub channel (StubAdapter) with
// RichTextFormat "markdown".

#include <memory>
#include <string_view>
#include <utility>

#include "lib/runtime/clock.h"
#include "server/channel/health.h"
#include "server/channel/stub.h"

namespace ostrel::channel::cli {

inline constexpr std::string_view kName = "cli";

class Adapter final : public StubAdapter {
 public:
  // `health` is the adapter's tracker (its creator marks it connected);
  // `clock` stamps receipts and must outlive the adapter.
  explicit Adapter(std::unique_ptr<HealthTracker> health, const Clock& clock = RealClock())
      : StubAdapter(kName, "markdown", std::move(health), clock) {}
};

}  // namespace ostrel::channel::cli
