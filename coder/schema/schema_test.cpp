/*
 * Pins the exact schema text and the error wording of the schema functions. Most argument tests
 * build their schema with Object and pass it to ValidateArgs, so the writer and the decoder are
 * also tested against each other. Tables hold one input per row, with an empty expected text
 * meaning acceptance, and SCOPED_TRACE names the row that failed.
 */
#include "coder/schema/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::coder::schema {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The properties are added as limit, path, flag, mode and expected as flag, limit, mode, path,
// which shows the sorting. The flag entry covers two rules at once: its empty description is left
// out, yet its default of false is written.
TEST(ObjectTest, WritesSortedCompactDocument) {
  std::map<std::string, Property> props;
  props["limit"] = Property{"integer", "Max lines to return", nlohmann::json(2000), {}};
  props["path"] = Property{"string", "File path", std::nullopt, {}};
  props["flag"] = Property{"boolean", "", nlohmann::json(false), {}};
  props["mode"] = Property{"string", "Mode", std::nullopt, {"head", "tail"}};
  EXPECT_EQ(Object(props, {"path"}),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
            R"("flag":{"type":"boolean","default":false},)"
            R"("limit":{"type":"integer","description":"Max lines to return","default":2000},)"
            R"("mode":{"type":"string","description":"Mode","enum":["head","tail"]},)"
            R"("path":{"type":"string","description":"File path"}},)"
            R"("required":["path"],"type":"object"})");
  // With nothing declared, "properties" stays as an empty object while "required" disappears.
  EXPECT_EQ(Object({}, {}),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{},"type":"object"})");
}

TEST(ValidateArgsTest, MessagesForBrokenArguments) {
  // "path" is listed before "content" although it sorts after it, so the {} case proves that
  // missing names are reported in list order. The "list" parameter has a type the check does not
  // test, which is why the value 7 is accepted for it.
  const std::string schema = Object(
      {{"path", {"string", "", std::nullopt, {}}},
       {"content", {"string", "", std::nullopt, {}}},
       {"limit", {"integer", "", std::nullopt, {}}},
       {"flag", {"boolean", "", std::nullopt, {}}},
       {"list", {"array", "", std::nullopt, {}}}},
      {"path", "content"});
  struct Case {
    std::string name, args, want;  // want empty: accepted
  };
  const Case cases[] = {
      {"complete", R"({"path":"a","content":"b"})", ""},
      {"first missing name in list order", R"({})", "missing required parameter \"path\""},
      {"second missing", R"({"path":"a"})", "missing required parameter \"content\""},
      {"wrong string", R"({"path":1,"content":"b"})", "parameter \"path\" must be a string"},
      {"wrong boolean", R"({"path":"a","content":"b","flag":"yes"})", "parameter \"flag\" must be a boolean"},
      {"wrong integer", R"({"path":"a","content":"b","limit":"5"})", "parameter \"limit\" must be an integer"},
      {"fraction passes as integer", R"({"path":"a","content":"b","limit":1.5})", ""},
      {"null passes every type", R"({"path":null,"content":null,"limit":null})", ""},
      {"undeclared and other types untested", R"({"path":"a","content":"b","x":[],"list":7})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateArgs(schema, c.args);
    if (c.want.empty()) {
      EXPECT_THAT(s, testing::IsOk());
    } else {
      // ASSERT leaves the test at once, so error() is not read from a status that succeeded; the
      // remaining rows are then not run.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(ValidateArgsTest, ArgumentsMustBeAnObject) {
  const std::string schema = Object({{"path", {"string", "", std::nullopt, {}}}}, {});
  EXPECT_THAT(ValidateArgs(schema, "null"), testing::IsOk());
  // The first two texts are valid JSON of the wrong kind, "{" is a syntax error, and the empty
  // text takes the branch with the fixed message. Only the shared prefix is compared, because the
  // rest for "{" is the library's own wording.
  for (const char* args : {"[1,2]", "\"text\"", "{", ""}) {
    SCOPED_TRACE(args);
    Status s = ValidateArgs(schema, args);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith("invalid JSON: "));
  }
  // null counts as an object without members, so a required name is missing.
  Status s = ValidateArgs(Object({{"path", {"string", "", std::nullopt, {}}}}, {"path"}), "null");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "missing required parameter \"path\"");
}

TEST(ValidateArgsTest, EmptySchemaAcceptsAnythingAndBadSchemaIsReported) {
  // The arguments are deliberately broken: they pass only because an empty schema returns before
  // parsing them.
  EXPECT_THAT(ValidateArgs("", "[not json"), testing::IsOk());
  // The arguments are a valid object here, so the error can only come from the schema.
  Status s = ValidateArgs("{not json", "{}");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("invalid schema: "));
  // This schema is well-formed JSON and fails later, when the numeric "type" of property a is
  // decoded.
  s = ValidateArgs(R"({"properties":{"a":{"type":5}}})", "{}");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("invalid schema: "));
}

// Here want is a prefix, not the full message, so rows whose cause comes from the JSON library can
// stop after the colon.
TEST(ValidateSchemaObjectTest, AcceptsObjectSchemasOnly) {
  struct Case {
    std::string name, raw, want;
  };
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"type object", R"({"type":"object","properties":{}})", ""},
      {"empty text", "", "parameters schema is required"},
      {"not json", "{oops", "parameters must be valid JSON: "},
      {"array", "[]", "parameters must be valid JSON: "},
      {"type not a string", R"({"type":1})", "parameters must be valid JSON: "},
      {"type array", R"({"type":"array"})", "parameters schema must have type \"object\" (got \"array\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateSchemaObject(c.raw);
    if (c.want.empty()) {
      EXPECT_THAT(s, testing::IsOk());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().message(), StartsWith(c.want));
    }
  }
}

}  // namespace
}  // namespace ostrel::coder::schema
