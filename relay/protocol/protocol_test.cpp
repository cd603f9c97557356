/*
 * Pins how relay frames are decoded and encoded as JSON, how a WELCOME frame is checked, and which
 * relay errors are retried. ParseFrameType answers on two levels: an outer result that fails on
 * bad input, and an inner optional that is empty for a kind it does not know, so the decoding
 * tests check the outer level before they open the inner one. Messages and encoded frames are
 * compared as exact texts or prefixes, so a reworded message or a moved field fails here. The
 * tests share no state, and the table-driven ones name the failing case through SCOPED_TRACE.
 */
#include "relay/protocol/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/deep_json.h"
#include "testing/matchers.h"

namespace ostrel::relay::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keys match without regard to letter case and unknown keys are skipped, while header names and
// values come through unchanged. The body stays the encoded text it was in the frame. The stream
// id is 2^64 - 1, the largest unsigned 64-bit value, which a detour through a double or a signed
// integer would spoil.
TEST(ParseFrameTypeTest, DecodesEachKindWithCaseInsensitiveKeys) {
  auto r = ParseFrameType(
      R"({"TYPE":"REQUEST","Stream_ID":18446744073709551615,"Method":"POST","path":"/webhook/x?a=1",)"
      R"("headers":{"X-A":"1","b":"2"},"body":"aGk=","unknown":[1,2]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  // The first dereference opens the result and the second the optional; get_if then takes the
  // variant's address and gives null if it holds another kind of frame.
  const auto* req = std::get_if<RequestFrame>(&**r);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->stream_id, 18446744073709551615ull);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->path, "/webhook/x?a=1");
  EXPECT_EQ(req->headers, (HeaderMap{{"X-A", "1"}, {"b", "2"}}));
  EXPECT_EQ(req->body, "aGk=");

  struct Case {
    std::string name, bytes, want_type;
  };
  // Fields may be missing: the RESPONSE here has neither headers nor body. A null value does not
  // fail the decoding either, as the last PING shows.
  const Case cases[] = {
      {"ping", R"({"type":"PING","timestamp":-5})", "PingFrame"},
      {"pong", R"({"type":"PONG","timestamp":5})", "PongFrame"},
      {"error", R"({"type":"ERROR","stream_id":7,"code":"X","message":"m"})", "ErrorFrame"},
      {"hello", R"({"type":"HELLO","version":1,"port":8080})", "HelloFrame"},
      {"update", R"({"type":"UPDATE","port":1})", "UpdateFrame"},
      {"goodbye", R"({"type":"GOODBYE","reason":"r"})", "GoodbyeFrame"},
      {"welcome", R"({"type":"WELCOME","version":1,"subdomain":"s","relay_id":"r"})",
       "WelcomeFrame"},
      {"response", R"({"type":"RESPONSE","stream_id":1,"status":200})", "ResponseFrame"},
      {"null fields keep zero values", R"({"type":"PING","timestamp":null})", "PingFrame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseFrameType(c.bytes);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ(FrameTypeName(**f), c.want_type);
  }
}

TEST(ParseFrameTypeTest, UnknownKindIsNeitherFrameNorError) {
  // The kind's value, unlike the keys, is matched by exact case, so "ping" is unknown. A missing
  // type and a bare null also count as unknown rather than as bad input.
  for (const char* bytes : {R"({"type":"ping"})", R"({"type":""})", R"({})", R"({"type":"NOPE"})",
                            "null"}) {
    SCOPED_TRACE(bytes);
    auto f = ParseFrameType(bytes);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_FALSE(f->has_value());
  }
}

