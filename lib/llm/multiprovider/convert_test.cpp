/*
 * Checks the conversions between the provider-neutral types and the toolkit types by building
 * small inputs and comparing the results with values written out by hand. Short helpers build both
 * sides: one group makes neutral content blocks and messages, the other makes the toolkit messages
 * and parts expected from them. The message tests often run one conversation under several model
 * names, since the prefix of the name selects the provider rules and the expected shapes differ.
 * Later tests cover tool schemas, whole requests, responses, token usage and stream chunks. Two
 * pieces of process-wide state are touched, the log sink and an environment variable, both in the
 * debug logging test.
 */
#include "lib/llm/multiprovider/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime/log.h"
#include "testing/deep_json.h"

namespace ostrel::llm::multiprovider {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the prefix before the slash matters to the provider rules tested here; the rest of the name
// is carried through as it is.
constexpr std::string_view kOpenAI = "openai/gpt-4o";
constexpr std::string_view kGemini = "googleai/gemini-2.5-flash";
constexpr std::string_view kAnthropic = "anthropic/claude-sonnet-4";

// The neutral side of the fixtures. Fields not named in these initializers keep their defaults.
ContentBlock Text(std::string text) { return ContentBlock{.type = "text", .text = std::move(text)}; }
// Takes raw bytes, not base64: the conversion does the encoding, so "ab" here shows up as "YWI="
// in the expected data URL.
ContentBlock Image(std::string bytes, std::string mime = "image/png") {
  return ContentBlock{.type = "image", .image = std::move(bytes), .mime_type = std::move(mime)};
}
// The arguments are JSON text, not a parsed value, so a test can also pass an empty or malformed
// string.
ContentBlock Use(std::string id, std::string name, std::string args = "{}") {
  return ContentBlock{.type = "tool_use", .tool_use_id = std::move(id), .name = std::move(name), .args = std::move(args)};
}
// Carries no tool name. In the expected messages the name comes from the call being answered, or
// is the plain word "tool" when the result does not directly answer a tool-call message.
ContentBlock ResultBlock(std::string id, std::string result) {
  return ContentBlock{.type = "tool_result", .tool_use_id = std::move(id), .result = std::move(result)};
}
// Also used for tool results, which in the neutral form travel inside user messages.
llm::Message User(std::vector<ContentBlock> blocks) { return llm::Message{.role = "user", .content = std::move(blocks)}; }
llm::Message Assistant(std::vector<ContentBlock> blocks) {
  return llm::Message{.role = "assistant", .content = std::move(blocks)};
}

// The toolkit side of the fixtures, used for expected values.
Message M(Role role, std::vector<Part> parts) { return Message{.role = role, .content = std::move(parts)}; }
// The output is wrapped as a JSON string, so result text is compared as text and is not parsed as
// JSON.
Part Resp(std::string name, std::string ref, std::string out) {
  return Part::ToolResponse(std::move(name), std::move(ref), nlohmann::json(std::move(out)));
}
// The default empty object matches what the conversion makes of the "{}" that Use passes by
// default.
Part Req(std::string name, std::string ref, nlohmann::json input = nlohmann::json::object()) {
  return Part::ToolRequest(std::move(name), std::move(ref), std::move(input));
}

// Two input bytes need one padding character, and empty input still gives a complete header with
// nothing after the comma. Parsing splits off the type but leaves the payload encoded: "AAEC"
// comes back as it was. A URL of another scheme gives no value instead of an error.
TEST(DataURLTest, EncodesWithPaddingAndParsesBack) {
  EXPECT_EQ(DataURL("image/png", "ab"), "data:image/png;base64,YWI=");
  EXPECT_EQ(DataURL("image/gif", ""), "data:image/gif;base64,");
  auto parts = ParseDataURL("data:image/jpeg;base64,AAEC");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->content_type, "image/jpeg");
  EXPECT_EQ(parts->base64, "AAEC");
  EXPECT_FALSE(ParseDataURL("https://example.com/a.png").has_value());
}

