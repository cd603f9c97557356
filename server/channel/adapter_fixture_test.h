#pragma once

// A fixture for the adapters' own tests: the adapter a test made, started on
// a thread of its own (Start returns only once the adapter stops, as the
// registry runs it), the channel events it publishes on the fixture's bus,
// and an inbox of the envelopes it hands on. A subclass adds the platform's
// fake and builds the adapter; its SetUp calls this one's first.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/channel/channel.h"
#include "server/channel/mem_accounts_test.h"
#include "server/events/bus.h"
#include "testing/eventually.h"

namespace ostrel::channel::testing {

template <typename AdapterT>
class AdapterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = bus_.Subscribe({events::kChannelConnected, events::kChannelDisconnected, events::kChannelError});
    announced_ = bus_.Subscribe({events::kChannelConnected});
  }
  // Stops the adapter and destroys it, before what the subclass gave it.
  void TearDown() override {
    StopAdapter();
    adapter_.reset();
  }

  // Starts `adapter_` on a thread and waits until it is connected and has
  // said so: its health turns connected first, then it stores the state and
  // publishes the event, so a test that looks at either waits for the last.
  // Without a `handler` the envelopes go to inbox_.
  void StartAdapter(std::unique_ptr<AdapterT> adapter, EnvelopeHandler handler = {}) {
    adapter_ = std::move(adapter);
    if (!handler) handler = inbox_.Handler();
    runner_ = std::jthread([this, handler] { start_result_ = adapter_->Start(ctx_, handler); });
    ASSERT_TRUE(::ostrel::testing::Eventually([&] { return adapter_->Health().connected; }));
    auto [wait, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
    ASSERT_TRUE(announced_->Receive(wait).has_value()) << "the adapter never published that it connected";
  }
  void StopAdapter() {
    if (adapter_) (void)adapter_->Stop(ctx_);
    if (runner_.joinable()) runner_.join();
  }
  // The channel events published since the last call: "<type>", or
  // "<type>: <error>" for one that carries an error.
  std::vector<std::string> EventStates() {
    std::vector<std::string> out;
    while (std::optional<events::Event> e = sub_->TryReceive()) {
      const auto& p = std::get<events::ChannelEventPayload>(e->payload);
      out.push_back(std::string(e->type.value()) + (p.error.empty() ? "" : ": " + p.error));
    }
    return out;
  }

  Context ctx_ = Context::Background();
  events::Bus bus_;
  std::optional<events::Subscription> sub_;
  std::optional<events::Subscription> announced_;  // only StartAdapter reads it
  Inbox inbox_;
  std::unique_ptr<AdapterT> adapter_;
  Status start_result_ = OkStatus();
  std::jthread runner_;
};

}  // namespace ostrel::channel::testing
