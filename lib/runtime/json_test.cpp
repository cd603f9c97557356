/*
 * Checks the JSON writers and the bounded readers, mostly through tables that pair an input with
 * the exact output or verdict expected, with SCOPED_TRACE naming the row that failed. Writer tests
 * compare whole strings, because the format is fixed to the byte. Refusals are checked by sentinel
 * and, where the wording is fixed, by message too. The tests share no state, so their order does
 * not matter.
 */
#include "lib/runtime/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrel::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(MarshalGoTest, EscapesStringsAsGoDoes) {
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"html characters", R"(<a href="x">&</a>)", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete passes", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid non-ascii passes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence: one per byte", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"surrogate: one per byte", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalGo(json(c.text)), c.want);
    // Both writers must escape alike; they may differ only in the order of object members.
    EXPECT_EQ(MarshalOrdered(ordered_json(c.text)), c.want);
  }
}

// The text form keeps the HTML characters, in keys and values at any depth,
// and escapes the rest as MarshalGo does.
TEST(MarshalGoTest, TextFormLeavesHtmlCharactersAlone) {
  // A braced list whose items are all pairs starting with a string becomes an object, so the value
  // of "a<b" is an object with the members "cmd" and "n".
  const json value = {{"a<b", {{"cmd", "echo 1 > f && sort < g"}, {"n", 1}}}, {"z", json::array({"\n\x01&"})}};
  EXPECT_EQ(MarshalGoText(value), R"({"a<b":{"cmd":"echo 1 > f && sort < g","n":1},"z":["\n\u0001&"]})");
  EXPECT_EQ(MarshalGo(value),
            R"({"a\u003cb":{"cmd":"echo 1 \u003e f \u0026\u0026 sort \u003c g","n":1},"z":["\n\u0001\u0026"]})");
}

TEST(MarshalGoTest, WritesNumbersAsGoDoes) {
  struct Case {
    json value;
    std::string want;
  };
  // The two extreme integers cover both of the library's integer storages, signed and unsigned.
  // 0.000001 against 1e-7, and 1e20 against 1e21, sit on either side of the switches between plain
  // decimals and exponents. A whole double such as 1.0 loses its fraction, and negative zero keeps
  // its sign.
  const Case cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {3.14159, "3.14159"},
      {123456789.125, "123456789.125"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MarshalGo(c.value), c.want);
  }
}

