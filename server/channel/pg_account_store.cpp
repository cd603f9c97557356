/*
 * Keeps channel accounts in the channel_accounts table, sealing the bot token and webhook secret
 * before a write and opening them after a read. Statements run through db::ExecOne with a label
 * naming the operation, and their failures go back to the caller. Beside this, a listener thread
 * started by the constructor waits for notifications on kAccountChangedChannel and passes each
 * payload, an account id, to the callbacks registered with OnChange. Close tells that thread to
 * stop; the destructor also waits for it.
 */
#include "server/channel/pg_account_store.h"

#include <exception>
#include <pqxx/pqxx>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "server/config/encryptor.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::channel {
namespace {

constexpr std::string_view kNoEncryptor = "no encryptor configured";

// The 21 columns in the record's order, times as epoch microseconds.
constexpr const char* kSelectAccounts =
    "SELECT id, channel_type, display_name, enabled, platform_id, platform_name, bot_token_enc, "
    "webhook_secret, settings::text, state, " OSTREL_DB_EPOCH_US("last_connected") ", " OSTREL_DB_EPOCH_US(
        "last_disconnect") ", last_error, " OSTREL_DB_EPOCH_US("last_error_at") ", runtime_data::text, "
                           "default_recipient, messages_in, messages_out, errors_total, " OSTREL_DB_EPOCH_US(
                               "created_at") ", " OSTREL_DB_EPOCH_US("updated_at") " FROM channel_accounts";

// The null check has to come first, since pqxx throws when a NULL is converted to a plain integer.
std::optional<TimePoint> OptionalTime(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return db::FromMicros(f.as<int64_t>());
}

// The row with its credentials still as stored.
Account ScanRow(const pqxx::row& r) {
  // Fields are read by position, so the column list of kSelectAccounts and these indexes must
  // change together. Only columns 10, 11 and 13 may be NULL; a NULL in another one makes as<>
  // throw.
  Account a;
  a.id = r[0].as<std::string>();
  a.channel_type = r[1].as<std::string>();
  a.display_name = r[2].as<std::string>();
  a.enabled = r[3].as<bool>();
  a.platform_id = r[4].as<std::string>();
  a.platform_name = r[5].as<std::string>();
  a.bot_token = r[6].as<std::string>();
  a.webhook_secret = r[7].as<std::string>();
  a.settings = r[8].as<std::string>();
  a.state = r[9].as<std::string>();
  a.last_connected = OptionalTime(r[10]);
  a.last_disconnect = OptionalTime(r[11]);
  a.last_error = r[12].as<std::string>();
  a.last_error_at = OptionalTime(r[13]);
  a.runtime_data = r[14].as<std::string>();
  a.default_recipient = r[15].as<std::string>();
  a.messages_in = r[16].as<int64_t>();
  a.messages_out = r[17].as<int64_t>();
  a.errors_total = r[18].as<int64_t>();
  a.created_at = db::FromMicros(r[19].as<int64_t>());
  a.updated_at = db::FromMicros(r[20].as<int64_t>());
  return a;
}

// An empty string is not valid JSON, so the ::jsonb casts in Create and Update would reject it; an
// empty object is stored instead.
std::string ObjectOrEmpty(const std::string& json) { return json.empty() ? "{}" : json; }

}  // namespace

PostgresAccountStore::PostgresAccountStore(db::Pool& pool, const config::Encryptor* encryptor,
                                           log::Logger logger, AccountStoreOptions options)
    : pool_(pool),
      encryptor_(encryptor),
      log_(logger.Component("account-store")),
      options_(options) {
  // A missing encryptor does not stop the store: accounts with empty credentials can still be
  // written, and reads return the stored text unchanged.
  if (encryptor_ == nullptr) {
    log_.Warn("No config encryptor: channel credentials cannot be stored");
  }
  // Must be set before the thread starts, because the loop reads listen_ctx_ from the other
  // thread. It derives from the background context, so no caller's context ends the listening.
  std::tie(listen_ctx_, cancel_listen_) = WithCancel(Context::Background());
  listener_ = std::jthread([this] {
    db::RunListenLoop(listen_ctx_, pool_, kAccountChangedChannel, options_.listen,
                      db::ListenHandlers{.on_notification =
                                             [this](const db::Notification& n) {
                                               log_.Debug("Account change notification",
                                                          {{"account", n.payload}});
                                               RunCallbacks(n.payload);
                                             }},
                      log_);
  });
}

