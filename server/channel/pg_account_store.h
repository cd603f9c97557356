#pragma once

// PostgresAccountStore keeps the channel accounts in the table
// channel_accounts and tells the rest of the server when one changes. The
// bot token and the webhook secret are stored only encrypted, with the
// configuration Encryptor ("enc:v1:..."): without an encryptor a non-empty
// credential cannot be written, and stored texts are read back unchanged. A
// plain value stored by an earlier version reads back as it is and is
// encrypted at the account's next Update.
//
// The store runs one background thread that keeps a connection of its own in
// LISTEN on channel_account_changed (which the table's trigger raises for
// every insert, update or delete, the adapters' own state writes included)
// and runs the change callbacks, in registration order, with each
// notification's account id. A lost connection is retried after 1 s, then
// 2, 4, 8, 16 and 30 s, never resetting. Notifications sent meanwhile are
// lost. A callback that throws is logged ("OnChange callback panicked") and
// the next one runs; a callback that blocks holds up every later
// notification.
//
// Every operation is one statement on a pooled connection; failures are
// wrapped as "account <operation> \"<id>\": <cause>". Safe from any thread.
// The pool and the encryptor must outlive the store; destroying the store
// stops the listening thread and waits for it.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/channel/account.h"
#include "server/db/listen_loop.h"

namespace ostrel::config {
class Encryptor;
}  // namespace ostrel::config
namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::channel {

struct AccountStoreOptions {
  db::ListenLoopOptions listen;
};

class PostgresAccountStore final : public AccountStore {
 public:
  // Use NewPostgresAccountStore.
  PostgresAccountStore(db::Pool& pool, const config::Encryptor* encryptor, log::Logger logger,
                       AccountStoreOptions options);
  PostgresAccountStore(const PostgresAccountStore&) = delete;
  PostgresAccountStore& operator=(const PostgresAccountStore&) = delete;
  // Close(), then waits for the listening thread.
  ~PostgresAccountStore() override;

  // AccountStore
  void Close() override;
  [[nodiscard]] Status Create(const Context& ctx, const Account& account) override;
  [[nodiscard]] Status Delete(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Status FlushStats(const Context& ctx, std::string_view id, int64_t received, int64_t sent,
                                  int64_t errors) override;
  [[nodiscard]] Result<std::optional<Account>> Get(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<std::vector<Account>> List(const Context& ctx) override;
  [[nodiscard]] Result<std::vector<Account>> ListByType(const Context& ctx,
                                                        std::string_view channel_type) override;
  void OnChange(AccountChangeCallback callback) override;
  [[nodiscard]] Result<bool> SetDefaultRecipient(const Context& ctx, std::string_view id,
                                                 std::string_view recipient) override;
  [[nodiscard]] Status Update(const Context& ctx, const Account& account) override;
  [[nodiscard]] Status SetWebhookSecret(const Context& ctx, std::string_view id, std::string_view secret) override;
  [[nodiscard]] Status UpdateState(const Context& ctx, std::string_view id, std::string_view state,
                                   std::string_view message) override;

 private:
  [[nodiscard]] Result<std::string> Seal(std::string_view plain) const;
  [[nodiscard]] Result<std::string> Open(std::string_view stored) const;
  // Every account, or those of one type, decrypted as the list operations do.
  [[nodiscard]] Result<std::vector<Account>> ListAccounts(const Context& ctx,
                                                          const std::optional<std::string>& channel_type,
                                                          std::string_view what);
  void RunCallbacks(const std::string& account_id);

  db::Pool& pool_;
  const config::Encryptor* const encryptor_;
  const log::Logger log_;
  const AccountStoreOptions options_;

  mutable std::shared_mutex callbacks_mu_;
  std::vector<AccountChangeCallback> callbacks_;  // guarded by callbacks_mu_

  Context listen_ctx_ = Context::Background();
  CancelFunc cancel_listen_;
  std::jthread listener_;  // last: started after everything it uses
};

// The store, with its listening thread started under a context of its own
// that only Close (or destruction) ends. Without an encryptor it logs that
// channel credentials cannot be stored.
std::unique_ptr<PostgresAccountStore> NewPostgresAccountStore(db::Pool& pool,
                                                              const config::Encryptor* encryptor,
                                                              log::Logger logger,
                                                              AccountStoreOptions options = {});

}  // namespace ostrel::channel
