/*
 * Checks the wire format against exact strings, and the decoding of params from params.h. The
 * tests share no state and can run in any order. Parsing is driven by a table of good bodies and a
 * list of bad ones, the writers are compared as whole lines including the final newline, and the
 * body reader is replaced by lambdas that serve a fixed text or fail. The params test works
 * through one decoded object, then through smaller ones for number limits and NUL characters.
 */
#include "server/rpc/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "server/rpc/params.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

TEST(ParseRequestTest, KeepsParamsAndIdAsText) {
  struct Case {
    std::string name;
    std::string body;
    std::string method, params, id;
  };
  // The spaces in {"a" : 1} must survive, which shows params are not re-encoded. Brackets inside
  // strings in the unknown member would mislead a scanner that counted them. The duplicate case
  // covers both ways of reading: method comes from the parsed document, id from the text scan.
  const Case cases[] = {
      {"all members", R"({"jsonrpc":"2.0","method":"m","params":{"a" : 1},"id":"x"})", "m", R"({"a" : 1})",
       R"("x")"},
      {"no params or id", R"({"method":"m"})", "m", "", ""},
      {"null params and id", R"({"method":"m","params":null,"id":null})", "m", "null", "null"},
      {"unknown members ignored", R"({"method":"m","extra":[1,{"}":"]"}],"id":3})", "m", "", "3"},
      {"last duplicate wins", R"({"method":"a","method":"b","id":1,"id":2})", "b", "", "2"},
      {"escaped key", R"({"m\u0065thod":"m","par\u0061ms":[1]})", "m", "[1]", ""},
      {"null method", R"({"method":null,"jsonrpc":null})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Request> r = ParseRequest(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->params, c.params);
    EXPECT_EQ(r->id, c.id);
  }
  // A single space passes the empty-body check and fails as invalid JSON; {} {} fails for its
  // trailing text.
  for (const std::string& bad : std::vector<std::string>{"", " ", "[]", "1", R"("s")", R"({"method":1})",
                                                         R"({"jsonrpc":2})", "{} {}", "{",
                          // A byte-order mark is no part of a JSON text.
                          "\xEF\xBB\xBF{}", "\xEF\xBB\xBF{\"method\":\"m\",\"id\":1}", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_FALSE(ParseRequest(bad).has_value());
  }
}

TEST(EncodeTest, RawFragmentsWrittenAsTheyAre) {
  ordered_json j = ordered_json::object();
  j["b"] = "<&>";
  // 1.50 would lose its zero if the number were parsed and written again, so the expected text
  // proves the fragment was copied.
  j["content"] = RawJson(R"([{"z":1.50,"a":"x"}])");
  j["list"] = ordered_json::array({RawJson("null"), 2});
  EXPECT_EQ(Encode(j), R"({"b":"\u003c\u0026\u003e","content":[{"z":1.50,"a":"x"}],"list":[null,2]})");
  // Without a fragment Encode hands the whole value to MarshalOrdered; z before a shows that
  // insertion order holds there too.
  ordered_json plain = ordered_json::object();
  plain["z"] = 1;
  plain["a"] = 2;
  EXPECT_EQ(Encode(plain), R"({"z":1,"a":2})");
}

TEST(WritersTest, ExactEnvelopes) {
  ordered_json data = ordered_json::object();
  EXPECT_EQ(WriteErrorWithData(std::string_view("1"), kCodeDatabaseNotReady, "x", data).body,
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"x","data":{}},"id":1})"
            "\n");
  HttpReply parse = WriteError(std::nullopt, kCodeParseError, "m");
  EXPECT_EQ(parse.status, 400);
  EXPECT_EQ(parse.body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"m"}})"
                        "\n");
  EXPECT_EQ(WriteError(std::string_view(""), kCodeInvalidRequest, "m").status, 400);
  EXPECT_EQ(WriteError(std::string_view(""), kCodeInternal, "m").status, 200);
  EXPECT_EQ(WriteResult("", std::nullopt).body, R"({"jsonrpc":"2.0","id":null})"
                                                "\n");
}

TEST(ReadBodyWithLimitTest, LimitAndFailures) {
  // Builds a reader that owns a copy of its text and hands over at most max bytes, so an oversized
  // body shows up as limit + 1 bytes.
  auto of = [](std::string body) {
    return [body](std::string& out, size_t max) {
      out.append(body.substr(0, max));
      return true;
    };
  };
  EXPECT_EQ(ReadBodyWithLimit(of("abc"), 3).body, "abc");
  EXPECT_EQ(ReadBodyWithLimit(of("abcd"), 3).message, "request body too large");
  // Limits 0 and -1 both select the default of 65536: a body of that size passes, one byte more is
  // refused.
  EXPECT_EQ(ReadBodyWithLimit(of(std::string(65536, 'x')), 0).code, 0);
  EXPECT_EQ(ReadBodyWithLimit(of(std::string(65537, 'x')), -1).code, kCodeApplication);
  BodyRead failed = ReadBodyWithLimit([](std::string&, size_t) { return false; }, 10);
  EXPECT_EQ(failed.code, kCodeInternal);
  EXPECT_EQ(failed.message, "failed to read body");
}

