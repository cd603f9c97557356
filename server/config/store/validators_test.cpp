/*
 * Exercises validation and canonical forms through the two public functions, mostly with tables of
 * definition, value and expected message. Def builds a definition from a type and a JSON object of
 * rules, MessageOf reduces a result to its message text, and RunCases compares that text for each
 * row. Because whole messages are compared, a change of wording in a checker breaks rows here. The
 * last test runs many validations at once to exercise the shared pattern cache.
 */
#include "server/config/store/validators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::config::store {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;

// Passing {} for the rules gives a null JSON value, which has no items, so the definition ends up
// with no rules.
Definition Def(std::string type, nlohmann::json rules = nlohmann::json::object(),
               bool required = false) {
  Definition d;
  d.key = "test.key";
  d.value_type = std::move(type);
  for (auto& [name, rule] : rules.items()) d.validation[name] = rule;
  d.required = required;
  return d;
}

// The message part of a validation failure, or "" when the value passed.
std::string MessageOf(std::string_view value, const Definition& def) {
  Status s = ValidateValue(value, def);
  // An empty string can stand for success because the failure messages expected in these tests are
  // not empty.
  if (s) return "";
  const ValidationError* v = s.error().As<ValidationError>();
  // A failure without its typed record must not look like a pass, so it yields a text that no case
  // expects.
  if (v == nullptr) return "<no ValidationError detail: " + s.error().message() + ">";
  return v->message;
}

// One table row; name appears in the trace when the row fails, which matters as all rows share one
// assertion.
struct Case {
  std::string name;
  Definition def;
  std::string value;
  std::string want;  // "" = valid
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageOf(c.value, c.def), c.want);
  }
}

// Checks the full text once, prefix and key included; the table tests below compare only the
// message part.
TEST(ValidateValueTest, ErrorCarriesKeyTextAndSentinel) {
  Status s = ValidateValue("abc", Def("int"));
  ASSERT_FALSE(s);
  EXPECT_THAT(s, ErrorIs(kErrValidation));
  EXPECT_EQ(s.error().message(), "configstore: validation failed for test.key: invalid integer: abc");
  const ValidationError* v = s.error().As<ValidationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->key, "test.key");
}

TEST(ValidateValueTest, EmptyValueIsValidUnlessRequired) {
  // "odd" is not a known type. It belongs in the list because emptiness is settled before the type
  // is looked at.
  for (std::string type :
       {"string", "int", "float", "bool", "duration", "enum", "secret", "url", "json", "odd"}) {
    SCOPED_TRACE(type);
    // The enum and min_length rules would both refuse an empty string if they were applied, so a
    // pass shows that they are skipped.
    EXPECT_EQ(MessageOf("", Def(type, {{"enum", {"a"}}, {"min_length", 3}})), "");
    EXPECT_EQ(MessageOf("", Def(type, {}, /*required=*/true)), "value is required");
  }
}

// Lengths count code points: the accented sample has five bytes but three code points and meets a
// minimum of 3. A bound of 2.9 truncates to 2, so "ab" passes, while a bound of true is no number
// and is ignored. The row with a minimum above its maximum fixes which message wins.
TEST(ValidateValueTest, Strings) {
  RunCases({
      {"below min length", Def("string", {{"min_length", 3}}), "ab", "length 2 is below minimum 3"},
      {"min length counts code points", Def("string", {{"min_length", 3}}), "\xC3\xA9t\xC3\xA9", ""},
      {"invalid byte counts as one", Def("string", {{"max_length", 2}}), "a\xFF", ""},
      {"above max length", Def("secret", {{"max_length", 4}}), "abcde",
       "length 5 exceeds maximum 4"},
      {"min checked before max", Def("string", {{"min_length", 5}, {"max_length", 1}}), "abc",
       "length 3 is below minimum 5"},
      {"fractional bound truncates", Def("string", {{"min_length", 2.9}}), "ab", ""},
      {"bound as text", Def("string", {{"max_length", "2"}}), "abc", "length 3 exceeds maximum 2"},
      {"non-numeric bound ignored", Def("string", {{"max_length", true}}), "abcdef", ""},
      {"pattern matches anywhere", Def("string", {{"regex", "b+"}}), "abbc", ""},
      {"anchored pattern", Def("string", {{"regex", "^b"}}), "abc",
       "value does not match pattern ^b"},
      {"perl classes", Def("string", {{"regex", "^\\d{3}$"}}), "123", ""},
      {"bad pattern", Def("string", {{"regex", "(a"}}), "a", "invalid regex in validation: (a"},
      {"empty pattern ignored", Def("string", {{"regex", ""}}), "x", ""},
      {"other rules ignored", Def("string", {{"min", 100}}), "x", ""},
  });
}