TEST(MessagesToToolkitTest, SystemPromptLeadsForOtherProviders) {
  const std::vector<llm::Message> in = {User({Text("hi")})};
  EXPECT_THAT(MessagesToToolkit(in, "be brief", kOpenAI),
              ElementsAre(M(Role::kSystem, {Part::Text("be brief")}), M(Role::kUser, {Part::Text("hi")})));
  // An empty prompt adds no system message at all, not an empty one.
  EXPECT_THAT(MessagesToToolkit(in, "", kOpenAI), ElementsAre(M(Role::kUser, {Part::Text("hi")})));
}

// Each case runs with the prompt "sys", so the expected values also show where the prompt lands,
// or that it is absent when no user content message exists to hold it.
TEST(MessagesToToolkitTest, GeminiOpensWithUserContentAndCarriesThePromptInIt) {
  struct Case {
    std::string name;
    std::vector<llm::Message> in;
    std::vector<Message> want;
  };
  // Points that are easy to miss in these cases: the inserted "Continue." does not receive the
  // prompt; a prompt joined to existing text is separated by a blank line, while an image-only
  // message gets it as a separate part in front; merged user messages keep their texts as separate
  // parts; and a turn holding only thinking yields no parts, so the single blank stands in for it
  // and keeps the user turns around it apart.
  const Case cases[] = {
      {"assistant first, no user content later: prompt goes nowhere",
       {Assistant({Text("hello there")})},
       {M(Role::kUser, {Part::Text("Continue.")}), M(Role::kModel, {Part::Text("hello there")})}},
      {"prompt in front of the first text",
       {User({Text("question")})},
       {M(Role::kUser, {Part::Text("sys\n\nquestion")})}},
      {"image-only user message gets a text block first",
       {User({Image("ab")})},
       {M(Role::kUser, {Part::Text("sys"), Part::Media("image/png", "data:image/png;base64,YWI=")})}},
      {"consecutive user texts become one, prompt placed once",
       {User({Text("one")}), User({Text("two")}), Assistant({Text("ok")}), User({Text("three")})},
       {M(Role::kUser, {Part::Text("sys\n\none"), Part::Text("two")}), M(Role::kModel, {Part::Text("ok")}),
        M(Role::kUser, {Part::Text("three")})}},
      {"empty assistant turn is kept as a blank",
       {User({Text("q")}), Assistant({ContentBlock{.type = "thinking", .text = "hmm"}}), User({Text("again")})},
       {M(Role::kUser, {Part::Text("sys\n\nq")}), M(Role::kModel, {Part::Text(" ")}),
        M(Role::kUser, {Part::Text("again")})}},
      {"a leading result message also gets Continue. first",
       {User({ResultBlock("call_1", "r")}), Assistant({Use("call_1", "t")}), User({ResultBlock("call_1", "again")})},
       {M(Role::kUser, {Part::Text("Continue.")}), M(Role::kUser, {Resp("tool", "call_1", "r")}),
        M(Role::kModel, {Req("t", "call_1")}), M(Role::kTool, {Resp("t", "call_1", "again")})}},
      {"system messages are skipped",
       {llm::Message{.role = "system", .content = {Text("old")}}, User({Text("q")})},
       {M(Role::kUser, {Part::Text("sys\n\nq")})}},
  };
  for (const Case& c : cases) {
    // Names the case in failure output, as the comparison below is shared by the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessagesToToolkit(c.in, "sys", kGemini), c.want);
  }
}

// The counterpart of the Gemini cases above: the same kinds of input, but no merging and no blank
// placeholder. The thinking block gives no part, so its message disappears.
TEST(MessagesToToolkitTest, ConsecutiveUserTextsStaySeparateForOpenAIAndEmptyAssistantIsDropped) {
  const std::vector<llm::Message> in = {User({Text("one")}), User({Text("two")}),
                                        Assistant({ContentBlock{.type = "thinking", .text = "hmm"}})};
  EXPECT_THAT(MessagesToToolkit(in, "", kOpenAI),
              ElementsAre(M(Role::kUser, {Part::Text("one")}), M(Role::kUser, {Part::Text("two")})));
}

TEST(MessagesToToolkitTest, CallerMessagesAreNotChanged) {
  // The id needs renumbering and the prompt has to be put into the user text, so the conversion
  // has two reasons to rewrite content. Both rewrites must happen on copies.
  const std::vector<llm::Message> in = {User({Text("q")}), Assistant({Use("toolu_x", "read")}),
                                        User({ResultBlock("toolu_x", "ok")})};
  const std::vector<llm::Message> copy = in;
  (void)MessagesToToolkit(in, "sys", kGemini);
  EXPECT_EQ(in, copy);
}

