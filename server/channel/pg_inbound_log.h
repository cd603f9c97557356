#pragma once

// PgInboundLog is the InboundLog in the table channel_inbound. Each row is
// one update of one channel account, keyed by the platform's id; the server
// that stored or took over an update writes its run owner instance on it
// (see db::runstore::RunStore::instance()), and a row is taken over only
// when that owner holds no owner lock any more (SQL run_owner_alive).
// Whenever a channel's updates are taken over, after the take-over, the
// answered rows older than the retention are dropped (platforms deliver an
// update again for hours at most), and the unanswered ones only once they
// are kUnansweredRetentionFactor times as old and no live server holds them
// (their account was removed, or the server was off that long), with a
// warning that counts them.
//
// Holds only the pool; safe from any thread. Errors read
// "inbound <operation> <channel>: <cause>".

#include <chrono>
#include <cstdint>

#include "server/channel/inbound.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::channel {

// How many retentions an unanswered update outlives an answered one.
inline constexpr int kUnansweredRetentionFactor = 4;

struct InboundLogOptions {
  // How long an answered update is kept; an unanswered one is kept
  // kUnansweredRetentionFactor times as long.
  std::chrono::nanoseconds retention = std::chrono::hours(24 * 30);
};

class PgInboundLog final : public InboundLog {
 public:
  // `pool` must outlive the log; `instance` is the owner written on the rows
  // this server stores; unanswered updates dropped are logged to `logger`.
  PgInboundLog(db::Pool& pool, int32_t instance, InboundLogOptions options = {},
               log::Logger logger = log::ForComponent("channel"));
  PgInboundLog(const PgInboundLog&) = delete;
  PgInboundLog& operator=(const PgInboundLog&) = delete;

  // InboundLog
  [[nodiscard]] Result<bool> Record(const Context& ctx, std::string_view channel, std::string_view update_id,
                                    std::string_view body) override;
  [[nodiscard]] Status Forget(const Context& ctx, std::string_view channel, std::string_view update_id) override;
  [[nodiscard]] Status Release(const Context& ctx, std::string_view channel, std::string_view update_id) override;
  [[nodiscard]] Status Settle(const Context& ctx, std::string_view channel, std::string_view update_id) override;
  [[nodiscard]] Result<std::vector<InboundUpdate>> TakeOver(const Context& ctx, std::string_view channel) override;

 private:
  db::Pool& pool_;
  const int32_t instance_;
  const InboundLogOptions options_;
  const log::Logger log_;
};

}  // namespace ostrel::channel