PostgresAccountStore::~PostgresAccountStore() {
  // Cancel first, or the join would wait for a loop that was never told to end. Joining here, in
  // the destructor's body, keeps the callbacks, their mutex and the logger alive until the thread
  // has finished with them.
  Close();
  if (listener_.joinable()) listener_.join();
}

// Only signals the listener and does not wait, so a callback may still be running when this
// returns. The pool is left untouched.
void PostgresAccountStore::Close() { cancel_listen_(); }

Result<std::string> PostgresAccountStore::Seal(std::string_view plain) const {
  // An empty credential stays empty, so an account without one can be saved even when there is no
  // encryptor. A non-empty one without an encryptor fails here, before any statement runs.
  if (plain.empty()) return std::string();
  if (encryptor_ == nullptr) return Fail(Error(std::string(kNoEncryptor)));
  return encryptor_->Encrypt(plain);
}

Result<std::string> PostgresAccountStore::Open(std::string_view stored) const {
  // Without an encryptor the stored text comes back as it is, with no error. With one, a failed
  // decryption is returned, and the callers differ: Get fails as a whole, while ListAccounts notes
  // it on the account and goes on.
  if (stored.empty() || encryptor_ == nullptr) return std::string(stored);
  return encryptor_->Decrypt(stored);
}

Status PostgresAccountStore::Create(const Context& ctx, const Account& account) {
  // Both credentials are sealed before the insert, so a failure here leaves no row behind. The
  // counters and timestamps are not in the column list and take the table's defaults.
  Result<std::string> token = Seal(account.bot_token);
  if (!token) return Fail(Wrap(token.error(), "account create: encrypt token"));
  Result<std::string> secret = Seal(account.webhook_secret);
  if (!secret) return Fail(Wrap(secret.error(), "account create: encrypt secret"));
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_,
      "INSERT INTO channel_accounts (id, channel_type, display_name, enabled, platform_id, platform_name, "
      "bot_token_enc, webhook_secret, settings, state, runtime_data, default_recipient) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10, $11::jsonb, $12)",
      pqxx::params{account.id, account.channel_type, account.display_name, account.enabled,
                   account.platform_id, account.platform_name, *token, *secret,
                   ObjectOrEmpty(account.settings), account.state, ObjectOrEmpty(account.runtime_data),
                   account.default_recipient},
      "account create " + Quote(account.id));
  if (!r) return Fail(r.error());
  return OkStatus();
}

Status PostgresAccountStore::Delete(const Context& ctx, std::string_view id) {
  Result<pqxx::result> r = db::ExecOne(ctx, pool_, "DELETE FROM channel_accounts WHERE id = $1",
                                       pqxx::params{id}, "account delete " + Quote(id));
  // The number of deleted rows is not looked at, so an id without a row is not reported.
  if (!r) return Fail(r.error());
  return OkStatus();
}

Status PostgresAccountStore::FlushStats(const Context& ctx, std::string_view id, int64_t received, int64_t sent,
                                        int64_t errors) {
  // The arguments are increments, not totals: with messages_in at 100, a `received` of 5 makes it
  // 105. Adding inside the statement lets concurrent flushes sum up instead of overwriting each
  // other. updated_at is not set here.
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_,
      "UPDATE channel_accounts SET messages_in = messages_in + $2, messages_out = messages_out + $3, "
      "errors_total = errors_total + $4 WHERE id = $1",
      pqxx::params{id, received, sent, errors}, "account flush stats " + Quote(id));
  if (!r) return Fail(r.error());
  return OkStatus();
}

Result<std::optional<Account>> PostgresAccountStore::Get(const Context& ctx, std::string_view id) {
  const std::string what = "account get " + Quote(id);
  Result<pqxx::result> rows =
      db::ExecOne(ctx, pool_, std::string(kSelectAccounts) + " WHERE id = $1", pqxx::params{id}, what);
  if (!rows) return Fail(rows.error());
  Result<std::optional<Account>> found = db::ScanFirst<Account>(*rows, ScanRow, what);
  if (!found) return Fail(found.error());
  // An unknown id is a success with an empty optional, not an error.
  if (!found->has_value()) return std::optional<Account>();
  // A reference into `found`, so the opened credentials assigned below are part of what is
  // returned.
  Account& a = **found;
  Result<std::string> token = Open(a.bot_token);
  if (!token) return Fail(Wrap(Wrap(token.error(), "account " + Quote(id) + ": decrypt token"), what));
  Result<std::string> secret = Open(a.webhook_secret);
  if (!secret) return Fail(Wrap(Wrap(secret.error(), "account " + Quote(id) + ": decrypt secret"), what));
  a.bot_token = std::move(*token);
  a.webhook_secret = std::move(*secret);
  return found;
}