// Follows the counter through a conversation. "toolu_a" and "toolu_b" become call_0 and call_1;
// the given "call_7" stays and moves the counter past itself, so "xyz" becomes call_8, not call_2.
// Results get the same new id as their call, which keeps the pairs matched.
TEST(MessagesToToolkitTest, ToolIdsAreRenumberedInOnePass) {
  const std::vector<llm::Message> in = {
      User({Text("q")}),
      Assistant({Use("toolu_a", "read"), Use("toolu_b", "write")}),
      User({ResultBlock("toolu_a", "ra"), ResultBlock("toolu_b", "rb")}),
      Assistant({Use("call_7", "read"), Use("xyz", "list")}),
      User({ResultBlock("call_7", "r7"), ResultBlock("xyz", "rx")}),
  };
  EXPECT_THAT(MessagesToToolkit(in, "", kOpenAI),
              ElementsAre(M(Role::kUser, {Part::Text("q")}),
                          M(Role::kModel, {Req("read", "call_0"), Req("write", "call_1")}),
                          M(Role::kTool, {Resp("read", "call_0", "ra")}),
                          M(Role::kTool, {Resp("write", "call_1", "rb")}),
                          M(Role::kModel, {Req("read", "call_7"), Req("list", "call_8")}),
                          M(Role::kTool, {Resp("read", "call_7", "r7")}),
                          M(Role::kTool, {Resp("list", "call_8", "rx")})));
}

// The pass does not look ahead, so a generated number can equal a given one that appears later.
// This pins that outcome; code that treats ids as unique across the whole conversation would break
// on it.
TEST(MessagesToToolkitTest, GeneratedAndGivenIdsMayShareANumber) {
  // "abc" takes call_0 before the given call_0 is seen; both keep call_0.
  const std::vector<llm::Message> in = {Assistant({Use("abc", "a")}), User({ResultBlock("abc", "1")}),
                                        Assistant({Use("call_0", "b")}), User({ResultBlock("call_0", "2")})};
  const std::vector<Message> out = MessagesToToolkit(in, "", kOpenAI);
  // Two model turns, each followed by its tool message, so indexes 0 and 2 below are the calls.
  // The size is asserted first because the indexing depends on it.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].content[0].ref, "call_0");
  EXPECT_EQ(out[2].content[0].ref, "call_0");
}

// No call anywhere carries "ghost", so the result is dropped, and the message, left without parts,
// goes with it.
TEST(MessagesToToolkitTest, ResultsOfUnknownIdsDisappearWithTheirMessage) {
  const std::vector<llm::Message> in = {User({ResultBlock("ghost", "boo")}), User({Text("q")})};
  EXPECT_THAT(MessagesToToolkit(in, "", kOpenAI), ElementsAre(M(Role::kUser, {Part::Text("q")})));
}

TEST(MessagesToToolkitTest, ToolResultsBecomeToolMessagesWithImagesResent) {
  // The image sits between two results on purpose: it must not split the answers, and is expected
  // after both of them. The second call has empty argument text, which must come out as an empty
  // object.
  const std::vector<llm::Message> in = {
      User({Text("look")}),
      Assistant({Use("a1", "screenshot"), Use("a2", "read", "")}),
      User({ResultBlock("a1", "shot taken"), Image("PNG"), ResultBlock("a2", "file")}),
  };
  // "PNG" is just three bytes of test data, not a real image; three bytes encode to four
  // characters without padding.
  const Part image = Part::Media("image/png", "data:image/png;base64,UE5H");
  const Message model = M(Role::kModel, {Req("screenshot", "call_0"), Req("read", "call_1")});
  // One input, three shapes: a tool message per result plus the image message, then a single tool
  // message with both results plus the image message, then a tool message per result with no
  // image.
  EXPECT_THAT(MessagesToToolkit(in, "", kOpenAI),
              ElementsAre(M(Role::kUser, {Part::Text("look")}), model,
                          M(Role::kTool, {Resp("screenshot", "call_0", "shot taken")}),
                          M(Role::kTool, {Resp("read", "call_1", "file")}),
                          M(Role::kUser, {Part::Text("Image from tool result:"), image})));
  EXPECT_THAT(MessagesToToolkit(in, "", kGemini),
              ElementsAre(M(Role::kUser, {Part::Text("look")}), model,
                          M(Role::kTool, {Resp("screenshot", "call_0", "shot taken"), Resp("read", "call_1", "file")}),
                          M(Role::kUser, {Part::Text("Image from tool result:"), image})));
  EXPECT_THAT(MessagesToToolkit(in, "", kAnthropic),
              ElementsAre(M(Role::kUser, {Part::Text("look")}), model,
                          M(Role::kTool, {Resp("screenshot", "call_0", "shot taken")}),
                          M(Role::kTool, {Resp("read", "call_1", "file")})));
}

