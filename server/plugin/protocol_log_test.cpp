/*
 * Checks the log's numbering, its eviction and body limit, the JSON form of a message and the
 * notification summaries. The log tests append entries and read them back with MessagesSince(0),
 * which returns everything still held because numbers start at 1. The JSON tests compare whole
 * strings, so key order counts as well as content.
 */
#include "server/plugin/protocol_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace ostrel::plugin {
namespace {

TEST(ProtocolLogTest, KeepsTheLatestEntriesWithRisingSequence) {
  ProtocolLog log;
  EXPECT_EQ(log.NextSeq(), 1);
  // With room for 200, five of the 205 entries fall out: m0 to m4, numbered 1 to 5. The front is
  // then m5 with number 6.
  for (int i = 0; i < 205; ++i) {
    // The 999 must not survive, since Append overwrites the caller's number.
    log.Append(ProtocolMessage{.seq = 999, .method = "m" + std::to_string(i)});
  }
  EXPECT_EQ(log.Len(), 200u);
  auto all = log.MessagesSince(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().seq, 6);
  EXPECT_EQ(all.front().method, "m5");
  EXPECT_EQ(all.back().seq, 205);
  EXPECT_TRUE(log.MessagesSince(205).empty());
  EXPECT_EQ(log.MessagesSince(203).size(), 2u);
  EXPECT_EQ(log.NextSeq(), 206);

  log.Clear();
  EXPECT_EQ(log.Len(), 0u);
  // Number 206 after Clear shows that a reader's last seen number stays valid across it.
  log.Append({});
  EXPECT_EQ(log.MessagesSince(0).at(0).seq, 206);
}

// A plugin's answers can be megabytes each; 200 of them must not be kept.
TEST(ProtocolLogTest, KeepsABodyOverTheLimitAsItsSize) {
  ProtocolLog log;
  // Two quotes and 65534 letters make exactly 65536 bytes. The limit check is a strict
  // greater-than, so this body stays as it is.
  const std::string at_limit = "\"" + std::string(kProtocolLogBodyLimit - 2, 'a') + "\"";
  // The quotes come on top of a full limit of letters here, giving 65538 bytes.
  const std::string over = "\"" + std::string(kProtocolLogBodyLimit, 'b') + "\"";
  log.Append(ProtocolMessage{.body = at_limit});
  log.Append(ProtocolMessage{.body = over});
  const std::vector<ProtocolMessage> all = log.MessagesSince(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body, at_limit);
  EXPECT_EQ(all[1].body, "\"(" + std::to_string(over.size()) + " bytes, too large to keep)\"");
  EXPECT_THAT(all[1].Marshal(), ::testing::HasSubstr("\"body\":\"(65538 bytes, too large to keep)\""));
}

TEST(ProtocolLogTest, ConcurrentAppendsGetDistinctNumbers) {
  // The capacity is above the 400 appends, so nothing is dropped and every number can be checked.
  ProtocolLog log(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) log.Append({});
    });
  }
  for (auto& th : threads) th.join();
  auto all = log.MessagesSince(0);
  ASSERT_EQ(all.size(), 400u);
  // Entry i holding number i + 1 rules out duplicates and gaps, and also shows that storage order
  // follows numbering.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, static_cast<int64_t>(i + 1));
}

TEST(ProtocolMessageTest, MarshalsKeysInOrderLeavingOutEmptyOnes) {
  ProtocolMessage m{.seq = 3,
                    .timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                    .direction = std::string(kPluginToHost),
                    .method = "initialize",
                    .id = nlohmann::json(1),
                    .is_error = true,
                    .summary = "Error: boom",
                    .body = R"({"error": "boom"})",
                    .duration_ms = 12.0};
  EXPECT_EQ(m.Marshal(),
            "{\"seq\":3,\"timestamp\":\"2023-11-14T22:13:20Z\",\"direction\":\"plugin\u2192host\","
            "\"method\":\"initialize\",\"id\":1,\"is_error\":true,\"summary\":\"Error: boom\","
            "\"body\":{\"error\":\"boom\"},\"duration_ms\":12}");
  ProtocolMessage bare{.direction = std::string(kHostToPlugin), .method = "shutdown"};
  // An unset id, a false is_error and an unset duration leave their keys out, while an empty body
  // still appears as null and a default timestamp as the epoch.
  EXPECT_EQ(bare.Marshal(),
            "{\"seq\":0,\"timestamp\":\"1970-01-01T00:00:00Z\",\"direction\":\"host\u2192plugin\","
            "\"method\":\"shutdown\",\"summary\":\"\",\"body\":null}");
}

TEST(NotificationSummaryTest, Forms) {
  const std::string long_message(100, 'x');
  struct Case {
    std::string name, method, params, want;
  };
  const Case cases[] = {
      {"progress", "event.progress", R"({"percent":5})", "Progress update"},
      {"log with message", "log.info", R"({"message":"hello"})", "info: hello"},
      {"long message cut", "log.warn", R"({"message":")" + long_message + R"("})",
       "warn: " + std::string(80, 'x') + "..."},
      {"empty message", "log.info", R"({"message":""})", "log.info"},
      {"no params", "log.debug", "", "log.debug"},
      {"other", "event.capabilitiesChanged", "{}", "event.capabilitiesChanged"},
  };
  // The 100-letter message is cut to 80 before the dots are added. Empty params do not parse as
  // JSON, so that case falls back to the method name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NotificationSummary(c.method, c.params), c.want);
  }
}

}  // namespace
}  // namespace ostrel::plugin