Result<std::vector<Account>> PostgresAccountStore::ListAccounts(const Context& ctx,
                                                                const std::optional<std::string>& channel_type,
                                                                std::string_view what) {
  // Without a channel type every account is selected. Both forms return the oldest account first.
  Result<pqxx::result> rows =
      channel_type ? db::ExecOne(ctx, pool_, std::string(kSelectAccounts) + " WHERE channel_type = $1 ORDER BY created_at",
                                 pqxx::params{*channel_type}, what)
                   : db::ExecOne(ctx, pool_, std::string(kSelectAccounts) + " ORDER BY created_at",
                                 pqxx::params{}, what);
  if (!rows) return Fail(rows.error());
  Result<std::vector<Account>> accounts = db::ScanRows<Account>(*rows, ScanRow);
  if (!accounts) return Fail(accounts.error());
  // A credential that cannot be opened spoils only its own account: the row stays in the list with
  // credential_error set, so one bad row does not hide the others.
  for (Account& a : *accounts) {
    Result<std::string> token = Open(a.bot_token);
    Result<std::string> secret = Open(a.webhook_secret);
    // The token's failure is reported when both fail.
    if (!secret) {
      a.credential_error = "decrypt secret: " + secret.error().message();
      // Cleared so that the caller does not take the sealed text for the secret itself.
      a.webhook_secret.clear();
    } else {
      a.webhook_secret = std::move(*secret);
    }
    if (!token) {
      a.credential_error = "decrypt token: " + token.error().message();
      a.bot_token.clear();
    } else {
      a.bot_token = std::move(*token);
    }
    if (!a.credential_error.empty()) {
      log_.Warn("Account has undecryptable credentials (key rotation?)",
                {{"account", a.id}, {"error", a.credential_error}});
    }
  }
  return accounts;
}

Result<std::vector<Account>> PostgresAccountStore::List(const Context& ctx) {
  return ListAccounts(ctx, std::nullopt, "account list");
}

Result<std::vector<Account>> PostgresAccountStore::ListByType(const Context& ctx, std::string_view channel_type) {
  return ListAccounts(ctx, std::string(channel_type), "account list by type");
}

void PostgresAccountStore::OnChange(AccountChangeCallback callback) {
  // Exclusive, against the shared lock in RunCallbacks. Callbacks are only appended and can run
  // until the listener has stopped, so whatever one captures must live that long. A notification
  // handled before the registration does not reach it.
  std::unique_lock lock{callbacks_mu_};
  callbacks_.push_back(std::move(callback));
}

Result<bool> PostgresAccountStore::SetDefaultRecipient(const Context& ctx, std::string_view id,
                                                       std::string_view recipient) {
  // An empty recipient would match a row whose recipient is still empty and report true although
  // nothing was set.
  if (recipient.empty()) return false;
  // The test for an empty recipient and the write are one statement, so the first of two
  // concurrent callers wins: it changes 1 row and gets true, the other then matches 0 rows and
  // gets false. An unknown id gives false too.
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_,
      "UPDATE channel_accounts SET default_recipient = $2, updated_at = now() "
      "WHERE id = $1 AND default_recipient = ''",
      pqxx::params{id, recipient}, "account set default recipient " + Quote(id));
  if (!r) return Fail(r.error());
  return r->affected_rows() > 0;
}

