/*
 * Tests the level filter, the order of fields, quiet loggers, level names and the fatal exit,
 * using sinks that capture records or print them to standard error. The sink and the minimum level
 * are process-wide, so the fixture sets both before each of its tests. The fatal test installs its
 * sink inside the death-test child, which leaves the parent's sink alone.
 */
#include "lib/runtime/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::log {
namespace {

struct Record {
  Level level;
  std::string message;
  std::vector<std::string> fields;  // "key=value"
};

class RecordingSink final : public Sink {
 public:
  void Write(Level level, std::string_view message, const Fields& fields) override {
    Record r{level, std::string(message), {}};
    for (const Field& f : fields) {
      std::string v = std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return x;
            if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            // Written as a negated constexpr condition, not as a plain fallthrough, so that
            // std::to_string is not instantiated for a string, which would not compile.
            if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, bool>) return std::to_string(x);
          },
          f.value);
      r.fields.push_back(f.key + "=" + v);
    }
    // Held only for the append, as the record is built in a local first.
    std::lock_guard lock{mu};
    records.push_back(std::move(r));
  }
  std::mutex mu;
  std::vector<Record> records;
};

// Installs a recording sink for one test and restores the defaults after.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    SetSink(sink_);
    SetMinLevel(Level::kInfo);
  }
  // Puts the level back; the sink stays installed, kept alive by the logger's shared pointer,
  // until another SetSink replaces it.
  void TearDown() override { SetMinLevel(Level::kInfo); }
  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(LogTest, DropsRecordsBelowTheMinimumLevel) {
  Logger l = ForComponent("x");
  l.Debug("hidden");
  l.Info("shown");
  // The level is read at each call, so the logger made earlier follows the change.
  SetMinLevel(Level::kTrace);
  l.Trace("now shown");
  SetMinLevel(Level::kError);
  l.Warn("hidden too");
  l.Error("loud");
  ASSERT_EQ(sink_->records.size(), 3u);
  EXPECT_EQ(sink_->records[0].message, "shown");
  EXPECT_EQ(sink_->records[1].level, Level::kTrace);
  EXPECT_EQ(sink_->records[2].message, "loud");
}

TEST_F(LogTest, LoggerFieldsComeFirstAndLoggersStayIndependent) {
  Logger base = ForComponent("gateway");
  Logger run = base.With(Field("run_id", "r1"));
  // The braces pick a Field constructor by type: 2 is stored as int64_t, 0.5 as a double that
  // prints with six decimals, and the Error as its message.
  run.Info("started", {{"attempt", 2}, {"ok", true}, {"ratio", 0.5}, {"err", Error("boom")}});
  // With returned a copy, so base must not have gained run_id.
  base.Info("plain");
  ASSERT_EQ(sink_->records.size(), 2u);
  EXPECT_THAT(sink_->records[0].fields,
              ::testing::ElementsAre("component=gateway", "run_id=r1", "attempt=2", "ok=true", "ratio=0.500000",
                                     "err=boom"));
  EXPECT_THAT(sink_->records[1].fields, ::testing::ElementsAre("component=gateway"));
}

TEST_F(LogTest, DiscardWritesNothingAndNeitherDoLoggersMadeFromIt) {
  // With the lowest level set, only the quiet flag can be what drops the records.
  SetMinLevel(Level::kTrace);
  Logger quiet = Discard();
  quiet.Error("dropped");
  quiet.Component("x").With(Field("run_id", "r1")).Warn("dropped too");
  ForComponent("x").Info("kept");
  ASSERT_EQ(sink_->records.size(), 1u);
  EXPECT_EQ(sink_->records[0].message, "kept");
}

TEST(LogLevelTest, NamesAndParsesLevels) {
  struct Case {
    std::string text;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"trace", Level::kTrace}, {"DEBUG", Level::kDebug}, {"Info", Level::kInfo},  {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"error", Level::kError}, {"fatal", Level::kFatal}, {"verbose", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(LevelName(Level::kFatal), "fatal");
}

// A death test matches its pattern against the child's standard error, so the record has to go
// there.
class StderrSink final : public Sink {
 public:
  void Write(Level level, std::string_view message, const Fields&) override {
    std::fprintf(stderr, "%s %.*s\n", std::string(LevelName(level)).c_str(), static_cast<int>(message.size()),
                 message.data());
  }
};

TEST(LogFatalTest, WritesTheRecordAndExitsWithOne) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetSink(std::make_shared<StderrSink>());
        ForComponent("x").Fatal("cannot go on");
      },
      ::testing::ExitedWithCode(1), "fatal cannot go on");
}

}  // namespace
}  // namespace ostrel::log
