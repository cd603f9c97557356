/*
 * Pins the order of risk levels, the exact messages of definition checks, and the two encodings of
 * a platform tool: the ToolDef for the model and the JSON form. Most expectations are whole
 * strings, so rewording an error or reordering JSON keys fails here. Each test builds its own
 * definitions and shares no state with the others.
 */
#include "lib/llm/tools/platform_tool.h"

#include <gtest/gtest.h>

namespace ostrel::llm::tools {
namespace {

TEST(RiskLevelTest, OrderAndUnknownLevels) {
  EXPECT_EQ(MaxRisk("high", "critical"), "critical");
  EXPECT_EQ(MaxRisk("critical", "high"), "critical");
  // "extreme" ranks 0 and "high" ranks 2, so an unknown word in second place cannot displace a
  // known level.
  EXPECT_EQ(MaxRisk("high", "extreme"), "high");
  EXPECT_EQ(MaxRisk("", "low"), "");  // equal rank keeps the first
  EXPECT_EQ(MaxRisk("", "medium"), "medium");
  // An unknown word passes a floor of "low" because both rank 0, and fails at "medium", which
  // ranks 1.
  EXPECT_TRUE(RiskAtLeast("extreme", "low"));
  EXPECT_FALSE(RiskAtLeast("extreme", "medium"));
  EXPECT_TRUE(RiskAtLeast("critical", "high"));
  EXPECT_FALSE(RiskAtLeast("medium", "high"));
  for (std::string_view level : {"low", "medium", "high", "critical"}) EXPECT_TRUE(ValidRiskLevel(level));
  // The empty level is not valid by this function, yet a definition may leave its risk empty:
  // Validate tests for emptiness before it asks.
  for (std::string_view level : {"", "Low", "extreme"}) EXPECT_FALSE(ValidRiskLevel(level));
}

TEST(PlatformToolDefTest, ValidateChecksInOrder) {
  struct Case {
    std::string name;
    PlatformToolDef def;
    std::string want_error;  // empty = valid
  };
  // The name rows follow the order of the checks. Two blanks trim to nothing and count as empty,
  // not as surrounding white space; " read_file" fails on its length before its characters are
  // looked at; "read file" survives trimming and is refused by ValidateToolDef, which is why its
  // message quotes the name twice, once from each layer.
  const Case cases[] = {
      {"valid, empty risk", {.name = "read_file", .description = "Reads."}, ""},
      {"valid risk", {.name = "read_file", .description = "Reads.", .risk_level = "high"}, ""},
      {"greek name", {.name = "αβγ", .description = "Greek."}, ""},
      {"empty name", {.name = "  ", .description = "x"}, "platform tool def: name is empty"},
      {"leading blank", {.name = " read_file", .description = "x"},
       "platform tool def \" read_file\": name has leading/trailing whitespace"},
      {"inner blank", {.name = "read file", .description = "x"},
       "platform tool def \"read file\": tool name \"read file\" contains invalid character (use "
       "letters, digits, underscore)"},
      {"hyphen", {.name = "read-file", .description = "x"},
       "platform tool def \"read-file\": tool name \"read-file\" contains invalid character (use "
       "letters, digits, underscore)"},
      {"blank description", {.name = "t", .description = " \n"}, "platform tool def \"t\": description is empty"},
      {"bad risk", {.name = "t", .description = "x", .risk_level = "extreme"},
       "platform tool def \"t\": invalid risk level \"extreme\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.def.Validate();
    if (c.want_error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want_error);
    }
  }
}

TEST(PlatformToolDefTest, NameErrorKeepsTheInnerErrorAsCause) {
  Status s = PlatformToolDef{.name = "a-b", .description = "x"}.Validate();
  // The assertion ends the test on an unexpected success, since error() may only be read from a
  // failed status. The null check below guards the dereference of the cause in the same way.
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(),
            "tool name \"a-b\" contains invalid character (use letters, digits, underscore)");
}

TEST(PlatformToolDefTest, ToToolDefEncodesAPresentSchema) {
  // An unset params_schema is a JSON null and leaves the parameters text empty, while an empty
  // object counts as present and becomes "{}".
  PlatformToolDef absent{.name = "t", .description = "d"};
  Result<ToolDef> a = absent.ToToolDef();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->parameters, "");

  PlatformToolDef empty{.name = "t", .description = "d", .params_schema = nlohmann::json::object()};
  Result<ToolDef> e = empty.ToToolDef();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->parameters, "{}");

  PlatformToolDef full{.name = "t", .description = "d",
                       .params_schema = {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}};
  Result<ToolDef> f = full.ToToolDef();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->name, "t");
  EXPECT_EQ(f->description, "d");
  // "properties" comes before "type" although the schema lists them the other way round:
  // nlohmann::json keeps object keys sorted.
  EXPECT_EQ(f->parameters, R"({"properties":{"x":{"type":"string"}},"type":"object"})");

  // The byte 0xff can never occur in UTF-8, so dump() throws and the conversion must return an
  // error instead of letting the exception out. Only the message's start is compared, as the rest
  // is the library's own wording.
  PlatformToolDef bad{.name = "t", .description = "d", .params_schema = {{"x", "\xff"}}};
  Result<ToolDef> b = bad.ToToolDef();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().message().starts_with("platform tool \"t\": marshal params schema: "))
      << b.error().message();
}

TEST(PlatformToolDefTest, JsonLeavesOutEmptyFields) {
  // ordered_json keeps insertion order, so the dumped text also pins the order in which to_json
  // writes its keys.
  nlohmann::ordered_json bare = PlatformToolDef{.name = "t", .description = "d"};
  EXPECT_EQ(bare.dump(), R"({"name":"t","description":"d"})");

  // Every field is filled, so each optional key has to appear; together with the bare definition
  // above this covers both sides of each omission test.
  PlatformToolDef full{.name = "t",
                       .description = "d",
                       .params_schema = {{"type", "object"}},
                       .risk_level = "high",
                       .categories = {"memory"},
                       .source = "subsystem",
                       .allowed_tiers = {"owner"},
                       .grantable_to_audience = true,
                       .examples = {"e"},
                       .warnings = {"w"}};
  nlohmann::ordered_json j = full;
  EXPECT_EQ(j.dump(),
            R"({"name":"t","description":"d","parameters":{"type":"object"},"risk_level":"high",)"
            R"("categories":["memory"],"source":"subsystem","allowed_tiers":["owner"],)"
            R"("grantable_to_audience":true,"examples":["e"],"warnings":["w"]})");
  PlatformToolDef back = j.get<PlatformToolDef>();
  // The schema passes through ordered_json and is parsed back into a plain json value, so this
  // compares content and not key order.
  EXPECT_EQ(back.params_schema, full.params_schema);
  EXPECT_EQ(back.allowed_tiers, full.allowed_tiers);
  EXPECT_TRUE(back.grantable_to_audience);
}

}  // namespace
}  // namespace ostrel::llm::tools