Status PostgresAccountStore::Update(const Context& ctx, const Account& account) {
  // Update writes both credentials as `account` holds them, so an empty one replaces what was
  // stored. Start from an account whose credentials were opened, not from a listed one with
  // credential_error set.
  Result<std::string> token = Seal(account.bot_token);
  if (!token) return Fail(Wrap(token.error(), "account update: encrypt token"));
  Result<std::string> secret = Seal(account.webhook_secret);
  if (!secret) return Fail(Wrap(secret.error(), "account update: encrypt secret"));
  // The channel type, the counters and the connection and error times are not written, so changes
  // made to them in `account` are lost. The other columns are all replaced, and a stale copy
  // undoes newer values.
  Result<pqxx::result> r = db::ExecOne(
      ctx, pool_,
      "UPDATE channel_accounts SET display_name = $2, enabled = $3, platform_id = $4, platform_name = $5, "
      "bot_token_enc = $6, webhook_secret = $7, settings = $8::jsonb, state = $9, runtime_data = $10::jsonb, "
      "default_recipient = $11, updated_at = now() WHERE id = $1",
      pqxx::params{account.id, account.display_name, account.enabled, account.platform_id, account.platform_name,
                   *token, *secret, ObjectOrEmpty(account.settings), account.state,
                   ObjectOrEmpty(account.runtime_data), account.default_recipient},
      "account update " + Quote(account.id));
  if (!r) return Fail(r.error());
  return OkStatus();
}

Status PostgresAccountStore::SetWebhookSecret(const Context& ctx, std::string_view id, std::string_view secret) {
  // Writes the secret alone, so unlike Update it cannot overwrite another writer's change to the
  // rest of the row.
  Result<std::string> sealed = Seal(std::string(secret));
  if (!sealed) return Fail(Wrap(sealed.error(), "account update: encrypt secret"));
  Result<pqxx::result> r =
      db::ExecOne(ctx, pool_, "UPDATE channel_accounts SET webhook_secret = $2, updated_at = now() WHERE id = $1",
                  pqxx::params{id, *sealed}, "account set webhook secret " + Quote(id));
  if (!r) return Fail(r.error());
  return OkStatus();
}

Status PostgresAccountStore::UpdateState(const Context& ctx, std::string_view id, std::string_view state,
                                         std::string_view message) {
  const std::string what = "account update state " + Quote(id);
  // Each state stamps its own columns, and the lambda lets the four statements share one error
  // check. None of them touches updated_at.
  Result<pqxx::result> r = [&] {
    // Connecting wipes the last error and its time but keeps last_disconnect.
    if (state == kStateConnected) {
      return db::ExecOne(ctx, pool_,
                         "UPDATE channel_accounts SET state = $2, last_connected = now(), last_error = '', "
                         "last_error_at = NULL WHERE id = $1",
                         pqxx::params{id, state}, what);
    }
    // The only state that stores `message`; the others ignore it.
    if (state == kStateError) {
      return db::ExecOne(ctx, pool_,
                         "UPDATE channel_accounts SET state = $2, last_error = $3, last_error_at = now() "
                         "WHERE id = $1",
                         pqxx::params{id, state, message}, what);
    }
    // The last error stays, so it can still be read after the disconnect.
    if (state == kStateDisconnected) {
      return db::ExecOne(ctx, pool_,
                         "UPDATE channel_accounts SET state = $2, last_disconnect = now() WHERE id = $1",
                         pqxx::params{id, state}, what);
    }
    return db::ExecOne(ctx, pool_, "UPDATE channel_accounts SET state = $2 WHERE id = $1",
                       pqxx::params{id, state}, what);
  }();
  if (!r) return Fail(r.error());
  return OkStatus();
}

void PostgresAccountStore::RunCallbacks(const std::string& account_id) {
  // The callbacks run from a copy, with the lock released, so one may call OnChange itself without
  // deadlocking on callbacks_mu_. A callback added during this loop is first run for the next
  // notification.
  std::vector<AccountChangeCallback> copy;
  {
    std::shared_lock lock{callbacks_mu_};
    copy = callbacks_;
  }
  for (const AccountChangeCallback& cb : copy) {
    // Guard turns a throwing callback into a failed status, so the remaining callbacks still run
    // and the listener thread survives.
    if (Status s = Guard([&] { cb(account_id); }); !s) {
      log_.Error("OnChange callback panicked", {{"panic", s.error()}, {"account", account_id}});
    }
  }
}

std::unique_ptr<PostgresAccountStore> NewPostgresAccountStore(db::Pool& pool, const config::Encryptor* encryptor,
                                                              log::Logger logger, AccountStoreOptions options) {
  // The listener is already started when this returns. The store only borrows `pool` and
  // `encryptor`, so both must outlive it.
  return std::make_unique<PostgresAccountStore>(pool, encryptor, std::move(logger), options);
}

}  // namespace ostrel::channel
