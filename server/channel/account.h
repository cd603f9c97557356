#pragma once

// A channel account is one bot on one messaging platform (a Slack bot in one
// workspace, one Telegram bot): a row of the table channel_accounts, with the
// bot's identity, its credentials, per-account settings, operational state
// and counters. Its id is the channel type, a colon and a name chosen by the
// administrator ("telegram:main"); the same string names the running adapter
// in the channel registry and is the payload of the notification
// channel_account_changed that every change of the row raises.
//
// `AccountStore` is what the server's components need of the stored
// accounts; PostgresAccountStore (pg_account_store.h) implements it. Records
// are plain values; implementations are safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/channel/channel.h"

namespace ostrel::channel {

// The states an account's adapter writes (the table also allows "disabled",
// which nothing writes).
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateDisabled = "disabled";

// The notification every insert, update or delete of an account raises, with
// the account id as payload.
inline constexpr std::string_view kAccountChangedChannel = "channel_account_changed";

// One account in memory. The credentials are held decrypted and are never
// part of any JSON form.
struct Account {
  std::string id;
  std::string channel_type;
  std::string display_name;
  bool enabled = true;
  std::string platform_id;
  std::string platform_name;
  std::string bot_token;
  std::string webhook_secret;
  std::string settings;  // raw JSON object text; empty reads as {}
  std::string state{kStateDisconnected};
  std::optional<TimePoint> last_connected;
  std::optional<TimePoint> last_disconnect;
  std::string last_error;
  std::optional<TimePoint> last_error_at;
  std::string runtime_data;  // raw JSON text
  std::string default_recipient;
  int64_t messages_in = 0;
  int64_t messages_out = 0;
  int64_t errors_total = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  // Set only by the list operations, when a credential failed to decrypt
  // ("decrypt token: ..." or "decrypt secret: ..."); the credential is then
  // empty.
  std::string credential_error;
};

struct AccountStats {
  int64_t messages_in = 0;
  int64_t messages_out = 0;
  int64_t errors_total = 0;
};

// The view of an account that the API returns: no credentials, no runtime
// data, no default recipient.
struct AccountInfo {
  std::string id;
  std::string channel_type;
  std::string display_name;
  bool enabled = false;
  std::string platform_id;
  std::string platform_name;
  std::string state;
  std::optional<TimePoint> last_connected;
  std::string last_error;
  std::string settings;  // raw JSON; left out when empty
  AccountStats stats;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::string credential_error;
};

AccountInfo ToInfo(const Account& account);

// {"id", "channel_type", "display_name", "enabled", "platform_id",
// "platform_name", "state", "last_connected" (left out when absent),
// "last_error" (left out when empty), "settings" (raw, left out when empty),
// "stats" {"messages_in", "messages_out", "errors_total"}, "created_at",
// "updated_at", "credential_error" (left out when empty)}.
nlohmann::ordered_json ToJson(const AccountInfo& info);

// Called with the id of an account that changed.
using AccountChangeCallback = std::function<void(const std::string& account_id)>;

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Ends the store's background work; returns at once.
  virtual void Close() = 0;
  // Inserts `account` (credentials encrypted); a taken id is an error. The
  // record passed in is not changed.
  [[nodiscard]] virtual Status Create(const Context& ctx, const Account& account) = 0;
  // Deleting an id that does not exist succeeds.
  [[nodiscard]] virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  // Adds the deltas to the stored counters.
  [[nodiscard]] virtual Status FlushStats(const Context& ctx, std::string_view id, int64_t received,
                                          int64_t sent, int64_t errors) = 0;
  // The account, or nullopt when there is none (not an error). A credential
  // that does not decrypt fails the call.
  [[nodiscard]] virtual Result<std::optional<Account>> Get(const Context& ctx,
                                                           std::string_view id) = 0;
  // Every account, oldest first; undecryptable credentials are left empty and
  // reported in `credential_error`.
  [[nodiscard]] virtual Result<std::vector<Account>> List(const Context& ctx) = 0;
  // As List, for one channel type.
  [[nodiscard]] virtual Result<std::vector<Account>> ListByType(const Context& ctx,
                                                                std::string_view channel_type) = 0;
  // Appends a callback run with the id of every changed account; callbacks
  // are never removed.
  virtual void OnChange(AccountChangeCallback callback) = 0;
  // Stores `recipient` as the account's default recipient only while it has
  // none; true when it did. An empty recipient is false at once.
  [[nodiscard]] virtual Result<bool> SetDefaultRecipient(const Context& ctx, std::string_view id,
                                                         std::string_view recipient) = 0;
  // Writes the account's editable fields (not its type, last-event columns
  // or counters). An id that does not exist changes nothing and succeeds.
  [[nodiscard]] virtual Status Update(const Context& ctx, const Account& account) = 0;
  // Writes the webhook secret alone, so that a change of the other fields
  // made meanwhile (a disable) stays. An id that does not exist changes
  // nothing and succeeds.
  [[nodiscard]] virtual Status SetWebhookSecret(const Context& ctx, std::string_view id, std::string_view secret) = 0;
  // Writes the state: "connected" also stamps last_connected and clears the
  // last error; "error" stores `message` with its time; "disconnected"
  // stamps last_disconnect; any other state is written alone.
  [[nodiscard]] virtual Status UpdateState(const Context& ctx, std::string_view id,
                                           std::string_view state, std::string_view message) = 0;
};

}  // namespace ostrel::channel
