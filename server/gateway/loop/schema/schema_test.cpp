/*
 * Checks ValidateParams against a table of schemas and arguments, comparing the exact error text.
 * Many rows share one schema that mixes typed properties with malformed entries; the others bring
 * a small schema of their own. One loop runs the rows, and an empty expected error means that the
 * call must succeed.
 */
#include "server/gateway/loop/schema/schema.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::gateway::loop::schema {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using nlohmann::json;

// The `required` list also holds an empty string and a number. The "all good" row supplies neither
// and still passes, so such entries demand nothing. The properties `nothing`, `any`, `multi` and
// `odd` are declarations that must lead to no type check.
const json kSchema = json::parse(R"({
  "type": "object",
  "required": ["path", "", 7, "mode"],
  "properties": {
    "path": {"type": "string"},
    "mode": {"type": "string"},
    "force": {"type": "boolean"},
    "count": {"type": "integer"},
    "ratio": {"type": "number"},
    "items": {"type": "array"},
    "opts": {"type": "object"},
    "nothing": {"type": "null"},
    "any": {"description": "no type"},
    "multi": {"type": ["string", "number"]},
    "odd": "not a table"
  }
})");

TEST(SchemaValidateParamsTest, Table) {
  struct Case {
    std::string name;
    json schema;
    json args;
    std::string error;  // empty: valid
  };
  // The messages name JSON kinds, not the schema's words: `count` is declared integer, yet 1.5
  // passes and "1" is reported as "expected number". Only the first missing field is named: with
  // `path` and `mode` both absent, the text mentions `path`, which stands first in the list.
  const Case cases[] = {
      {"no schema", json(), json{{"x", 1}}, ""},
      {"no arguments but none required", json::parse(R"({"properties":{"a":{"type":"string"}}})"),
       json(), ""},
      {"no arguments, required missing", kSchema, json(),
       R"(invalid params: missing required field "path")"},
      {"first missing in list order", kSchema, json{{"mode", "r"}},
       R"(invalid params: missing required field "path")"},
      {"all good", kSchema,
       json::parse(R"({"path":"a","mode":"r","force":true,"count":3,"ratio":0.5,"items":[1],)"
                   R"("opts":{"a":{"b":1}},"extra":[{"deep":"ignored"}]})"),
       ""},
      {"required present as null fails its type", kSchema, json::parse(R"({"path":null,"mode":"r"})"),
       R"(invalid params: field "path" expected string, got null)"},
      {"wrong string", kSchema, json::parse(R"({"path":5,"mode":"r"})"),
       R"(invalid params: field "path" expected string, got number)"},
      {"wrong boolean", kSchema, json::parse(R"({"path":"a","mode":"r","force":"yes"})"),
       R"(invalid params: field "force" expected boolean, got string)"},
      {"integer accepts fraction", kSchema, json::parse(R"({"path":"a","mode":"r","count":1.5})"), ""},
      {"integer refuses text", kSchema, json::parse(R"({"path":"a","mode":"r","count":"1"})"),
       R"(invalid params: field "count" expected number, got string)"},
      {"number refuses list", kSchema, json::parse(R"({"path":"a","mode":"r","ratio":[]})"),
       R"(invalid params: field "ratio" expected number, got array)"},
      {"array refuses object", kSchema, json::parse(R"({"path":"a","mode":"r","items":{}})"),
       R"(invalid params: field "items" expected array, got object)"},
      {"object refuses boolean", kSchema, json::parse(R"({"path":"a","mode":"r","opts":false})"),
       R"(invalid params: field "opts" expected object, got boolean)"},
      {"null type, untyped, multi-typed and non-table properties accept anything", kSchema,
       json::parse(R"({"path":"a","mode":"r","nothing":1,"any":null,"multi":{},"odd":3})"), ""},
      {"required not a list", json::parse(R"({"required":"path"})"), json::object(), ""},
      {"properties not a table", json::parse(R"({"properties":["path"]})"), json{{"path", 1}}, ""},
      {"field name quoted with escapes", json::parse(R"({"required":["a\"b\n"]})"), json::object(),
       R"(invalid params: missing required field "a\"b\n")"},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Status got = ValidateParams(c.schema, c.args);
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(kErrInvalidParams));
      // The check above is not fatal, so a status that is wrongly a success still gets here; the
      // guard keeps error() from being read on it.
      if (!got) {
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::gateway::loop::schema
