/*
 * Pins the exact JSON text of the channel records and how an account id yields its channel type.
 * Serialized output is compared as whole strings, so key order and left-out keys matter as much as
 * values. Content blocks are also read back, since their JSON is a stored format.
 */
#include "server/channel/channel.h"

#include <gtest/gtest.h>

#include "lib/runtime/json.h"
#include "testing/matchers.h"

namespace ostrel::channel {
namespace {

TEST(ChannelTypeTest, PartBeforeFirstColon) {
  EXPECT_EQ(ChannelType("telegram:main"), "telegram");
  EXPECT_EQ(ChannelType("slack:T1:x"), "slack");
  EXPECT_EQ(ChannelType("web"), "web");
}

TEST(ChannelJsonTest, EmptyFieldsLeftOut) {
  Envelope e;
  e.id = "1";
  e.channel_name = "telegram:main";
  e.body = "hi";
  // Built from sys_days, so it is midnight UTC whatever the local time zone; the 5 ms print as
  // ".005", without trailing zeros.
  e.timestamp = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::milliseconds(5);
  EXPECT_EQ(json::MarshalOrdered(ToJson(e)),
            R"({"id":"1","timestamp":"2025-01-02T00:00:00.005Z","channel_name":"telegram:main",)"
            R"("sender_id":"","body":"hi"})");

  OutboundMessage m;
  m.body = "x";
  // The format is written as its enumerator's number, here 3, so renumbering MessageFormat changes
  // the JSON.
  m.format = MessageFormat::kHTML;
  m.inline_ui = InlineUI{{{.label = "Approve", .id = "esc:approve:1", .style = "primary"}}};
  EXPECT_EQ(json::MarshalOrdered(ToJson(m)),
            R"({"body":"x","format":3,"inline_ui":{"buttons":[{"label":"Approve","id":"esc:approve:1",)"
            R"("style":"primary"}]}})");

  Capabilities caps{.text = true, .streaming = true, .rich_text_format = "markdown", .max_message_len = 32768};
  EXPECT_EQ(json::MarshalOrdered(ToJson(caps)),
            R"({"text":true,"streaming":true,"rich_text_format":"markdown","max_message_len":32768})");
}

TEST(ChannelJsonTest, ContentBlockRoundTrip) {
  ContentBlock card;
  card.type = "card";
  card.text = "T";
  card.actions = {{.label = "Open", .url = "u"}};
  ContentBlock table;
  table.type = "table";
  table.columns = {"a", "b"};
  // The second row is shorter than the header and must come back unpadded.
  table.rows = {{"1", "2"}, {"3"}};
  card.items = {table};
  // Parsing into plain json sorts the keys, so reading back cannot depend on the order they were
  // written in.
  nlohmann::json stored = nlohmann::json::parse(json::MarshalOrdered(ToJson(card)));
  EXPECT_THAT(ContentBlockFromJson(stored), testing::IsOkAndHolds(card));

  EXPECT_FALSE(ContentBlockFromJson(nlohmann::json::parse(R"({"type":1})")).has_value());
  // One numeric cell, two arrays deep, fails the whole block.
  EXPECT_FALSE(ContentBlockFromJson(nlohmann::json::parse(R"({"type":"table","rows":[[1]]})")).has_value());
  EXPECT_THAT(ContentBlockFromJson(nlohmann::json::parse(R"({"type":"text","text":null,"extra":1})")),
              testing::IsOkAndHolds(ContentBlock{.type = "text"}));
}

}  // namespace
}  // namespace ostrel::channel
