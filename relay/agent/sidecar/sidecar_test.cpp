/*
 * Checks the exact text of the event lines, the silence of an inactive emitter and the wholeness
 * of lines written from several threads. The fixture's writer collects lines in a vector and its
 * fake clock supplies the time, so everything but the time zone is fixed. The concurrency test
 * brings its own writer, which makes torn lines visible by appending one character at a time.
 */
#include "relay/agent/sidecar/sidecar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace ostrel::relay::sidecar {
namespace {

using ::testing::MatchesRegex;

class EmitterTest : public ::testing::Test {
 protected:
  Emitter::Writer Capture() {
    // The view points into a string local to Emit, so the line is copied before the call returns.
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
  ::ostrel::testing::FakeClock clock_{::ostrel::testing::FakeClock::kDefaultStart +
                                      std::chrono::nanoseconds(123456700)};
  std::vector<std::string> lines_;
};

TEST_F(EmitterTest, KeysInByteOrderWithTheFixedThree) {
  Emitter e(Capture(), true, clock_);
  e.Version(kProtocolVersion, kAgentVersion);
  // 1125000 microseconds are 1125 whole milliseconds for "delay_ms" and 1.125s in the text.
  e.Reconnect(2, std::chrono::microseconds(1125000));
  e.Reconnect(1, std::chrono::milliseconds(750));
  e.Emit(kNetworkChanged, nlohmann::json::object(), "Network interface change detected");
  e.Emit(kFatal, {{"error", "x <y>"}, {"code", "RATE_LIMITED"}, {"exit_code", 1}}, "x <y>");
  ASSERT_EQ(lines_.size(), 5u);
  for (std::string& line : lines_) {
    ASSERT_TRUE(line.ends_with("\n"));
    line.pop_back();
  }
  // The clock's 123456700 ns print as .1234567, without the trailing zeros. Day and offset depend
  // on the machine's time zone, so the pattern accepts two days and both offset forms.
  const std::string ts = R"re(2025-01-0[12]T[0-9:]+\.1234567(Z|[+-][0-9][0-9]:[0-9][0-9]))re";
  // "@" sorts before the lowercase letters in byte order, which puts the two "@" keys ahead of the
  // event's own fields.
  EXPECT_THAT(lines_[0], MatchesRegex(R"re(\{"@message":"Agent v1\.0\.0 \(protocol v1\)","@timestamp":")re" + ts +
                                      R"re(","agent_version":"1\.0\.0","protocol_version":1,"type":"version"\})re"));
  EXPECT_THAT(lines_[1], MatchesRegex(R"re(\{"@message":"Reconnecting \(attempt 2, delay 1\.125s\)","@timestamp":")re" +
                                      ts + R"re(","attempt":2,"delay_ms":1125,"type":"reconnect"\})re"));
  EXPECT_THAT(lines_[2], ::testing::HasSubstr(R"re("@message":"Reconnecting (attempt 1, delay 750ms)")re"));
  EXPECT_THAT(lines_[3], MatchesRegex(R"re(\{"@message":"Network interface change detected","@timestamp":")re" + ts +
                                      R"re(","type":"network_changed"\})re"));
  EXPECT_THAT(lines_[4], ::testing::HasSubstr(
                             R"re("code":"RATE_LIMITED","error":"x \u003cy\u003e","exit_code":1,"type":"fatal"})re"));
}

TEST_F(EmitterTest, InactiveWritesNothing) {
  Emitter e(Capture(), false, clock_);
  e.Version(1, "1.0.0");
  e.Ready("abc", "r1");
  e.Stopping("signal");
  e.Emit(kStopped, {{"exit_code", 0}}, "Agent exited");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(EmitterTest, LinesStayWholeUnderConcurrentWriters) {
  // This inner mutex guards the string against a data race, but is released after each character,
  // so it cannot keep a line together.
  std::mutex mu;
  std::string out;
  Emitter e(
      [&](std::string_view line) {
        // Written piece by piece: only the emitter's mutex keeps lines whole.
        for (char c : line) {
          std::lock_guard lock{mu};
          out.push_back(c);
        }
      },
      true, clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&e, t] {
      // The port numbers just tell the events apart; PortUpdated does no range check, so 0 is
      // accepted here.
      for (int i = 0; i < 50; ++i) e.PortUpdated(1000 * t + i);
    });
  }
  for (auto& t : threads) t.join();
  size_t lines = 0;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    // With exceptions turned off, a torn line parses to a discarded value instead of throwing.
    auto j = nlohmann::json::parse(out.substr(start, nl - start), nullptr, false);
    EXPECT_FALSE(j.is_discarded());
    ++lines;
    start = nl + 1;
  }
  // Four threads with 50 events each give 200 lines; a lost line would show here.
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace ostrel::relay::sidecar