TEST(MessagesToToolkitTest, AnthropicLeavesOutImagesBesideAToolResult) {
  // A leading result message is kept as it is (a later call carries its id);
  // for Anthropic the image beside the result is left out.
  const std::vector<llm::Message> in = {User({ResultBlock("call_3", "r"), Image("X")}),
                                        Assistant({Use("call_3", "t")})};
  // One byte of data, so the encoding ends in two padding characters.
  const Part image = Part::Media("image/png", "data:image/png;base64,WA==");
  // The result comes before its call, yet it is not dropped as unknown: an id counts as known if a
  // call anywhere in the conversation has it. It stays in a user message under the name "tool",
  // although the later call is named "t". Only the first message is compared, since the unanswered
  // call adds further messages.
  EXPECT_EQ(MessagesToToolkit(in, "", kAnthropic).front(), M(Role::kUser, {Resp("tool", "call_3", "r")}));
  EXPECT_EQ(MessagesToToolkit(in, "", kOpenAI).front(), M(Role::kUser, {Resp("tool", "call_3", "r"), image}));
}

TEST(MessagesToToolkitTest, UnansweredCallsAreSkippedAndStrayResultsKeptAsUserParts) {
  // The plain user text closes the open call, so "Skipped." is placed directly after the model
  // turn and before that text. The late result still has a known id and is therefore kept, but as
  // a part of a user message and under the name "tool", because it no longer answers a call.
  const std::vector<llm::Message> in = {
      User({Text("q")}),
      Assistant({Use("call_0", "read")}),
      User({Text("never mind")}),  // closes the call unanswered
      Assistant({Text("fine")}),
      User({ResultBlock("call_0", "late")}),  // a stray result: after a plain message
  };
  EXPECT_THAT(MessagesToToolkit(in, "", kOpenAI),
              ElementsAre(M(Role::kUser, {Part::Text("q")}), M(Role::kModel, {Req("read", "call_0")}),
                          M(Role::kTool, {Resp("read", "call_0", "Skipped.")}),
                          M(Role::kUser, {Part::Text("never mind")}), M(Role::kModel, {Part::Text("fine")}),
                          M(Role::kUser, {Resp("tool", "call_0", "late")})));
}

TEST(MessagesToToolkitTest, ArgumentsThatDoNotDecodeBecomeAnEmptyObject) {
  using ::ostrel::testing::DeepJson;
  using ::ostrel::testing::DeepShape;
  using ::ostrel::testing::kHostileLevels;
  // In order: empty text, malformed text, valid JSON that is not an object, a good object, and two
  // deeply nested texts. Only the fourth keeps its value; the others fall back to an empty object
  // without failing the conversion or losing the call.
  const std::vector<llm::Message> in = {
      Assistant({Use("a", "t1", ""), Use("b", "t2", "{oops"), Use("c", "t3", "null"), Use("d", "t4", R"({"x":1})"),
                 Use("e", "t5", DeepJson(kHostileLevels, DeepShape::kArrays)),
                 Use("f", "t6", DeepJson(kHostileLevels, DeepShape::kObjects))})};
  const std::vector<Message> out = MessagesToToolkit(in, "", kOpenAI);
  ASSERT_EQ(out.size(), 7u);  // the model turn and one "Skipped." answer per call
  ASSERT_EQ(out[0].content.size(), 6u);
  EXPECT_EQ(out[0].content[0].input, nlohmann::json::object());
  EXPECT_EQ(out[0].content[1].input, nlohmann::json::object());
  EXPECT_EQ(out[0].content[2].input, nlohmann::json::object());
  // Shows that bad arguments in neighbouring calls do not affect a good one.
  EXPECT_EQ(out[0].content[3].input, (nlohmann::json{{"x", 1}}));
  // Nested 200,000 levels deep: over the bound, so never built.
  EXPECT_EQ(out[0].content[4].input, nlohmann::json::object());
  EXPECT_EQ(out[0].content[5].input, nlohmann::json::object());
}

