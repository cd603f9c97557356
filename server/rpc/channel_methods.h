#pragma once

// The "channel." methods: list, get, health, enable, disable, remove and
// test_send over the stored accounts and the running adapters, the token
// probes of Slack and Telegram, the Telegram webhook status, Slack's channel
// listing, and the two add methods, which verify a bot token with the
// platform before they store the account.
//
// After every stored change the handler calls OnAccountChanged with the
// account id and waits for it; the server's callback starts, stops or
// removes the account's adapter. Validation failures answer before anything
// is read or written. No result or error carries a bot token or signing
// secret: results hold AccountInfo, which has no credential fields, and the
// platform clients' error texts hold neither.
//
// The handler keeps no state; it borrows the store and the registry (and the
// bus, which may be null), which must outlive it. Safe from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/channel/account.h"
#include "server/channel/registry.h"
#include "server/channel/slack/api/client.h"
#include "server/channel/telegram/api/client.h"
#include "server/events/catalogue.h"
#include "server/rpc/family.h"

namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::rpc {

// Called after an account was added, enabled, disabled or removed.
using AccountChanged = std::function<void(const Context& ctx, const std::string& account_id)>;

class ChannelHandler final : public MethodFamily {
 public:
  struct Deps {
    channel::AccountStore& accounts;
    channel::Registry& registry;
    events::Bus* bus = nullptr;                 // may be null: nothing is published
    log::Logger log;
    AccountChanged on_account_changed;  // may be empty
    // The platform endpoints of the clients the probes and adds create.
    channel::slack::api::Client::Options slack_api;
    channel::telegram::api::Client::Options telegram_api;
  };

  explicit ChannelHandler(Deps deps) : d_(std::move(deps)) {}

  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  Reply List(const Context& ctx);
  Reply Get(const Context& ctx, std::string_view params);
  Reply Health(std::string_view params);
  Reply SetEnabled(const Context& ctx, std::string_view params, bool enabled);
  Reply Remove(const Context& ctx, std::string_view params);
  Reply TestSend(const Context& ctx, std::string_view params);
  Reply TelegramAdd(const Context& ctx, std::string_view params);
  Reply TelegramProbe(const Context& ctx, std::string_view params);
  Reply TelegramWebhookStatus(const Context& ctx, std::string_view params);
  Reply SlackProbe(const Context& ctx, std::string_view params);
  Reply SlackAdd(const Context& ctx, std::string_view params);
  Reply SlackChannels(const Context& ctx, std::string_view params);

  void Announce(events::EventType type, const std::string& account_id, std::string_view channel_type);
  void Changed(const Context& ctx, const std::string& account_id);

  const Deps d_;
};

// Whether `id` may name an account: a lower-case ASCII letter or digit, then
// two or more of those or ":", ".", "_", "-".
bool ValidAccountID(std::string_view id);

}  // namespace ostrel::rpc
