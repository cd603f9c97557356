/*
 * Checks both request paths of the adapter by their output: exact JSON text for the direct
 * request, field values for the toolkit record. Small builders make the blocks and messages, and
 * merged results are compared as whole blocks, so a field set by mistake fails a test as well. The
 * cases go from thinking budgets and token limits through model names, the config record and the
 * choice of path to merging tool results and converting blocks; the last test puts these steps
 * together in one request. Comparing dumped text also pins the order of the keys.
 */
#include "lib/llm/providers/anthropic/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/llm/providers/anthropic/anthropic_internal.h"

namespace ostrel::llm::providers::anthropic {
namespace {

using ordered_json = nlohmann::ordered_json;

// Fields not named here keep their defaults, so tests can compare whole blocks with ==.
ContentBlock TextBlock(std::string text) {
  return ContentBlock{.type = std::string(kBlockText), .text = std::move(text)};
}
ContentBlock ImageBlockOf(std::string bytes, std::string mime = "image/png") {
  return ContentBlock{.type = std::string(kBlockImage), .image = std::move(bytes),
                      .mime_type = std::move(mime)};
}
ContentBlock Call(std::string id, std::string name = "read", std::string args = "{}") {
  return ContentBlock{.type = std::string(kBlockToolUse), .tool_use_id = std::move(id),
                      .name = std::move(name), .args = std::move(args)};
}
// Carries no image; tests that need one set `image` and `mime_type` on the returned block.
ContentBlock ResultFor(std::string id, std::string text, bool error = false) {
  return ContentBlock{.type = std::string(kBlockToolResult), .tool_use_id = std::move(id),
                      .result = std::move(text), .result_error = error};
}
Message Msg(std::string_view role, std::vector<ContentBlock> blocks) {
  return Message{.role = std::string(role), .content = std::move(blocks)};
}

// The base case for the thinking tests: a token budget, with no support for "off" or "xhigh" until
// a test turns it on.
ThinkingCapability BudgetThinking() {
  return ThinkingCapability{.supported = true, .mechanism = std::string(kMechanismBudget)};
}

// ---- Thinking and max_tokens on both paths ------------------------------------------

TEST(ThinkingParamsTest, BothPathsSetThinkingAndRaiseMaxTokens) {
  // Each variant changes one property of the base, except adaptive, which also switches the
  // mechanism to effort.
  ThinkingCapability xhigh = BudgetThinking();
  xhigh.supports_xhigh = true;
  ThinkingCapability off_ok = BudgetThinking();
  off_ok.supports_off = true;
  ThinkingCapability adaptive = BudgetThinking();
  adaptive.adaptive = true;
  adaptive.mechanism = std::string(kMechanismEffort);

  struct Case {
    std::string name;
    RequestOptions options;
    ordered_json want_thinking;            // null: no "thinking"
    int want_direct_max;                   // "max_tokens" of the direct request
    std::optional<int> want_record_max;    // "max_tokens" of the toolkit record
  };
  const ordered_json enabled_8192 = {{"type", "enabled"}, {"budget_tokens", 8192}};
  const ordered_json enabled_1024 = {{"type", "enabled"}, {"budget_tokens", 1024}};
  const ordered_json enabled_16384 = {{"type", "enabled"}, {"budget_tokens", 16384}};
  // Where thinking has a budget, the limit must be at least the budget plus 1024. Medium: 8192 +
  // 1024 = 9216, which lifts 4000 and leaves 20000. Minimal needs 2048: the direct request already
  // has its default of 8192, while the record starts from 0 and rises to 2048. An empty level
  // needs 16384 + 1024 = 17408, more than the default, so both paths end there. Adaptive has no
  // budget, so no limit changes and the record has none unless the request gave one.
  const Case cases[] = {
      {"medium raises a small limit",
       {.max_tokens = 4000, .thinking_level = "medium", .thinking_capability = BudgetThinking()},
       enabled_8192, 9216, 9216},
      {"medium keeps a large limit",
       {.max_tokens = 20000, .thinking_level = "medium", .thinking_capability = BudgetThinking()},
       enabled_8192, 20000, 20000},
      {"off without off support clamps to minimal",
       {.max_tokens = 1000, .thinking_level = "off", .thinking_capability = BudgetThinking()},
       enabled_1024, 2048, 2048},
      {"minimal under the default limit",
       {.thinking_level = "minimal", .thinking_capability = BudgetThinking()}, enabled_1024, 8192, 2048},
      {"empty level takes high",
       {.thinking_capability = BudgetThinking()}, enabled_16384, 17408, 17408},
      {"empty level takes xhigh where allowed",
       {.thinking_capability = xhigh}, enabled_16384, 17408, 17408},
      {"adaptive sends the type only",
       {.thinking_level = "high", .thinking_capability = adaptive},
       ordered_json{{"type", "adaptive"}}, 8192, std::nullopt},
      {"adaptive keeps a given limit",
       {.max_tokens = 3000, .thinking_level = "low", .thinking_capability = adaptive},
       ordered_json{{"type", "adaptive"}}, 3000, 3000},
      {"no capability never thinks",
       {.max_tokens = 500, .thinking_level = "high"}, nullptr, 500, 500},
      {"off where off is supported",
       {.thinking_level = "off", .thinking_capability = off_ok}, nullptr, 8192, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.model = "claude-sonnet-4-5", .options = c.options};
    ordered_json params = BuildMessageNewParams(req);
    EXPECT_EQ(params["max_tokens"], c.want_direct_max);
    // A missing key reads as null here, which equals the null of the cases without thinking.
    EXPECT_EQ(params.value("thinking", ordered_json()), c.want_thinking);

    std::optional<nlohmann::json> record = AnthropicConfigRecord(c.options);
    // These cases set neither a limit nor a sampling option, so there must be no record at all;
    // the dump runs only if the check fails, when a record exists.
    if (c.want_thinking.is_null() && !c.want_record_max) {
      EXPECT_FALSE(record.has_value()) << record->dump();
      continue;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->value("thinking", nlohmann::json()), nlohmann::json(c.want_thinking));
    if (c.want_record_max) {
      EXPECT_EQ(record->value("max_tokens", 0), *c.want_record_max);
    } else {
      // Adaptive without a request limit: 0 is never written as "max_tokens".
      EXPECT_FALSE(record->contains("max_tokens"));
    }
  }
}

TEST(ThinkingParamsTest, EnsureMaxTokensForBudget) {
  // 0 is below 8192 + 1024, so it is raised; a limit exactly at 9216 is kept; with no budget even
  // 100 stays.
  EXPECT_EQ(EnsureMaxTokensForBudget(0, 8192), 9216);
  EXPECT_EQ(EnsureMaxTokensForBudget(9216, 8192), 9216);
  EXPECT_EQ(EnsureMaxTokensForBudget(100, 0), 100);
}

// ---- The toolkit path's request changes -------------------------------------------------

TEST(ToolkitRequestTest, PrefixesTheModelOnce) {
  EXPECT_EQ(WithAnthropicModel(Request{.model = "claude-haiku-4-20250514"}).model,
            "anthropic/claude-haiku-4-20250514");
  EXPECT_EQ(WithAnthropicModel(Request{.model = "anthropic/claude-x"}).model, "anthropic/claude-x");
  // An empty name must not become a lone prefix, and BareModelName must not empty one below.
  EXPECT_EQ(WithAnthropicModel(Request{}).model, "");
  EXPECT_EQ(BareModelName("anthropic/claude-x"), "claude-x");
  EXPECT_EQ(BareModelName("claude-x"), "claude-x");
  EXPECT_EQ(BareModelName("anthropic/"), "anthropic/");
}

TEST(ToolkitRequestTest, RecordReplacesConfigOnlyWhenThereIsSomethingToSet) {
  const nlohmann::json own = {{"caller", true}};
  Request plain{.model = "m", .config = own};
  EXPECT_EQ(WithAnthropicConfig(plain).config, own);

  Request tuned{.model = "m",
                .options = {.max_tokens = 100, .temperature = 0.5, .stop_sequences = {"END"}},
                .config = own};
  // "caller" is gone: the record takes the config's place and is not merged into it.
  EXPECT_EQ(WithAnthropicConfig(tuned).config,
            (nlohmann::json{{"max_tokens", 100}, {"temperature", 0.5}, {"stop_sequences", {"END"}}}));

  // A temperature of exactly 0 is never sent.
  Request cold{.model = "m", .options = {.max_tokens = 10, .temperature = 0}};
  // The limit of 10 makes sure a record is built, so the missing key is due to the temperature and
  // not to a missing record.
  EXPECT_FALSE(WithAnthropicConfig(cold).config.contains("temperature"));
}

// ---- Path choice ---------------------------------------------------------------------------

TEST(HasToolResultWithImageTest, OnlyUserToolResultsWithImagesGoDirect) {
  ContentBlock result_with_image = ResultFor("a", "shot");
  result_with_image.image = "PNG";
  result_with_image.mime_type = "image/png";
  struct Case {
    std::string name;
    std::vector<Message> messages;
    bool want;
  };
  // The first two are the shapes that must go direct; the rest each miss one condition: a result,
  // image bytes, the same message, the user role.
  const Case cases[] = {
      {"result carrying an image", {Msg(kRoleUser, {result_with_image})}, true},
      {"result and a separate image", {Msg(kRoleUser, {ResultFor("a", "x"), ImageBlockOf("PNG")})},
       true},
      {"image without a result", {Msg(kRoleUser, {TextBlock("look"), ImageBlockOf("PNG")})}, false},
      {"result and an empty image", {Msg(kRoleUser, {ResultFor("a", "x"), ImageBlockOf("")})},
       false},
      {"result and image in different messages",
       {Msg(kRoleUser, {ResultFor("a", "x")}), Msg(kRoleUser, {ImageBlockOf("PNG")})}, false},
      {"not a user message", {Msg(kRoleAssistant, {result_with_image})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasToolResultWithImage(c.messages), c.want);
  }
}

// ---- Tool-result merging of the direct path ---------------------------------------------------

TEST(AnthropicMergeToolResultsTest, AnswersEveryCallInOrderAndAttachesImages) {
  // Call "a" has no result, and the result of "b" is followed by its image, so one input covers
  // the skipped answer, the call order and the attached image.
  const std::vector<Message> in = {
      Msg(kRoleUser, {TextBlock("go")}),
      Msg(kRoleAssistant, {Call("a"), Call("b")}),
      Msg(kRoleUser, {ResultFor("b", "saw it"), ImageBlockOf("PNG", "image/jpeg")}),
  };
  const std::vector<Message> out = anthropic::MergeToolResultMessages(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], in[1]);
  ASSERT_EQ(out[2].content.size(), 2u);
  EXPECT_EQ(out[2].content[0], ResultFor("a", "Skipped.", true));
  ContentBlock want_b = ResultFor("b", "saw it");
  want_b.image = "PNG";
  want_b.mime_type = "image/jpeg";
  EXPECT_EQ(out[2].content[1], want_b);

  // As sent: "a" skipped with is_error, then "b" with its text and the image.
  const ordered_json sent = MessagesToAnthropic(out)[2]["content"];
  EXPECT_EQ(sent[0].dump(),
            R"({"type":"tool_result","tool_use_id":"a","is_error":true,"content":[{"type":"text","text":"Skipped."}]})");
  // UE5H is the base64 form of the three bytes "PNG".
  EXPECT_EQ(sent[1].dump(),
            R"({"type":"tool_result","tool_use_id":"b","is_error":false,"content":[{"type":"text","text":"saw it"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"UE5H"}}]})");
}

TEST(AnthropicMergeToolResultsTest, UserTextStopsTheConsumption) {
  // The text comes right after the calls, so the search for results ends before it reads a single
  // one, and the real result of "a" comes too late.
  const std::vector<Message> out = anthropic::MergeToolResultMessages({
      Msg(kRoleAssistant, {Call("a"), Call("b")}),
      Msg(kRoleUser, {TextBlock("never mind")}),
      Msg(kRoleUser, {ResultFor("a", "late")}),
  });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].content,
            (std::vector<ContentBlock>{ResultFor("a", "Skipped.", true), ResultFor("b", "Skipped.", true)}));
  EXPECT_EQ(out[2].content, std::vector<ContentBlock>{TextBlock("never mind")});
  EXPECT_EQ(out[3].content, std::vector<ContentBlock>{ResultFor("a", "late")});  // stray, kept
}

