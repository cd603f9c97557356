/*
 * Drives HealthTracker with a fake clock, so the expected stamps and uptime follow from the
 * Advance calls alone. The cases cover an untouched tracker, uptime across a reconnect, and how
 * errors and counters build up.
 */
#include "server/channel/health.h"

#include <chrono>

#include <gtest/gtest.h>

#include "lib/runtime/json.h"
#include "testing/fake_clock.h"

namespace ostrel::channel {
namespace {

using std::chrono::seconds;

TEST(HealthTrackerTest, FreshTrackerReportsNothing) {
  testing::FakeClock clock;
  HealthTracker t(clock);
  HealthStatus s = t.Status();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.last_connected || s.last_disconnect || s.last_message || s.last_error);
  ASSERT_TRUE(s.stats.has_value());
  EXPECT_EQ(*s.stats, ChannelStats{});
  // Times and errors that were never set are left out of the JSON, while the zero counters are
  // still written.
  EXPECT_EQ(json::MarshalOrdered(ToJson(s)),
            R"({"connected":false,"stats":{"messages_received":0,"messages_sent":0,)"
            R"("errors_total":0,"reconnections":0,"uptime_seconds":0}})");
}

TEST(HealthTrackerTest, UptimeCountsFromFirstConnect) {
  testing::FakeClock clock;
  HealthTracker t(clock);
  const auto first = clock.Now();
  t.MarkConnected();
  clock.Advance(seconds(10));
  t.MarkDisconnected();
  clock.Advance(seconds(5));
  const auto second = clock.Now();
  t.MarkConnected();
  clock.Advance(seconds(1));
  HealthStatus s = t.Status();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.last_connected, second);
  EXPECT_EQ(s.last_disconnect, first + seconds(10));
  // 10 s connected, 5 s disconnected and 1 s connected again make 16: the gap counts, and the
  // second connect does not restart the uptime.
  EXPECT_DOUBLE_EQ(s.stats->uptime_seconds, 16.0);
}

TEST(HealthTrackerTest, ErrorsAndCounters) {
  testing::FakeClock clock;
  HealthTracker t(clock);
  t.MarkError(Error("send failed"));
  t.MarkError();  // counts, keeps the last error
  EXPECT_EQ(t.Status().last_error_str, "send failed");
  EXPECT_EQ(t.Status().stats->errors_total, 2);

  t.MarkDisconnected(Error("socket closed"));
  EXPECT_EQ(t.Status().last_error_str, "socket closed");
  // Two MarkError calls and one disconnect with an error make 3.
  EXPECT_EQ(t.Status().stats->errors_total, 3);
  t.MarkDisconnected();  // clears
  EXPECT_EQ(t.Status().last_error_str, "");
  EXPECT_FALSE(t.Status().last_error.has_value());

  clock.Advance(seconds(3));
  t.MarkMessageReceived();
  t.MarkMessageSent();
  t.MarkMessageSent();
  t.MarkReconnect();
  HealthStatus s = t.Status();
  // The clock has not moved since MarkMessageReceived, so its stamp equals the present time.
  EXPECT_EQ(s.last_message, clock.Now());
  EXPECT_EQ(s.stats->messages_received, 1);
  EXPECT_EQ(s.stats->messages_sent, 2);
  EXPECT_EQ(s.reconnect_count, 1);
  EXPECT_EQ(s.stats->reconnections, 1);
}

}  // namespace
}  // namespace ostrel::channel
