/*
 * Runs ParsePort and ParseDuration over tables of values, checking both the result and the warning
 * logged. A recording sink, installed before each test, collects the warnings, and each case
 * compares the count before and after its call. The values are passed in directly, so no
 * environment variable is read.
 */
#include "server/app/settings.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// Keeps the messages of the warnings written while it is installed.
class RecordingSink final : public log::Sink {
 public:
  // Lower and higher levels are dropped, so other messages do not upset the counts.
  void Write(log::Level level, std::string_view message, const log::Fields&) override {
    std::lock_guard lock{mu_};
    if (level == log::Level::kWarn) warnings_.emplace_back(message);
  }
  // Returns a copy made under the lock, so a caller's list stays as it was while later warnings
  // arrive.
  std::vector<std::string> warnings() {
    std::lock_guard lock{mu_};
    return warnings_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// The fixture keeps its own share of the sink to read back what was logged.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSink(sink_); }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Covers both ends of the range and the values just outside, 0 and 65536. The twenty nines exceed
// a 64-bit integer and must still be refused.
TEST_F(SettingsTest, PortAcceptsOnlyOneTo65535) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, "8080", false}, {"", "8080", false},      {"65535", "65535", false},
      {"1", "1", false},             {"0", "8080", true},      {"65536", "8080", true},
      {"80a", "8080", true},         {"70000", "8080", true},  {"-5", "8080", true},
      {"99999999999999999999", "8080", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const size_t before = sink_->warnings().size();
    EXPECT_EQ(ParsePort("OSTREL_IO_PORT", c.value, "8080", log::Default()), c.want);
    const std::vector<std::string> w = sink_->warnings();
    // Fatal on a mismatch, so back() is not called on an empty list.
    ASSERT_EQ(w.size(), before + (c.warns ? 1 : 0));
    if (c.warns) {
      EXPECT_EQ(w.back(), "Invalid port (must be 1-65535), using default");
    }
  }
}

// An empty `warning` means that none is expected. "30" is refused for want of a unit, while "0s"
// parses but is not positive.
TEST_F(SettingsTest, DurationNeedsAPositiveDuration) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds want;
    std::string warning;
  };
  const Case cases[] = {
      {std::nullopt, 30s, ""},
      {"45s", 45s, ""},
      {"1h30m", 90min, ""},
      {"-5s", 30s, "Duration must be positive, using default"},
      {"0s", 30s, "Duration must be positive, using default"},
      {"30", 30s, "Invalid duration, using default"},
      {"soon", 30s, "Invalid duration, using default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const size_t before = sink_->warnings().size();
    EXPECT_EQ(ParseDuration("OSTREL_IO_READ_TIMEOUT", c.value, 30s, log::Default()), c.want);
    const std::vector<std::string> w = sink_->warnings();
    ASSERT_EQ(w.size(), before + (c.warning.empty() ? 0 : 1));
    if (!c.warning.empty()) {
      EXPECT_EQ(w.back(), c.warning);
    }
  }
}

}  // namespace
}  // namespace ostrel::app