// The prefix tells how far decoding got: "unmarshal frame type" when the kind itself could not be
// read, the kind's own name once it was known but one of its fields did not fit.
TEST(ParseFrameTypeTest, WrongTypesFailWithTheKindsPrefix) {
  struct Case {
    std::string name, bytes, prefix;
  };
  // Two cases sit one step past a limit: 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds, and 9223372036854775808 is 2^63, one more than a signed one holds.
  // Quoted digits and fractions are refused, not converted.
  const Case cases[] = {
      {"not json", "hello", "unmarshal frame type: "},
      {"array", "[1]", "unmarshal frame type: "},
      {"type is a number", R"({"type":1})", "unmarshal frame type: "},
      {"timestamp as text", R"({"type":"PING","timestamp":"1"})", "unmarshal PING: "},
      {"fraction", R"({"type":"PONG","timestamp":1.5})", "unmarshal PONG: "},
      {"negative stream id", R"({"type":"REQUEST","stream_id":-1})", "unmarshal REQUEST: "},
      {"stream id too large", R"({"type":"ERROR","stream_id":18446744073709551616})",
       "unmarshal ERROR: "},
      {"header value a number", R"({"type":"REQUEST","headers":{"a":1}})", "unmarshal REQUEST: "},
      {"headers an array", R"({"type":"RESPONSE","headers":[]})", "unmarshal RESPONSE: "},
      {"version as text", R"({"type":"WELCOME","version":"1"})", "unmarshal WELCOME: "},
      {"port as bool", R"({"type":"HELLO","port":true})", "unmarshal HELLO: "},
      {"port too large", R"({"type":"UPDATE","port":9223372036854775808})", "unmarshal UPDATE: "},
      {"reason as object", R"({"type":"GOODBYE","reason":{}})", "unmarshal GOODBYE: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseFrameType(c.bytes);
    ASSERT_FALSE(f.has_value());
    EXPECT_THAT(f.error().message(), StartsWith(c.prefix));
  }
}

// A frame nested 200,000 levels deep, or one byte over the message bound,
// is refused before it is decoded.
TEST(ParseFrameTypeTest, DeepAndOversizedFramesAreRefused) {
  using ::ostrel::testing::DeepShape;
  // The text stops inside an open object, just before the value of a key the decoder does not
  // know. Each case adds that value and the closing brace.
  const std::string prefix = R"({"type":"PING","timestamp":1,"extra":)";
  struct Case {
    std::string name, bytes, message;
  };
  // In the last case the string fills what the prefix leaves of kMaxMessageBytes, and the closing
  // brace makes it 10485760 + 1 = 10485761 bytes.
  const Case cases[] = {
      {"arrays", prefix + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, DeepShape::kArrays) + "}",
       "unmarshal frame type: JSON nested deeper than 64 levels"},
      {"objects", prefix + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, DeepShape::kObjects) + "}",
       "unmarshal frame type: JSON nested deeper than 64 levels"},
      {"one byte over", prefix + ::ostrel::testing::JsonStringOfSize(kMaxMessageBytes - prefix.size()) + "}",
       "unmarshal frame type: JSON text of 10485761 bytes is over the 10485760-byte bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseFrameType(c.bytes);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.message);
  }
  // The same prefix with a shallow value, three levels deep counting the object, is accepted, so
  // the refusals above are not due to the unknown key.
  EXPECT_TRUE(ParseFrameType(prefix + "[[1]]}").has_value());
}

// Some cases break two fields at once to pin which one is reported. With version 0 and an empty
// subdomain, for instance, the message speaks of the version alone.
TEST(ValidateWelcomeTest, FirstFailingTestDecides) {
  // Builds a fresh valid frame for each case, so that one case's change cannot leak into the next
  // and only the changed fields can cause a failure.
  auto good = [] {
    WelcomeFrame w;
    w.version = 1;
    w.subdomain = "abc";
    w.relay_id = "r1";
    w.heartbeat_interval = 10;
    w.max_streams = 4;
    return w;
  };
  struct Case {
    std::string name;
    std::function<void(WelcomeFrame&)> change;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"valid", [](WelcomeFrame&) {}, ""},
      {"version 2", [](WelcomeFrame& w) { w.version = 2; }, "VERSION_MISMATCH: got 2, want 1"},
      {"version before subdomain",
       [](WelcomeFrame& w) {
         w.version = 0;
         w.subdomain = "";
       },
       "VERSION_MISMATCH: got 0, want 1"},
      {"subdomain before relay id",
       [](WelcomeFrame& w) {
         w.subdomain = "";
         w.relay_id = "";
       },
       "WELCOME missing subdomain"},
      {"relay id", [](WelcomeFrame& w) { w.relay_id = ""; }, "WELCOME missing relay_id"},
      {"heartbeat before streams",
       [](WelcomeFrame& w) {
         w.heartbeat_interval = 0;
         w.max_streams = 0;
       },
       "WELCOME invalid heartbeat_interval: 0"},
      {"negative streams", [](WelcomeFrame& w) { w.max_streams = -3; },
       "WELCOME invalid max_streams: -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WelcomeFrame w = good();
    c.change(w);
    Status s = ValidateWelcome(w);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
      EXPECT_FALSE(IsNonRetryable(s.error()));  // a plain error: retried
    }
  }
}

// Whole texts are compared, so field order counts. Empty headers, an empty body and unset optional
// texts are left out. Headers come out sorted by name, "A" before "b" although given the other way
// round, and angle brackets are written as unicode escapes.
TEST(MarshalTest, FieldOrderAndOmissions) {
  EXPECT_EQ(MarshalResponse(3, 204, {}, ""), R"({"type":"RESPONSE","stream_id":3,"status":204})");
  EXPECT_EQ(MarshalResponse(18446744073709551615ull, 200, {{"b", "2"}, {"A", "<1>"}}, "aGk="),
            R"({"type":"RESPONSE","stream_id":18446744073709551615,"status":200,)"
            R"("headers":{"A":"\u003c1\u003e","b":"2"},"body":"aGk="})");
  HelloFrame hello;
  hello.port = 8080;
  EXPECT_EQ(Marshal(hello), R"({"type":"HELLO","version":1,"port":8080})");
  hello.agent_version = "1.0.0";
  EXPECT_EQ(Marshal(hello), R"({"type":"HELLO","version":1,"port":8080,"agent_version":"1.0.0"})");
  GoodbyeFrame bye;
  bye.reason = "client_disconnect";
  EXPECT_EQ(Marshal(bye), R"({"type":"GOODBYE","reason":"client_disconnect"})");
  bye.message = "agent shutting down";
  EXPECT_EQ(Marshal(bye),
            R"({"type":"GOODBYE","reason":"client_disconnect","message":"agent shutting down"})");
  PongFrame pong;
  // The smallest signed 64-bit value is reached by subtraction, because 9223372036854775808
  // without its sign does not fit a signed 64-bit type.
  pong.timestamp = -9223372036854775807 - 1;
  EXPECT_EQ(Marshal(pong), R"({"type":"PONG","timestamp":-9223372036854775808})");
  UpdateFrame update;
  update.port = 9090;
  EXPECT_EQ(Marshal(update), R"({"type":"UPDATE","port":9090})");
}