TEST(ParamsTest, GoLikeDecoding) {
  EXPECT_FALSE(Params::Decode("").has_value());
  EXPECT_FALSE(Params::Decode("[]").has_value());
  ASSERT_TRUE(Params::Decode("null").has_value());

  Result<Params> p = Params::Decode(R"({"s":"x","n":5,"f":1.5,"e":1e3,"b":true,"null":null,"m":{"k":"v"}})");
  ASSERT_TRUE(p.has_value());
  // A null member succeeds but leaves a plain target as it was, so the old text stays.
  std::string s = "keep";
  EXPECT_THAT(p->Get("null", s), testing::IsOk());
  EXPECT_EQ(s, "keep");
  std::optional<std::string> opt;
  EXPECT_THAT(p->Get("null", opt), testing::IsOk());
  EXPECT_FALSE(opt.has_value());
  EXPECT_THAT(p->Get("s", opt), testing::IsOk());
  EXPECT_EQ(opt, "x");
  int64_t n = 0;
  EXPECT_THAT(p->Get("n", n), testing::IsOk());
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(p->Get("f", n).has_value());
  // 1e3 is a whole number in value, yet the exponent form is refused for an integer target.
  EXPECT_FALSE(p->Get("e", n).has_value());
  EXPECT_FALSE(p->Get("s", n).has_value());
  // Beyond int64 but within uint64: refused, not wrapped to a negative.
  Result<Params> big = Params::Decode(R"({"max":9223372036854775807,"over":18446744073709551615})");
  ASSERT_TRUE(big.has_value());
  EXPECT_THAT(big->Get("max", n), testing::IsOk());
  EXPECT_EQ(n, std::numeric_limits<int64_t>::max());
  // Set to a known value first, so that the check after the failed Get proves the target was not
  // written.
  n = 5;
  Status over = big->Get("over", n);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "params: \"over\" is not a 64-bit integer");
  EXPECT_EQ(n, 5);
  bool b = false;
  EXPECT_THAT(p->Get("b", b), testing::IsOk());
  EXPECT_TRUE(b);
  std::map<std::string, std::string> m;
  EXPECT_THAT(p->Get("m", m), testing::IsOk());
  EXPECT_EQ(m.at("k"), "v");
  // One bad member is enough to fail the group: s is text, but n holds the number 5.
  EXPECT_FALSE(p->GetAll(Field("s", s), Field("n", s)).has_value());

  // Into an int: what does not fit 32 bits is refused, the target kept.
  Result<Params> ints = Params::Decode(R"({"max":2147483647,"min":-2147483648,"over":2147483648,"wrap":4294967297})");
  ASSERT_TRUE(ints.has_value());
  int i = 7;
  EXPECT_THAT(ints->Get("max", i), testing::IsOk());
  EXPECT_EQ(i, std::numeric_limits<int>::max());
  EXPECT_THAT(ints->Get("min", i), testing::IsOk());
  EXPECT_EQ(i, std::numeric_limits<int>::min());
  i = 7;
  // 2147483648 is one above the largest int. 4294967297 is 2^32 + 1, which would turn into 1 if
  // its upper bits were cut off.
  for (const char* key : {"over", "wrap"}) {
    Status st = ints->Get(key, i);
    ASSERT_FALSE(st.has_value()) << key;
    EXPECT_EQ(st.error().message(), "params: \"" + std::string(key) + "\" is not a 32-bit integer");
  }
  EXPECT_EQ(i, 7);

  // Text with a NUL character is refused, as a member and in a map.
  Result<Params> nul = Params::Decode(R"({"s":"a\u0000b","m":{"k":"a\u0000"}})");
  ASSERT_TRUE(nul.has_value());
  std::string text = "keep";
  Status st = nul->Get("s", text);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "params: \"s\" contains a NUL character");
  EXPECT_EQ(text, "keep");
  std::optional<std::string> maybe;
  EXPECT_FALSE(nul->Get("s", maybe).has_value());
  std::map<std::string, std::string> map;
  EXPECT_FALSE(nul->Get("m", map).has_value());
  // A map's key with a NUL character is refused whatever its value, a null
  // one (kept as an empty text) included.
  for (const char* raw : {R"({"m":{"k\u0000":"v"}})", R"({"m":{"k\u0000":null}})"}) {
    Result<Params> keyed = Params::Decode(raw);
    ASSERT_TRUE(keyed.has_value()) << raw;
    // Refilled for each input, so the final comparison shows that a refused map is neither cleared
    // nor partly filled.
    map = {{"kept", "yes"}};
    Status refused = keyed->Get("m", map);
    ASSERT_FALSE(refused.has_value()) << raw;
    EXPECT_EQ(refused.error().message(), "params: \"m\" contains a NUL character") << raw;
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"kept", "yes"}})) << raw;
  }
}

}  // namespace
}  // namespace ostrel::rpc
