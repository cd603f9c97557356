/*
 * Holds the plugin config schema code to exact results: decoding JSON, checking a schema, checking
 * values against it, evaluating show_when conditions and printing values as text. Schemas are
 * written as JSON text and pass through the real decoder before the function under test sees them.
 * Problems are compared as lists of key and message, so order and the absence of extra problems
 * count as much as the wording. Table rows run under SCOPED_TRACE, which puts the row's name into
 * a failure.
 */
#include "server/plugin/config_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::plugin {
namespace {

using nlohmann::json;
using ostrel::testing::ErrorIs;
using ostrel::testing::IsOk;
using E = ConfigValidationError;

// Decodes without validating, so a schema that breaks the rules, such as one with no properties,
// still reaches the test. Malformed JSON and decode failures both throw, which GoogleTest reports
// as a failure of the running test.
ConfigSchema Schema(const char* text) {
  auto schema = DecodeConfigSchema(json::parse(text));
  if (!schema) throw std::runtime_error(schema.error().message());
  return *schema;
}

TEST(ValidateConfigSchemaTest, ReportsProblemsInOrder) {
  struct Case {
    std::string name, schema;
    std::vector<E> want;
  };
  // Indexes count from 0, and a duplicate is reported at its second place, properties[1]. An
  // integer default may be written 3.0 but not 1.5. The row with type "text" also has options, a
  // broken pattern and an undeclared group, yet wants one problem. show_when may name only an
  // earlier key: in the forward row the first property names a later one and the second names
  // itself, and both are reported.
  const Case cases[] = {
      {"no properties", R"({"properties":[]})",
       {{"", "config schema must have at least one property"}}},
      {"valid", R"({"properties":[
          {"key":"mode","type":"select","options":[{"value":"a"},{"value":"b"}],"default":"a","group":"g"},
          {"key":"n","type":"integer","min":0,"max":10,"default":3.0,"show_when":{"key":"mode","eq":"a"}},
          {"key":"s","type":"string","pattern":"^[a-z]+$","max_length":4}],
        "groups":[{"key":"g","label":"G"}]})",
       {}},
      {"duplicate key", R"({"properties":[{"key":"a","type":"string"},{"key":"a","type":"string"}]})",
       {{"a", R"(properties[1]: duplicate key "a")"}}},
      {"empty key", R"({"properties":[{"key":"","type":"string"}]})",
       {{"", "properties[0]: key is required"}}},
      {"invalid type stops the property's checks",
       R"({"properties":[{"key":"a","type":"text","options":[{"value":"x"}],"pattern":"(","group":"nope"}]})",
       {{"a", R"(properties[0]: invalid type "text")"}}},
      {"select without options", R"({"properties":[{"key":"a","type":"select"}]})",
       {{"a", "properties[0]: select type requires options"}}},
      {"options on a string", R"({"properties":[{"key":"a","type":"string","options":[{"value":"x"}]}]})",
       {{"a", "properties[0]: options only allowed for select type"}}},
      {"select default not an option",
       R"({"properties":[{"key":"a","type":"select","options":[{"value":"x"}],"default":"y"}]})",
       {{"a", R"(properties[0]: default "y" not in options)"}}},
      {"fractional integer default", R"({"properties":[{"key":"a","type":"integer","default":1.5}]})",
       {{"a", "properties[0]: default must be an integer"}}},
      {"bounds and lengths on wrong types",
       R"({"properties":[{"key":"a","type":"boolean","min":1,"min_length":2}]})",
       {{"a", "properties[0]: min/max only allowed for integer/number"},
        {"a", "properties[0]: min_length/max_length only allowed for string/secret"}}},
      {"pattern on a secret", R"({"properties":[{"key":"a","type":"secret","pattern":"x"}]})",
       {{"a", "properties[0]: pattern only allowed for string type"}}},
      {"forward show_when", R"({"properties":[{"key":"a","type":"string","show_when":{"key":"b","eq":1}},
                                             {"key":"b","type":"string","show_when":{"key":"b","eq":1}}]})",
       {{"a", R"(properties[0]: show_when references unknown or forward key "b")"},
        {"b", R"(properties[1]: show_when references unknown or forward key "b")"}}},
      {"undeclared group", R"({"properties":[{"key":"a","type":"string","group":"g"}]})",
       {{"a", R"(properties[0]: group "g" not declared in groups)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateConfigSchema(Schema(c.schema.c_str())), c.want);
  }
}

TEST(ValidateConfigSchemaTest, InvalidPatternNamesTheProperty) {
  auto problems = ValidateConfigSchema(Schema(R"({"properties":[{"key":"a","type":"string","pattern":"("}]})"));
  // Stops the test on an empty list, where problems[0] would be undefined behaviour.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].key, "a");
  // Only the start is compared; the text after the colon may change without breaking the test.
  EXPECT_THAT(problems[0].message, ::testing::StartsWith("properties[0]: invalid pattern: "));
}

TEST(ValidateConfigValuesTest, FieldErrors) {
  // Only name is required unconditionally, so rows that test something else supply it to keep
  // "required" out of their lists. token is required only while mode is "advanced".
  const ConfigSchema schema = Schema(R"({"properties":[
      {"key":"mode","type":"select","options":[{"value":"basic"},{"value":"advanced"}]},
      {"key":"level","type":"integer","min":1,"max":10},
      {"key":"word","type":"string","max_length":5},
      {"key":"code","type":"string","pattern":"[a-z]"},
      {"key":"strict","type":"string","pattern":"^[a-z]+$"},
      {"key":"token","type":"secret","required":true,"show_when":{"key":"mode","eq":"advanced"}},
      {"key":"name","type":"string","required":true},
      {"key":"note","type":"string"},
      {"key":"ratio","type":"number","min":0.5}]})");
  struct Case {
    std::string name;
    ConfigValues values;
    std::vector<E> want;
  };
  // Null counts as absent: it fails the required name and passes for the optional note. Bounds are
  // inclusive and 10.0 is accepted as an integer, while the string "3" is not converted. The
  // length limit counts bytes: "hello" has 5 and passes, the accented word has 5 letters but 6
  // bytes and fails. A pattern may match anywhere unless anchored, so [a-z] accepts 12a34.
  const Case cases[] = {
      {"all good", {{"name", "x"}, {"level", 1}, {"code", "12a34"}, {"strict", "abc"}, {"word", "hello"}}, {}},
      {"upper bound passes", {{"name", "x"}, {"level", 10.0}}, {}},
      {"required absent or null", {{"name", nullptr}, {"note", nullptr}}, {{"name", "required"}}},
      {"below min", {{"name", "x"}, {"level", 0}}, {{"level", "must be >= 1"}}},
      {"above max", {{"name", "x"}, {"level", 11}}, {{"level", "must be <= 10"}}},
      {"fraction", {{"name", "x"}, {"level", 3.5}}, {{"level", "must be an integer"}}},
      {"digit text", {{"name", "x"}, {"level", "3"}}, {{"level", "must be an integer"}}},
      {"float bound in text", {{"name", "x"}, {"ratio", 0.25}}, {{"ratio", "must be >= 0.5"}}},
      {"length in bytes", {{"name", "x"}, {"word", "caf\xC3\xA9s"}}, {{"word", "must be at most 5 characters"}}},
      {"anchored pattern", {{"name", "x"}, {"strict", "abc1"}}, {{"strict", R"(must match pattern "^[a-z]+$")"}}},
      {"unanchored pattern needs one letter", {{"name", "x"}, {"code", "123"}}, {{"code", R"(must match pattern "[a-z]")"}}},
      {"bad option", {{"name", "x"}, {"mode", "expert"}}, {{"mode", "must be one of the allowed options"}}},
      {"wrong type", {{"name", 5}}, {{"name", "must be a string"}}},
      {"hidden required skipped", {{"name", "x"}, {"mode", "basic"}}, {}},
      {"shown required reported", {{"name", "x"}, {"mode", "advanced"}}, {{"token", "required"}}},
      {"undeclared keys ignored", {{"name", "x"}, {"other", 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateConfigValues(schema, c.values), c.want);
  }
}

TEST(EvaluateShowWhenTest, ComparesByText) {
  struct Case {
    std::string name;
    ShowWhen cond;
    ConfigValues values;
    bool want;
  };
  // A string condition matches a number or boolean with the same text, so "1" matches 1. An absent
  // key fails eq but satisfies neq. In the row with eq and neq both "a", neq alone would give
  // false, so the true shows that eq decides.
  const Case cases[] = {
      {"eq digit text matches number", {.key = "k", .eq = json("1")}, {{"k", 1}}, true},
      {"eq text true matches bool", {.key = "k", .eq = json("true")}, {{"k", true}}, true},
      {"eq float text", {.key = "k", .eq = json("1.5")}, {{"k", 1.5}}, true},
      {"eq absent key", {.key = "k", .eq = json("x")}, {}, false},
      {"in matches one", {.key = "k", .in = {json("a"), json("b")}}, {{"k", "b"}}, true},
      {"in matches none", {.key = "k", .in = {json("a")}}, {{"k", "c"}}, false},
      {"neq differs", {.key = "k", .neq = json("a")}, {{"k", "b"}}, true},
      {"neq absent is shown", {.key = "k", .neq = json("a")}, {}, true},
      {"eq wins over neq", {.key = "k", .eq = json("a"), .neq = json("a")}, {{"k", "a"}}, true},
      {"no condition", {.key = "k"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EvaluateShowWhen(c.cond, c.values), c.want);
  }
}

TEST(CheckConfigRequiredTest, DefaultsCountNullDoesNot) {
  const ConfigSchema schema = Schema(R"({"properties":[
      {"key":"region","type":"string","required":true,"default":"eu"},
      {"key":"mode","type":"string","default":"basic"},
      {"key":"token","type":"secret","required":true,"show_when":{"key":"mode","eq":"advanced"}}]})");
  // With no values the defaults stand in: region becomes "eu", and mode becomes "basic", which
  // hides the required token.
  EXPECT_THAT(CheckConfigRequired(schema, {}), IsOk());
  // An explicit null is not replaced by the default, so region counts as missing.
  EXPECT_THAT(CheckConfigRequired(schema, {{"region", nullptr}}), ErrorIs(kErrConfigRequired));
  // Setting mode to "advanced" shows token, which has no default; the next call supplies it and
  // passes.
  EXPECT_THAT(CheckConfigRequired(schema, {{"mode", "advanced"}}), ErrorIs(kErrConfigRequired));
  EXPECT_THAT(CheckConfigRequired(schema, {{"mode", "advanced"}, {"token", "t"}}), IsOk());
}

TEST(FormatValueTest, DefaultTextForms) {
  EXPECT_EQ(FormatFloat(1), "1");
  EXPECT_EQ(FormatFloat(0.5), "0.5");
  // Plain digits hold at 100000 and have given way to an exponent by 1e6; on the small side 0.0001
  // stays plain and 1.5e-5 does not.
  EXPECT_EQ(FormatFloat(100000), "100000");
  EXPECT_EQ(FormatFloat(1e6), "1e+06");
  EXPECT_EQ(FormatFloat(1.5e-5), "1.5e-05");
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(-123.25), "-123.25");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatValue(json(42)), "42");
  EXPECT_EQ(FormatValue(json(false)), "false");
  EXPECT_TRUE(EqualAny(json(nullptr), json(nullptr)));
  EXPECT_FALSE(EqualAny(json(nullptr), json("")));
}

TEST(DecodeConfigSchemaTest, RoundTripsAndRejectsWrongTypes) {
  const char* text = R"({"properties":[{"key":"a","type":"integer","label":"A","min":0,
      "show_when":{"key":"b","in":[1,2]}}],"groups":[{"key":"g","label":"G","collapsed":true}]})";
  const ConfigSchema schema = Schema(text);
  ASSERT_TRUE(schema.properties[0].min.has_value());
  EXPECT_EQ(*schema.properties[0].min, 0);  // a zero bound is still a bound
  // Comparing parsed JSON ignores key order and spacing but not extra keys, so fields absent from
  // the text, such as max, must be left out when encoding.
  EXPECT_EQ(EncodeConfigSchema(schema), json::parse(text));
  // A numeric key is a decode failure; it is not converted to the string "1".
  EXPECT_FALSE(DecodeConfigSchema(json::parse(R"({"properties":[{"key":1}]})")).has_value());
}

}  // namespace
}  // namespace ostrel::plugin
