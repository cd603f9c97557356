/*
 * Records connection events and message traffic in atomic cells and reads them back as one
 * HealthStatus. Times are kept as nanosecond counts from the injected clock, with kUnset for one
 * never stamped, which Status turns into an empty optional. No mark lowers a counter or moves the
 * start time once it is set.
 */
#include "server/channel/health.h"

#include <utility>

namespace ostrel::channel {

HealthTracker::HealthTracker(const Clock& clock) : clock_(clock) {}

int64_t HealthTracker::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

std::optional<TimePoint> HealthTracker::ToTime(int64_t nanos) {
  if (nanos == kUnset) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

void HealthTracker::MarkConnected() {
  const int64_t now = NowNanos();
  connected_.store(true);
  last_conn_.store(now);
  int64_t unset = kUnset;
  // The swap happens only while the cell still holds kUnset, so a later connect keeps the first
  // start. A failed swap overwrites `unset`, hence the local copy.
  start_time_.compare_exchange_strong(unset, now);
}

void HealthTracker::MarkDisconnected(const std::optional<Error>& err) {
  connected_.store(false);
  last_disc_.store(NowNanos());
  if (err) {
    last_err_.store(std::make_shared<const Error>(*err));
    err_count_.fetch_add(1);
  } else {
    last_err_.store(nullptr);
  }
}

void HealthTracker::MarkReconnect() { reconnects_.fetch_add(1); }

void HealthTracker::MarkMessageReceived() {
  msg_recv_.fetch_add(1);
  last_msg_.store(NowNanos());
}

void HealthTracker::MarkMessageSent() { msg_sent_.fetch_add(1); }

void HealthTracker::MarkError(const std::optional<Error>& err) {
  err_count_.fetch_add(1);
  if (err) last_err_.store(std::make_shared<const Error>(*err));
}

HealthStatus HealthTracker::Status() const {
  HealthStatus s;
  s.connected = connected_.load();
  s.last_connected = ToTime(last_conn_.load());
  s.last_disconnect = ToTime(last_disc_.load());
  s.last_message = ToTime(last_msg_.load());
  // The loaded pointer keeps this error alive, so both fields describe the same one even if a mark
  // replaces it meanwhile.
  if (std::shared_ptr<const Error> err = last_err_.load()) {
    s.last_error = *err;
    s.last_error_str = err->message();
  }
  s.reconnect_count = reconnects_.load();
  ChannelStats stats;
  stats.messages_received = msg_recv_.load();
  stats.messages_sent = msg_sent_.load();
  stats.errors_total = err_count_.load();
  stats.reconnections = s.reconnect_count;
  if (int64_t start = start_time_.load(); start != kUnset) {
    stats.uptime_seconds = static_cast<double>(NowNanos() - start) / 1e9;
  }
  s.stats = stats;
  return s;
}

}  // namespace ostrel::channel