// The message for " 80" has two blanks, one from the text and one from the value.
// -9223372036854775808 is the one magnitude that fits only with a minus sign, and its positive
// twin must overflow. A max of 2.7 truncates to 2, which is the number the message shows.
TEST(ValidateValueTest, Integers) {
  const Definition port = Def("int", {{"min", 1}, {"max", 65535}});
  RunCases({
      {"in range", port, "80", ""},
      {"plus sign", port, "+42", ""},
      {"below min", port, "0", "value 0 is below minimum 1"},
      {"above max", port, "65536", "value 65536 exceeds maximum 65535"},
      {"leading blank", port, " 80", "invalid integer:  80"},
      {"separator", Def("int"), "1_000", "invalid integer: 1_000"},
      {"fraction", Def("int"), "1.5", "invalid integer: 1.5"},
      {"lone sign", Def("int"), "-", "invalid integer: -"},
      {"int64 min", Def("int"), "-9223372036854775808", ""},
      {"int64 overflow", Def("int"), "9223372036854775808", "invalid integer: 9223372036854775808"},
      {"float rule truncated", Def("int", {{"max", 2.7}}), "3", "value 3 exceeds maximum 2"},
  });
}

// NaN passes because no comparison with it is true. 1e-400 rounds to 0 and so meets a minimum of
// 0, while 1e400 is refused as malformed instead of becoming infinity. "0x18" fails for lack of a
// binary exponent, and "nan(1)" because only the bare word is accepted.
TEST(ValidateValueTest, Floats) {
  const Definition mod = Def("float", {{"min", -1.0}, {"max", 0.0}});
  RunCases({
      {"in range", mod, "-0.2", ""},
      {"below min", mod, "-1.5", "value -1.500000 is below minimum -1.000000"},
      {"above max", mod, "0.5", "value 0.500000 exceeds maximum 0.000000"},
      {"nan passes bounds", mod, "NaN", ""},
      {"infinity fails max", mod, "+Infinity", "value +Inf exceeds maximum 0.000000"},
      {"exponent", Def("float"), "1e3", ""},
      {"hex with exponent", Def("float"), "0x1.8p1", ""},
      {"hex without exponent", Def("float"), "0x18", "invalid float: 0x18"},
      {"inf any case", Def("float"), "-iNf", ""},
      {"overflow", Def("float"), "1e400", "invalid float: 1e400"},
      {"underflow is zero", Def("float", {{"min", 0}}), "1e-400", ""},
      {"garbage", Def("float"), "1.2.3", "invalid float: 1.2.3"},
      {"nan payload", Def("float"), "nan(1)", "invalid float: nan(1)"},
  });
}

// Bools ignore case and outer blanks, but enum members must match exactly. An enum without a rule
// accepts anything, while an empty list accepts nothing and leaves the end of the message blank.
// The list holding a number is refused although "a" is in it.
TEST(ValidateValueTest, BoolsDurationsEnumsJson) {
  const Definition mode = Def("enum", {{"enum", {"coder", "loop"}}});
  RunCases({
      {"bool upper", Def("bool"), "TRUE", ""},
      {"bool blanks", Def("bool"), "  yes\t", ""},
      {"bool zero", Def("bool"), "0", ""},
      {"bool on", Def("bool"), "on", "invalid boolean: on (use true/false/1/0/yes/no)"},
      {"duration", Def("duration"), "1h30m", ""},
      {"duration zero", Def("duration"), "0", ""},
      {"duration negative", Def("duration"), "-5s", "duration must not be negative: -5s"},
      {"duration without unit", Def("duration"), "5",
       "invalid duration: 5 (use a duration such as 30s, 5m or 1h30m)"},
      {"enum member", mode, "loop", ""},
      {"enum case counts", mode, "Coder", "value \"Coder\" not in allowed values: coder, loop"},
      {"enum without rule", Def("enum"), "anything", ""},
      {"enum rule not a list", Def("enum", {{"enum", "coder"}}), "coder",
       "invalid enum validation rule"},
      {"enum rule with number", Def("enum", {{"enum", {"a", 1}}}), "a",
       "invalid enum validation rule"},
      {"enum empty list", Def("enum", {{"enum", nlohmann::json::array()}}), "a",
       "value \"a\" not in allowed values: "},
      {"json object", Def("json"), R"({"a":[1,2]})", ""},
      {"json scalar", Def("json"), "42", ""},
      {"json broken", Def("json"), "{", "invalid JSON"},
      {"unknown type", Def("colour"), "red", "unknown value type \"colour\""},
  });
}