// Keeps the messages of the records logged while it is installed.
class MessageSink final : public log::Sink {
 public:
  // Copies the text, since the view need not outlive the call. Level and fields are dropped, so
  // tests can check only which messages were logged and in what order.
  void Write(log::Level, std::string_view message, const log::Fields&) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(message);
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads may
  // still be logging.
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  // Guards messages_; both methods take it.
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// The variable is set only after a first Gemini conversion, so a switch read once and remembered
// would fail this test. The first conversion must log nothing, which means the variable has to be
// unset or empty when the test starts. The environment and the sink belong to the whole process,
// so this must not run beside other threads that convert or log.
TEST(MessagesToToolkitTest, GeminiDebugSwitchOnlyLogs) {
  std::vector<llm::Message> in;
  // Strictly alternating turns starting with a user: nothing is merged and no "Continue." is
  // added, so 30 messages in give 30 out for both providers.
  for (int i = 0; i < 30; ++i) in.push_back(i % 2 == 0 ? User({Text("u")}) : Assistant({Text("a")}));
  auto sink = std::make_shared<MessageSink>();
  log::SetSink(sink);
  const std::vector<Message> quiet = MessagesToToolkit(in, "", kGemini);
  EXPECT_THAT(sink->messages(), IsEmpty());

  ::setenv(std::string(kGeminiDebugEnv).c_str(), "1", 1);
  const std::vector<Message> logged = MessagesToToolkit(in, "", kGemini);
  // Runs while the switch is still on, to show that a conversion for another provider adds no
  // records.
  const std::vector<Message> other = MessagesToToolkit(in, "", kOpenAI);
  ::unsetenv(std::string(kGeminiDebugEnv).c_str());
  log::SetSink(std::make_shared<MessageSink>());  // nothing later lands in `sink`

  // The same conversion either way; the switch adds the Gemini records only
  // (a long conversation: its first and last roles and part counts).
  EXPECT_EQ(logged, quiet);
  EXPECT_EQ(logged.size(), 30u);
  // An exact list covering both conversions made with the switch on: three records from the Gemini
  // one and none from the OpenAI one.
  EXPECT_THAT(sink->messages(),
              ElementsAre("gemini conversion", "gemini conversion roles", "gemini conversion parts"));
  EXPECT_EQ(other.size(), 30u);
}

TEST(ToolRefsFromDefsTest, SchemasDefaultToAnEmptyObject) {
  // The fallback expected when the parameters are missing, null or not an object.
  const nlohmann::json default_schema = {
      {"$schema", kSchemaDraft202012}, {"type", "object"}, {"properties", nlohmann::json::object()}};
  EXPECT_THAT(ToolRefsFromDefs({}), IsEmpty());
  // The first three definitions must give the fallback. The fourth names an older draft, which is
  // kept. The fifth has a null "$schema", which counts as absent and is filled in while its
  // properties stay.
  const std::vector<ToolDeclaration> decls = ToolRefsFromDefs({
      {.name = "none", .description = "d1"},
      {.name = "nullish", .parameters = "null"},
      {.name = "array", .parameters = "[1]"},
      {.name = "own", .parameters = R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object"})"},
      {.name = "plain", .parameters = R"({"type":"object","properties":{"p":{"type":"string"}},"$schema":null})"},
  });
  ASSERT_EQ(decls.size(), 5u);
  // The expected declaration holds a separately allocated schema, so this passes only if
  // declarations compare schemas by value and not by pointer.
  EXPECT_EQ(decls[0], (ToolDeclaration{.name = "none",
                                        .description = "d1",
                                        .input_schema = std::make_shared<const nlohmann::json>(default_schema)}));
  EXPECT_EQ(decls[1].Schema(), default_schema);
  EXPECT_EQ(decls[2].Schema(), default_schema);
  EXPECT_EQ(decls[3].Schema()["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(decls[4].Schema(), (nlohmann::json{{"$schema", kSchemaDraft202012},
                                                   {"type", "object"},
                                                   {"properties", {{"p", {{"type", "string"}}}}}}));
}

