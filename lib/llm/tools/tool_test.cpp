/*
 * Pins the path from a model's raw call to a tool result: name rules, argument decoding, what each
 * executor outcome becomes, call numbering and the JSON form of a definition. The ExecuteRaw tests
 * use small lambdas as executors, some counting their runs to prove that bad arguments stop before
 * them. Messages made by this library are compared in full, while the parser's own wording is
 * matched only by prefix or not at all.
 */
#include "lib/llm/tools/tool.h"

#include <gtest/gtest.h>

#include "testing/deep_json.h"

namespace ostrel::llm::tools {
namespace {

TEST(ValidateToolDefTest, AcceptsUnicodeLettersDigitsAndUnderscore) {
  struct Case {
    std::string name;
    std::string tool_name;
    std::string want_error;  // empty = valid
  };
  // The rows mark the edges of the Unicode rules. U+00A0, the no-break space, is trimmed like
  // other white space; U+0663 is a decimal digit and passes; U+2163 is a letter-number, neither
  // letter nor decimal digit, and fails. An invalid byte is refused too, and shows in the message
  // as the escape \xff.
  const Case cases[] = {
      {"ascii", "read_file", ""},
      {"surrounding blanks trimmed", "  read_file\t", ""},
      {"greek letter", "λ_eval", ""},
      {"arabic-indic digit", "tool_\u0663", ""},
      {"cjk", "検索", ""},
      {"empty", "", "tool name is empty"},
      {"only white space", " \u00a0\n", "tool name is empty"},
      {"hyphen", "read-file", "tool name \"read-file\" contains invalid character (use letters, digits, underscore)"},
      {"inner blank", " read file ", "tool name \"read file\" contains invalid character (use letters, digits, underscore)"},
      {"roman numeral is not a decimal digit", "tool_\u2163", "tool name \"tool_\u2163\" contains invalid character (use letters, digits, underscore)"},
      {"invalid utf-8", "tool\xff", "tool name \"tool\\xff\" contains invalid character (use letters, digits, underscore)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateToolDef(ToolDef{.name = c.tool_name});
    if (c.want_error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want_error);
    }
  }
}

TEST(ParseArgumentsTest, EmptyForms) {
  // A model may send any of these for a tool without arguments. The result has to be an object and
  // not null, because executors look up keys in it without checking the type.
  for (std::string_view raw : {"", "  null \n", "[]", " [] ", "\t"}) {
    SCOPED_TRACE(raw);
    Result<nlohmann::json> args = ParseArguments(raw);
    ASSERT_TRUE(args.has_value()) << args.error().message();
    EXPECT_TRUE(args->is_object());
    EXPECT_TRUE(args->empty());
  }
}

TEST(ParseArgumentsTest, DecodesObjectsAndRejectsOtherValues) {
  Result<nlohmann::json> ok = ParseArguments(R"( {"path": "a.txt", "n": 2} )");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["path"], "a.txt");
  EXPECT_EQ((*ok)["n"], 2);

  // Two kinds of refusal are mixed here: "[1, 2]", "42", the quoted text and "true" are valid JSON
  // but not objects, while the cut-off object and "not json" fail in the parser.
  for (std::string_view raw : {"[1, 2]", "42", "\"text\"", "{\"a\":", "not json", "true"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(ParseArguments(raw).has_value());
  }
}

TEST(ExecuteRawTest, InvalidArgumentsNeverReachTheExecutor) {
  // The lambda captures the counter by reference, so it would record a run even if the result
  // looked right.
  int calls = 0;
  ExecutorFunc exec = [&](const Context&, const nlohmann::json&) -> Result<std::string> {
    ++calls;
    return "ran";
  };
  ToolResult r = ExecuteRaw(Context::Background(), exec, "{oops");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.output.starts_with("invalid arguments: ")) << r.output;
}

// Arguments a model nested 200,000 levels deep never reach a tool, which
// would overflow the stack writing them out.
TEST(ExecuteRawTest, DeepArgumentsNeverReachTheExecutor) {
  int calls = 0;
  ExecutorFunc exec = [&](const Context&, const nlohmann::json& args) -> Result<std::string> {
    ++calls;
    // Writing the value out recurses once per level, which is the step that deep input must never
    // reach.
    return args.dump();
  };
  for (auto shape : {::ostrel::testing::DeepShape::kArrays, ::ostrel::testing::DeepShape::kObjects}) {
    // The deep value sits inside an outer object, so the text has the right shape and only its
    // depth can get it refused. Arrays and objects are both tried, as the limit has to count
    // either kind of nesting.
    ToolResult r = ExecuteRaw(Context::Background(), exec,
                              R"({"a":)" + ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, shape) + "}");
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.output, "invalid arguments: JSON nested deeper than 256 levels");
  }
  // Checked after the loop, so it covers both shapes.
  EXPECT_EQ(calls, 0);
}

