#include "server/config/pg_manager.h"

#include "server/config/store/pg_store.h"
#include "server/db/pool.h"

namespace ostrel::config {
namespace {

// The manager's view of the PostgreSQL store.
class PgConfigStore final : public ConfigStore {
 public:
  explicit PgConfigStore(db::Pool& pool) : store_(pool) {}

  // ConfigStore
  Result<std::vector<store::Definition>> ListDefinitions(const Context& ctx) override {
    return store_.ListDefinitions(ctx);
  }
  Result<std::vector<store::Value>> ListValues(const Context& ctx) override {
    return store_.ListValues(ctx);
  }
  Result<store::Definition> GetDefinition(const Context& ctx, std::string_view key) override {
    return store_.GetDefinition(ctx, key);
  }
  Result<int> SetValue(const Context& ctx, std::string_view key, std::string_view value,
                       std::string_view updated_by, std::string_view reason) override {
    return store_.SetValue(ctx, key, value, updated_by, reason);
  }
  Result<std::vector<store::ChangeRecord>> History(const Context& ctx, std::string_view key,
                                                   int limit) override {
    return store_.History(ctx, key, limit);
  }
  Result<store::ChangeRecord> HistoryVersion(const Context& ctx, std::string_view key,
                                             int version) override {
    return store_.HistoryVersion(ctx, key, version);
  }

 private:
  store::PgStore store_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(db::Pool& pool, const Encryptor* encryptor,
                                    log::Logger logger, PgManagerOptions options) {
  NotifierStarter start = [&pool, logger, notifier = options.notifier](
                              const Context& ctx,
                              std::function<void()> action) -> std::unique_ptr<Notifier> {
    return StartNotifier(ctx, pool, std::move(action), logger, notifier);
  };
  return std::make_unique<Manager>(std::make_unique<PgConfigStore>(pool), std::move(start),
                                   encryptor, std::move(logger), std::move(options.manager));
}

}  // namespace ostrel::config