// Schemas are kept between requests: a later request gets the same schema,
// shared, not parsed again.
TEST(ToolRefsFromDefsTest, SchemasAreParsedOnceAndShared) {
  const std::string params = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  const std::shared_ptr<const nlohmann::json> first = SchemaFromParams(params);
  // Compares the pointers, not the documents: an equal schema parsed a second time would fail
  // here.
  EXPECT_EQ(SchemaFromParams(params), first);
  // The shared schema is the completed one, with "$schema" already added, not the bare parse of
  // the text.
  EXPECT_EQ(*first, (nlohmann::json{{"$schema", kSchemaDraft202012},
                                    {"type", "object"},
                                    {"properties", {{"q", {{"type", "string"}}}}}}));
  // More texts than are kept: each still gets its own schema.
  for (int i = 0; i < 1200; ++i) {
    // The title makes each text unique, so a lookup that returned the schema of another text would
    // show the wrong number below.
    const std::string text = R"({"type":"object","title":")" + std::to_string(i) + R"("})";
    ASSERT_EQ((*SchemaFromParams(text))["title"], std::to_string(i));
  }
}

TEST(BuildGenerateOptionsTest, PassesConfigAndToolsOnlyWhenPresent) {
  // Reused for both halves: first without tools and config, then with both added, so the
  // differences come from those two fields alone.
  Request req{.messages = {User({Text("q")})}, .system = "s"};
  req.options.max_tokens = 99;  // read by the provider adapters, not here
  GenerateRequest bare = BuildGenerateOptions(req, kOpenAI);
  EXPECT_EQ(bare.model, kOpenAI);
  // The system message and the one user message.
  EXPECT_EQ(bare.messages.size(), 2u);
  EXPECT_THAT(bare.tools, IsEmpty());
  // A request without config leaves a JSON null, not an empty object, so the two stay
  // distinguishable.
  EXPECT_TRUE(bare.config.is_null());
  req.tools = {{.name = "t"}};
  req.config = {{"reasoning_effort", "low"}};
  GenerateRequest full = BuildGenerateOptions(req, kOpenAI);
  EXPECT_EQ(full.tools.size(), 1u);
  EXPECT_EQ(full.config, req.config);
}

TEST(ResponseFromToolkitTest, AlwaysHasABlockAndAStopReason) {
  // A default response has no parts and no finish reason, so both fallbacks apply at once.
  const Response empty = ResponseFromToolkit(GenerateResponse{}, kGemini);
  EXPECT_EQ(empty.model, kGemini);
  EXPECT_EQ(empty.stop_reason, "end_turn");
  EXPECT_THAT(empty.content, ElementsAre(ContentBlock{.type = "text"}));

  // Five parts become four blocks: the media part gives nothing, while the empty text still gives
  // a block. The request without input gets "{}" as its arguments. In the last one the keys come
  // out sorted, "a" before "b", and "<" is written as a Unicode escape, so a plain nlohmann dump
  // would not match this text.
  const GenerateResponse full{
      .message = M(Role::kModel, {Part::Reasoning("think"), Part::Text(""), Part::Media("image/png", "data:x"),
                                  Part::ToolRequest("read", "call_2", std::nullopt),
                                  Part::ToolRequest("write", "call_3", nlohmann::json{{"b", 2}, {"a", "<"}})}),
      .finish_reason = "STOP"};
  const Response r = ResponseFromToolkit(full, kGemini);
  EXPECT_EQ(r.stop_reason, "STOP");
  EXPECT_THAT(r.content, ElementsAre(ContentBlock{.type = "thinking", .text = "think"}, ContentBlock{.type = "text"},
                                     ContentBlock{.type = "tool_use", .tool_use_id = "call_2", .name = "read", .args = "{}"},
                                     ContentBlock{.type = "tool_use",
                                                  .tool_use_id = "call_3",
                                                  .name = "write",
                                                  .args = R"({"a":"\u003c","b":2})"}));
}