// Two messages tell the failures apart: "invalid URL" when the text does not parse, and the other
// when it parses but lacks a part. "localhost:8080" parses with "localhost" as its scheme, so it
// is the host that is missing.
TEST(ValidateValueTest, Urls) {
  const Definition url = Def("url");
  RunCases({
      {"scheme host port", url, "http://localhost:8080", ""},
      {"full", url, "https://user:pw@example.com/a/b?q=1#frag", ""},
      {"ipv6", url, "http://[::1]:9000/x", ""},
      {"host and port, no scheme", url, "localhost:8080",
       "URL must have scheme and host: localhost:8080"},
      {"scheme only", url, "http://", "URL must have scheme and host: http://"},
      {"path only", url, "/just/a/path", "URL must have scheme and host: /just/a/path"},
      {"colon first", url, "://x", "invalid URL: ://x"},
      {"bad port", url, "http://host:80a", "invalid URL: http://host:80a"},
      {"bad escape", url, "http://host/%zz", "invalid URL: http://host/%zz"},
      {"space in host", url, "http://ho st/", "invalid URL: http://ho st/"},
      {"control character", url, "http://host/\x01", "invalid URL: http://host/\x01"},
      {"unclosed bracket", url, "http://[::1/", "invalid URL: http://[::1/"},
  });
}

// "1.5e20" has the digits 15 and needs 19 zeros after them; "1e-7" needs six zeros between the
// point and the 1. "-0" loses its sign because integers have no negative zero. Strings keep their
// blanks, whereas bools are trimmed.
TEST(CoerceValueTest, CanonicalForms) {
  struct CoerceCase {
    std::string name;
    Definition def;
    std::string value;
    std::string want;
  };
  const CoerceCase cases[] = {
      {"bool upper", Def("bool"), "TRUE", "true"},
      {"bool yes with blanks", Def("bool"), " Yes ", "true"},
      {"bool zero", Def("bool"), "0", "false"},
      {"int plus", Def("int"), "+42", "42"},
      {"int leading zeros", Def("int"), "007", "7"},
      {"int negative zero", Def("int"), "-0", "0"},
      {"float exponent", Def("float"), "1e3", "1000"},
      {"float trailing zero", Def("float"), "10.0", "10"},
      {"float short", Def("float"), "0.10", "0.1"},
      {"float tiny", Def("float"), "1e-7", "0.0000001"},
      {"float large", Def("float"), "1.5e20", "150000000000000000000"},
      {"float hex", Def("float"), "0x1p-2", "0.25"},
      {"float inf", Def("float"), "inf", "+Inf"},
      {"string untouched", Def("string"), "  padded ", "  padded "},
      {"empty", Def("int"), "", ""},
  };
  for (const CoerceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(CoerceValue(c.value, c.def), IsOkAndHolds(c.want));
  }
}

// Both kinds of refusal, a malformed value and a missing required one, must come through
// CoerceValue as validation errors.
TEST(CoerceValueTest, InvalidValueGivesValidationError) {
  EXPECT_THAT(CoerceValue("maybe", Def("bool")), ErrorIs(kErrValidation));
  EXPECT_THAT(CoerceValue("", Def("bool", {}, /*required=*/true)), ErrorIs(kErrValidation));
}

// Eight threads start on a pattern this test is the first to use, so several may miss the cache
// and store it at the same time. Each loop needs one match and one refusal to come out right.
TEST(ValidateValueTest, PatternCacheIsSafeAcrossThreads) {
  const Definition def = Def("string", {{"regex", "^[a-z]+-\\d+$"}});
  std::vector<std::jthread> threads;
  // Atomic because the threads all add to it; the single expectation runs on the main thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!ValidateValue("abc-" + std::to_string(i), def)) ++failures;
        if (ValidateValue("ABC", def)) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final before it is read. The threads also hold
  // a reference to failures, which is declared after them and would otherwise be destroyed first.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ostrel::config::store
