/*
 * Exercises token redaction, the two sinks and the one-time set-up. The sinks are driven directly
 * and write into string streams, so their tests depend neither on the process-wide logger nor on
 * its level. Initialize does change process-wide state, so its test puts the minimum level and
 * K_SERVICE back.
 */
#include "server/shared/logging/logging.h"

#include <stdlib.h>

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

namespace ostrel::shared::logging {
namespace {

using ::testing::MatchesRegex;

TEST(RedactAuthTokenTest, ShowsOnlyAPrefixOfLongTokens) {
  struct Case {
    std::string name, token, want;
  };
  // Eight and nine bytes lie on either side of the bound where a prefix starts to show; at nine,
  // three characters stay hidden.
  const Case cases[] = {
      {"empty", "", "<not set>"},
      {"one byte", "a", "[REDACTED]"},
      {"eight bytes", "abcdefgh", "[REDACTED]"},
      {"nine bytes", "abcdefghi", "abcdef... (9 chars)"},
      {"forty bytes", "abcdef" + std::string(34, 'z'), "abcdef... (40 chars)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactAuthToken(c.token), c.want);
  }
}

TEST(ConsoleSinkTest, WritesTimeLevelMessageAndFields) {
  std::ostringstream out;
  auto sink = NewConsoleSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  // The fields cover the ways a value is written: a plain string, a number, a string with a blank,
  // a boolean and an empty string.
  sink->Write(log::Level::kWarn, "disk low",
              {{"component", "store"}, {"free", 12}, {"path", "/a b"}, {"ok", false}, {"empty", ""}});
  EXPECT_EQ(out.str().back(), '\n');
  // The time changes from run to run, so only its shape is matched; the final \s takes the line
  // end.
  EXPECT_THAT(out.str(), MatchesRegex(R"([0-9]{2}:[0-9]{2}:[0-9]{2} WRN disk low component=store )"
                                      R"(free=12 path="/a b" ok=false empty=""\s)"));
  // Empties the stream, so the next match sees the second record alone.
  out.str("");
  sink->Write(log::Level::kFatal, "bye", {});
  EXPECT_THAT(out.str(), MatchesRegex(R"([0-9]{2}:[0-9]{2}:[0-9]{2} FTL bye\s)"));
}

TEST(JsonSinkTest, WritesOneObjectPerLineWithServiceFields) {
  std::ostringstream out;
  auto sink = NewJsonSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out),
                          {.service = "ostrel-server", .version = "dev", .k8s_service = "svc"});
  sink->Write(log::Level::kInfo, "hello <x>", {{"component", "config"}, {"n", 3}, {"ratio", 0.5}});
  // The byte 0xff cannot occur in valid UTF-8, which makes this the record that tests the
  // replacement.
  sink->Write(log::Level::kError, "bad\xff", {});
  std::istringstream lines(out.str());
  std::string first, second, rest;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  // The failed third read shows that two records gave exactly two lines.
  EXPECT_FALSE(std::getline(lines, rest));

  nlohmann::json a = nlohmann::json::parse(first);
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["message"], "hello <x>");
  EXPECT_EQ(a["service"], "ostrel-server");
  EXPECT_EQ(a["version"], "dev");
  EXPECT_EQ(a["k8s_service"], "svc");
  // Asked with contains, because operator[] on a non-const json object would insert the missing
  // key as null.
  EXPECT_FALSE(a.contains("k8s_revision"));
  EXPECT_EQ(a["component"], "config");
  EXPECT_EQ(a["n"], 3);
  EXPECT_EQ(a["ratio"], 0.5);
  // The fraction is optional in the pattern, so a time that falls on a whole second passes as
  // well.
  EXPECT_THAT(a["time"].get<std::string>(),
              MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z$)"));

  nlohmann::json b = nlohmann::json::parse(second);
  EXPECT_EQ(b["level"], "error");
  EXPECT_EQ(b["message"], "bad\xEF\xBF\xBD");  // invalid byte replaced, record kept
}

TEST(JsonSinkTest, CarriesRevisionWhenGiven) {
  std::ostringstream out;
  auto sink = NewJsonSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out),
                          {.service = "s", .version = "v", .k8s_service = "svc", .k8s_revision = "r7"});
  sink->Write(log::Level::kInfo, "x", {});
  EXPECT_EQ(nlohmann::json::parse(out.str())["k8s_revision"], "r7");
}

TEST(InitializeTest, OnlyTheFirstCallCounts) {
  const char* k_service = ::getenv("K_SERVICE");
  // Copied before the variable is unset, as the pointer may not survive that; the pointer's null
  // check later tells unset from empty.
  const std::string saved = k_service == nullptr ? "" : k_service;
  ::unsetenv("K_SERVICE");
  const log::Level before = log::MinLevel();
  // Initialize acts once per process: run again (--gtest_repeat), both calls
  // below change nothing.
  const bool first_in_process = ServiceName().empty();
  Initialize("error", "first", "1.0");
  // Would lower the level and rename the service if a second call took effect.
  Initialize("debug", "second", "2.0");
  if (k_service != nullptr) ::setenv("K_SERVICE", saved.c_str(), 1);
  // Read before the old level is put back, so it shows what the two calls left behind.
  const log::Level set = log::MinLevel();
  // The level is process-wide: the tests after this one expect their warnings
  // and notices to reach their sinks.
  log::SetMinLevel(before);
  // On a first run this is the error level of the first call, not the debug of the second; on a
  // repeated run neither call acts and the level is unchanged.
  EXPECT_EQ(set, first_in_process ? log::Level::kError : before);
  EXPECT_FALSE(IsProduction());
  EXPECT_EQ(ServiceName(), "first");
  EXPECT_EQ(ServiceVersion(), "1.0");
}

}  // namespace
}  // namespace ostrel::shared::logging
