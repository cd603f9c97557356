#pragma once

// Adapter is the web UI's channel "web": a stub channel (StubAdapter) with
// no rich text format.

#include <memory>
#include <string_view>
#include <utility>

#include "lib/runtime/clock.h"
#include "server/channel/health.h"
#include "server/channel/stub.h"

namespace ostrel::channel::web {

inline constexpr std::string_view kName = "web";

class Adapter final : public StubAdapter {
 public:
  // `health` is the adapter's tracker (its creator marks it connected);
  // `clock` stamps receipts and must outlive the adapter.
  explicit Adapter(std::unique_ptr<HealthTracker> health, const Clock& clock = RealClock())
      : StubAdapter(kName, "", std::move(health), clock) {}
};

}  // namespace ostrel::channel::web