TEST(MarshalGoTest, SortsKeysInByteOrderAndIsCompact) {
  // The members are listed out of order so that the sorting shows. By first byte the order is "@"
  // (0x40), "B" (0x42), "a" (0x61), "t" (0x74), then 0xc3, which must compare as an unsigned byte;
  // as a signed one it would come first.
  json v = {
      {"type", "status"},
      {"\xc3\xa9t\xc3\xa9", 1},  // non-ASCII sorts after ASCII
      {"@timestamp", "t"},
      {"B", nullptr},
      {"@message", "m"},
      {"a", {{"z", true}, {"y", json::array({1, "two", json::object(), json::array()})}}},
  };
  EXPECT_EQ(MarshalGo(v),
            "{\"@message\":\"m\",\"@timestamp\":\"t\",\"B\":null,\"a\":{\"y\":[1,\"two\",{},[]],\"z\":true},"
            "\"type\":\"status\",\"\xc3\xa9t\xc3\xa9\":1}");
  // Keys are escaped like any string.
  EXPECT_EQ(MarshalGo(json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(MarshalOrderedTest, KeepsInsertionOrder) {
  // Sorting would put "id" first and "a" before "z", so both the outer and the nested object would
  // reveal a writer that reorders members.
  ordered_json v;
  v["jsonrpc"] = "2.0";
  v["result"] = {{"z", 1}, {"a", 2}};
  v["id"] = nullptr;
  EXPECT_EQ(MarshalOrdered(v), R"({"jsonrpc":"2.0","result":{"z":1,"a":2},"id":null})");
}

TEST(MarshalGoTest, WritesBinaryAsBase64) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  // One, two and three bytes cover the padding forms "==", "=" and none. The bytes ff fe fd encode
  // as "//79", which pins the standard alphabet with "/" rather than the URL form with "_". No
  // bytes give an empty string, not null.
  const Case cases[] = {
      {{}, R"("")"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{0xff, 0xfe, 0xfd, 0x00}, R"("//79AA==")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MarshalGo(json::binary(c.bytes)), c.want);
  }
}

TEST(NestingDepthTest, CountsBracketsOutsideStrings) {
  struct Case {
    std::string name, text;
    size_t want;
  };
  // In the mixed row the brackets {, [, {, [, [ are open together at the 2, hence 5. In the
  // unbalanced row the four closers must not push the count below zero, or the two openers after
  // them would not reach 2.
  const Case cases[] = {
      {"scalar", "42", 0},
      {"empty", "", 0},
      {"flat object", R"({"a":1,"b":"x"})", 1},
      {"mixed", R"({"a":[{"b":[1,[2]]}],"c":{}})", 5},
      {"brackets in strings", R"({"a":"[[[{{{"})", 1},
      {"escaped quote in a string", R"({"a":"\"[[[","b":[1]})", 2},
      {"escaped backslash ends the string", R"({"a":"\\","b":[[1]]})", 3},
      {"unbalanced and invalid", "]]]][[", 2},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), 100000},
      {"truncated", std::string(5, '{'), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NestingDepth(c.text), c.want);
  }
}

TEST(ParseBoundedTest, RefusesTextsOverEitherBoundBeforeParsing) {
  constexpr size_t kLevels = 200000;
  const std::string arrays = std::string(kLevels, '[') + std::string(kLevels, ']');
  std::string objects;
  // Each level adds five bytes here and one closing brace below, so the text is 200000 * 5 + 1 +
  // 200000 = 1200001 bytes. That is over 1 << 20, which is why its row allows 2 << 20 bytes: the
  // depth must be what refuses it.
  for (size_t i = 0; i < kLevels; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kLevels, '}');
  struct Case {
    std::string name, text;
    Bounds bounds;
    const Sentinel* refusal;  // nullptr: parses
    // Left empty for invalid JSON, where the rest of the message is the parser's own wording.
    std::string message;
  };
  // Both bounds are inclusive: "[[1]]" has 5 bytes and 2 levels and passes at exactly {2, 5}. When
  // both are exceeded the size refusal wins. The invalid rows are within their bounds, so it is
  // the parser that rejects them.
  const Case cases[] = {
      {"within both", R"({"a":[1,{"b":2}]})", {3, 64}, nullptr, ""},
      {"exactly at both", "[[1]]", {2, 5}, nullptr, ""},
      {"one byte over", "[[1]]", {2, 4}, &kErrTooLarge, "JSON text of 5 bytes is over the 4-byte bound"},
      {"one level over", "[[1]]", {1, 64}, &kErrTooDeep, "JSON nested deeper than 1 levels"},
      {"200000 arrays", arrays, {kMaxOutsideDepth, 1 << 20}, &kErrTooDeep, "JSON nested deeper than 256 levels"},
      {"200000 objects", objects, {kMaxOutsideDepth, 2 << 20}, &kErrTooDeep, "JSON nested deeper than 256 levels"},
      {"deep and large: size first", arrays, {kMaxOutsideDepth, 1000}, &kErrTooLarge,
       "JSON text of 400000 bytes is over the 1000-byte bound"},
      {"brackets in a string are not levels", R"(["[[[[[[[["])", {1, 64}, nullptr, ""},
      {"invalid", R"({"a":)", {8, 64}, &kErrInvalid, ""},
      {"trailing text", "[1] [2]", {8, 64}, &kErrInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<json> got = ParseBounded(c.text, c.bounds);
    const Result<ordered_json> got_ordered = ParseBounded<ordered_json>(c.text, c.bounds);
    if (c.refusal == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(got_ordered.has_value());
      EXPECT_EQ(got->dump(), json::parse(c.text).dump());
      // A parsed result has no error to read, so the checks below are for refusals only.
      continue;
    }
    ASSERT_FALSE(got.has_value());
    ASSERT_FALSE(got_ordered.has_value());
    EXPECT_TRUE(Is(got.error(), *c.refusal)) << got.error().message();
    // True for the size and depth refusals, false for a syntax error, which readers may report in
    // their own words.
    EXPECT_EQ(IsOverBounds(got.error()), c.refusal != &kErrInvalid);
    if (!c.message.empty()) EXPECT_EQ(got.error().message(), c.message);
    if (c.refusal == &kErrInvalid) EXPECT_TRUE(got.error().message().starts_with("invalid JSON: "));
  }
}

TEST(WholeNumberTest, TakesOnlyWholeNumbersThatFit) {
  struct Case {
    std::string text;
    std::optional<int64_t> as_int64;
    std::optional<int> as_int;
    std::optional<size_t> as_size;
  };
  // Each value sits at or just past a limit: 2147483648 is one above the largest 32-bit int, and
  // 9223372036854775808 one above the largest int64_t. "3.0" is refused although it is whole,
  // because the parser stores a number with a decimal point as a double. The size_t column expects
  // a 64-bit size_t.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"-7", -7, -7, std::nullopt},
      {"2147483648", 2147483648, std::nullopt, 2147483648u},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), std::nullopt, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808u},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt, std::numeric_limits<size_t>::max()},
      {"1.5", std::nullopt, std::nullopt, std::nullopt},
      {"3.0", std::nullopt, std::nullopt, std::nullopt},
      {"1.88889e+121", std::nullopt, std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing the text, rather than building the value in C++, lets the library pick the storage
    // as it does for outside input: unsigned for "0", signed for "-7", double for "1.5".
    const json v = json::parse(c.text);
    EXPECT_EQ(WholeNumber<int64_t>(v), c.as_int64);
    EXPECT_EQ(WholeNumber<int>(v), c.as_int);
    EXPECT_EQ(WholeNumber<size_t>(v), c.as_size);
  }
  // Built from an int, this 7 is stored as signed, so a positive number takes the signed branch
  // too.
  EXPECT_EQ(WholeNumberOrThrow<int>(json(7), "n"), 7);
  try {
    (void)WholeNumberOrThrow<int>(json(2.5), "max_length");
    // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
    ADD_FAILURE() << "a fraction was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "max_length is not a whole number in range");
  }
}

TEST(ReplaceNulEscapesTest, MarksNulCharactersInStringsOnly) {
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"none", R"({"a":"b"})", R"({"a":"b"})"},
      {"in a value", R"({"a":"x\u0000y"})", R"({"a":"x\ufffdy"})"},
      {"in a key and twice", R"({"\u0000":["\u0000\u0000"]})", R"({"\ufffd":["\ufffd\ufffd"]})"},
      {"an escaped backslash before u0000", R"({"a":"\\u0000"})", R"({"a":"\\u0000"})"},
      {"after an escaped quote", R"({"a":"\"\u0000"})", R"({"a":"\"\ufffd"})"},
      {"other escapes kept", R"(["\u0001\n\u00001"])", R"(["\u0001\n\ufffd1"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceNulEscapes(c.text), c.want);
    // The result must still be valid JSON. With exceptions turned off by the last argument, a
    // syntax error yields a discarded value instead of a throw.
    EXPECT_FALSE(nlohmann::json::parse(ReplaceNulEscapes(c.text), nullptr, false).is_discarded());
  }
}

TEST(ReadIfTest, TakesAMemberOnlyWhenItHoldsTheType) {
  const nlohmann::json j = {{"n", 7}, {"s", "text"}, {"null", nullptr}};
  int n = 1;
  ReadIf(j, "n", n);
  EXPECT_EQ(n, 7);
  std::string s = "default";
  ReadIf(j, "n", s);  // a number is no string
  ReadIf(j, "null", s);
  ReadIf(j, "absent", s);
  EXPECT_EQ(s, "default");
  ReadIf(j, "s", s);
  EXPECT_EQ(s, "text");
  bool b = true;
  // On a value that is no object, find returns end(), so nothing is read and nothing is thrown.
  ReadIf(nlohmann::json::array({1}), "n", b);  // not an object
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace ostrel::json