TEST(AnthropicMergeToolResultsTest, LaterResultWinsButKeepsEarlierImage) {
  // Two result messages follow the call. The second repeats "a" without an image, and "zzz"
  // belongs to no call.
  const std::vector<Message> out = anthropic::MergeToolResultMessages({
      Msg(kRoleUser, {ResultFor("x", "leading")}),
      Msg(kRoleAssistant, {Call("a")}),
      Msg(kRoleUser, {ResultFor("a", "first"), ImageBlockOf("IMG")}),
      Msg(kRoleUser, {ResultFor("a", "second", true), ResultFor("zzz", "unknown id")}),
  });
  // The result before any call stays as it is; both later messages fold into one, without "zzz".
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].content, std::vector<ContentBlock>{ResultFor("x", "leading")});
  // Text and error flag come from the second result, image and mime type from the first.
  ContentBlock want = ResultFor("a", "second", true);
  want.image = "IMG";
  want.mime_type = "image/png";
  EXPECT_EQ(out[2].content, std::vector<ContentBlock>{want});
}

// ---- Block conversion ----------------------------------------------------------------------

TEST(MessagesToAnthropicTest, ConvertsBlocksAndDropsWhatHasNoForm) {
  // The image has no mime type, two calls have unusable arguments, one message is thinking alone,
  // and the last has an unknown role.
  const std::vector<Message> in = {
      Msg(kRoleSystem, {TextBlock("ignored")}),
      Msg(kRoleUser, {TextBlock(""), TextBlock("hi"), ImageBlockOf("PNG", "")}),
      Msg(kRoleAssistant, {ContentBlock{.type = std::string(kBlockThinking), .text = "hmm"},
                           Call("c1", "grep", ""), Call("c2", "grep", "not json"),
                           Call("c3", "grep", R"({"q":"x"})")}),
      Msg(kRoleUser, {ResultFor("c1", "")}),
      Msg(kRoleAssistant, {ContentBlock{.type = std::string(kBlockThinking), .text = "only"}}),
      Msg("custom", {TextBlock("as user")}),
  };
  // Four of six messages remain: the system one and the thinking-only one are gone. Empty and
  // malformed arguments both become {}, while the empty tool result keeps its empty text.
  EXPECT_EQ(MessagesToAnthropic(in).dump(),
            R"([{"role":"user","content":[{"type":"text","text":"hi"}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"grep","input":{}},)"
            R"({"type":"tool_use","id":"c2","name":"grep","input":{}},)"
            R"({"type":"tool_use","id":"c3","name":"grep","input":{"q":"x"}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","is_error":false,"content":[{"type":"text","text":""}]}]},)"
            R"({"role":"user","content":[{"type":"text","text":"as user"}]}])");
}

