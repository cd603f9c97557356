/*
 * Adds up connected and disconnected time from instants the caller supplies. Closed periods go
 * into running totals, while an open one is kept as its start and added only when a snapshot is
 * taken. Created at 0 s, connected at 5, disconnected at 12 and read at 20, it reports 7 s
 * connected, 13 s disconnected and one connection.
 */
#include "desktop/src/relay/uptime.h"

#include "desktop/src/utils/json_time.h"

namespace ostrel::desktop::relay {
namespace {

uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A negative span becomes 0 here, as the unsigned cast would otherwise turn it into a huge
  // number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

void UptimeTracker::on_connected(TimePoint now, std::chrono::system_clock::time_point utc_now) {
  if (disconnected_at_) {
    disconnected_total_ += now - *disconnected_at_;
    disconnected_at_.reset();
  }
  connected_at_ = now;
  auto since = utils::json_time::serialize(utc_now);
  connected_since_ = since ? *since : utils::json_time::now();
  ++connections_;
}

void UptimeTracker::on_disconnected(TimePoint now) {
  // A repeated call stops here, so the start of the running disconnected period is kept.
  if (!connected_at_) return;
  connected_total_ += now - *connected_at_;
  connected_at_.reset();
  connected_since_.reset();
  disconnected_at_ = now;
}

UptimeInfo UptimeTracker::to_info(TimePoint now) const {
  UptimeInfo info;
  info.connected_since = connected_since_;
  // The sum is taken before rounding down, so fractions carry over: 1.6 s and 1.6 s give 3, not 2.
  info.total_connected_secs = whole_seconds(connected_total_ + (connected_at_ ? now - *connected_at_ : TimePoint::duration{}));
  info.total_disconnected_secs =
      whole_seconds(disconnected_total_ + (disconnected_at_ ? now - *disconnected_at_ : TimePoint::duration{}));
  info.connection_count = connections_;
  return info;
}

}  // namespace ostrel::desktop::relay