// Feeds Marshal's output to ParseFrameType, so both sides must agree on the stream id, the headers
// and the body.
TEST(MarshalTest, RoundTripsThroughTheDecoder) {
  RequestFrame req;
  req.stream_id = 42;
  req.method = "PUT";
  req.path = "/webhook/a";
  req.headers = {{"Content-Type", "text/plain"}};
  req.body = "eA==";
  auto f = ParseFrameType(Marshal(req));
  ASSERT_TRUE(f.has_value() && f->has_value());
  const auto& got = std::get<RequestFrame>(**f);
  EXPECT_EQ(got.stream_id, 42u);
  EXPECT_EQ(got.headers, req.headers);
  EXPECT_EQ(got.body, req.body);
}

// Whether an error is retried depends on its type and code, not on its text: RATE_LIMITED and
// VERSION_MISMATCH are final, an unknown code such as FOO is retried, and so is a plain error that
// merely reads like a relay error.
TEST(RelayErrorTest, TextCodeAndRetryability) {
  Error rate = NewRelayError("RATE_LIMITED", "x");
  EXPECT_EQ(rate.message(), "RATE_LIMITED: x");
  std::string code;
  // Wrapping adds context but leaves the relay error inside it findable, so the code still comes
  // out.
  EXPECT_TRUE(IsNonRetryable(Wrap(rate, "dial"), &code));
  EXPECT_EQ(code, "RATE_LIMITED");
  EXPECT_TRUE(IsNonRetryable(NewRelayError("VERSION_MISMATCH", "old")));
  EXPECT_FALSE(IsNonRetryable(NewRelayError("FOO", "later")));
  EXPECT_FALSE(IsNonRetryable(Error("RATE_LIMITED: only text")));
}

// An error body with a non-empty code comes first, then status 429, then nothing. A 429 that
// carries VERSION_MISMATCH reports that code, while one with an empty code falls back to
// RATE_LIMITED.
TEST(UpgradeRefusalTest, ErrorBodyThen429ThenNothing) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // "" for none
  };
  // In the last case the message alone has 1100 characters, so its closing quote and braces lie
  // past the 1024 bytes that are read. What is left is incomplete JSON and gives no refusal.
  const Case cases[] = {
      {"error body", 403, R"({"error":{"code":"BANNED","message":"no"}})", "BANNED: no"},
      {"error body wins over 429", 429, R"({"error":{"code":"VERSION_MISMATCH","message":"v"}})",
       "VERSION_MISMATCH: v"},
      {"429 without body", 429, "", "RATE_LIMITED: too many requests — temporarily blocked (HTTP 429)"},
      {"429 with empty code", 429, R"({"error":{"code":"","message":"m"}})",
       "RATE_LIMITED: too many requests — temporarily blocked (HTTP 429)"},
      {"503 plain text", 503, "busy", ""},
      {"body past 1024 bytes is not read", 500,
       R"({"error":{"code":"X","message":")" + std::string(1100, 'a') + R"("}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> e = UpgradeRefusal(c.status, c.body);
    if (c.want.empty()) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->message(), c.want);
      // The type matters as well as the text, since IsNonRetryable does not recognise a relay
      // error by its wording.
      EXPECT_NE(e->As<RelayError>(), nullptr);
    }
  }
}

// The two checks are separate: Content-Length is excluded without being hop-by-hop.
TEST(HeaderRulesTest, HopByHopAndExcludedIgnoreCase) {
  for (const char* h : {"Connection", "keep-alive", "Proxy-Authenticate", "PROXY-AUTHORIZATION",
                        "Te", "Trailers", "Transfer-Encoding", "Upgrade"}) {
    EXPECT_TRUE(IsHopByHopHeader(h)) << h;
  }
  EXPECT_FALSE(IsHopByHopHeader("Content-Length"));
  EXPECT_FALSE(IsHopByHopHeader("Trailer"));
  EXPECT_TRUE(IsExcludedHeader("Content-LENGTH"));
  EXPECT_FALSE(IsExcludedHeader("Content-Type"));
}

}  // namespace
}  // namespace ostrel::relay::protocol