TEST(ToolsToAnthropicTest, KeepsPropertiesAndRequiredOnly) {
  // One full schema with an extra keyword, one tool without a schema, and one whose "properties"
  // and "required" have the wrong JSON types.
  const std::vector<tools::ToolDef> defs = {
      {.name = "read",
       .description = "Reads a file",
       .parameters = R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false})"},
      {.name = "now", .description = "", .parameters = ""},
      {.name = "odd", .description = "d", .parameters = R"({"properties":[1],"required":"path"})"},
  };
  // Wrongly typed parts are ignored one by one, so "odd" ends with the same bare schema as "now".
  EXPECT_EQ(ToolsToAnthropic(defs).dump(),
            R"([{"name":"read","description":"Reads a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}},)"
            R"({"name":"now","description":"","input_schema":{"type":"object","properties":{}}},)"
            R"({"name":"odd","description":"d","input_schema":{"type":"object","properties":{}}}])");
}

// ---- The whole direct request -----------------------------------------------------------------

TEST(BuildMessageNewParamsTest, SetsTheParametersInOrderAndNothingElse) {
  Request req{
      .model = "anthropic/claude-sonnet-4-5",
      .messages = {Msg(kRoleUser, {TextBlock("hello")})},
      .tools = {{.name = "read", .description = "r", .parameters = R"({"properties":{"p":{}}})"}},
      .system = "Be brief.",
      .options = {.max_tokens = 100,
                  .temperature = 0.25,
                  .thinking_level = "low",
                  .stop_sequences = {"STOP"},
                  .thinking_capability = BudgetThinking()},
      .config = {{"ignored", 1}},
  };
  // Low maps to a budget of 2048, so the limit of 100 becomes 2048 + 1024 = 3072 and still stands
  // second. The request's config does not show up in the body.
  EXPECT_EQ(BuildMessageNewParams(req).dump(),
            R"({"model":"claude-sonnet-4-5","max_tokens":3072,"temperature":0.25,"stop_sequences":["STOP"],)"
            R"("thinking":{"type":"enabled","budget_tokens":2048},"system":[{"type":"text","text":"Be brief."}],)"
            R"("tools":[{"name":"read","description":"r","input_schema":{"type":"object","properties":{"p":{}}}}],)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"hello"}]}]})");

  // The bare minimum: a model, the default limit, the messages.
  EXPECT_EQ(BuildMessageNewParams(Request{.model = "claude-x"}).dump(),
            R"({"model":"claude-x","max_tokens":8192,"messages":[]})");
}

}  // namespace
}  // namespace ostrel::llm::providers::anthropic