TEST(ExecuteRawTest, ExecutorOutcomesBecomeResults) {
  // One executor plays all the outcomes, chosen by which key the arguments hold. The fallback
  // "(nothing)" shows that "null" arguments still lead to a real call with an empty object.
  ExecutorFunc echo = [](const Context&, const nlohmann::json& args) -> Result<std::string> {
    if (args.contains("fail")) return Fail("disk full");
    if (args.contains("throw")) throw std::runtime_error("boom");
    return args.value("say", std::string("(nothing)"));
  };
  struct Case {
    std::string name, args, want_output;
    bool want_error;
  };
  const Case cases[] = {
      {"success", R"({"say":"hi"})", "hi", false},
      {"null arguments", "null", "(nothing)", false},
      {"executor error", R"({"fail":1})", "disk full", true},
      {"executor exception", R"({"throw":1})", "tool executor threw: boom", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = ExecuteRaw(Context::Background(), echo, c.args);
    EXPECT_EQ(r.output, c.want_output);
    EXPECT_EQ(r.error, c.want_error);
    // A plain executor returns only text, so the structured details and the image stay empty on
    // success and failure alike.
    EXPECT_TRUE(r.details.is_null());
    EXPECT_TRUE(r.image.empty());
  }
}

TEST(ToolCallIDTest, NormalizeNumbersFromTheGivenStart) {
  // One call carries a provider's id and the other has none; both are overwritten, so numbering
  // depends only on position and start.
  std::vector<ToolCall> calls = {{.id = "toolu_01abc", .name = "a"}, {.id = "", .name = "b"}};
  NormalizeToolCalls(calls, 0);
  EXPECT_EQ(calls[0].id, "call_0");
  EXPECT_EQ(calls[1].id, "call_1");
  // A second reply in the same conversation continues the numbering.
  NormalizeToolCalls(calls, 2);
  EXPECT_EQ(calls[0].id, "call_2");
  EXPECT_EQ(calls[1].id, "call_3");
}

TEST(ToolCallIDTest, ParseOnlyTheCanonicalForm) {
  EXPECT_EQ(ParseToolCallID("call_0"), 0);
  // Leading zeros are accepted, so two different ids can yield the same number.
  EXPECT_EQ(ParseToolCallID("call_0042"), 42);
  // The last id has twenty nines, more than int64_t can hold, and must be refused rather than
  // wrap. "call_-1" fails because a sign is not a digit, and "Call_1" because the prefix is
  // case-sensitive.
  for (std::string_view id : {"call_", "call_x", "call_1a", "Call_1", "toolu_1", "call_-1",
                              "call_99999999999999999999"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ParseToolCallID(id), std::nullopt);
  }
}

TEST(ToolDefJsonTest, ParametersOmittedWhenEmptyAndEmbeddedAsJson) {
  nlohmann::ordered_json bare = ToolDef{.name = "t", .description = "d"};
  EXPECT_EQ(bare.dump(), R"({"name":"t","description":"d"})");
  nlohmann::ordered_json full =
      ToolDef{.name = "t", .description = "d", .parameters = R"({"type": "object"})"};
  // The blank after the colon is gone, which shows that the parameters were parsed and embedded as
  // a JSON value, not as a quoted string.
  EXPECT_EQ(full.dump(), R"({"name":"t","description":"d","parameters":{"type":"object"}})");
  ToolDef back = full.get<ToolDef>();
  // Decoding dumps the value again, so the text comes back compact: a round trip keeps the
  // schema's meaning but not its original spacing.
  EXPECT_EQ(back.parameters, R"({"type":"object"})");
}

}  // namespace
}  // namespace ostrel::llm::tools
