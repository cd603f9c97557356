/*
 * Calls the ingest functions directly and compares their results field by field. The validation
 * table fixes both the order of the checks and the exact error texts, using rows with two faults
 * at once. The envelope and message tests compare whole metadata maps, so an extra key fails them
 * as surely as a missing one.
 */
#include "server/gateway/ingestion/ingestion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/gotext.h"
#include "testing/matchers.h"

namespace ostrel::gateway::ingestion {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

TEST(ValidateParamsTest, ChecksInOrder) {
  const Config config;
  struct Case {
    std::string name;
    domain::IngestParams params;
    std::string want;  // empty: valid
  };
  // 32768 repeats the default of Config::max_message_bytes as a plain number, as do the error
  // texts below, so a change of that default must be made here too.
  const std::string at_limit(32768, 'x');
  const std::string over_limit(32769, 'x');
  // 16384 two-byte characters plus one byte: 32769 bytes, far fewer characters.
  std::string multibyte;
  for (int i = 0; i < 16384; ++i) multibyte += "\xC3\xA9";
  multibyte += "x";
  // The first row lacks both text and channel, and the third is too long and has no channel; the
  // expected text shows which check answers first. The oversized body passes because a non-empty
  // message is the text that counts.
  const Case cases[] = {
      {"empty text, no channel", domain::IngestParams{}, "message or body required: validation error"},
      {"exactly at the limit", domain::IngestParams{.message = at_limit, .channel = "web"}, ""},
      {"one byte over, no channel", domain::IngestParams{.message = over_limit},
       "message exceeds 32768 bytes: validation error"},
      {"bytes, not characters", domain::IngestParams{.message = multibyte, .channel = "web"},
       "message exceeds 32768 bytes: validation error"},
      {"message checked, body ignored", domain::IngestParams{.message = "m", .body = over_limit, .channel = "web"},
       ""},
      {"body alone", domain::IngestParams{.body = "b", .channel = "web"}, ""},
      {"no channel", domain::IngestParams{.message = "m"}, "channel required: validation error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateParams(c.params, &config);
    if (c.want.empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, ErrorIs(kErrValidation));
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  // Without a configuration (or a limit of zero) any length passes.
  domain::IngestParams long_params{.message = over_limit, .channel = "web"};
  EXPECT_THAT(ValidateParams(long_params, nullptr), IsOk());
  // Zero switches the limit off, so the same 32769 bytes that failed above now pass.
  Config unlimited{.max_message_bytes = 0};
  EXPECT_THAT(ValidateParams(long_params, &unlimited), IsOk());
}

TEST(BuildEnvelopeTest, FillsOnlyTheIngestFields) {
  const auto now = *ParseRFC3339("2025-05-05T05:05:05Z");
  domain::IngestParams p{.session_key = "explicit",
                         .message = "m",
                         .body = "b",
                         .channel = "web",
                         .timestamp = "2025-03-01T10:00:00+02:00",
                         .idempotency_key = "idem",
                         .metadata = {{"k", "v"}}};
  channel::Envelope env = BuildEnvelopeFromIngestParams(p, now);
  // The parameters' time wins over `now`, and its offset is folded in: 10:00 at +02:00 is 08:00 in
  // UTC.
  EXPECT_EQ(FormatRFC3339Nano(env.timestamp), "2025-03-01T08:00:00Z");
  EXPECT_EQ(env.channel_name, "web");
  EXPECT_EQ(env.sender_id, "");
  // Both texts were given; message takes precedence over body.
  EXPECT_EQ(env.body, "m");
  EXPECT_EQ(env.idempotency_key, "idem");
  EXPECT_EQ(env.metadata, (domain::Metadata{{"k", "v"}, {"session_key", "explicit"}}));
  EXPECT_EQ(p.metadata.size(), 1u);  // the parameters' map is not touched

  domain::IngestParams bad_time{.body = "b", .channel = "web", .timestamp = "yesterday"};
  env = BuildEnvelopeFromIngestParams(bad_time, now);
  EXPECT_EQ(env.timestamp, now);
  EXPECT_EQ(env.body, "b");
  // Without a session key no entry is written, not even an empty one.
  EXPECT_TRUE(env.metadata.empty());
}

TEST(ToUnifiedMessageTest, CarriesEnvelopeAndOriginIDs) {
  channel::Envelope env{.timestamp = *ParseRFC3339("2025-01-02T03:04:05Z"),
                        .channel_name = "telegram:main",
                        .sender_id = "42",
                        .recipient_id = "bot",
                        .body = "hello",
                        .metadata = {{"origin_chat_id", "7"}},
                        .idempotency_key = "i"};
  // The key given here must reach session_key alone; the metadata compared below has no entry for
  // it.
  domain::UnifiedMessage m = ToUnifiedMessage(env, "agent:default:telegram:42");
  EXPECT_EQ(m.session_key, "agent:default:telegram:42");
  EXPECT_EQ(m.body, "hello");
  EXPECT_EQ(m.channel, "telegram:main");
  EXPECT_EQ(m.timestamp, env.timestamp);
  EXPECT_EQ(m.idempotency_key, "i");
  EXPECT_EQ(m.metadata, (domain::Metadata{{"origin_chat_id", "7"},
                                          {"origin_recipient_id", "bot"},
                                          {"origin_sender_id", "42"}}));

  // With neither sender nor recipient, no origin key may appear, even with an empty value.
  channel::Envelope bare{.channel_name = "web", .body = "x"};
  EXPECT_TRUE(ToUnifiedMessage(bare, "s").metadata.empty());
}

}  // namespace
}  // namespace ostrel::gateway::ingestion
