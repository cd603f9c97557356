#pragma once

// OutageLog keeps a failure that repeats for as long as the database is away
// (a background loop's connect or poll, every second or so) to a few lines:
// the first failure at the level the caller chose, the repeats at debug
// level, and the first success after them once at info level. Safe from any
// thread; several workers of one loop may share one.
//
//   db::OutageLog refills{logger, log::Level::kWarn};
//   if (!opened) refills.Failed("Could not open a pooled connection", {{"error", opened.error()}});
//   else refills.Recovered("Pooled connections open again");

#include <atomic>
#include <string_view>

#include "lib/runtime/log.h"

namespace ostrel::db {

class OutageLog {
 public:
  // `logger` is copied; `level` is that of the first failure of an outage.
  OutageLog(log::Logger logger, log::Level level) : logger_(std::move(logger)), level_(level) {}
  OutageLog(const OutageLog&) = delete;
  OutageLog& operator=(const OutageLog&) = delete;

  // A failure: logged at the chosen level when it begins an outage, at debug
  // level while one lasts.
  void Failed(std::string_view message, log::Fields fields = {}) {
    const bool already = failing_.exchange(true);
    logger_.Log(already ? log::Level::kDebug : level_, message, std::move(fields));
  }
  // A success: `message` at info level when it ends an outage, nothing
  // otherwise.
  void Recovered(std::string_view message) {
    if (failing_.exchange(false)) logger_.Info(message);
  }

 private:
  const log::Logger logger_;
  const log::Level level_;
  std::atomic<bool> failing_{false};
};

}  // namespace ostrel::db