TEST(UsageFromToolkitTest, CachedAndThoughtTokensPerProvider) {
  struct Case {
    std::string name;
    std::string_view model;
    Usage in;
    TokenUsage want;
  };
  // Worked numbers. OpenAI: 1000 input less 800 cached is 200, and 200 + 50 + 800 gives 1050; the
  // 30 thought tokens are not added. With 800 cached against 100 input the subtraction is skipped,
  // which keeps the input from going negative, and 100 + 5 + 800 gives 905. Gemini: 20 + 50
  // thought tokens make 70 output, the input stays at 10, and 10 + 70 + 4 gives 84.
  const Case cases[] = {
      {"openai takes cached tokens out of the input", kOpenAI,
       {.input_tokens = 1000, .output_tokens = 50, .cached_content_tokens = 800, .thoughts_tokens = 30},
       {.input_tokens = 200, .output_tokens = 50, .cache_read_tokens = 800, .total_tokens = 1050}},
      {"openai cache larger than input is left alone", kOpenAI,
       {.input_tokens = 100, .output_tokens = 5, .cached_content_tokens = 800},
       {.input_tokens = 100, .output_tokens = 5, .cache_read_tokens = 800, .total_tokens = 905}},
      {"gemini adds thought tokens to the output", kGemini,
       {.input_tokens = 10, .output_tokens = 20, .cached_content_tokens = 4, .thoughts_tokens = 50},
       {.input_tokens = 10, .output_tokens = 70, .cache_read_tokens = 4, .total_tokens = 84}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenUsage got = UsageFromToolkit(c.in, c.model);
    EXPECT_EQ(got.input_tokens, c.want.input_tokens);
    EXPECT_EQ(got.output_tokens, c.want.output_tokens);
    EXPECT_EQ(got.cache_read_tokens, c.want.cache_read_tokens);
    // The same for each case, so it is checked here and not listed in the table.
    EXPECT_EQ(got.cache_write_tokens, 0);
    EXPECT_EQ(got.total_tokens, c.want.total_tokens);
  }
  // Absent usage is accepted and counts as zero.
  EXPECT_EQ(UsageFromToolkit(std::nullopt, kOpenAI).total_tokens, 0);
}

// Six parts give five events: one each for the text and the reasoning, two for the request with
// input, and one for the request without. The empty text and the tool response give none.
TEST(EmitChunkTest, OneEventPerPartAndWholeArgumentsForToolRequests) {
  std::vector<StreamEvent> got;
  EmitChunk(Chunk{.content = {Part::Text("he"), Part::Text(""), Part::Reasoning("why"),
                              Part::ToolRequest("read", "call_1", nlohmann::json{{"path", "a.txt"}}),
                              Part::ToolRequest("list", "call_2", std::nullopt), Resp("x", "y", "z")}},
            [&](StreamEvent ev) { got.push_back(std::move(ev)); });
  // Asserted before the indexing below, which would otherwise read past the end if events were
  // missing.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].type, "text_delta");
  EXPECT_EQ(got[0].delta, "he");
  EXPECT_EQ(got[1].type, "thinking_delta");
  EXPECT_EQ(got[1].thinking, "why");
  EXPECT_EQ(got[2].type, "tool_call_start");
  EXPECT_EQ(got[2].tool_call_id, "call_1");
  EXPECT_EQ(got[2].name, "read");
  EXPECT_EQ(got[3].type, "tool_call_delta");
  EXPECT_EQ(got[3].args, R"({"path":"a.txt"})");
  // The arguments event carries no id, so a consumer has to attach it to the "tool_call_start"
  // just before it. That makes the order of the two events part of the contract.
  EXPECT_EQ(got[3].tool_call_id, "");
  // No input means no arguments event follows, so a consumer must accept a start without a delta.
  EXPECT_EQ(got[4].type, "tool_call_start");
  EXPECT_EQ(got[4].name, "list");
}

}  // namespace
}  // namespace ostrel::llm::multiprovider
